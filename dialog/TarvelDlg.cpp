// SPDX-License-Identifier: Apache-2.0
#include "dialog/TarvelDlg.h"

#include "dialog/DialogTemplate.h"
#include "dialog/DisplaySync.h"
#include "dialog/PictureView.h"
#include "dialog/Static.h"
#include "files/ChooserFolders.h"
#include "files/SafeSave.h"
#include "files/SameFile.h"
#include "formats/Picture.h"
#include "ui_TarvelDlg.h"
#include "usb/StopSignals.h"
#include "usb/UsbFailure.h"
#include "usb/UsbLink.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QMenuBar>
#include <QPaintEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QSocketNotifier>
#include <QStyle>
#include <QTimer>

#include <utility>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

QString g_strStatus = QString::fromUtf8(kDeviceNotOpened);

std::filesystem::path LocalPath(const QString& path) { return QFile::encodeName(path).toStdString(); }

// The command map: identifier -> handler. Identifiers not listed here (other than OK and
// cancel) do nothing.
const CTarvelDlg::CommandEntry CTarvelDlg::kCommandMap[] = {
    {1006, &CTarvelDlg::OnProgramUpdate},
    {1007, &CTarvelDlg::OnConvertBmp},
    {1008, &CTarvelDlg::OnSaveImage},
    {1002, &CTarvelDlg::OnUpdateMode0},
    {1009, &CTarvelDlg::OnSaveImageText},
    {1010, &CTarvelDlg::OnFirmwareUpdate},
    {1011, &CTarvelDlg::OnPrepareFirmware},
    {1012, &CTarvelDlg::OnReadFrame},
    {1013, &CTarvelDlg::OnViewGrayFrame},
    {1014, &CTarvelDlg::OnViewPackedFrame},
    {1015, &CTarvelDlg::OnFrameToBmp},
    {1004, &CTarvelDlg::OnUpdateMode3},
    {1017, &CTarvelDlg::OnShowLabel},
};

namespace {

// What a box would say after a stop signal, when the window closes without one, and what only a
// log should keep.
void SayOnStderr(const QString& text)
{
    const QByteArray utf8 = text.toUtf8().replace('\r', '\n');
    std::fprintf(
        stderr, "Tarvel: %s\n", InLocaleCharset(std::string_view(utf8.constData(), size_t(utf8.size()))).c_str());
}

// After a stop signal the window shows its stop line this long before it goes.
constexpr int kStopLineShownMs = 1500;

}  // namespace

