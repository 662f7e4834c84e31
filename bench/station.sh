#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# A station's splicers beside one alone: eight simulated splicers plugged one after another
# (every GAP ms) into `tarvel-cli station --count 8`, 25 KiB each, 2 ms per transfer, against
# `tarvel-cli update` of the same file to one splicer. Each job's time is its record's seconds.
# Goal: every station job within 1.2 times the mean of one alone.
# Usage: bench/station.sh [BUILD_DIR] [GAP_MS]   (needs jq)
set -euo pipefail

build=$(realpath "${1:-build}")
gap=${2:-200}
cli="$build/cli/tarvel-cli"
sim="$build/sim/libtarvelsim.so"
command -v jq >/dev/null || { echo "station.sh: jq is not installed" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_STATE_HOME="$work/state"
head -c 25600 /dev/urandom > "$work/bench25k.bin"

alone=()
for _ in 1 2 3 4 5; do
    alone+=("$(env LD_PRELOAD="$sim" TARVEL_SIM_LATENCY_US=2000 "$cli" update --json "$work/bench25k.bin" 2>/dev/null |
        jq -r .seconds)")
done
mean=$(printf '%s\n' "${alone[@]}" | awk '{ s += $1 } END { printf "%.3f", s / NR }')

devices=""
for i in $(seq 0 7); do
    devices+="4711:2221@serial=S$i@plug=$((i * gap)),"
done
env LD_PRELOAD="$sim" TARVEL_SIM_LATENCY_US=2000 TARVEL_SIM_DEVICES="${devices%,}" \
    "$cli" station --count 8 --json "$work/bench25k.bin" 2>/dev/null > "$work/station.jsonl"
jq -r '[.serial, .seconds] | @tsv' "$work/station.jsonl" | sort | while read -r serial seconds; do
    printf '| station, %s (plugged at %d ms) | %.3f s | one alone | %s s | ratio %.2f (goal <= 1.2) |\n' \
        "$serial" "$((${serial#S} * gap))" "$seconds" "$mean" "$(echo "$seconds / $mean" | bc -l)"
done
