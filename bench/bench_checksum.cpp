// SPDX-License-Identifier: Apache-2.0
// The checksum's own throughput: SHA-256 of pieces as the reader hands them on, each still in the
// cache, without the reading; bench/history.sh sets it beside sha256sum's.

#include "files/Sha256.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void Sha256Pieces(benchmark::State& state)
{
    const std::vector<uint8_t> piece(size_t(state.range(0)), 0x5A);
    Sha256 hash;
    for (auto _ : state)
        hash.Update(piece);
    benchmark::DoNotOptimize(hash.HexDigest());
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

}  // namespace

// The reader's piece, and a small one for comparison.
BENCHMARK(Sha256Pieces)->Arg(256 * 1024)->Arg(4096);

BENCHMARK_MAIN();
