#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# What the history and the checksum cost, in whole processes:
#   tarvel-cli update of 16 MiB to the simulated splicer, with the history and the checksum, beside
#   the same update by a tarvel-cli built without them (goal: ratio <= 1.05), without latency and
#   at 500 us per transfer;
#   the checksum as update takes it beside sha256sum on the same 1 GiB file (goal: throughput
#   ratio >= 0.9): the whole of it (the file read whole into memory, as update reads it, and
#   hashed on the way) and the hasher alone.
# Usage: bench/history.sh BUILD_DIR BASE_BUILD_DIR
#   BASE_BUILD_DIR holds tarvel-cli built from d5a0792, the last commit without the history, of
#   the same build type as BUILD_DIR, e.g.
#     mkdir /tmp/tarvel-base && git archive d5a0792 | tar -x -C /tmp/tarvel-base
#     cmake -S /tmp/tarvel-base -B /tmp/tarvel-base/build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
#     cmake --build /tmp/tarvel-base/build --target tarvel-cli
# Needs hyperfine and jq.
set -euo pipefail

build=$(realpath "${1:?usage: bench/history.sh BUILD_DIR BASE_BUILD_DIR}")
base=$(realpath "${2:?usage: bench/history.sh BUILD_DIR BASE_BUILD_DIR}")
for tool in hyperfine jq sha256sum; do
    command -v "$tool" >/dev/null || { echo "history.sh: $tool is not installed" >&2; exit 2; }
done
sim="$build/sim/libtarvelsim.so"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# The jobs of the benchmark go into a history of their own, never the user's.
export XDG_STATE_HOME="$work/state"

# The fastest run: the one that other load on the machine disturbed least.
fastest() { jq ".results[$2].min" "$1"; }
ms() { echo "$1 * 1000" | bc -l; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

head -c $((16 << 20)) /dev/urandom > update.bin
echo "## tarvel-cli update of 16 MiB to the simulated splicer: with the history and the checksum / without"
# Both preload the same simulated splicer, so only the programs differ. Without latency a transfer
# costs the simulated splicer's few hundred nanoseconds, so the checksum's share is the largest it
# can be; at 500 us, which the simulated splicer sleeps rather than spins, a transfer takes about
# as long as one through the emulated splicer, and the goal is for that.
for latency in 0 500; do
    runs=$([ "$latency" = 0 ] && echo 20 || echo 3)
    hyperfine -N --warmup 1 --runs "$runs" --export-json "update-$latency.json" \
        "env LD_PRELOAD=$sim TARVEL_SIM_LATENCY_US=$latency $base/cli/tarvel-cli update update.bin" \
        "env LD_PRELOAD=$sim TARVEL_SIM_LATENCY_US=$latency $build/cli/tarvel-cli update update.bin" >/dev/null
    printf '| %s us per transfer | without %.1f ms | with %.1f ms | ratio %s (goal <= 1.05) |\n' "$latency" \
        "$(ms "$(fastest "update-$latency.json" 0)")" "$(ms "$(fastest "update-$latency.json" 1)")" \
        "$(ratio "$(fastest "update-$latency.json" 1)" "$(fastest "update-$latency.json" 0)")"
done
hyperfine -N --warmup 2 --runs 20 --export-json sum16.json "$build/bench/checksum_file update.bin" \
    "$build/bench/checksum_file --read-only update.bin" >/dev/null
printf '| of which the checksum: the 16 MiB read and hashed %.1f ms, read alone %.1f ms |\n' \
    "$(ms "$(fastest sum16.json 0)")" "$(ms "$(fastest sum16.json 1)")"

echo "## the checksum beside sha256sum on the same 1 GiB file"
head -c $((1 << 30)) /dev/urandom > big.bin
[ "$("$build/bench/checksum_file" big.bin)" = "$(sha256sum big.bin)" ] ||
    { echo "history.sh: checksum_file and sha256sum differ" >&2; exit 1; }
hyperfine -N --warmup 1 --runs 5 --export-json big.json "sha256sum big.bin" "$build/bench/checksum_file big.bin" \
    "$build/bench/checksum_file --read-only big.bin" >/dev/null
mibs() { awk -v s="$1" 'BEGIN { printf "%.0f", 1024 / s }'; }
cpu() { jq ".results[$2].user + .results[$2].system" "$1"; }
printf '| sha256sum | %.2f s (%.2f s processor) | %s MiB/s |\n' "$(fastest big.json 0)" "$(cpu big.json 0)" \
    "$(mibs "$(fastest big.json 0)")"
printf '| checksum_file: read whole and hashed, as update does | %.2f s (%.2f s processor) | %s MiB/s | ratio %s |\n' \
    "$(fastest big.json 1)" "$(cpu big.json 1)" "$(mibs "$(fastest big.json 1)")" "$(ratio "$(fastest big.json 0)" "$(fastest big.json 1)")"
printf '| checksum_file --read-only: read whole, not hashed | %.2f s (%.2f s processor) |\n' "$(fastest big.json 2)" \
    "$(cpu big.json 2)"
# The checksum's own throughput, without the reading: the hasher on pieces as the reader hands them.
own=$("$build/bench/bench_checksum" --benchmark_filter='Sha256Pieces/262144' --benchmark_repetitions=5 \
    --benchmark_format=json 2>/dev/null | jq '[.benchmarks[] | select(.run_type == "iteration") | .bytes_per_second] | max')
printf '| the checksum alone (bench_checksum, pieces of 256 KiB) | %.0f MiB/s | throughput ratio to sha256sum %s (goal >= 0.9) |\n' \
    "$(echo "$own / 1048576" | bc -l)" "$(ratio "$(fastest big.json 0)" "$(echo "1073741824 / $own" | bc -l)")"
