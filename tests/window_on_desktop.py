#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The shipped window on a desktop of the test's own, on either platform Qt takes there: X11
(Xvfb) or Wayland (a headless weston), each a 1024 x 800 output, against the emulated splicer.
One session of the window runs an update, a read-back of a frame, its preview with the splicer
line still on the output, and the question a close asks while an update runs. No test can put
keys or clicks into a Wayland client: on both platforms alike the window takes commands over
D-Bus, and its buttons, choosers and questions are pressed and filled in over AT-SPI.
Run it in a D-Bus session of its own:
dbus-run-session -- window_on_desktop.py PLATFORM TARVEL TARVEL-SPLICER-EMU EMULATOR-STATUS [SCREENSHOT]
PLATFORM is xcb or wayland; EMULATOR-STATUS is the file emulator_probe.sh writes; on Wayland the
output with the preview is kept as SCREENSHOT (a PNG file) when one is named. Exit status 77
(skipped) where this desktop cannot be had, except under CI (CI set), where that fails."""
import os
import random
import shutil
import subprocess
import sys
import tempfile

from desktop_session import PLATFORMS, Display, accessibility_bus_reason, nodes, png_rows, wait_for, window_of, windows

from gi.repository import Gio, GLib  # noqa: E402  (desktop_session chose the versions)

OUTPUT = (1024, 800)
FRAME = (640, 480)
FRAME_AT = (50, 100)  # where the grey preview puts the frame's top-left pixel on the canvas
MARK_ROWS = 64  # the frame's first rows are one grey the screenshot is searched for
MARK_GREY = 0x5A
BUS_NAME, OBJECT, INTERFACE = "org.tarvel.Tarvel", "/dialog", "org.tarvel.Dialog"
PROGRAM_UPDATE_FILL = 0xAA


def expected_transfers(fill, content):
    """What the splicer must receive for an update: the header (the mode's fill byte 60 times and
    the block count little-endian), the file in 64-byte pieces, and 64 bytes of 0xFF."""
    blocks = (len(content) + 63) // 64
    return ([bytes([fill]) * 60 + blocks.to_bytes(4, "little")]
            + [content[i:i + 64] for i in range(0, len(content), 64)] + [b"\xff" * 64])


def extents(node, window, pyatspi):
    """Where `node` stands in `window`, and its size. Qt's own window coordinates are not to be
    trusted with sizes; a Wayland client's screen coordinates are its guess, but a guess it makes
    the same for the window and all in it."""
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    origin = window.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x - origin.x, box.y - origin.y, box.width, box.height


def find_mark(path, side=32):
    """The top-left pixel of the frame's grey rows in a screenshot: the first pixel that begins a
    square of that grey `side` pixels wide; None when there is none. Rows are read only as far as
    the square's last."""
    width, rows = png_rows(path)
    run = bytes([MARK_GREY]) * 3 * side
    seen = []
    for row in rows:
        seen.append(row)
        if len(seen) < side:
            continue
        top = len(seen) - side
        x = seen[top].find(run)
        while x >= 0:
            if x % 3 == 0 and all(below[x:x + len(run)] == run for below in seen[top:]):
                return x // 3, top
            x = seen[top].find(run, x + 1)
    return None


