// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "dialog/DialogTemplate.h"
#include "dialog/ProgressCtrl.h"
#include "dialog/Prompts.h"
#include "dialog/SplicerWatch.h"
#include "dialog/TransferFollower.h"
#include "dialog/UsbThread.h"
#include "dialog/UsbThreadJob.h"
#include "dialog/WindowFurniture.h"
#include "files/History.h"
#include "formats/Catalogue.h"
#include "usb/SplicerIdentity.h"
#include "usb/SplicerJob.h"
#include "usb/UsbLink.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QIcon>
#include <QImage>
#include <QPointer>

#include <cstdint>
#include <deque>
#include <filesystem>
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
class QPushButton;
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

    // Every device command of this window opens the splicer `choice` names and no other, at the
    // address it has at that moment; the title names what `choice` follows (the serial, the USB port
    // path or the address), so that the windows of a bench can be told apart.
    void BindSplicer(const SplicerChoice& choice);
    const std::optional<SplicerChoice>& BoundSplicer() const { return m_splicerWatch.Bound(); }
    // Of several splicers, the one every device command of this window uses from now on, until
    // another is chosen (or none, the first found): empty when done, else why not (a window bound
    // by --device, --serial or --port keeps its splicer; one not connected cannot be chosen, nor a
    // serial that more than one splicer has).
    QString ChooseSplicer(const std::optional<SplicerChoice>& choice);
    const std::optional<SplicerChoice>& ChosenSplicer() const { return m_splicerWatch.Chosen(); }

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
    // pixels a side), and the window with it as far as WindowRoom leaves room: what does not fit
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
    bool StopTransfer() { return m_follower.Stop(); }
    // Whether a transfer with the splicer runs on the USB thread now.
    bool IsTransferring() const { return m_follower.IsRunning(); }

    // The splicer line along the bottom: which splicer is there, how far a transfer has come, or
    // how the last command that used the splicer ended.
    QString SplicerLineText() const;
    const QLabel* SplicerLine() const { return m_splicerLine; }
    // Beside the two update buttons, enabled while a transfer runs: asks whether to stop it.
    QPushButton* StopButton() const { return m_stopButton; }
    // "BUS:DEV" of the splicer the line is about (the one a command would use, or the one a
    // transfer or its outcome names); empty when there is none.
    QString LineSplicer() const;
    // Its serial as ShownSerial writes it; empty when it has none, or there is no splicer.
    QString LineSerial() const;
    // One look at the buses for the splicer line, as the watch makes between commands; nothing is
    // opened, and nothing happens while a command runs or the line holds an outcome.
    void LookForSplicers() { m_splicerWatch.LookForSplicers(); }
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
    // The splicer the line is about is another one: its address and its serial, as LineSplicer and
    // LineSerial give them.
    void LineSplicerChanged(const QString& splicer, const QString& serial);
    // A command that used the splicer ended: the history's job ("update", "read-frame"), result
    // ("done", "failed", "stopped") and cause.
    void JobFinished(const QString& job, const QString& result, const QString& cause);
    // A transfer with the splicer ended, `seconds` into its job: `title` names the job as a person
    // reads it ("program update"), `line` is the outcome the window shows.
    void TransferFinished(const QString& title, JobResult result, double seconds, const QString& line);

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
    // The opening steps every device command starts with: the splicer this window uses, opened
    // (g_pUsbDev points at it); without one the command's job ends failed, and 1003 and a message
    // box say so.
    std::optional<UsbThreadJob> OpenSplicerOrReport(const char* jobName);
    // The shared status text, set anew or grown by a line ("\r" and the text), shown whole in
    // 1003 or 1005.
    void ShowStatus(int id, const QString& text);
    void AppendStatus(int id, const QString& line);
    // A device failure: the ending's line says why in the splicer line and under its message in
    // the box. A job that ends with it ends before the box shows, so that the bus learns of it at once.
    void ReportDeviceFailure(const JobEnding& ending, SplicerJob* failedJob);
    // A transfer that was stopped: its line, the splicer closed, what a stop signal leaves said,
    // and the job kept.
    void ReportStopped(const JobEnding& ending, UsbThreadJob& job);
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
    // How much the window may take, less the frame the window manager puts around it: the growth
    // limit, or what its screen's available area leaves right of and under where the window stands;
    // where that is not known (Wayland), the size it opened at, never more than that area. Nothing
    // moves the window: it stays where the window manager or compositor put it.
    QSize WindowRoom() const;
    int SplicerLineHeight(int width);

    // The outcome of a command that used the splicer; it stays until the next command.
    void ShowOutcome(const std::string& sentence);
    void ShowSplicerLine(const QString& text, const std::optional<SplicerIdentity>& splicer);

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
    TransferOutcome SendUpdate(std::span<const uint8_t> file, UsbThreadJob& job);
    bool ReportUpdate(const TransferOutcome& outcome, UsbThreadJob& job);
    // The ending of the transfer that just ran, its stop by the window or the bus named.
    JobEnding TransferEnded(const TransferOutcome& outcome, UsbThreadJob& job);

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
    QSize m_openingSize;  // the window's size before anything was shown in it
    PictureView* m_view = nullptr;
    bool m_bRunningCommand = false;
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
    QPushButton* m_stopButton = nullptr;
    std::optional<SplicerIdentity> m_lineSplicer;
    int m_oneLineHeight = 0;  // 0 until a text of one line was laid out
    // The outcome of the last command that used the splicer stays on the line until the next one.
    bool m_lineHoldsOutcome = false;
    SplicerWatch m_splicerWatch;
    TransferFollower m_follower;
    QMenuBar* m_menuBar = nullptr;
    int m_menuHeight = 0;
    std::vector<QAction*> m_commandActions;  // each with its command's identifier as its data
    QPointer<HistoryWindow> m_history;
    // Last, so that it ends first: nothing it still runs can reach a member that has gone. The rooms
    // above keep a reference to it, which they use only once the dialog is made.
    UsbThread m_usb;
};
