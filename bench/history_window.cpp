// SPDX-License-Identifier: Apache-2.0
// The history window on a full history (history.jsonl and history.jsonl.1 of 10 MiB each, in
// $XDG_STATE_HOME/tarvel; bench/history_read.sh makes them): how long it takes to be on the
// screen, to show the newest jobs, and what a new job then costs the window's thread (its CPU
// time; the reading thread's is not the window's). Offscreen; run under /usr/bin/time -v for the
// memory.
// Usage: XDG_STATE_HOME=DIR history_window

#include "dialog/HistoryWindow.h"
#include "files/History.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTableWidget>

#include <cstdio>
#include <ctime>

namespace {

double ThreadMilliseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

void WaitUntilRead(const HistoryWindow& window)
{
    while (window.IsReading())
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QElapsedTimer clock;
    clock.start();
    HistoryWindow window;
    window.show();
    QApplication::processEvents();
    const double shown = double(clock.nsecsElapsed()) / 1e6;
    WaitUntilRead(window);
    const double read = double(clock.nsecsElapsed()) / 1e6;

    HistoryRecord record;
    record.program = "tarvel-cli";
    record.job = kUpdateJob;
    const int before = window.Table()->rowCount();
    if (!AppendHistory(record).empty())
        return 1;
    clock.restart();
    const double cpu = ThreadMilliseconds();
    window.Reload();
    WaitUntilRead(window);
    const double followedCpu = ThreadMilliseconds() - cpu;
    const double followed = double(clock.nsecsElapsed()) / 1e6;
    std::printf("| on the screen | %.1f ms |\n| its newest %d jobs shown | %.1f ms |\n"
                "| a new job shown, %d rows after it | %.1f ms, %.1f ms of the window's thread |\n",
        shown, before, read, window.Table()->rowCount(), followed, followedCpu);
    return 0;
}