class Session:
    """The window under the emulator on `display`, and what the test found wrong with it."""

    def __init__(self, display, folder, tarvel, emulator, pyatspi):
        self.display = display
        self.folder = folder
        self.pyatspi = pyatspi
        self.problems = []
        self.finished = []
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.bus.signal_subscribe(BUS_NAME, INTERFACE, "Finished", OBJECT, None, Gio.DBusSignalFlags.NONE,
                                  lambda *signal: self.finished.append(tuple(signal[5].unpack())))
        self.frame = bytes([MARK_GREY]) * (FRAME[0] * MARK_ROWS) + random.Random(12).randbytes(
            FRAME[0] * (FRAME[1] - MARK_ROWS))
        delivered = self.write("delivered.bin", self.frame)
        environment = display.program_environment(
            dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", HOME=folder,
                 XDG_STATE_HOME=os.path.join(folder, "state"), XDG_RUNTIME_DIR=folder))
        self.said = open(self.path("stderr.txt"), "wb")
        # Each transfer takes a quarter of a millisecond at least, so that a long update still runs
        # when its stop is asked for, however slowly the test gets there.
        self.program = subprocess.Popen(
            [emulator, "--record", self.path("record.txt"), "--log", self.path("requests.txt"), "--frame", delivered,
             "--latency-us", "250", "--", tarvel, "--lang", "C"],
            cwd=folder, env=environment, stdout=subprocess.DEVNULL, stderr=self.said)

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, content):
        with open(self.path(name), "wb") as file:
            file.write(content)
        return self.path(name)

    def read(self, name):
        try:
            with open(self.path(name), "rb") as file:
                return file.read()
        except OSError:
            return b""

    def check(self, holds, what):
        if not holds:
            print(f"FAIL: {what}")
            self.problems.append(what)
        return holds

    def wait(self, condition, what):
        """What `condition` gives once it holds, the bus's signals taken meanwhile; the wait gives up
        at once when Tarvel has ended."""
        ended = []

        def pumped():
            while GLib.MainContext.default().iteration(False):
                pass
            if self.program.poll() is not None:
                ended.append(self.program.returncode)
                return True
            return condition()

        found = wait_for(pumped, what)
        if ended:
            print(f"FAIL: Tarvel ended ({ended[0]}) while the test waited for {what}")
            found = None
        if not found:
            self.problems.append(what)
        return found

    def received(self):
        """The transfers the splicer took on 0x02, up to the last whole line of the record."""
        lines = self.read("record.txt").decode().split("\n")[:-1]
        return [bytes.fromhex(line.split(" ")[2]) for line in lines if line.startswith("001/002 ")]

    # --- over D-Bus ---

    def call(self, method, signature=None, *arguments, interface=INTERFACE, name=BUS_NAME, path=OBJECT):
        try:
            return self.bus.call_sync(name, path, interface, method,
                                      GLib.Variant(signature, arguments) if signature else None, None,
                                      Gio.DBusCallFlags.NONE, 30000, None).unpack()
        except GLib.Error as error:
            return error

    def command(self, identifier):
        reply = self.call("Command", "(i)", identifier)
        return self.check(not isinstance(reply, GLib.Error), f"command {identifier} over D-Bus: {reply}")

    def busy(self):
        reply = self.call("Get", "(ss)", INTERFACE, "Busy", interface="org.freedesktop.DBus.Properties")
        return not isinstance(reply, GLib.Error) and reply[0]

    def job_ended(self, job, result):
        return self.wait(lambda: any(f[:2] == (job, result) for f in self.finished), f"the {job} ending {result}")

    # --- over AT-SPI ---

    def buttons(self, window):
        return {node.name: node for node in nodes(window) if node.getRoleName() == "push button"}

    def dialog_with_button(self, names):
        """A window of Tarvel besides the main one with a push button of one of `names`."""
        def found():
            return next((window for window in windows(self.pyatspi)
                         if set(names) & set(self.buttons(window)) and window.name != self.main_window.name), None)
        return self.wait(found, f"a window with a button {' or '.join(names)}")

    def act(self, node, action_name):
        action = node.queryAction()
        for index in range(action.nActions):
            if action.getName(index) == action_name:
                return action.doAction(index)
        return self.check(False, f"{node.getRoleName()} {node.name!r} offers no {action_name}")

    def press(self, window, button):
        node = self.buttons(window).get(button)
        return self.check(node is not None, f"no button {button!r} in {window.name!r}") and self.act(node, "Press")

    def gone(self, window):
        return self.wait(lambda: all(w.name != window.name for w in windows(self.pyatspi)), f"{window.name!r} to close")

    def choose_file(self, path):
        """Fills in the file chooser that shows and presses its Open or Save."""
        chooser = self.dialog_with_button(("Open", "Save"))
        if not chooser:
            return False
        fields = [node for node in nodes(chooser)
                  if node.getRoleName() == "text" and node.getState().contains(self.pyatspi.STATE_EDITABLE)]
        if not self.check(fields, f"no name field in the chooser {chooser.name!r}"):
            return False
        fields[0].queryEditableText().setTextContents(path)
        self.press(chooser, "Open" if "Open" in self.buttons(chooser) else "Save")
        return self.gone(chooser)

    def answer_box(self, button):
        box = self.dialog_with_button((button,))
        if box:
            text = " ".join(node.name for node in nodes(box) if node.getRoleName() == "label")
            self.press(box, button)
            self.gone(box)
            return text
        return ""

    # --- the cases ---

    def start(self):
        self.main_window = self.wait(lambda: window_of(self.pyatspi), "the Tarvel window on the AT-SPI bus")
        self.wait(lambda: self.call("NameHasOwner", "(s)", BUS_NAME, name="org.freedesktop.DBus",
                                    path="/org/freedesktop/DBus", interface="org.freedesktop.DBus") == (True,),
                  "Tarvel's name on the session bus")
        return self.main_window is not None

    def update(self):
        content = random.Random(11).randbytes(100 * 1024 + 17)
        self.press(self.main_window, "Program Update")
        self.choose_file(self.write("program.bin", content))
        if self.job_ended("update", "done"):
            self.check(self.received() == expected_transfers(PROGRAM_UPDATE_FILL, content),
                       "the splicer received the file as an update's stream")

    def read_back(self):
        saved = self.path("saved.bin")
        self.command(1012)
        self.answer_box("OK")
        self.choose_file(saved)
        if self.job_ended("read-frame", "done"):
            self.check(self.read("saved.bin") == self.frame, "the saved frame is the delivered one")

    def preview(self, screenshot_copy):
        """The grey preview of the read frame: larger than the window shows at once, it scrolls, and
        the window with its splicer line stays on the output."""
        self.command(1013)
        self.choose_file(self.path("saved.bin"))
        view = next((node for node in nodes(self.main_window) if node.name == "Picture"), None)
        if not self.check(view is not None, "no picture view"):
            return
        canvas = next(iter(view))  # the scrolled area's viewport, then the canvas in it
        canvas = next(iter(canvas)) if canvas.childCount else canvas
        window = self.main_window
        if not self.wait(lambda: extents(canvas, window, self.pyatspi)[3] >= FRAME_AT[1] + FRAME[1],
                         "the canvas to hold the preview"):
            return
        self.wait(lambda: not self.busy(), "the preview's command to end")
        view_box = extents(view, window, self.pyatspi)
        canvas_box = extents(canvas, window, self.pyatspi)
        line_box = extents(self.splicer_line(), window, self.pyatspi)
        window_box = window.queryComponent().getExtents(self.pyatspi.DESKTOP_COORDS)
        self.check(canvas_box[3] > view_box[3], f"the preview scrolls: canvas {canvas_box}, view {view_box}")
        origin = self.window_origin(canvas_box, screenshot_copy)
        if origin is None:
            return
        line = (origin[0] + line_box[0], origin[1] + line_box[1], line_box[2], line_box[3])
        print(f"window at {origin}, {window_box.width} x {window_box.height}; splicer line at {line}")
        self.check(0 <= line[0] and line[0] + line[2] <= OUTPUT[0] and 0 <= line[1] and line[1] + line[3] <= OUTPUT[1],
                   f"the splicer line {line} is on the {OUTPUT[0]} x {OUTPUT[1]} output")
        self.check(origin[1] + window_box.height <= OUTPUT[1],
                   f"the window's bottom ({origin[1] + window_box.height}) is on the output")

    def window_origin(self, canvas_box, screenshot_copy):
        """Where the window's client area stands on the output. An X server tells it; a Wayland
        client never learns it, so there it is where the screenshot shows the preview's grey rows,
        less their place in the window."""
        if self.display.platform == "xcb":
            box = self.main_window.queryComponent().getExtents(self.pyatspi.DESKTOP_COORDS)
            return box.x, box.y
        shot = self.display.screenshot()
        if not self.check(shot, "a screenshot of the output"):
            return None
        if screenshot_copy:
            shutil.copyfile(shot, screenshot_copy)
        mark = find_mark(shot)
        if not self.check(mark, f"the preview's grey rows in the screenshot {shot}"):
            return None
        return mark[0] - canvas_box[0] - FRAME_AT[0], mark[1] - canvas_box[1] - FRAME_AT[1]

    def splicer_line(self):
        return next(node for node in nodes(self.main_window)
                    if node.getRoleName() == "label" and node.name == "Splicer")

    def stop_question(self):
        """A close while an update runs asks whether to stop it; Stop ends the update, not the window."""
        blocks = 400000  # 100 s at the emulator's pace at least: the test stops it long before
        self.finished.clear()
        earlier = len(self.received())
        self.command(1006)
        self.choose_file(self.write("long.bin", bytes(64 * blocks)))
        self.wait(lambda: len(self.received()) > earlier + 1, "the long update's first blocks")
        self.act(self.main_window, "Close")
        question = self.answer_box("Stop")
        self.check(question.startswith("Stop the update of"), f"the question asks to stop the update: {question!r}")
        if self.job_ended("update", "stopped"):
            sent = len(self.received()) - earlier
            self.check(sent < blocks + 2, f"the update stopped: {sent} transfers")
        self.check(self.program.poll() is None and window_of(self.pyatspi) is not None, "the window stays open")

    def close(self):
        self.act(self.main_window, "Close")
        try:
            status = self.program.wait(timeout=60)
            self.check(status == 0, f"Tarvel ended with {status}")
        except subprocess.TimeoutExpired:
            self.check(False, "Tarvel did not end on Close")

    def end(self):
        if self.program.poll() is None:
            self.program.terminate()
            self.program.wait(timeout=60)
        self.said.close()
        if self.problems:
            print("Tarvel said:\n" + self.read("stderr.txt").decode(errors="replace"))