CTarvelDlg::CTarvelDlg(QWidget* parent, std::unique_ptr<Prompts> prompts)
    : QDialog(parent)
    , m_ui(std::make_unique<Ui::TarvelDlg>())
    , m_prompts(std::move(prompts))
    , m_splicerWatch(m_usb)
    , m_follower(m_usb, *this, [this](const QString& question) { return m_prompts->AskToStop(this, question); })
{
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
        | Qt::WindowCloseButtonHint);
    ExposeShownControlsOnly();
    setFont(DialogFont());
    m_hIcon = LoadProgramIcon();
    m_ui->setupUi(this);
    // The template keeps the C texts; the catalogue gives them in the reader's language.
    setWindowTitle(TrQ("Fusion Splicer Update Tool "));
    // What a screen reader says of each control; the hidden label field is for data exchange only.
    m_ui->control1000->setAccessibleName(TrQ("Transfer progress"));
    m_ui->control1003->setAccessibleName(TrQ("Status"));
    m_ui->control1005->setAccessibleName(TrQ("Transfer status"));
    m_ui->control1016->setFocusPolicy(Qt::NoFocus);
    m_ui->control1006->setText(TrQ("Program Update"));
    m_ui->control1010->setText(TrQ("Firmware Update"));
    // Not one of the template's controls: under the two buttons, in dialog units as they are, and
    // out of the Tab order between commands, when it is disabled.
    m_stopButton = new QPushButton(TrQ("St&op"), this);
    m_stopButton->setObjectName(QStringLiteral("stopButton"));
    m_stopButton->setAccessibleName(TrQ("Stop the transfer"));
    m_stopButton->setGeometry(413, 75, 72, 21);
    m_stopButton->setAutoDefault(false);
    m_stopButton->setEnabled(false);
    setTabOrder(m_ui->control1010, m_stopButton);
    ApplyDialogUnits(*this);
    m_ui->control1000->setFocusPolicy(Qt::NoFocus);
    connect(m_ui->control1006, &QPushButton::clicked, this, [this] { OnCommand(1006); });
    connect(m_ui->control1010, &QPushButton::clicked, this, [this] { OnCommand(1010); });
    connect(m_stopButton, &QPushButton::clicked, &m_follower, &TransferFollower::AskToStop);
    connect(&m_follower, &TransferFollower::CanStopChanged, m_stopButton, &QPushButton::setEnabled);
    ShowFocusClearly(*this);
    m_canvas = QImage(size(), QImage::Format_ARGB32_Premultiplied);
    m_canvas.fill(Qt::transparent);
    m_templateArea = m_canvas.size();
    SetUpMenuBar();
    // Under the template's controls, which stay where they are when the picture scrolls.
    m_view = new PictureView(m_canvas, this);
    m_view->setAccessibleName(TrQ("Picture"));
    m_view->lower();
    m_splicerLine = new QLabel(this);
    m_splicerLine->setObjectName(QStringLiteral("splicerLine"));
    m_splicerLine->setAccessibleName(TrQ("Splicer"));
    m_splicerLine->setWordWrap(true);
    m_splicerLine->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    GrowClientArea(0, 0);
    m_openingSize = size();
    connect(&m_splicerWatch, &SplicerWatch::LineChanged, this, &CTarvelDlg::ShowSplicerLine);
    connect(&m_follower, &TransferFollower::LineChanged, this,
        [this](const QString& line, const SplicerIdentity& splicer) { ShowSplicerLine(line, splicer); });
    // The history is written on the USB thread, which may wait for another process's lock: the
    // window says why, and stays alive meanwhile.
    SetHistoryWaitNotice([this](const std::string& notice) {
        QMetaObject::invokeMethod(
            this,
            [this, notice] {
                ShowSplicerLine(QString::fromStdString(notice), m_lineSplicer);
                SayOnStderr(QString::fromStdString(notice));
            },
            Qt::QueuedConnection);
    });
    OnInitDialog();
}

CTarvelDlg::~CTarvelDlg() { SetHistoryWaitNotice({}); }

void CTarvelDlg::OnInitDialog()
{
    UpdateData(false);
    SetUpSystemMenu();
    setWindowIcon(m_hIcon);
    m_ui->control1006->setFocus();
    m_splicerWatch.Start();
}

void CTarvelDlg::DoDataExchange(bool saveAndValidate)
{
    if (!m_ctrlProgress.IsAttached())
        m_ctrlProgress.Attach(m_ui->control1000);
    if (saveAndValidate)
        m_strLabel = m_ui->control1016->text();
    else
        m_ui->control1016->setText(m_strLabel);
}

void CTarvelDlg::UpdateData(bool saveAndValidate) { DoDataExchange(saveAndValidate); }

void CTarvelDlg::OnCommand(int id)
{
    if (m_bRunningCommand) {
        m_pendingCommands.push_back({id, false});
        return;
    }
    RunCommand(id);
    RunWaitingCommands();
}

bool CTarvelDlg::QueueBusCommand(int id)
{
    const auto fromBus = std::count_if(
        m_pendingCommands.begin(), m_pendingCommands.end(), [](const PendingCommand& c) { return c.fromBus; });
    if (fromBus >= kBusCommandsWaitingMax)
        return false;
    m_pendingCommands.push_back({id, true});
    QMetaObject::invokeMethod(this, &CTarvelDlg::RunWaitingCommands, Qt::QueuedConnection);
    return true;
}

