#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# `tarvel-cli list` on a bench of emulated splicers, one build beside another (e.g. before and after a
# change to how splicers are found), both run in one emulator so that only the listing is timed.
# Usage: bench/list_splicers.sh BASELINE_CLI CANDIDATE_CLI [SPLICERS] [BUILD_DIR]   (needs hyperfine)
set -euo pipefail

baseline=$(realpath "$1")
candidate=$(realpath "$2")
splicers=${3:-120}
build=$(realpath "${4:-build}")
command -v hyperfine >/dev/null || { echo "list_splicers.sh: hyperfine is not installed" >&2; exit 2; }
# Spread over buses of at most 60, as a hub-laden bench would be; each splicer with a serial.
devices=""
for ((i = 0; i < splicers; i++)); do
    separator=$([ "$i" -eq 0 ] && echo "" || { [ $((i % 60)) -eq 0 ] && echo ";" || echo ","; })
    devices+="${separator}4711:2221@serial=SN-$i"
done
"$build/sim/tarvel-splicer-emu" --devices "$devices" -- \
    hyperfine -N --warmup 3 --runs 30 "$baseline list" "$candidate list"
