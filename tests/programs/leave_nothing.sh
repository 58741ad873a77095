#!/usr/bin/env bash
# Installs the build into a scratch prefix and runs every installed program
# with --help, --version and an unknown option, from a scratch folder and
# with a scratch home: none of them may leave a file or folder anywhere in
# the prefix, the current folder or the home.
#   leave_nothing.sh <build dir> <work dir> <program>...
set -euo pipefail
build=$1 work=$2
shift 2
rm -rf "$work"
mkdir -p "$work/cwd" "$work/home"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
unset TABULO_LOG_DIR TABULO_HOME LD_LIBRARY_PATH

tree() { (cd "$work" && find prefix cwd home | sort); }
before=$(tree)
failed=0
for program in "$@"; do
    for case in "--help 0" "--version 0" "--no-such-option 2"; do
        read -r arg want <<<"$case"
        set +e
        (cd "$work/cwd" && HOME=$work/home "$prefix/bin/$program" "$arg" >/dev/null 2>"$work/err")
        got=$?
        set -e
        if [[ $got != "$want" ]]; then
            echo "$program $arg: exit $got, expected $want: $(cat "$work/err")"
            failed=1
        fi
        rm -f "$work/err"
        after=$(tree)
        if [[ $after != "$before" ]]; then
            echo "$program $arg left behind:"
            comm -13 <(echo "$before") <(echo "$after") | sed 's/^/  /'
            failed=1
            # Cleared, so the next run is judged on its own.
            comm -13 <(echo "$before") <(echo "$after") | sort -r | while read -r path; do
                rm -rf "${work:?}/$path"
            done
        fi
    done
done
echo "$# programs run with --help, --version and an unknown option"
exit $failed