bool CTarvelDlg::CloseRequested() const
{
    return std::any_of(
        m_pendingCommands.begin(), m_pendingCommands.end(), [](const PendingCommand& c) { return c.id == IDCANCEL; });
}

void CTarvelDlg::RunWaitingCommands()
{
    if (m_bRunningCommand)
        return;
    while (!m_pendingCommands.empty()) {
        const int next = m_pendingCommands.front().id;
        m_pendingCommands.pop_front();
        RunCommand(next);
    }
}

bool CTarvelDlg::IsCommand(int id)
{
    return id == IDOK || id == IDCANCEL
        || std::any_of(
            std::begin(kCommandMap), std::end(kCommandMap), [id](const CommandEntry& e) { return e.id == id; });
}

void CTarvelDlg::RunCommand(int id)
{
    void (CTarvelDlg::*handler)() = nullptr;
    for (const CommandEntry& entry : kCommandMap)
        if (entry.id == id)
            handler = entry.handler;
    if (id == IDOK)
        handler = &CTarvelDlg::OnOK;
    else if (id == IDCANCEL)
        handler = &CTarvelDlg::OnCancel;
    if (!handler)
        return;

    m_bRunningCommand = true;
    m_splicerWatch.CommandBegins();
    emit BusyChanged(true);
    m_lineHoldsOutcome = false;
    SetInputEnabled(false);
    m_sinceRefresh.start();
    (this->*handler)();
    SetInputEnabled(true);
    m_bRunningCommand = false;
    emit BusyChanged(false);
    m_splicerWatch.CommandEnded(m_lineHoldsOutcome);
    if (StopSignal() != 0) {
        // The stop line stays in sight a moment; nothing more runs meanwhile.
        m_pendingCommands.clear();
        SetInputEnabled(false);
        m_splicerWatch.StopTimer();
        QTimer::singleShot(kStopLineShownMs, this, [this] { done(QDialog::Rejected); });
    }
}

void CTarvelDlg::SetInputEnabled(bool enabled)
{
    // Disabling the focused button would move the focus away for good; put it back after.
    if (!enabled)
        m_focusBeforeCommand = focusWidget();
    m_ui->control1006->setEnabled(enabled);
    m_ui->control1010->setEnabled(enabled);
    for (QAction* action : m_commandActions)
        action->setEnabled(enabled);
    if (enabled && m_focusBeforeCommand)
        m_focusBeforeCommand->setFocus();
}

void CTarvelDlg::BindSplicer(const SplicerChoice& choice)
{
    setWindowTitle(
        windowTitle() + QStringLiteral(" [") + QString::fromStdString(ChoiceName(choice)) + QLatin1Char(']'));
    m_splicerWatch.Bind(choice);
}

QString CTarvelDlg::ChooseSplicer(const std::optional<SplicerChoice>& choice) { return m_splicerWatch.Choose(choice); }

QString CTarvelDlg::SplicerLineText() const { return m_splicerLine->text(); }

QString CTarvelDlg::LineSplicer() const
{
    return m_lineSplicer ? QString::fromStdString(AddressText(m_lineSplicer->address)) : QString();
}

QString CTarvelDlg::LineSerial() const
{
    return m_lineSplicer && m_lineSplicer->serial ? QString::fromStdString(ShownSerial(*m_lineSplicer->serial))
                                                  : QString();
}

void CTarvelDlg::ShowSplicerLine(const QString& text, const std::optional<SplicerIdentity>& splicer)
{
    if (splicer != m_lineSplicer) {
        m_lineSplicer = splicer;
        emit LineSplicerChanged(LineSplicer(), LineSerial());
    }
    if (m_splicerLine->text() == text)
        return;
    m_splicerLine->setText(text);
    LayOutSplicerLine();
}

