#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Drives the bash completion of tarvel-cli as bash would, and holds its commands, options and
# --mode values to what tarvel-cli's help prints.
# Usage: completion.sh TARVEL-CLI SOURCE-DIR
set -u
cli=$1
source_dir=$2
. "$source_dir/tests/support/cli_help.sh"
. "$source_dir/res/tarvel-cli.bash-completion"

[[ $(complete -p tarvel-cli) == "complete -F _tarvel_cli tarvel-cli" ]] ||
    fail "tarvel-cli is not completed by _tarvel_cli: $(complete -p tarvel-cli 2>&1)"

# The sorted candidates for the command line "$@", the last word being completed.
candidates() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _tarvel_cli tarvel-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' '
}
sorted() {
    sed '/^$/d' | sort | tr '\n' ' '
}
expect() {  # expected, then the command line
    local expected=$1
    shift
    local got
    got=$(candidates "$@")
    [[ $got == "$expected" ]] || fail "'$*': expected [$expected], got [$got]"
}

commands=$(cli_commands "$cli")
[[ -n $commands ]] || fail "tarvel-cli --help lists no command"
expect "$({ echo "$commands"; cli_global_options "$cli"; } | sorted)" tarvel-cli ''
expect "$(cli_global_options "$cli" | grep -- '^--' | sorted)" tarvel-cli --
for command in $commands; do
    expect "$({ cli_options "$cli" "$command"; echo --help; } | sort -u | sorted)" tarvel-cli "$command" x -
    expect "$command " tarvel-cli "${command:0:${#command}-1}"
done
modes=$(cli_option_values "$cli" update --mode | sorted)
[[ -n $modes ]] || fail "update's usage names no --mode values"
expect "$modes" tarvel-cli update --mode ''
expect "firmware " tarvel-cli update --mode f
expect "" tarvel-cli nonsense ''

# File names where a file goes, in a folder made here.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch picture.bmp frame.bin 'with space.bin'
mkdir folder
expect "folder frame.bin picture.bmp with space.bin " tarvel-cli update --mode 1 ''
expect "frame.bin " tarvel-cli frame-to-bmp fr
expect "picture.bmp " tarvel-cli convert-bmp picture.bmp --raw p
expect "folder frame.bin " tarvel-cli prepare-firmware x.rbf --image f
expect "" tarvel-cli prepare-firmware x.rbf --label ''
expect "" tarvel-cli history -n ''
expect "" tarvel-cli history --device ''
expect "" tarvel-cli history --serial ''
expect "" tarvel-cli update --port ''

[[ $failures -eq 0 ]] || exit 1
echo "completion: $(echo "$commands" | wc -w) commands checked"
