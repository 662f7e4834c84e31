// SPDX-License-Identifier: Apache-2.0
// The history window on a full history (history.jsonl and history.jsonl.1 of 10 MiB each, in
// $XDG_STATE_HOME/tarvel; bench/history_read.sh makes them): how long it takes to open, and what
// a new job then costs the window's thread. Offscreen; run under /usr/bin/time -v for the memory.
// Usage: XDG_STATE_HOME=DIR history_window

#include "dialog/HistoryWindow.h"
#include "files/History.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTableWidget>

#include <cstdio>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QElapsedTimer clock;
    clock.start();
    HistoryWindow window;
    window.show();
    QApplication::processEvents();
    const double opened = double(clock.nsecsElapsed()) / 1e6;

    HistoryRecord record;
    record.program = "tarvel-cli";
    record.job = kUpdateJob;
    const int before = window.Table()->rowCount();
    if (!AppendHistory(record).empty())
        return 1;
    clock.restart();
    window.Reload();
    const double followed = double(clock.nsecsElapsed()) / 1e6;
    std::printf("| opened with %d rows | %.1f ms |\n| a new job, %d rows after it | %.1f ms |\n", before, opened,
        window.Table()->rowCount(), followed);
    return 0;
}
