#!/usr/bin/env bash
# Installs the build into a scratch prefix: man finds every program's page
# under the prefix's share/man, and bash-completion's own loader finds and
# loads every program's completion under the prefix's share.
#   installed_docs.sh <build dir> <work dir> <program>...
set -euo pipefail
build=$1 work=$2
shift 2
rm -rf "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
failed=0
for name in "$@"; do
    page=$(MANPATH=$prefix/share/man man -w "$name" 2>&1) || true
    if [[ $page != "$prefix/share/man/man1/$name.1" ]]; then
        echo "$name: man -w finds '$page'"
        failed=1
    fi
    loaded=$(XDG_DATA_DIRS=$prefix/share bash --norc --noprofile -c '
        source /usr/share/bash-completion/bash_completion
        __load_completion "$1" && complete -p "$1"' load "$name" 2>&1) || true
    if [[ $loaded != "complete -F _tabulo_"*" $name" ]]; then
        echo "$name: bash-completion does not load it from the prefix: $loaded"
        failed=1
    fi
done
echo "$# programs: manual page and completion found in the installed prefix"
exit $failed