int CTarvelDlg::SplicerLineHeight(int width)
{
    // A text that fits on one line, as a transfer's progress always does, takes the height the
    // first such text needed, without laying out its words again: the progress changes at every
    // refresh of the display.
    const bool oneLine = m_splicerLine->fontMetrics().horizontalAdvance(m_splicerLine->text()) <= width;
    int height = oneLine ? m_oneLineHeight : 0;
    if (height == 0) {
        height = std::max(m_splicerLine->heightForWidth(width), m_splicerLine->fontMetrics().lineSpacing());
        if (oneLine && !m_splicerLine->text().isEmpty())
            m_oneLineHeight = height;
    }
    return height;
}

void CTarvelDlg::LayOutSplicerLine()
{
    // The view takes what the window's room leaves under the menu bar and over the splicer line,
    // never less than the template; a canvas larger than that scrolls in it. The line goes under
    // the view, as wide as the window and as tall as its words need: it wraps, never clips.
    const int margin = m_ui->control1003->x();
    const QSize room = WindowRoom();
    const QSize canvas = m_canvas.size();
    const int bar = m_view->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_view);
    QSize view;
    bool across = false;
    bool down = false;
    int lineWidth = std::max(1, std::min(canvas.width(), room.width()) - 2 * margin);
    int lineHeight = 0;
    // The line's height depends on the window's width, which a vertical scroll bar widens: twice
    // is enough for the two to agree.
    for (int pass = 0; pass < 2; ++pass) {
        lineHeight = SplicerLineHeight(lineWidth);
        const QSize space(room.width(), room.height() - m_menuHeight - lineHeight - margin);
        const auto widest
            = [&](bool withBar) { return std::max(space.width() - (withBar ? bar : 0), m_templateArea.width()); };
        const auto tallest
            = [&](bool withBar) { return std::max(space.height() - (withBar ? bar : 0), m_templateArea.height()); };
        down = canvas.height() > tallest(false);
        across = canvas.width() > widest(down);
        down = down || canvas.height() > tallest(across);
        view = QSize(std::min(canvas.width(), widest(down)) + (down ? bar : 0),
            std::min(canvas.height(), tallest(across)) + (across ? bar : 0));
        const int width = std::max(1, view.width() - 2 * margin);
        if (width == lineWidth)
            break;
        lineWidth = width;
    }
    lineHeight = SplicerLineHeight(lineWidth);
    const auto policy = [](bool shown) { return shown ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff; };
    if (m_view->horizontalScrollBarPolicy() != policy(across))
        m_view->setHorizontalScrollBarPolicy(policy(across));
    if (m_view->verticalScrollBarPolicy() != policy(down))
        m_view->setVerticalScrollBarPolicy(policy(down));
    m_view->SetScrollable(across || down);
    m_view->setGeometry(0, m_menuHeight, view.width(), view.height());
    m_menuBar->resize(view.width(), m_menuHeight);
    m_splicerLine->setGeometry(margin, m_menuHeight + view.height(), lineWidth, lineHeight);
    const QSize whole(view.width(), m_menuHeight + view.height() + lineHeight + margin);
    if (whole != size())
        setFixedSize(whole);
}

