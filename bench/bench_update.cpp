// SPDX-License-Identifier: Apache-2.0
// Update stream and update command against the simulated splicer.
//   Stream vs bare loop: what SendUpdateStream adds over the usb_bulk_write calls it makes, with
//   and without a cancel check.
//   Dialog vs stream: what the dialog (status texts, progress bar, repaints, its USB thread) adds
//   per block.

#include "dialog/TarvelDlg.h"
#include "sim/SimControl.h"
#include "usb/LiveTransfer.h"
#include "usb/UpdateStream.h"
#include "usb/UsbLink.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <csignal>
#include <usb.h>

namespace {

constexpr size_t kUpdateBytes = 16u << 20;

const std::vector<uint8_t>& UpdateData()
{
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> bytes(kUpdateBytes);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(i * 31 + 7);
        return bytes;
    }();
    return data;
}

DeviceSession PrepareSplicer(int latencyUs)
{
    sim::Reset();
    sim::SetRecording(false);
    sim::Splicer().latency = std::chrono::microseconds(latencyUs);
    std::optional<DeviceSession> device = OpenSplicer();
    device->Configure();
    device->Claim();
    return std::move(*device);
}

void ForgetReceived(benchmark::State& state)
{
    state.PauseTiming();
    sim::Splicer().received.clear();
    state.ResumeTiming();
}

void StreamAlone(benchmark::State& state)
{
    DeviceSession device = PrepareSplicer(static_cast<int>(state.range(0)));
    const std::vector<uint8_t>& data = UpdateData();
    for (auto _ : state) {
        benchmark::DoNotOptimize(SendUpdateStream(device.Handle(), 1, data));
        ForgetReceived(state);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// The same with the watch tarvel-cli passes: the progress line's counts of events and attempts,
// and a cancel check that reads a flag a signal handler sets.
volatile std::sig_atomic_t g_stop = 0;

void StreamWithCancelCheck(benchmark::State& state)
{
    DeviceSession device = PrepareSplicer(0);
    const std::vector<uint8_t>& data = UpdateData();
    LiveTransfer live;
    const TransferWatch watch = live.Watch([](int) { return g_stop != 0; });
    for (auto _ : state) {
        benchmark::DoNotOptimize(SendUpdateStream(device.Handle(), 1, data, watch));
        ForgetReceived(state);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// The same usb_bulk_write calls as the stream, with nothing around them.
void BareWriteLoop(benchmark::State& state)
{
    DeviceSession device = PrepareSplicer(0);
    const std::vector<uint8_t>& data = UpdateData();
    const char* bytes = reinterpret_cast<const char*>(data.data());
    const Block header = BuildUpdateHeader(1, UpdateBlockCount(uint32_t(data.size())));
    Block endBlock;
    endBlock.fill(0xFF);
    const size_t blocks = data.size() / 64;
    for (auto _ : state) {
        usb_bulk_write(device.Handle(), 0x02, reinterpret_cast<const char*>(header.data()), 64, 500000);
        for (size_t i = 0; i + 1 < blocks; ++i)
            usb_bulk_write(device.Handle(), 0x02, bytes + i * 64, 64, 50000);
        usb_bulk_write(device.Handle(), 0x02, bytes + (blocks - 1) * 64, 64, 500000);
        usb_bulk_write(device.Handle(), 0x02, reinterpret_cast<const char*>(endBlock.data()), 64, 500000);
        ForgetReceived(state);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

class FixedFilePrompts : public Prompts {
public:
    explicit FixedFilePrompts(QString path)
        : m_path(std::move(path))
    {
    }
    void MessageBox(QWidget*, const QString&, MessageIcon, const QString&) override { }
    std::optional<ChosenFile> ChooseFile(QWidget*, const FileDialogSpec&) override { return ChosenFile{m_path}; }
    int DoModal(QDialog&) override { return 0; }
    bool AskToStop(QWidget*, const QString&) override { return false; }

private:
    QString m_path;
};

// "Program Update" as a user runs it: chooser, file read, stream, texts and bar, close.
void DialogUpdate(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("update.bin"));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(reinterpret_cast<const char*>(UpdateData().data()), qint64(kUpdateBytes));
    file.close();

    sim::Reset();
    sim::SetRecording(false);
    sim::Splicer().latency = std::chrono::microseconds(state.range(0));
    CTarvelDlg dlg(nullptr, std::make_unique<FixedFilePrompts>(path));
    dlg.show();
    for (auto _ : state) {
        dlg.OnCommand(1006);
        ForgetReceived(state);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kUpdateBytes));
    state.counters["blocks"] = double(kUpdateBytes / 64);
}

}  // namespace

BENCHMARK(BareWriteLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(StreamAlone)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(StreamWithCancelCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(DialogUpdate)->Arg(0)->Unit(benchmark::kMillisecond);
// 262146 transfers at 125 us each: one run is about half a minute.
BENCHMARK(StreamAlone)->Arg(125)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(DialogUpdate)->Arg(125)->Iterations(2)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
