// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "dialog/DialogTemplate.h"
#include "dialog/ProgressCtrl.h"
#include "dialog/Prompts.h"
#include "dialog/UsbThread.h"
#include "dialog/WindowFurniture.h"
#include "files/History.h"
#include "formats/Catalogue.h"
#include "usb/DeviceAddress.h"
#include "usb/PlugMonitor.h"
#include "usb/SplicerJob.h"
#include "usb/SplicerList.h"
#include "usb/UsbLink.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QIcon>
#include <QImage>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace Ui {
class TarvelDlg;
}
class CStatic;
class QLabel;
class QMenu;
class QMenuBar;
class QAction;
class HistoryWindow;
class PictureView;
class QPainter;
struct Picture;
struct SaveResult;

// The shared status text; handlers assign or append to it and copy it into 1003 or 1005.
extern QString g_strStatus;
// What the status shows before the first command.
inline constexpr char kDeviceNotOpened[] = N_("设备未打开!");

// The file a chooser's answer names, as the system spells it.
std::filesystem::path LocalPath(const QString& path);

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int ID_HELP = 57670;

// Any process on the session bus may send commands; this many from the bus may wait at once.
inline constexpr int kBusCommandsWaitingMax = 16;

// The canvas never grows past this many pixels a side (256 MiB); a picture past it is clipped there.
inline constexpr int kLargestCanvasSide = 8192;

// Between commands the window looks at the buses when udev tells of a plug, an unplug or a claim,
// and this often besides, should an event go astray.
inline constexpr int kSplicerSafetyLookIntervalMs = 10000;
// Where udev tells nothing (no udevd; the simulated splicer), it looks this often, so the splicer
// line still follows a cable within a second.
inline constexpr int kSplicerLookIntervalMs = 500;

class CTarvelDlg : public QDialog {
    Q_OBJECT
public:
    explicit CTarvelDlg(QWidget* parent = nullptr, std::unique_ptr<Prompts> prompts = std::make_unique<QtPrompts>());
    ~CTarvelDlg() override;

    // Runs the command with this identifier as the command map says. A command that arrives
    // while another runs waits for it to end.
    void OnCommand(int id);
    // A command from the bus: it waits for the event loop, like a click, and false (nothing
    // queued) when kBusCommandsWaitingMax bus commands wait already.
    bool QueueBusCommand(int id);
    // Whether `id` names a command: one of the command map, or IDOK or IDCANCEL, which close.
    static bool IsCommand(int id);
    bool IsRunningCommand() const { return m_bRunningCommand; }
    // The user closed the window while a command ran: it ends when the command does.
    bool CloseRequested() const;

    // Every device command of this window opens the splicer at `address` and no other; the title
    // names it, so that the windows of a bench can be told apart.
    void BindSplicer(DeviceAddress address);
    std::optional<DeviceAddress> BoundSplicer() const { return m_boundSplicer; }
    // Of several splicers, the one every device command of this window uses from now on, until
    // another is chosen (or none, the first found): empty when done, else why not (a window bound
    // by --device keeps its splicer; one not connected cannot be chosen).
    QString ChooseSplicer(std::optional<DeviceAddress> address);
    std::optional<DeviceAddress> ChosenSplicer() const { return m_chosenSplicer; }
    // The splicers the last look at the buses found, in the order a plain command tries them.

    // Dialog operations the handlers use.
    void UpdateData(bool saveAndValidate);
    void SetDlgItemText(int id, const QString& text);
    QString GetDlgItemText(int id) const;
    void MessageBox(const QString& text);
    void AfxMessageBox(const QString& text);
    std::optional<ChosenFile> DoFileDialog(const FileDialogSpec& spec);
    // Sets one client-area pixel; a pixel outside the client area is dropped. The previews draw
    // whole pictures with DrawPicture; this stays as the single-pixel operation of the canvas.
    void SetPixel(int x, int y, uint32_t colorref);
    // Draws a preview at its place. The canvas grows to hold all of it (up to kLargestCanvasSide
    // pixels a side), and the window with it as far as its screen leaves room: what does not fit
    // at once is scrolled to, under the controls and over the splicer line, which stay in sight.
    void DrawPicture(const Picture& picture);
    // How large a picture preview may be: the available area of its screen unless a limit is set;
    // never less than the dialog's size. The window never grows past it either.
    QSize LargestClientArea() const;
    void SetGrowthLimit(std::optional<QSize> limit) { m_growthLimit = limit; }
    QRgb CanvasPixel(int x, int y) const;
    // Long loops call this often; it lets the window repaint at a bounded rate.
    void RefreshDisplayIfDue();

