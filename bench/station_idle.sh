#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# What a station costs while it waits for the next splicer: tarvel-cli station with SPLICERS
# splicers plugged in, each updated at once with a small file, then left alone for SECONDS, its
# processor time from /proc. Twice: with the simulated splicer preloaded (no udev: it looks twice a
# second), and under the emulated one with the real libusb (udev tells it of plugs).
# Usage: bench/station_idle.sh [BUILD_DIR] [SECONDS] [SPLICERS]
#   (goal: under 0.1 % of one core where udev tells plugs)
set -euo pipefail

build=$(realpath "${1:-build}")
seconds=${2:-60}
splicers=${3:-16}
. "$(dirname "$0")/processor_time.sh"
cli=$(realpath "$build/cli/tarvel-cli")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_STATE_HOME="$work/state"
head -c 4096 /dev/urandom > "$work/update.bin"

# Waits until the history holds `count` jobs more than it did at `before`.
wait_for_jobs() {
    local before=$1 count=$2
    for _ in $(seq 1200); do
        [ "$("$cli" history -n 100000 --json 2>/dev/null | wc -l)" -ge $((before + count)) ] && return 0
        sleep 0.1
    done
    echo "station_idle.sh: the station did not update the splicers" >&2
    exit 1
}

measure() { processor_time "$1" "$2" "$seconds"; }

devices=$(printf '4711:2221@serial=S%d,' $(seq "$splicers"))
TARVEL_SIM_DEVICES=${devices%,} LD_PRELOAD="$build/sim/libtarvelsim.so" "$cli" station "$work/update.bin" \
    > /dev/null 2>&1 &
simulated=$!
trap 'kill "$simulated" 2>/dev/null || true; rm -rf "$work"' EXIT
wait_for_jobs 0 "$splicers"
measure "$simulated" "waiting station after $splicers simulated splicers"
kill "$simulated"
wait "$simulated" 2>/dev/null || true

jobs=$("$cli" history -n 100000 --json | wc -l)
"$build/sim/tarvel-splicer-emu" --splicers "$splicers" -- "$cli" station "$work/update.bin" > /dev/null 2>&1 &
emulator=$!
trap 'kill "$emulator" 2>/dev/null || true; rm -rf "$work"' EXIT
wait_for_jobs "$jobs" "$splicers"
# The station is the emulator's child that runs tarvel-cli's binary; its own children have ended.
station=""
for child in $(pgrep -P "$emulator" || true); do
    [ "$(readlink "/proc/$child/exe" 2>/dev/null)" = "$cli" ] && station=$child
done
[ -n "$station" ] || { echo "station_idle.sh: no station under the emulator" >&2; exit 1; }
measure "$station" "waiting station after $splicers emulated splicers"
kill "$emulator"
