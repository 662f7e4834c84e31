// SPDX-License-Identifier: Apache-2.0
#include "formats/FrameFormat.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

// Times the frame conversions on one synthetic frame: turning it into a BMP, with and without
// allocating the result, and rendering it as a picture in two ways. Each benchmark builds its
// frame before the timed loop, so filling it stays out of the figures, and hands the result to
// DoNotOptimize so that the work is not dropped as unused. The BMP pair reports bytes of output
// per second, the render pair items per second counted in bytes of input, so the rates of the two
// pairs do not compare directly.
std::vector<uint8_t> MakeFrame()
{
    std::vector<uint8_t> frame(kFrameBytes);
    // The extra 3 for every 640 bytes shifts the pattern from one run to the next: byte 639 is
    // 4473 mod 256 = 121, byte 640 is 4483 mod 256 = 131.
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<uint8_t>(i * 7 + i / 640 * 3);
    return frame;
}

// Includes allocating the result, as the export command does.
void BM_FrameToBmp(benchmark::State& state)
{
    const std::vector<uint8_t> frame = MakeFrame();
    for (auto _ : state) {
        std::vector<uint8_t> bmp = FrameToBmp(frame);
        benchmark::DoNotOptimize(bmp.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBmpBytes);
}
BENCHMARK(BM_FrameToBmp)->Unit(benchmark::kMicrosecond);

// The conversion alone, into a buffer that is already mapped.
void BM_WriteFrameBmp(benchmark::State& state)
{
    const std::vector<uint8_t> frame = MakeFrame();
    std::vector<uint8_t> bmp(kFrameBmpBytes);
    for (auto _ : state) {
        benchmark::DoNotOptimize(WriteFrameBmp(frame, bmp));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBmpBytes);
}
BENCHMARK(BM_WriteFrameBmp)->Unit(benchmark::kMicrosecond);

void BM_RenderPackedFrame(benchmark::State& state)
{
    const std::vector<uint8_t> frame = MakeFrame();
    for (auto _ : state) {
        Picture picture = RenderPackedFrame(frame);
        benchmark::DoNotOptimize(picture.pixels.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
}
BENCHMARK(BM_RenderPackedFrame)->Unit(benchmark::kMicrosecond);

void BM_RenderGrayFrame(benchmark::State& state)
{
    const std::vector<uint8_t> frame = MakeFrame();
    for (auto _ : state) {
        Picture picture = RenderGrayFrame(frame);
        benchmark::DoNotOptimize(picture.pixels.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
}
BENCHMARK(BM_RenderGrayFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
