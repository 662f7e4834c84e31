# SPDX-License-Identifier: Apache-2.0
# What tarvel-cli's own help says, for the tests that hold the manual page and the completion to
# it. Sourced; each function takes the path of tarvel-cli first. A command added to tarvel-cli
# shows up here without a change. The help is read in the C locale, as the pages are written.

# The commands: the first word of each line of --help indented by two spaces, but for the line
# on tarvel-cli's own options.
cli_commands() {
    LC_ALL=C "$1" --help | sed -n 's/^  \([a-z][a-z-]*\) .*/\1/p' | grep -vx 'tarvel-cli'
}

# The options in the text on stdin, long (--json) and short (-n, -V): a word that starts with one
# or two dashes after a blank, a bracket or a bar.
options_in() {
    grep -oE -- '(^|[][ |])--?[a-zA-Z][a-zA-Z-]*' | sed 's/^[][ |]//'
}

# The options of tarvel-cli itself: those on the help's lines that name tarvel-cli.
cli_global_options() {
    LC_ALL=C "$1" --help | grep 'tarvel-cli' | options_in | sort -u
}

# A command's usage line, as COMMAND --help prints it, without "Usage: ".
cli_usage() {
    LC_ALL=C "$1" "$2" --help | sed -n 's/^Usage: //p' | head -n 1
}

# A command's options, from its usage line.
cli_options() {
    cli_usage "$1" "$2" | options_in | sort -u
}

# The values an option takes when its usage names them as a|b|c, e.g. update's --mode.
cli_option_values() {
    cli_usage "$1" "$2" | sed -n "s/.*\\[$3 \\([^] ]*|[^] ]*\\)\\].*/\\1/p" | tr '|' '\n'
}

# The exit statuses, from the help's "Exit status:" line and the indented lines after it.
cli_exit_statuses() {
    LC_ALL=C "$1" --help | awk '/^Exit status: / { on = 1; sub(/^Exit status: /, ""); print; next }
        on && /^  / { print; next } { on = 0 }' | sed 's/([^)]*)//g' | grep -o '[0-9][0-9]*' | sort -un
}

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
failures=0