namespace {

// A Wayland client is told neither where its window stands nor what lies around it, and the
// compositor alone places it.
bool KnowsWhereWindowStands() { return !QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

}  // namespace

QSize CTarvelDlg::WindowRoom() const
{
    if (m_growthLimit)
        return *m_growthLimit;
    const QScreen* shownOn = screen();
    if (!shownOn)
        return size();
    const QRect available = shownOn->availableGeometry();
    // Known once the window manager framed the shown window; nothing before.
    const QSize frame = isVisible() ? frameGeometry().size() - geometry().size() : QSize(0, 0);
    // The first layout makes the opening size: the template's.
    if (!KnowsWhereWindowStands())
        return m_openingSize.isValid() ? m_openingSize.boundedTo(available.size() - frame) : size();
    // The window grows right and down from where it stands, never past the available area.
    const QPoint from = isVisible() ? frameGeometry().topLeft() : available.topLeft();
    const QPoint origin(std::clamp(from.x(), available.left(), available.right()),
        std::clamp(from.y(), available.top(), available.bottom()));
    return QRect(origin, available.bottomRight()).size() - frame;
}

void CTarvelDlg::ShowOutcome(const std::string& sentence)
{
    m_lineHoldsOutcome = true;
    ShowSplicerLine(QString::fromStdString(sentence), m_lineSplicer);
}

SplicerJob CTarvelDlg::BeginJob(const char* name) const
{
    return SplicerJob("Tarvel", TARVEL_VERSION, name,
        std::string_view(name) == kUpdateJob ? std::optional<uint8_t>(m_nUpdateMode) : std::nullopt);
}

void CTarvelDlg::EndJob(SplicerJob& job, const JobEnding& ending)
{
    if (const std::string warning = m_usb.Call([&] { return job.Keep(ending); }); !warning.empty()) {
        // Under the outcome, which stays: the job itself went as the line says.
        m_lineHoldsOutcome = true;
        ShowSplicerLine(m_splicerLine->text() + QLatin1Char('\n') + QString::fromStdString(warning), m_lineSplicer);
        SayOnStderr(QString::fromStdString(warning));
    }
    emit JobFinished(QString::fromLatin1(job.Record().job.c_str()), QString::fromLatin1(JobResultWord(ending.result)),
        QString::fromStdString(job.Record().cause));
}

std::optional<UsbThreadJob> CTarvelDlg::OpenSplicerOrReport(const char* jobName)
{
    SplicerJob job = BeginJob(jobName);
    std::optional<DeviceSession> session
        = m_usb.Call([target = m_splicerWatch.Target()] { return OpenTarget(target); });
    if (!session) {
        ShowStatus(1003, TrQ(kErrorOpeningDevice));
        const JobEnding ending = SplicerJob::OpeningFailed();
        EndJob(job, ending);
        MessageBox(TrQ(ending.message));
        return std::nullopt;
    }
    job.Hold(std::move(*session));
    return UsbThreadJob(m_usb, std::move(job));
}

void CTarvelDlg::ShowStatus(int id, const QString& text)
{
    g_strStatus = text;
    SetDlgItemText(id, g_strStatus);
}

void CTarvelDlg::AppendStatus(int id, const QString& line)
{
    g_strStatus = g_strStatus + QLatin1Char('\r') + line;
    SetDlgItemText(id, g_strStatus);
}

void CTarvelDlg::ReportDeviceFailure(const JobEnding& ending, SplicerJob* failedJob)
{
    ShowOutcome(ending.line);
    if (failedJob)
        EndJob(*failedJob, ending);
    ShowBox(TrQ(ending.message), MessageIcon::None, QString::fromStdString(ending.line));
}

void CTarvelDlg::ReportStopped(const JobEnding& ending, UsbThreadJob& job)
{
    ShowOutcome(ending.line);
    job.Close();
    if (ending.signal != 0)
        ReportStop(ending.stopText);
    EndJob(job.Job(), ending);
}

JobEnding CTarvelDlg::TransferEnded(const TransferOutcome& outcome, UsbThreadJob& job)
{
    JobEnding ending = job.Job().TransferEnded(outcome, m_follower.StoppedHereCause());
    emit TransferFinished(QString::fromStdString(job.Job().Subject().job), ending.result, job.Job().Seconds(),
        QString::fromStdString(ending.line));
    return ending;
}

void CTarvelDlg::ShowError(const std::string& error)
{
    if (!error.empty())
        MessageBox(QString::fromStdString(error));
}

bool CTarvelDlg::CheckSaved(const SaveResult& result)
{
    if (result.ok())
        return true;
    // "open erro!" is Tarvel's word for an output that cannot be created; the reason follows.
    const QString error = QString::fromStdString(result.error);
    MessageBox(result.notCreated ? TrQ("open erro!\n%1").arg(error) : error);
    return false;
}

void CTarvelDlg::OnOK()
{
    UpdateData(true);
    m_pendingCommands.clear();
    done(QDialog::Accepted);
}

void CTarvelDlg::OnCancel()
{
    m_pendingCommands.clear();
    done(QDialog::Rejected);
}

// Esc, the close box and the window menu's Close arrive here; during a transfer they ask whether
// to stop it, otherwise they wait for a running command, but not for what other processes queued
// on the bus.
void CTarvelDlg::reject()
{
    if (m_follower.IsRunning()) {
        m_follower.AskToStop();
        return;
    }
    std::erase_if(m_pendingCommands, [](const PendingCommand& c) { return c.fromBus; });
    OnCommand(IDCANCEL);
}
void CTarvelDlg::accept() { OnCommand(IDOK); }

CStatic* CTarvelDlg::StatusControl(int id) const
{
    switch (id) {
    case 1003:
        return m_ui->control1003;
    case 1005:
        return m_ui->control1005;
    default:
        return nullptr;
    }
}

void CTarvelDlg::SetDlgItemText(int id, const QString& text)
{
    if (CStatic* control = StatusControl(id))
        control->SetWindowText(text);
}

QString CTarvelDlg::GetDlgItemText(int id) const
{
    const CStatic* control = StatusControl(id);
    return control ? control->GetWindowText() : QString();
}

void CTarvelDlg::MessageBox(const QString& text) { ShowBox(text, MessageIcon::None); }

void CTarvelDlg::AfxMessageBox(const QString& text) { ShowBox(text, MessageIcon::Warning); }

void CTarvelDlg::ShowBox(const QString& text, MessageIcon icon, const QString& cause)
{
    if (StopSignal() != 0)
        SayOnStderr(cause.isEmpty() ? text : text + QLatin1Char('\r') + cause);
    else
        m_prompts->MessageBox(this, text, icon, cause);
}

std::optional<ChosenFile> CTarvelDlg::DoFileDialog(const FileDialogSpec& spec)
{
    if (StopSignal() != 0)
        return std::nullopt;
    FileDialogSpec inLastFolder = spec;
    if (const std::optional<std::filesystem::path> folder = LastFolder(spec.fileKind))
        inLastFolder.startFolder = QFile::decodeName(folder->c_str());
    std::optional<ChosenFile> chosen = m_prompts->ChooseFile(this, inLastFolder);
    if (chosen) {
        const std::filesystem::path folder = LocalPath(QFileInfo(chosen->path).absolutePath());
        if (const std::string warning = KeepLastFolder(spec.fileKind, folder); !warning.empty())
            SayOnStderr(QString::fromStdString(warning));
    }
    return chosen;
}

void CTarvelDlg::ListenForStopSignals()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        InstallStopSignals("Tarvel");  // transfers still stop; only an idle window misses the signal
        return;
    }
    auto* notifier = new QSocketNotifier(ends[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this, notifier] {
        char drained[16];
        while (::read(int(notifier->socket()), drained, sizeof drained) > 0) { }
        OnStopSignal();
    });
    InstallStopSignals("Tarvel", ends[1]);
}

