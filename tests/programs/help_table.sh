# What a program's --help lists, for the tests of its manual page and its
# completion (sourced).
#   help_options PROGRAM   one line per option: "--name ARG" (ARG empty for a flag)
#   help_commands PROGRAM  one line per command name
help_options() {
    "$1" --help | awk '
        /^options:$/ { inside = 1; next }
        inside && /^$/ { exit }
        inside && match($0, /^  (-., |    )--[^ ]+( [^ ]+)?/) {
            form = substr($0, 7, RLENGTH - 6)
            split(form, parts, " ")
            print parts[1] " " (2 in parts ? parts[2] : "")
        }'
}
help_commands() {
    "$1" --help | awk '
        /^commands:$/ { inside = 1; next }
        inside && /^$/ { exit }
        inside && /^  [^ ]/ { print $1 }'
}
