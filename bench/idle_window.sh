#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# What an idle window costs while it watches for splicers: Tarvel on the offscreen platform, left
# alone for SECONDS, its processor time from /proc. Twice: with the simulated splicer preloaded
# (no udev: it looks twice a second), and under the emulated one with SPLICERS splicers and the
# real libusb (udev tells it of plugs: it looks every 10 s).
# Usage: bench/idle_window.sh [BUILD_DIR] [SECONDS] [SPLICERS]
#   (goals: under 0.5 % of one core simulated, under 0.1 % emulated with 16 splicers)
set -euo pipefail

build=$(realpath "${1:-build}")
seconds=${2:-60}
splicers=${3:-16}
. "$(dirname "$0")/processor_time.sh"

# The processor time of process PID over SECONDS, after 2 s of start-up, as a table row.
measure() {
    sleep 2
    processor_time "$1" "$2" "$seconds"
}

QT_QPA_PLATFORM=offscreen LD_PRELOAD="$build/sim/libtarvelsim.so" "$build/app/Tarvel" 2>/dev/null &
simulated=$!
trap 'kill "$simulated" 2>/dev/null || true' EXIT
measure "$simulated" "idle window, simulated splicer"
kill "$simulated"

QT_QPA_PLATFORM=offscreen "$build/sim/tarvel-splicer-emu" --splicers "$splicers" -- "$build/app/Tarvel" 2>/dev/null &
emulator=$!
trap 'kill "$emulator" 2>/dev/null || true' EXIT
# The window is the emulator's child that runs Tarvel's binary: the emulator's other children
# (its own fork before the exec, helpers) come and go.
app=$(realpath "$build/app/Tarvel")
window=""
for _ in $(seq 600); do
    for child in $(pgrep -P "$emulator" || true); do
        if [ "$(readlink "/proc/$child/exe" 2>/dev/null)" = "$app" ]; then
            window=$child
        fi
    done
    [ -n "$window" ] && break
    kill -0 "$emulator" 2>/dev/null || break
    sleep 0.1
done
[ -n "$window" ] || { echo "the emulator started no window" >&2; exit 1; }
measure "$window" "idle window, $splicers emulated splicers"
kill "$emulator"
