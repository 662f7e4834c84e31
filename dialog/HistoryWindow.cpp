// SPDX-License-Identifier: Apache-2.0
#include "dialog/HistoryWindow.h"

#include "dialog/DialogTemplate.h"
#include "files/History.h"
#include "formats/Json.h"
#include "usb/JobCause.h"
#include "usb/SplicerIdentity.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <compare>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace {

enum Column { kTime, kSplicer, kJob, kFile, kSha256, kResult, kBlocks, kRetries, kCause, kColumns };
// Where a row keeps what its selection follows: the job's id, else its line.
constexpr int kJobKey = Qt::UserRole + 1;
constexpr int kShortDigest = 12;

std::optional<std::string> Field(const JsonObject& fields, const char* name)
{
    const auto found = fields.find(name);
    if (found == fields.end() || found->second.kind == JsonValue::Kind::Null)
        return std::nullopt;
    return found->second.text;
}

QString Text(const JsonObject& fields, const char* name)
{
    return QString::fromStdString(Field(fields, name).value_or(std::string()));
}

// The record's splicer as the window's lines name it: "SN-B7 (001:003)" where the record kept its
// serial (older records have none), its address otherwise.
QString SplicerText(const JsonObject& fields)
{
    const std::optional<std::string> splicer = Field(fields, "splicer");
    const std::optional<std::string> serial = Field(fields, "serial");
    const std::optional<DeviceAddress> address = splicer ? ParseDeviceAddress(*splicer) : std::nullopt;
    if (!serial || !address)
        return QString::fromStdString(splicer.value_or(std::string()));
    return QString::fromStdString(SplicerName({*address, Field(fields, "port").value_or(std::string()), serial}));
}

// What the splicer filter goes by: a record's serial, which stays with the splicer from plug to
// plug, else its address.
struct FilterKey {
    bool bySerial = false;
    QString text;

    auto operator<=>(const FilterKey& other) const
    {
        if (const auto order = text.compare(other.text); order != 0)
            return order <=> 0;
        return bySerial <=> other.bySerial;
    }
    bool operator==(const FilterKey&) const = default;
};

std::optional<FilterKey> KeyOf(const JsonObject& fields)
{
    if (const std::optional<std::string> serial = Field(fields, "serial"))
        return FilterKey{true, QString::fromStdString(ShownSerial(*serial))};
    if (const std::optional<std::string> splicer = Field(fields, "splicer"))
        return FilterKey{false, QString::fromStdString(*splicer)};
    return std::nullopt;
}

// The record's time (UTC, as the file keeps it) in this machine's local time, with its offset.
QString LocalTime(const QString& utc)
{
    const QDateTime time = QDateTime::fromString(utc, Qt::ISODate);
    return time.isValid() ? time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss t")) : utc;
}

}  // namespace

HistoryWindow::HistoryWindow(QWidget* parent)
    : QDialog(parent)
    , m_file(new QLabel(this))
    , m_details(new QLabel(this))
    , m_filter(new QComboBox(this))
    , m_table(new QTableWidget(this))
    , m_older(new QPushButton(TrQ("&Older Jobs"), this))
{
    setWindowTitle(TrQ("Tarvel History"));
    setObjectName(QStringLiteral("historyWindow"));
    m_file->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_file->setWordWrap(true);
    m_filter->setAccessibleName(TrQ("Splicer"));
    m_table->setColumnCount(kColumns);
    m_table->setHorizontalHeaderLabels({TrQ("Time"), TrQ("Splicer"), TrQ("Job"), TrQ("File"), QStringLiteral("SHA-256"),
        TrQ("Result"), TrQ("Blocks"), TrQ("Retries"), TrQ("Cause")});
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->setAccessibleName(TrQ("Jobs"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    QPushButton* copy = buttons->addButton(TrQ("&Copy"), QDialogButtonBox::ActionRole);
    copy->setShortcut(QKeySequence::Copy);
    connect(copy, &QPushButton::clicked, this, &HistoryWindow::CopySelected);
    buttons->addButton(m_older, QDialogButtonBox::ActionRole);
    connect(m_older, &QPushButton::clicked, this, &HistoryWindow::ShowOlderJobs);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* filterLine = new QHBoxLayout;
    auto* filterLabel = new QLabel(TrQ("&Splicer:"), this);
    filterLabel->setBuddy(m_filter);
    filterLine->addWidget(filterLabel);
    filterLine->addWidget(m_filter, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_file);
    layout->addLayout(filterLine);
    layout->addWidget(m_table, 1);
    // A cause too long for its cell is read whole here.
    m_details->setWordWrap(true);
    m_details->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_details->hide();
    layout->addWidget(m_details);
    layout->addWidget(buttons);
    connect(m_filter, &QComboBox::currentIndexChanged, this, &HistoryWindow::ShowRead);
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (!m_changingRows) {
            m_selectedJobs.clear();
            for (const QModelIndex& row : m_table->selectionModel()->selectedRows(kTime))
                m_selectedJobs.insert(row.data(kJobKey).toString().toStdString());
        }
        ShowDetails();
    });
    connect(m_table->selectionModel(), &QItemSelectionModel::currentRowChanged, this, &HistoryWindow::ShowDetails);
    connect(&m_watch, &QFileSystemWatcher::fileChanged, this, &HistoryWindow::Reload);
    connect(&m_watch, &QFileSystemWatcher::directoryChanged, this, &HistoryWindow::Reload);
    ShowFocusClearly(*this);
    resize(900, 420);
    m_file->setText(TrQ("Reading the history..."));
    Reload();
}

