#!/usr/bin/env bash
# Every program's manual page, as the build made it: man renders it without a
# warning, and it names the program's brief and every option and command
# that its --help lists.
#   man_pages.sh <build dir> <program path>...
set -euo pipefail
here=$(dirname "$0")
. "$here/help_table.sh"
build=$1
shift
failed=0
fail() {
    echo "$*"
    failed=1
}
for program in "$@"; do
    name=$(basename "$program")
    page=$build/share/man/man1/$name.1
    [[ -s $page ]] || { fail "$name: no manual page at $page"; continue; }
    warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "$name: man warns: $warnings"
    # Wide enough that no option is broken over two lines.
    text=$(MANWIDTH=250 man -E UTF-8 -l "$page" 2>/dev/null)
    grep -q "^ *$name - [a-z]" <<<"$text" || fail "$name: no NAME line"
    options=$(sed -n '/^OPTIONS/,/^[A-Z]/p' <<<"$text")
    # (man puts a short option's text on the option's own line.)
    while read -r option arg; do
        grep -qE -- "(^ *|, )$option${arg:+ $arg}( {2,}.*)?\$" <<<"$options" ||
            fail "$name: $option${arg:+ $arg} of --help is not among the manual's options"
    done < <(help_options "$program")
    # An option that --help does not list must not appear either.
    listed=$(grep -oE -- '^ *(-., )?--[a-z0-9-]+' <<<"$options" | grep -oE -- '--[a-z0-9-]+' | sort)
    [[ $listed == $(help_options "$program" | cut -d' ' -f1 | sort) ]] ||
        fail "$name: the manual's options differ from --help's: $(echo $listed)"
    while read -r command; do
        sed -n '/^COMMANDS/,/^[A-Z]/p' <<<"$text" | grep -qE "^ +$command( |\$)" ||
            fail "$name: command $command of --help is not in the manual"
    done < <(help_commands "$program")
done
echo "$# manual pages checked"
exit $failed
