// SPDX-License-Identifier: Apache-2.0
#pragma once
// The history in the window: every job with a splicer, newest first, as the history file keeps
// it; it follows new jobs while it is open, whoever ran them.

#include <QDialog>
#include <QFileSystemWatcher>

class QComboBox;
class QLabel;
class QTableWidget;

class HistoryWindow : public QDialog {
    Q_OBJECT
public:
    explicit HistoryWindow(QWidget* parent = nullptr);

    // Reads the history again and shows it under the chosen splicer's filter.
    void Reload();
    // The selected rows as tab-separated text, a line each, the whole sha256 in them.
    QString SelectedText() const;
    void CopySelected() const;
    const QTableWidget* Table() const { return m_table; }
    QComboBox* SplicerFilter() const { return m_filter; }
    QString FileLine() const;

private:
    // Watches the history `file` and its folder for jobs that others keep.
    void Follow(const QString& file);

    QLabel* m_file;
    QComboBox* m_filter;
    QTableWidget* m_table;
    QFileSystemWatcher m_watch;
};