    // SIGINT, SIGTERM and SIGHUP stop a running transfer before its next attempt and then close the
    // window, after its stop line has shown for a moment; from the first of them on, nothing modal
    // appears (message texts go to stderr).
    void ListenForStopSignals();
    void OnStopSignal();

    // Stops the running transfer before its next attempt, without a question (the bus's Stop);
    // false when no transfer runs. The window stays open.
    bool StopTransfer();
    // Whether a transfer with the splicer runs on the USB thread now.
    bool IsTransferring() const { return m_watch.running; }

    // The splicer line along the bottom: which splicer is there, how far a transfer has come, or
    // how the last command that used the splicer ended.
    QString SplicerLineText() const;
    const QLabel* SplicerLine() const { return m_splicerLine; }
    // "BUS:DEV" of the splicer the line is about (the one a command would use, or the one a
    // transfer or its outcome names); empty when there is none.
    QString LineSplicer() const;
    // One look at the buses for the splicer line, as the watch makes between commands; nothing is
    // opened, and nothing happens while a command runs or the line holds an outcome.
    void LookForSplicers();
    // The safety net's look where udev tells of plugs: the buses are scanned only when their
    // device nodes changed, else the splicers found are looked at again.
    void LookAgainUnlessNodesChanged();
    void Look(bool unlessNodesChanged);
    // The canvas previews draw on: the template's area under the menu bar, grown to hold every
    // picture whole. Its (0, 0) is at CanvasOrigin in the window: at the menu bar's bottom left,
    // less how far the view is scrolled.
    QSize PictureArea() const { return m_canvas.size(); }
    QPoint CanvasOrigin() const;
    // The part of the window that shows the canvas, between the menu bar and the splicer line, and
    // the part of the canvas in sight there.
    PictureView* View() const { return m_view; }
    QRect VisiblePicture() const;
    // Scrolls the view as little as needed to bring this point of the canvas into sight.
    void ScrollPictureTo(QPoint canvasPoint);

    // The menu bar (MenuBar.cpp): Tools runs the service commands as their identifiers on the bus
    // do, and opens the history; Help opens the manual and the About box.
    QMenuBar* MenuBar() const { return m_menuBar; }
    QAction* MenuAction(int id) const;
    void ShowHistory();
    void OpenManual();

    const CProgressCtrl& Progress() const { return m_ctrlProgress; }
    const QString& Label() const { return m_strLabel; }
    // The image members as the last picture conversion left them.
    uint32_t ImageBytes() const { return m_nImageBytes; }
    uint32_t ImageHeight() const { return m_nHeight; }
    uint32_t ImageWidth() const { return m_nWidth; }
    const std::vector<uint8_t>& ImageBits() const { return m_pImageBits; }
    const std::vector<uint8_t>& Packed() const { return m_pPacked; }
    bool HasConvertedImage() const { return m_bImageConverted; }

    // Window furniture (WindowFurniture.cpp).
    void OnSysCommand(unsigned id);
    QIcon OnQueryDragIcon() const;
    QMenu* SystemMenu() const { return m_sysMenu; }

signals:
    void BusyChanged(bool busy);
    void LineSplicerChanged(const QString& splicer);
    // A command that used the splicer ended: the history's job ("update", "read-frame"), result
    // ("done", "failed", "stopped") and cause.
    void JobFinished(const QString& job, const QString& result, const QString& cause);

public slots:
    void accept() override;
    void reject() override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    struct CommandEntry {
        int id;
        void (CTarvelDlg::*handler)();
    };
    static const CommandEntry kCommandMap[];

    void DoDataExchange(bool saveAndValidate);
    void OnInitDialog();
    void SetUpSystemMenu();
    void SetUpMenuBar();
    // A screen reader meets the controls that show, never the template's hidden field.
    static void ExposeShownControlsOnly();
    void PaintMinimized(QPainter& painter);
    CStatic* StatusControl(int id) const;
    void RunCommand(int id);
    void RunWaitingCommands();
    void SetInputEnabled(bool enabled);
    // A job of this window with the splicer: its steps with the splicer run on the USB thread, and
    // what it still holds when the command ends is closed there.
    class WindowJob {
    public:
        WindowJob(UsbThread& usb, SplicerJob job);
        WindowJob(WindowJob&& other) noexcept = default;
        WindowJob& operator=(WindowJob&&) = delete;
        ~WindowJob();
        SplicerJob& Core() { return m_job; }
        DeviceAddress Address() const { return *m_address; }
        int Configure();
        int Claim();
        int Close();