void CTarvelDlg::OnStopSignal()
{
    // A chooser or box that is open when the signal comes is closed; its command then ends quietly.
    if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != this)
        modal->close();
    if (m_bRunningCommand)
        return;  // it closes the window when it ends
    m_pendingCommands.clear();
    done(QDialog::Rejected);
}

bool CTarvelDlg::OutputsUsable(std::initializer_list<QString> inputs, std::initializer_list<QString> outputs)
{
    std::vector<std::filesystem::path> in;
    std::vector<std::filesystem::path> out;
    for (const QString& path : inputs)
        in.push_back(LocalPath(path));
    for (const QString& path : outputs)
        out.push_back(LocalPath(path));
    const std::string conflict = CheckOutputs(in, out);
    ShowError(conflict);
    return conflict.empty();
}

void CTarvelDlg::ReportStop(const std::string& text)
{
    const QString shown = QString::fromStdString(text);
    SetDlgItemText(1003, GetDlgItemText(1003) + QLatin1Char('\r') + shown);
    SayOnStderr(shown);
}

void CTarvelDlg::RefreshDisplayIfDue()
{
    if (m_sinceRefresh.isValid() && m_sinceRefresh.elapsed() < kRefreshIntervalMs)
        return;
    QCoreApplication::processEvents();
    m_sinceRefresh.start();
}

