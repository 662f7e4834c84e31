#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# What an idle window costs while it watches for splicers: Tarvel on the offscreen platform with
# the simulated splicer preloaded, left alone for SECONDS; its processor time from /proc.
# Usage: bench/idle_window.sh [BUILD_DIR] [SECONDS]   (goal: under 0.5 % of one core)
set -euo pipefail

build=$(realpath "${1:-build}")
seconds=${2:-60}
QT_QPA_PLATFORM=offscreen LD_PRELOAD="$build/sim/libtarvelsim.so" "$build/app/Tarvel" 2>/dev/null &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
sleep 2  # start-up is not idling
ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
before=$(ticks)
sleep "$seconds"
after=$(ticks)
hz=$(getconf CLK_TCK)
awk -v t=$((after - before)) -v hz="$hz" -v s="$seconds" \
    'BEGIN { printf "| idle window, %d s | %.2f s of processor time | %.3f %% of one core (goal < 0.5 %%) |\n", s, t / hz, 100 * t / hz / s }'