    private:
        UsbThread* m_usb;
        SplicerJob m_job;
        std::optional<DeviceAddress> m_address;
    };
    // The opening steps every device command starts with: the splicer this window uses, opened
    // (g_pUsbDev points at it); without one the command's job ends failed, and 1003 and a message
    // box say so.
    std::optional<WindowJob> OpenSplicerOrReport(const char* jobName);
    // Runs a transfer on the USB thread while the window follows it. `transfer` calls `announce` at
    // each event (an update's header, each data block, its final transfer; each block read back),
    // which the window takes in order with `applyEvent`; `cancelled` stops it before an attempt.
    using AnnouncedTransfer
        = std::function<TransferOutcome(const std::function<void()>& announce, const CancelCheck& cancelled)>;
    TransferOutcome FollowTransfer(
        const AnnouncedTransfer& transfer, const std::function<void(uint64_t event)>& applyEvent);
    void ApplyTransferEvents();
    void OnTransferTick();
    // The close box or Esc during a transfer: asks whether to stop it.
    void AskToStopTransfer();
    // Why the last transfer was stopped without a signal, for its job; empty when it was not.
    std::string StoppedHereCause() const;
    // The shared status text, set anew or grown by a line ("\r" and the text), shown whole in
    // 1003 or 1005.
    void ShowStatus(int id, const QString& text);
    void AppendStatus(int id, const QString& line);
    // A device failure: the ending's line says why in the splicer line and under its message in
    // the box. A job that ends with it ends before the box shows, so that the bus learns of it at once.
    void ReportDeviceFailure(const JobEnding& ending, SplicerJob* failedJob);
    // A transfer that was stopped: its line, the splicer closed, what a stop signal leaves said,
    // and the job kept.
    void ReportStopped(const JobEnding& ending, WindowJob& job);
    // The one way to a message box: after a stop signal its text goes to stderr instead.
    void ShowBox(const QString& text, MessageIcon icon, const QString& cause = {});
    // A file error's sentence in a message box; nothing when it is empty.
    void ShowError(const std::string& error);
    // Refuses, with a message box naming both, an output that is one of the inputs or an
    // earlier output of the same command.
    bool OutputsUsable(std::initializer_list<QString> inputs, std::initializer_list<QString> outputs);
    // A transfer a stop signal ended: its text under what 1003 shows, and on stderr.
    void ReportStop(const std::string& text);
    void GrowClientArea(int width, int height);
    // How much the window may take: the growth limit, or its screen's available area less the
    // frame the window manager puts around it.
    QSize WindowRoom() const;
    // A window that grew past the bottom or the right of the screen's available area moves back in.
    void KeepInsideScreen();
    int SplicerLineHeight(int width);

    // The splicer line while a transfer of `total` blocks to the session's splicer runs; Advance
    // counts a block, and the display shows the count when it refreshes.
    void StartTransferLine(DeviceAddress address, uint64_t total, bool isUpdate);
    void AdvanceTransferLine() { ++m_transfer.done; }
    double TransferSeconds() const { return m_transfer.clock.elapsed() / 1000.0; }
    // The outcome of a command that used the splicer; it stays until the next command.
    void ShowOutcome(const std::string& sentence);
    void ShowSplicerLine(const QString& text, std::optional<DeviceAddress> splicer);

    // A job of this window for the history; it runs from here until EndJob.
    SplicerJob BeginJob(const char* name) const;
    // Keeps the job in the history (a warning on the splicer line and stderr when that fails) and
    // tells the bus that it ended, with the record's cause, which reads the same on every machine.
    void EndJob(SplicerJob& job, const JobEnding& ending);

    void LayOutSplicerLine();

    void OnOK();
    void OnCancel();
    void OnShowLabel();

    // Update commands (UpdateCommands.cpp).
    void OnProgramUpdate();
    void OnFirmwareUpdate();
    void OnUpdateMode0();
    void OnUpdateMode3();
    void RunUpdate();
    // The three steps of RunUpdate: the chosen file read and announced in 1003 (nullopt once a file
    // that cannot be sent is reported), sent with the bar and 1005 following, and the outcome
    // reported (false when the command ends there).
    std::optional<std::vector<uint8_t>> ReadUpdateFile(const QString& filepath, SplicerJob& job);
    TransferOutcome SendUpdate(std::span<const uint8_t> file, WindowJob& job);
    bool ReportUpdate(const TransferOutcome& outcome, WindowJob& job);
    // The ending of the transfer that just ran, its stop by the window or the bus named.
    JobEnding TransferEnded(const TransferOutcome& outcome, WindowJob& job) const;

