#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Asks once whether umockdev can run a program under the emulated splicer on this machine, and
# writes the answer to STATUS-FILE for every end-to-end case: "ok", or "cannot run" and why.
# Exits 0 either way, except under CI (CI set), where a tier that cannot run must fail.
# Usage: emulator_probe.sh TARVEL-SPLICER-EMU STATUS-FILE
set -u
emulator=$1
status=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if (cd "$work" && "$emulator" -- true) >"$work/out.txt" 2>&1; then
    echo ok >"$status.new"
    verdict=0
else
    { echo "cannot run"; cat "$work/out.txt"; } >"$status.new"
    cat "$work/out.txt" >&2
    verdict=1
fi
mv "$status.new" "$status"
[ "$verdict" -eq 0 ] || [ -z "${CI:-}" ]
