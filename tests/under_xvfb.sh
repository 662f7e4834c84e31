#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs PROGRAM on an X server of its own whose one screen is SIZE (WIDTHxHEIGHT), with Qt's
# scale factor SCALE, and ends the server after it. Usage: under_xvfb.sh SIZE SCALE PROGRAM [ARG...]
set -eu
size=$1
scale=$2
shift 2
command -v Xvfb >/dev/null || { echo "Xvfb is not installed (apt-get install xvfb)" >&2; exit 1; }
folder=$(mktemp -d)
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$folder"' EXIT
# The server writes its display number once it takes clients; -noreset keeps it up between them.
Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$folder/display" 2>"$folder/log" &
server=$!
waited=0
while [ ! -s "$folder/display" ]; do
    if ! kill -0 "$server" 2>/dev/null || [ "$waited" -ge 600 ]; then
        cat "$folder/log" >&2
        echo "Xvfb did not start" >&2
        exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
done
DISPLAY=:$(cat "$folder/display") QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$scale "$@"