QString HistoryWindow::FileLine() const { return m_file->text(); }

QString HistoryWindow::DetailsLine() const { return m_details->isHidden() ? QString() : m_details->text(); }

void HistoryWindow::ShowDetails()
{
    // The current row's cause while it is selected, else the one selected job's.
    const QModelIndexList selected = m_table->selectionModel()->selectedRows(kCause);
    const QModelIndex current = m_table->currentIndex();
    int row = -1;
    if (current.isValid() && m_table->selectionModel()->isRowSelected(current.row()))
        row = current.row();
    else if (selected.size() == 1)
        row = selected.front().row();
    const QString cause = row >= 0 ? m_table->item(row, kCause)->text() : QString();
    m_details->setText(cause.isEmpty() ? QString() : TrQ("Cause: %1").arg(cause));
    m_details->setVisible(!cause.isEmpty());
}

void HistoryWindow::KeepSelection()
{
    m_changingRows = false;
    // Nothing selected stays so at no cost: the rows of a long history are not visited.
    if (m_selectedJobs.empty() && !m_table->selectionModel()->hasSelection())
        return;
    m_changingRows = true;
    QItemSelection rows;
    if (!m_selectedJobs.empty())
        for (int row = 0; row < m_table->rowCount(); ++row)
            if (m_selectedJobs.count(m_table->item(row, kTime)->data(kJobKey).toString().toStdString()))
                rows.select(m_table->model()->index(row, 0), m_table->model()->index(row, kColumns - 1));
    m_table->selectionModel()->select(rows, QItemSelectionModel::ClearAndSelect);
    m_changingRows = false;
    ShowDetails();
}

void HistoryWindow::PlaceBeside(const QWidget& main, const QList<QRect>& inSight)
{
    const QRect screen = main.screen()->availableGeometry();
    const QRect taken = main.frameGeometry();
    // Not shown yet, this window has no frame of its own: the main window's tells its size.
    const QSize frame = main.frameGeometry().size() - main.size();
    const QSize wanted = size() + frame;
    // The sides of the main window, then the bands of the screen between its lines.
    const QList<QRect> sides = {QRect(QPoint(taken.right() + 1, screen.top()), screen.bottomRight()),
        QRect(screen.topLeft(), QPoint(taken.left() - 1, screen.bottom())),
        QRect(QPoint(screen.left(), taken.bottom() + 1), screen.bottomRight()),
        QRect(screen.topLeft(), QPoint(screen.right(), taken.top() - 1))};
    QList<QRect> bands;
    QList<int> edges = {screen.top()};
    for (const QRect& line : inSight)
        edges << line.top() << line.bottom() + 1;
    edges << screen.bottom() + 1;
    std::sort(edges.begin(), edges.end());
    for (qsizetype edge = 0; edge + 1 < edges.size(); ++edge) {
        const QRect band(screen.left(), edges[edge], screen.width(), edges[edge + 1] - edges[edge]);
        if (std::none_of(inSight.begin(), inSight.end(), [&](const QRect& line) { return line.intersects(band); }))
            bands << band;
    }
    const auto holds = [](const QRect& room, const QSize& size) {
        return room.width() >= size.width() && room.height() >= size.height();
    };
    const auto area = [](const QRect& room) { return qint64(std::max(0, room.width())) * std::max(0, room.height()); };
    const auto largest = [&](const QList<QRect>& rooms) {
        return *std::max_element(
            rooms.begin(), rooms.end(), [&](const QRect& one, const QRect& other) { return area(one) < area(other); });
    };
    // Whole beside the main window, else whole between its lines; else as large as it can be beside
    // it, where it still shows what it must, else between the lines.
    QRect room;
    const QList<QRect> rooms = sides + bands;
    if (const auto whole
        = std::find_if(rooms.begin(), rooms.end(), [&](const QRect& one) { return holds(one, wanted); });
        whole != rooms.end())
        room = *whole;
    else if (holds(largest(sides), minimumSizeHint() + frame))
        room = largest(sides);
    else if (!bands.isEmpty())
        room = largest(bands);
    // A screen the main window's lines fill leaves it where the window system puts it.
    if (area(room) == 0)
        return;
    resize(std::min(wanted.width(), room.width()) - frame.width(),
        std::min(wanted.height(), room.height()) - frame.height());
    move(room.topLeft());
}