    // Frame read-back, viewers and export (FrameCommands.cpp).
    void OnReadFrame();
    void OnViewGrayFrame();
    void OnViewPackedFrame();
    void OnFrameToBmp();
    std::optional<std::vector<uint8_t>> ReadChosenFrame(const QString& path);
    void ViewFrame(Picture (*render)(std::span<const uint8_t>));

    // Picture conversion and its saves (ImageCommands.cpp), firmware preparation (FirmwareCommands.cpp).
    void OnConvertBmp();
    void OnSaveImage();
    void OnSaveImageText();
    void OnPrepareFirmware();
    // Shows why a save failed, with "open erro!" when nothing could be created;
    // true when it succeeded.
    bool CheckSaved(const SaveResult& result);

    // The dialog's data, as the command handlers know it.
    QString m_strLabel;
    uint32_t m_nImageBytes = 0;
    // The picture's stored rows as the last conversion found them; no command reads them back, they
    // stay so that the image members describe one picture whole. Empty: no image.
    std::vector<uint8_t> m_pImageBits;
    CProgressCtrl m_ctrlProgress;
    uint32_t m_nHeight = 0;
    uint32_t m_nWidth = 0;
    std::vector<uint8_t> m_pPacked;  // empty: no image
    uint8_t m_nUpdateMode = 0;
    QIcon m_hIcon;

    // The window's own state: its template, prompts, canvas and the commands that wait.
    std::unique_ptr<Ui::TarvelDlg> m_ui;
    std::unique_ptr<Prompts> m_prompts;
    QImage m_canvas;
    QSize m_templateArea;  // the canvas as the template makes it; the view never shows less
    PictureView* m_view = nullptr;
    bool m_bRunningCommand = false;
    std::optional<DeviceAddress> m_boundSplicer;
    std::optional<DeviceAddress> m_chosenSplicer;
    std::vector<ListedSplicer> m_found;
    // The splicer a command opens: the one --device bound, or the one chosen; none: the first found.
    std::optional<DeviceAddress> TargetSplicer() const { return m_boundSplicer ? m_boundSplicer : m_chosenSplicer; }
    void FillSplicerMenu(QMenu* menu);
    // What the last look at the buses found, for the splicer the commands use.
    void ShowIdleLine();
    struct PendingCommand {
        int id;
        bool fromBus;
    };
    std::deque<PendingCommand> m_pendingCommands;
    QPointer<QWidget> m_focusBeforeCommand;
    QElapsedTimer m_sinceRefresh;
    // The image members describe one completed conversion (false after a refused bit count).
    bool m_bImageConverted = false;
    QMenu* m_sysMenu = nullptr;
    std::optional<QSize> m_growthLimit;
    QLabel* m_splicerLine = nullptr;
    std::optional<DeviceAddress> m_lineSplicer;
    int m_oneLineHeight = 0;  // 0 until a text of one line was laid out
    QTimer m_splicerWatch;
    std::unique_ptr<PlugMonitor> m_plugs;  // null where udev tells nothing
    std::vector<std::string> m_nodesAtLook;  // DeviceNodes() at the last bus scan
    bool m_lookAgain = false;  // an event came during a look, which may have missed its change
    bool m_lineHoldsOutcome = false;
    struct TransferLine {
        DeviceAddress address;
        uint64_t done = 0;
        uint64_t total = 0;
        QElapsedTimer clock;
        bool running = false;
        bool isUpdate = true;
    };
    TransferLine m_transfer;
    // What the USB thread tells the window about the transfer it runs; the window reads it at its
    // own pace and never waits for it.
    struct TransferWatch {
        std::atomic<uint64_t> events{0};  // announced so far
        std::atomic<int64_t> attemptSince{0};  // steady clock, ns; when the attempt under way began
        std::atomic<int> attemptTimeoutMs{0};
        std::atomic<bool> stopAsked{false};
        bool running = false;
        bool stopFromBus = false;
        uint64_t applied = 0;  // events the window has taken
        std::function<void(uint64_t)> applyEvent;
    };
    TransferWatch m_watch;
    QTimer m_transferTick;
    bool m_askingToStop = false;
    bool m_looking = false;  // a look at the buses is under way on the USB thread
    uint64_t m_commandsRun = 0;  // a look that a command overtook is not shown
    QMenuBar* m_menuBar = nullptr;
    int m_menuHeight = 0;
    std::vector<QAction*> m_commandActions;  // each with its command's identifier as its data
    QPointer<HistoryWindow> m_history;
    // Last, so that it ends first: nothing it still runs can reach a member that has gone.
    UsbThread m_usb;
};
