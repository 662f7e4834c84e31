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
hz=$(getconf CLK_TCK)

# The processor time of process PID over SECONDS, after 2 s of start-up, as a table row.
measure() {
    local pid=$1 label=$2 before after
    sleep 2
    ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
    before=$(ticks)
    sleep "$seconds"
    after=$(ticks)
    awk -v t=$((after - before)) -v hz="$hz" -v s="$seconds" -v label="$label" \
        'BEGIN { printf "| %s, %d s | %.2f s of processor time | %.3f %% of one core |\n", label, s, t / hz, 100 * t / hz / s }'
}

QT_QPA_PLATFORM=offscreen LD_PRELOAD="$build/sim/libtarvelsim.so" "$build/app/Tarvel" 2>/dev/null &
simulated=$!
trap 'kill "$simulated" 2>/dev/null || true' EXIT
measure "$simulated" "idle window, simulated splicer"
kill "$simulated"

QT_QPA_PLATFORM=offscreen "$build/sim/tarvel-splicer-emu" --splicers "$splicers" -- "$build/app/Tarvel" 2>/dev/null &
emulator=$!
trap 'kill "$emulator" 2>/dev/null || true' EXIT
window=""
for _ in $(seq 100); do
    window=$(pgrep -P "$emulator" || true)
    [ -n "$window" ] && break
    sleep 0.1
done
[ -n "$window" ] || { echo "the emulator started no window" >&2; exit 1; }
measure "$window" "idle window, $splicers emulated splicers"
kill "$emulator"