void HistoryWindow::Follow(const QString& file)
{
    // The file is renamed when it grows too large, and made by the first job: the folder is watched
    // too, and before the first job the nearest folder above it that there is.
    if (file.isEmpty())
        return;
    QString folder = QFileInfo(file).absolutePath();
    while (!QFileInfo::exists(folder) && QFileInfo(folder).absolutePath() != folder)
        folder = QFileInfo(folder).absolutePath();
    if (!m_watch.directories().contains(folder))
        m_watch.addPath(folder);
    if (!m_watch.files().contains(file) && QFileInfo::exists(file))
        m_watch.addPath(file);
}

void HistoryWindow::ShowOlderJobs()
{
    m_wanted += kPageOfJobs;
    Reload();
}

void HistoryWindow::Reload()
{
    if (m_reading) {
        m_readAgain = true;
        return;
    }
    m_reading = true;
    if (m_reader.joinable())
        m_reader.join();  // it has handed over what it read already
    const size_t wanted = m_wanted;
    m_reader = std::jthread([this, wanted] {
        auto read = std::make_shared<LastJobs>(LastJobsOfHistory(wanted, [](const JsonObject&) { return true; }));
        QMetaObject::invokeMethod(
            this, [this, read, wanted] { Read(std::move(*read), wanted); }, Qt::QueuedConnection);
    });
}

void HistoryWindow::Read(LastJobs read, size_t wanted)
{
    m_read = std::move(read);
    m_readWanted = wanted;
    m_reading = false;
    ShowRead();
    if (std::exchange(m_readAgain, false))
        Reload();
}

void HistoryWindow::ShowRead()
{
    const LastJobs& all = m_read;
    const QString path = QString::fromStdString(all.path.string());
    Follow(path);
    std::string problems = all.error;
    if (!all.skipped.empty())
        problems += (problems.empty() ? "" : "\n") + SkippedLinesText(all.skipped);
    // A full page may have older jobs behind it.
    const bool more = all.jobs.size() == m_readWanted;
    m_older->setEnabled(more);
    m_file->setText(path.isEmpty() ? TrQ("There is no history: no home folder to keep it in.")
                                   : (more ? TrQ("History file: %1 (its newest %2 jobs)").arg(path).arg(m_readWanted)
                                           : TrQ("History file: %1").arg(path))
                + (problems.empty() ? QString() : QStringLiteral("\n") + QString::fromStdString(problems)));

    const std::optional<FilterKey> chosen = m_filter->currentIndex() > 0
        ? std::optional(FilterKey{m_filter->currentData().toBool(), m_filter->currentText()})
        : std::nullopt;
    // A choice whose jobs have left the history stays shown over no rows: "All splicers" would not
    // be what the rows show.
    std::set<FilterKey> splicers;
    if (chosen)
        splicers.insert(*chosen);
    std::vector<const HistoryJob*> jobs;
    for (auto job = all.jobs.rbegin(); job != all.jobs.rend(); ++job) {
        const std::optional<FilterKey> splicer = KeyOf(job->fields);
        if (splicer)
            splicers.insert(*splicer);
        if (!chosen || splicer == chosen)
            jobs.push_back(&*job);
    }

    QStringList offered;
    for (const FilterKey& splicer : splicers)
        offered << splicer.text + (splicer.bySerial ? QStringLiteral("\t") : QString());
    if (offered != m_offered) {
        const QSignalBlocker quiet(m_filter);
        m_filter->clear();
        m_filter->addItem(TrQ("All splicers"));
        int shown = 0;
        for (const FilterKey& splicer : splicers) {
            m_filter->addItem(splicer.text, splicer.bySerial);
            if (splicer == chosen)
                shown = m_filter->count() - 1;
        }
        m_filter->setCurrentIndex(shown);
        m_offered = offered;
    }

    m_changingRows = true;
    if (ShowNewJobsOnly(jobs)) {
        KeepSelection();
        return;
    }
    m_table->setRowCount(int(jobs.size()));
    for (int row = 0; row < int(jobs.size()); ++row)
        ShowRow(row, *jobs[size_t(row)]);
    m_shownLines.clear();
    for (const HistoryJob* job : jobs)
        m_shownLines.push_back(job->line);
    // The cause takes what the others leave, wrapped, rather than a width that scrolls out of sight.
    for (int column = 0; column < kCause; ++column)
        m_table->resizeColumnToContents(column);
    KeepSelection();
}