QSize CTarvelDlg::LargestClientArea() const
{
    QSize limit = size();
    if (m_growthLimit)
        limit = *m_growthLimit;
    else if (const QScreen* shownOn = screen())
        limit = shownOn->availableGeometry().size();
    return limit.expandedTo(size());
}

void CTarvelDlg::GrowClientArea(int width, int height)
{
    // The canvas holds every picture whole, however little of it the window shows at once.
    const QSize needed
        = QSize(width, height).boundedTo(QSize(kLargestCanvasSide, kLargestCanvasSide)).expandedTo(m_canvas.size());
    if (m_canvas.size() != needed) {
        QImage grown(needed, QImage::Format_ARGB32_Premultiplied);
        grown.fill(Qt::transparent);
        QPainter(&grown).drawImage(0, 0, m_canvas);
        m_canvas = std::move(grown);
    }
    m_view->FollowCanvasSize();
    LayOutSplicerLine();
}

void CTarvelDlg::SetPixel(int x, int y, uint32_t colorref)
{
    if (!m_canvas.rect().contains(x, y))
        return;
    m_canvas.setPixel(x, y, qRgb(colorref & 0xFF, (colorref >> 8) & 0xFF, (colorref >> 16) & 0xFF));
    m_view->ShowCanvasPart(QRect(x, y, 1, 1));
}

void CTarvelDlg::DrawPicture(const Picture& picture)
{
    const int width = static_cast<int>(picture.width);
    const int height = static_cast<int>(picture.height);
    if (width <= 0 || height <= 0 || picture.pixels.size() < size_t(width) * size_t(height))
        return;
    const int x = picture.originX;
    const int y = picture.originY;
    GrowClientArea(static_cast<int>(std::min<int64_t>(int64_t{x} + width, INT_MAX)),
        static_cast<int>(std::min<int64_t>(int64_t{y} + height, INT_MAX)));
    const QImage image(
        reinterpret_cast<const uchar*>(picture.pixels.data()), width, height, width * 4, QImage::Format_RGB32);
    QPainter(&m_canvas).drawImage(x, y, image);
    m_view->ShowCanvasPart(QRect(x, y, width, height));
}

QRgb CTarvelDlg::CanvasPixel(int x, int y) const { return m_canvas.rect().contains(x, y) ? m_canvas.pixel(x, y) : 0; }

QPoint CTarvelDlg::CanvasOrigin() const { return m_view->widget()->mapTo(this, QPoint(0, 0)); }

QRect CTarvelDlg::VisiblePicture() const { return m_view->VisiblePart(); }

void CTarvelDlg::ScrollPictureTo(QPoint canvasPoint) { m_view->ensureVisible(canvasPoint.x(), canvasPoint.y(), 1, 1); }

void CTarvelDlg::paintEvent(QPaintEvent* event)
{
    if (isMinimized()) {
        QPainter painter(this);
        PaintMinimized(painter);
        return;
    }
    QDialog::paintEvent(event);  // the canvas shows in its view
}
