#!/usr/bin/env bash
# Every program's bash completion, as the build made it, loaded into a bare
# bash and asked as the shell asks it: it offers exactly the long options of
# --help, completes each option's value as its argument's name says (FILE,
# PATH: files, DIR: folders, a|b: those words), in both "--opt value" and
# "--opt=value" form, and offers the commands of --help for the first word.
#   completion.sh <build dir> <work dir> <program path>...
set -euo pipefail
here=$(dirname "$0")
. "$here/help_table.sh"
build=$(cd "$1" && pwd) work=$2
shift 2
rm -rf "$work"
mkdir -p "$work/a-folder"
touch "$work/a-file"
failed=0
fail() {
    echo "$*"
    failed=1
}
# complete_words SCRIPT NAME WORD... : what the completion offers for the last
# word, one a line, sorted; the words are split at "=" as the shell does.
complete_words() {
    local script=$1
    shift
    (cd "$work" && bash --norc --noprofile -c '
        script=$1
        shift
        source "$script" || exit 1
        function=$(complete -p "$1" | sed -n "s/.* -F \([^ ]*\) .*/\1/p")
        [[ -n $function ]] || exit 1
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        "$function" 2>/dev/null
        printf "%s\n" "${COMPREPLY[@]}" | sed "s,/$,," | sort
    ' complete "$script" "$@")
}
lines() { printf '%s\n' "$@" | sort; }

for program in "$@"; do
    name=$(basename "$program")
    script=$build/share/bash-completion/completions/$name
    [[ -s $script ]] || { fail "$name: no completion at $script"; continue; }
    want=$(help_options "$program" | cut -d' ' -f1 | sort)
    got=$(complete_words "$script" "$name" --) || { fail "$name: the completion does not load"; continue; }
    [[ $got == "$want" ]] || fail "$name: offers $(echo $got) for --, --help lists $(echo $want)"
    while read -r option arg; do
        case $arg in
            *FILE | PATH) expect=$(lines a-file a-folder) ;;
            *DIR) expect=$(lines a-folder) ;;
            *\|*) expect=$(tr '|' '\n' <<<"$arg" | sort) ;;
            *) continue ;;
        esac
        got=$(complete_words "$script" "$name" "$option" a)
        [[ $got == $(grep '^a' <<<"$expect" || true) ]] ||
            fail "$name $option a: offers $(echo $got), expected $(echo $expect)"
        got=$(complete_words "$script" "$name" "$option" = "")
        [[ $got == "$expect" ]] ||
            fail "$name $option=: offers $(echo $got), expected $(echo $expect)"
        # A shell that does not split words at "=".
        got=$(complete_words "$script" "$name" "$option=")
        [[ $got == $(sed "s/^/$option=/" <<<"$expect") ]] ||
            fail "$name '$option=' as one word: offers $(echo $got)"
    done < <(help_options "$program")
    commands=$(help_commands "$program" | sort)
    if [[ -n $commands ]]; then
        got=$(complete_words "$script" "$name" --quiet "")
        [[ $got == "$commands" ]] || fail "$name: offers $(echo $got) as its first word"
        got=$(complete_words "$script" "$name" put a)
        [[ $got == $(lines a-file a-folder) ]] || fail "$name put a: offers $(echo $got)"
    fi
done
echo "$# completions checked"
exit $failed
