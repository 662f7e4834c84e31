#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the BMP reader fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it.
#
#   tests/fuzz_bmp.sh [SECONDS]      run for SECONDS (default 60)
#
# Environment: CLANGXX (default clang++), TARVEL_FUZZ_DIR (build output,
# corpus and crash artifacts; default ${TMPDIR:-/tmp}/tarvel-fuzz-bmp).
# Exit status: 0 when nothing was found, 77 (skipped) when clang or its
# libFuzzer runtime is not installed (1 under CI), other non-zero on a crash, sanitizer
# report, leak, time-out, out-of-memory or build failure.
set -euo pipefail

seconds="${1:-60}"
case "$seconds" in
    '' | *[!0-9]*)
        echo "usage: $0 [SECONDS]" >&2
        exit 2
        ;;
esac

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${TARVEL_FUZZ_DIR:-${TMPDIR:-/tmp}/tarvel-fuzz-bmp}"
clangxx="${CLANGXX:-clang++}"
mkdir -p "$work/corpus" "$work/artifacts"

# Tell a machine without the tools from a fuzz target that does not build. Under CI (CI set) a
# fuzz run that cannot happen fails: a skip there would hide it.
skip() {
    echo "$1" >&2
    [ -n "${CI:-}" ] && exit 1
    exit 77
}
if ! command -v "$clangxx" >/dev/null 2>&1; then
    skip "skipped: $clangxx not found (scripts/install-deps installs clang)"
fi
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    >"$work/probe.cpp"
if ! "$clangxx" -fsanitize=fuzzer,address,undefined "$work/probe.cpp" -o "$work/probe" 2>"$work/probe.log"; then
    cat "$work/probe.log" >&2
    skip "skipped: $clangxx cannot link libFuzzer (scripts/install-deps installs libclang-rt-14-dev)"
fi

# Without -fno-sanitize-recover, undefined behaviour is only printed and the
# run would still pass.
"$clangxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I"$repo" "$repo/tests/fuzz_bmp_reader.cpp" "$repo/formats/BmpImage.cpp" "$repo/formats/CArrayText.cpp" \
    "$repo/formats/Catalogue.cpp" \
    -o "$work/fuzz_bmp_reader"

# Seeds: 24-bit pictures of 2 x 2 and 3 x 1 (two and three padding bytes a
# row), so that mutation starts from files that convert.
le32() {
    printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))"
    printf "\\x$(printf %02x $((($1 >> 16) & 255)))\\x$(printf %02x $((($1 >> 24) & 255)))"
}
seed() { # name width height pixel-bytes-as-printf-escapes count
    local name=$1 width=$2 height=$3 pixels=$4 count=$5
    {
        printf 'BM'
        le32 $((54 + count))
        le32 0
        le32 54
        le32 40
        le32 "$width"
        le32 "$height"
        printf '\x01\x00\x18\x00'
        le32 0
        le32 "$count"
        le32 2835
        le32 2835
        le32 0
        le32 0
        printf "$pixels"
    } >"$work/corpus/$name"
}
seed seed_2x2.bmp 2 2 '\x00\x40\x80\xc0\xff\x10\x20\x30\xff\xff\xff\x00\x00\x00\x7f\x00' 16
seed seed_3x1.bmp 3 1 '\x40\x80\xc0\x00\x05\x3f\xff\xff\xff\xee\xee\xee' 12

echo "fuzzing the BMP reader for ${seconds}s; corpus and artifacts in $work"
exec "$work/fuzz_bmp_reader" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus"
