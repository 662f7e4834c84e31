// SPDX-License-Identifier: Apache-2.0
#pragma once
// The history in the window: the jobs with a splicer, newest first, as the history file keeps
// them; it follows new jobs while it is open, whoever ran them. It reads the history from its end,
// so a long history costs no more than the jobs it shows: the newest kPageOfJobs at first, and as
// many more each time older ones are asked for.

#include <QDialog>
#include <QFileSystemWatcher>

class QComboBox;
class QLabel;
class QPushButton;
class QTableWidget;

class HistoryWindow : public QDialog {
    Q_OBJECT
public:
    static constexpr size_t kPageOfJobs = 1000;

    explicit HistoryWindow(QWidget* parent = nullptr);

    // Reads the history again and shows it under the chosen splicer's filter.
    void Reload();
    // Reads a page of older jobs as well, when the history has more.
    void ShowOlderJobs();
    // The selected rows as tab-separated text, a line each, the whole sha256 in them.
    QString SelectedText() const;
    void CopySelected() const;
    const QTableWidget* Table() const { return m_table; }
    QComboBox* SplicerFilter() const { return m_filter; }
    QString FileLine() const;

private:
    // Watches the history `file` and its folder for jobs that others keep; while the folder is not
    // there yet, the nearest folder above it, which the first job's folder will appear in.
    void Follow(const QString& file);

    QLabel* m_file;
    QComboBox* m_filter;
    QTableWidget* m_table;
    QPushButton* m_older;
    QFileSystemWatcher m_watch;
    size_t m_wanted = kPageOfJobs;
};