bool HistoryWindow::ShowNewJobsOnly(const std::vector<const HistoryJob*>& jobs)
{
    if (m_shownLines.empty())
        return false;
    const std::unordered_set<std::string_view> shown(m_shownLines.begin(), m_shownLines.end());
    size_t added = 0;
    while (added < jobs.size() && !shown.count(jobs[added]->line))
        ++added;
    // The rest must be rows shown, in their order, some perhaps gone.
    std::vector<int> gone;
    size_t next = added;
    for (size_t row = 0; row < m_shownLines.size(); ++row) {
        if (next < jobs.size() && jobs[next]->line == m_shownLines[row])
            ++next;
        else
            gone.push_back(int(row));
    }
    if (next != jobs.size())
        return false;
    for (auto row = gone.rbegin(); row != gone.rend(); ++row) {
        m_table->removeRow(*row);
        m_shownLines.erase(m_shownLines.begin() + *row);
    }
    const QFontMetrics metrics(m_table->font());
    for (size_t k = added; k-- > 0;) {
        m_table->insertRow(0);
        ShowRow(0, *jobs[k]);
        m_shownLines.insert(m_shownLines.begin(), jobs[k]->line);
        // Only a column that a new cell may not fit is measured again: that costs all its rows.
        for (int column = 0; column < kCause; ++column)
            if (metrics.horizontalAdvance(m_table->item(0, column)->text()) + metrics.averageCharWidth() * 2
                > m_table->columnWidth(column))
                m_table->resizeColumnToContents(column);
    }
    return true;
}

void HistoryWindow::ShowRow(int row, const HistoryJob& job)
{
    const JsonObject& fields = job.fields;
    const QString sha256 = Text(fields, "sha256");
    const QString cells[kColumns] = {
        LocalTime(Text(fields, "time")),
        SplicerText(fields),
        QString::fromStdString(RecordJobTitle(fields)),
        Text(fields, "file"),
        sha256.left(kShortDigest),
        QString::fromStdString(JobResultText(Text(fields, "result").toStdString())),
        QString::fromStdString(JobBlocksText(fields)),
        Text(fields, "retries"),
        SaidCause(Field(fields, "cause").value_or(std::string())),
    };
    const std::optional<std::string> id = Field(fields, "id");
    for (int column = 0; column < kColumns; ++column) {
        auto* item = new QTableWidgetItem(cells[column]);
        if (column == kSha256)
            item->setData(Qt::UserRole, sha256);  // the whole digest, for a copy
        if (column == kTime)
            item->setData(kJobKey, QString::fromStdString(id.value_or(job.line)));
        if (column == kFile || column == kCause || column == kSha256)
            item->setToolTip(column == kSha256 ? sha256 : cells[column]);
        // Where it was plugged in, which the address alone does not tell.
        if (const std::optional<std::string> port = Field(fields, "port"); column == kSplicer && port)
            item->setToolTip(QString::fromStdString(ChoiceName({SplicerChoice::By::Port, {}, *port})));
        m_table->setItem(row, column, item);
    }
}

QString HistoryWindow::SaidCause(const std::string& kept)
{
    // Causes repeat from job to job: each is said once.
    auto said = m_saidCauses.find(kept);
    if (said == m_saidCauses.end())
        said = m_saidCauses.emplace(kept, QString::fromStdString(CauseText(kept))).first;
    return said->second;
}

QString HistoryWindow::SelectedText() const
{
    std::set<int> rows;
    for (const QTableWidgetItem* item : m_table->selectedItems())
        rows.insert(item->row());
    QStringList lines;
    for (const int row : rows) {
        QStringList cells;
        for (int column = 0; column < kColumns; ++column) {
            const QTableWidgetItem* item = m_table->item(row, column);
            cells << (column == kSha256 ? item->data(Qt::UserRole).toString() : item->text());
        }
        lines << cells.join(QLatin1Char('\t'));
    }
    return lines.isEmpty() ? QString() : lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

void HistoryWindow::CopySelected() const
{
    if (const QString text = SelectedText(); !text.isEmpty())
        QApplication::clipboard()->setText(text);
}
