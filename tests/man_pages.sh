#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The manual pages render without a warning, and tarvel-cli(1) names every command, option, usage
# line and exit status that tarvel-cli's help prints, Tarvel(1) every service command of the
# README. The pages are written by hand: this is what keeps them in step.
# Usage: man_pages.sh TARVEL-CLI SOURCE-DIR
set -u
cli=$1
source_dir=$2
. "$source_dir/tests/support/cli_help.sh"

# Whitespace squeezed, so the check does not depend on how man fills lines.
render() {
    LC_ALL=C MANWIDTH=1000 man -l "$1" 2>/dev/null | col -b | tr -s ' \t' '  '
}
squeeze() {
    tr -s ' \t' '  '
}

for page in "$source_dir/docs/tarvel-cli.1" "$source_dir/docs/Tarvel.1"; do
    warnings=$(LC_ALL=C.UTF-8 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page: man --warnings printed: $warnings"
    [ -n "$(render "$page")" ] || fail "$page renders to nothing"
done

page=$(render "$source_dir/docs/tarvel-cli.1")
contains() {
    printf '%s\n' "$page" | grep -qF -- "$1"
}

commands=$(cli_commands "$cli")
[ -n "$commands" ] || fail "tarvel-cli --help lists no command"
for command in $commands; do
    usage=$(cli_usage "$cli" "$command" | squeeze)
    [ -n "$usage" ] || fail "tarvel-cli $command --help prints no usage line"
    contains "$usage" || fail "tarvel-cli(1) lacks the usage line: $usage"
    for option in $(cli_options "$cli" "$command"); do
        contains "$option" || fail "tarvel-cli(1) lacks $command's option $option"
    done
done
for option in $(cli_global_options "$cli"); do
    printf '%s\n' "$page" | sed -n '/^OPTIONS$/,/^[A-Z]/p' | grep -q -- "^ *$option\\b" ||
        fail "tarvel-cli(1) lacks $option under OPTIONS"
done
statuses=$(cli_exit_statuses "$cli")
[ -n "$statuses" ] || fail "tarvel-cli --help names no exit status"
for status in $statuses; do
    printf '%s\n' "$page" | sed -n '/^EXIT STATUS$/,/^[A-Z]/p' | grep -qE "^ *$status( |$)" ||
        fail "tarvel-cli(1) lacks exit status $status"
done

# Tarvel(1) lists each identifier of the README's service command table.
ids=$(sed -n '/^## Service commands/,/^## /p' "$source_dir/README.md" | sed -n 's/^| \([0-9][0-9]*\) |.*/\1/p')
[ -n "$ids" ] || fail "README's service command table has no identifier"
tarvel_page=$(render "$source_dir/docs/Tarvel.1")
for id in $ids; do
    printf '%s\n' "$tarvel_page" | sed -n '/^SERVICE COMMANDS$/,/^[A-Z]/p' | grep -qE "^ *$id( |$)" ||
        fail "Tarvel(1) lacks service command $id"
done

[ "$failures" -eq 0 ] || exit 1
echo "manual pages: $(echo "$commands" | wc -w) commands, $(echo "$ids" | wc -w) service commands checked"
