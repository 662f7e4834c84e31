#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Whole-process figures for tarvel-cli beside the tools people would otherwise reach for.
# Usage: bench/compare.sh [BUILD_DIR]   (needs hyperfine, xxd, jq and ImageMagick's convert)
set -euo pipefail

build=$(realpath "${1:-build}")
cli="$build/cli/tarvel-cli"
sim="$build/sim/libtarvelsim.so"
for tool in hyperfine xxd jq; do
    command -v "$tool" >/dev/null || { echo "compare.sh: $tool is not installed" >&2; exit 2; }
done
magick=$(command -v convert-im6.q16 || command -v convert || true)
[ -n "$magick" ] || { echo "compare.sh: ImageMagick's convert is not installed" >&2; exit 2; }
compare=$(command -v compare-im6.q16 || command -v compare || true)
[ -n "$compare" ] || { echo "compare.sh: ImageMagick's compare is not installed" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# The updates' jobs go into a history of their own, never the user's.
export XDG_STATE_HOME="$work/state"
head -c $((16 << 20)) /dev/urandom > input.rbf
head -c 307200 /dev/urandom > frame.bin
cp input.rbf update.bin

mean() { jq '.results[0].mean' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

echo "## start-up: tarvel-cli --version beside sha256sum --version, a one-block update beside xxd -v"
# The fastest of 41 runs each: other work on the machine only ever makes a run slower.
hyperfine -N --warmup 5 --runs 41 --export-json version.json "sha256sum --version" "$cli --version" >/dev/null
fastest() { jq ".results[$2].min" "$1"; }
ms() { echo "$1 * 1000" | bc -l; }
printf '| tarvel-cli --version | %.2f ms | sha256sum --version | %.2f ms | ratio %s (goal <= 1.5) | fastest of 41 each |\n' \
    "$(ms "$(fastest version.json 1)")" "$(ms "$(fastest version.json 0)")" \
    "$(ratio "$(fastest version.json 1)" "$(fastest version.json 0)")"
# The update needs the simulated splicer preloaded; it is preloaded into the whole hyperfine run,
# so xxd -v in that run carries the same preload, and the plain run gives xxd -v without it.
head -c 1 /dev/urandom > tiny.bin
hyperfine -N --warmup 5 --runs 100 --export-json plain.json "xxd -v" >/dev/null
LD_PRELOAD=$sim hyperfine -N --warmup 5 --runs 100 --export-json preloaded.json "xxd -v" "$cli update tiny.bin" >/dev/null
nth() { jq ".results[$2].mean" "$1"; }
printf '| tarvel-cli update of one block, preloaded | %.2f ms | xxd -v plain / preloaded | %.2f / %.2f ms | ratio %s / %s (goal <= 2) |\n' \
    "$(ms "$(nth preloaded.json 1)")" "$(ms "$(nth plain.json 0)")" "$(ms "$(nth preloaded.json 0)")" \
    "$(ratio "$(nth preloaded.json 1)" "$(nth plain.json 0)")" "$(ratio "$(nth preloaded.json 1)" "$(nth preloaded.json 0)")"

echo "## prepare-firmware of a 16 MiB .rbf against xxd -i"
hyperfine -N --warmup 1 --runs 5 --export-json fw.json "$cli prepare-firmware input.rbf --text fw.txt --image fw.bin" >/dev/null
hyperfine --warmup 1 --runs 5 --export-json xxd.json "xxd -i input.rbf > xxd.txt" >/dev/null
cpu() { jq '.results[0].user + .results[0].system' "$1"; }
printf '| prepare-firmware | %.1f ms | xxd -i | %.1f ms | ratio %s (goal <= 0.2) | CPU time ratio %s |\n' \
    "$(echo "$(mean fw.json) * 1000" | bc -l)" "$(echo "$(mean xxd.json) * 1000" | bc -l)" \
    "$(ratio "$(mean fw.json)" "$(mean xxd.json)")" "$(ratio "$(cpu fw.json)" "$(cpu xxd.json)")"
echo "(tarvel-cli syncs each output to disk before it replaces the old file; xxd does neither)"

echo "## frame-to-bmp against ImageMagick"
hyperfine -N --warmup 2 --runs 20 --export-json bmp.json "$cli frame-to-bmp frame.bin ours.bmp" >/dev/null
hyperfine -N --warmup 2 --runs 20 --export-json im.json "$magick -size 640x480 -depth 8 gray:frame.bin -flip BMP3:theirs.bmp" >/dev/null
# ImageMagick already stores BMP rows bottom-up, so -flip turns its picture upside down; the
# pixels are compared with its upright conversion.
"$magick" -size 640x480 -depth 8 gray:frame.bin BMP3:upright.bmp
differing=$("$compare" -metric AE ours.bmp upright.bmp null: 2>&1 || true)
flipped=$("$compare" -metric AE ours.bmp theirs.bmp null: 2>&1 || true)
printf '| frame-to-bmp | %.2f ms | convert | %.2f ms | ratio %s (goal < 1) | pixels differing: %s (%s with -flip) |\n' \
    "$(echo "$(mean bmp.json) * 1000" | bc -l)" "$(echo "$(mean im.json) * 1000" | bc -l)" \
    "$(ratio "$(mean bmp.json)" "$(mean im.json)")" "$differing" "$flipped"

echo "## update of 16 MiB against the simulated splicer, no latency"
# The difference to a one-byte update (three transfers) leaves out start-up and file reading.
blocks=$(( (16 << 20) / 64 + 2 - 3 ))
hyperfine -N --warmup 1 --runs 5 --export-json up.json "env LD_PRELOAD=$sim $cli update update.bin" >/dev/null
hyperfine -N --warmup 1 --runs 10 --export-json tiny.json "env LD_PRELOAD=$sim $cli update tiny.bin" >/dev/null
per_block=$(echo "($(mean up.json) - $(mean tiny.json)) * 1000000000 / $blocks" | bc -l)
printf '| update (whole process) | %.1f ms | one byte: %.1f ms | %.1f ns per transfer |\n' \
    "$(echo "$(mean up.json) * 1000" | bc -l)" "$(echo "$(mean tiny.json) * 1000" | bc -l)" "$per_block"
if [ -x "$build/bench/bench_update" ]; then
    in_process=$("$build/bench/bench_update" --benchmark_filter='^StreamAlone/0$' --benchmark_format=json 2>/dev/null |
        jq '.benchmarks[0].real_time')  # milliseconds
    printf '| SendUpdateStream in process | %.1f ms | %.1f ns per transfer | per transfer, process / in-process %s |\n' \
        "$in_process" "$(echo "$in_process * 1000000 / $blocks" | bc -l)" \
        "$(ratio "$per_block" "$(echo "$in_process * 1000000 / $blocks" | bc -l)")"
fi

echo "## update --all of 25 KiB to 3 and to 16 simulated splicers beside update to one, 2 ms per transfer"
# Each transfer sleeps at the splicer's latency, so the updates at once should take hardly longer
# than one: what --all adds is its listing, reading FILE once and sealing a copy for the children,
# the children's start-up and their reports.
head -c $((25 << 10)) /dev/urandom > bench25k.bin
hyperfine -N --warmup 1 --runs 10 --export-json single.json \
    "env LD_PRELOAD=$sim TARVEL_SIM_LATENCY_US=2000 $cli update bench25k.bin" >/dev/null
for count in 3 16; do
    devices=$(printf '4711:2221,%.0s' $(seq "$count"))
    hyperfine -N --warmup 1 --runs 10 --export-json "all$count.json" \
        "env LD_PRELOAD=$sim TARVEL_SIM_LATENCY_US=2000 TARVEL_SIM_DEVICES=${devices%,} $cli update --all bench25k.bin" \
        >/dev/null
    printf '| update --all, %d splicers | %.1f ms | update, one splicer | %.1f ms | ratio %s (goal <= 1.3) |\n' \
        "$count" "$(echo "$(mean "all$count.json") * 1000" | bc -l)" "$(echo "$(mean single.json) * 1000" | bc -l)" \
        "$(ratio "$(mean "all$count.json")" "$(mean single.json)")"
done