def unavailable(reason):
    if os.environ.get("CI"):
        print(f"FAIL: {reason} (CI is set: every tier must run)")
        return 1
    print(f"SKIP: {reason}")
    return 77


def main():
    platform, tarvel, emulator, emulator_status = sys.argv[1:5]
    screenshot_copy = sys.argv[5] if len(sys.argv) > 5 else None
    if platform not in PLATFORMS:
        print(f"FAIL: the platform is one of {PLATFORMS}, not {platform!r}")
        return 1
    tools = {"xcb": ["Xvfb"], "wayland": ["weston", "weston-screenshooter"]}[platform]
    missing = [tool for tool in tools if not shutil.which(tool)]
    if missing:
        return unavailable(f"{', '.join(missing)} is not installed (scripts/install-deps installs it)")
    try:
        with open(emulator_status, encoding="utf-8") as status:
            verdict = status.read()
    except OSError as error:
        verdict = str(error)
    if not verdict.startswith("ok"):
        return unavailable(f"umockdev cannot run a program here: {verdict}")
    reason = accessibility_bus_reason()
    if reason:
        return unavailable(f"this D-Bus session cannot start the AT-SPI bus: {reason}")
    import pyatspi

    with tempfile.TemporaryDirectory() as folder:
        display = Display(platform, OUTPUT[0], OUTPUT[1], folder)
        if display.problem:
            print(f"FAIL: {display.problem}")
            display.stop()
            return 1
        session = Session(display, folder, tarvel, emulator, pyatspi)
        try:
            cases = [session.update, session.read_back, lambda: session.preview(screenshot_copy),
                     session.stop_question, session.close]
            if session.start():
                for case in cases:
                    if session.program.poll() is not None:
                        break
                    case()
        finally:
            session.end()
            display.stop()
        print(f"{platform}: {len(session.problems)} failed")
        return 1 if session.problems else 0


if __name__ == "__main__":
    sys.exit(main())
