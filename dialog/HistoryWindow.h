// SPDX-License-Identifier: Apache-2.0
#pragma once
// The history in the window: the jobs with a splicer, newest first, as the history file keeps
// them; it follows new jobs while it is open, whoever ran them. It reads the history from its end,
// so a long history costs no more than the jobs it shows: the newest kPageOfJobs at first, and as
// many more each time older ones are asked for. Reading is done on a thread of its own, so the
// window answers while it reads; the filter and Copy work on the jobs read last.

#include "files/History.h"

#include <QDialog>
#include <QFileSystemWatcher>

#include <set>
#include <string>
#include <thread>
#include <unordered_map>

class QComboBox;
class QLabel;
class QPushButton;
class QTableWidget;

class HistoryWindow : public QDialog {
    Q_OBJECT
public:
    static constexpr size_t kPageOfJobs = 1000;

    explicit HistoryWindow(QWidget* parent = nullptr);

    // Reads the history again, on the reading thread, and shows it under the chosen splicer's
    // filter when read; asked while a reading runs, it reads once more after that one.
    void Reload();
    // True from Reload() until what the history held then is shown.
    bool IsReading() const { return m_reading; }
    // Reads a page of older jobs as well, when the history has more.
    void ShowOlderJobs();
    // The selected jobs as tab-separated text, a line each, the whole sha256 in them. The selection
    // stays with its jobs whatever rows new jobs add or take out.
    QString SelectedText() const;
    void CopySelected() const;
    const QTableWidget* Table() const { return m_table; }
    QComboBox* SplicerFilter() const { return m_filter; }
    QString FileLine() const;
    // The selected job's cause, whole, under the table; empty without one.
    QString DetailsLine() const;

    // Places the window beside `main`, on the side of it where the screen has room, else where it
    // covers none of `inSight` (global rectangles: the main window's lines).
    void PlaceBeside(const QWidget& main, const QList<QRect>& inSight);

private:
    // Watches the history `file` and its folder for jobs that others keep; while the folder is not
    // there yet, the nearest folder above it, which the first job's folder will appear in.
    void Follow(const QString& file);

    // Shows what a reading of the newest `wanted` jobs found, and reads again if asked meanwhile.
    void Read(LastJobs read, size_t wanted);
    // Shows the jobs read last under the chosen splicer's filter.
    void ShowRead();

    // Selects the rows of the jobs selected before the rows changed.
    void KeepSelection();
    void ShowDetails();

    QLabel* m_file;
    QLabel* m_details;
    QComboBox* m_filter;
    QTableWidget* m_table;
    // Shows `job` in `row`, which is there already.
    void ShowRow(int row, const HistoryJob& job);
    // A record's cause in the window's language.
    QString SaidCause(const std::string& kept);
    // Shows `jobs` (newest first) by adding the rows of the jobs before the ones shown and taking
    // out those of jobs gone (a running job that ended moves to the top): what a new job costs.
    // False, with nothing changed, when `jobs` are not the rows shown so changed.
    bool ShowNewJobsOnly(const std::vector<const HistoryJob*>& jobs);

    QPushButton* m_older;
    QFileSystemWatcher m_watch;
    size_t m_wanted = kPageOfJobs;
    std::vector<std::string> m_shownLines;  // the jobs of the rows shown, as the history keeps them
    std::set<std::string> m_selectedJobs;
    std::unordered_map<std::string, QString> m_saidCauses;  // each kept cause in the window's language  // the selected
                                                            // jobs' ids (their lines when they have none)
    bool m_changingRows = false;
    QStringList m_offered;  // the splicers the filter offers, a serial's with a tab after it
    LastJobs m_read;  // what the last reading found
    size_t m_readWanted = 0;  // how many jobs it asked for
    bool m_reading = false;
    bool m_readAgain = false;
    std::jthread m_reader;  // last, so that it has ended before anything it may post to goes
};
