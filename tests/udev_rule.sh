#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The udev rule gives the splicer to the user at the seat and to the plugdev group, and to no one
# else.
# Usage: udev_rule.sh RULES-FILE
set -u
rules=$1
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

lines=$(grep -v '^#' "$rules" | grep -v '^[[:space:]]*$')
[ "$(printf '%s\n' "$lines" | wc -l)" -eq 1 ] || fail "expected one rule, got: $lines"
for key in 'SUBSYSTEM=="usb"' 'ATTR{idVendor}=="4711"' 'ATTR{idProduct}=="2221"' 'TAG+="uaccess"' \
    'MODE="0660"' 'GROUP="plugdev"'; do
    [ "$(printf '%s\n' "$lines" | tr ',' '\n' | sed 's/^ *//' | grep -cxF "$key")" -eq 1 ] ||
        fail "the rule does not have $key once: $lines"
done
# One mode, so nothing can widen 0660 for other users.
[ "$(printf '%s\n' "$lines" | grep -o 'MODE[:+]*=' | wc -l)" -eq 1 ] || fail "the rule sets the mode more than once"
grep -q 'adduser $USER plugdev' "$rules" || fail "the comment does not say how to join plugdev"

[ "$failures" -eq 0 ] || exit 1
echo "udev rule: checked"
