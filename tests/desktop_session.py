# SPDX-License-Identifier: Apache-2.0
"""A desktop of a test's own for Tarvel's window: an X server (Xvfb, platform "xcb") or a Wayland
compositor (a headless weston, platform "wayland"), and how a test meets the window there over
AT-SPI. A Wayland compositor passes no key or click of a test on to a client, so on both the window
is driven by its D-Bus interface and by the actions AT-SPI offers on its controls."""
import os
import struct
import subprocess
import time
import zlib

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

DEADLINE = 120  # seconds a condition may take on a loaded machine; each wait ends once it holds
PLATFORMS = ("xcb", "wayland")


def wait_for(condition, what, deadline=DEADLINE):
    """The first true value `condition` gives within `deadline` seconds; says what failed otherwise."""
    end = time.monotonic() + deadline
    while True:
        found = condition()
        if found or time.monotonic() > end:
            if not found:
                print(f"FAIL: {what} within {deadline} s")
            return found
        time.sleep(0.2)


def accessibility_bus_reason():
    """Why the session cannot start the AT-SPI bus, or None when it can."""
    try:
        session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                          GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 60000, None)
        return None
    except GLib.Error as error:
        return error.message


class Display:
    """A display server of the test's own, `width` x `height`, in `folder`; `problem` says why it did
    not start (None once it did)."""

    def __init__(self, platform, width, height, folder):
        self.platform = platform
        self.folder = folder
        self.problem = None
        self.environment = {}
        self._server = None
        if platform == "xcb":
            self._start_x_server(width, height)
        else:
            self._start_weston(width, height)

    def _start_x_server(self, width, height):
        # Xvfb writes its display number once it takes clients; -noreset keeps it up between them.
        read_end, write_end = os.pipe()
        self._server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp",
             "-noreset"], pass_fds=(write_end,), stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as announced:
            display = announced.readline().strip()
        if not display:
            self.problem = "Xvfb did not start"
        self.environment = {"DISPLAY": f":{display}", "QT_QPA_PLATFORM": "xcb"}

    def _start_weston(self, width, height):
        # A runtime folder of its own holds the socket; the headless back end draws only with
        # pixman, and --debug lets weston-screenshooter ask for the picture. No idle time: the
        # shell would lock the screen in a long run.
        runtime = os.path.join(self.folder, "runtime")
        os.mkdir(runtime, 0o700)
        socket = f"tarvel-test-{os.getpid()}"
        self._server = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", "--use-pixman", "--debug", f"--socket={socket}",
             f"--width={width}", f"--height={height}", "--no-config", "--idle-time=0",
             "--log=" + os.path.join(self.folder, "weston.log")],
            env=dict(os.environ, XDG_RUNTIME_DIR=runtime), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Once the socket is there weston takes clients, and serves them once its shell is loaded.
        if not wait_for(lambda: os.path.exists(os.path.join(runtime, socket))
                        or self._server.poll() is not None, "weston's socket", 60) or self._server.poll() is not None:
            self.problem = "weston did not start: " + self.log()
        # Qt's Wayland text input crashes on a field's focus where the compositor has no seat, as a
        # headless weston has none; the compose input context needs none.
        self.environment = {"WAYLAND_DISPLAY": socket, "XDG_RUNTIME_DIR": runtime, "QT_QPA_PLATFORM": "wayland",
                            "QT_IM_MODULE": "compose"}

    def program_environment(self, base):
        """`base` with what a program needs to show its windows here, and no way to another display."""
        environment = {name: value for name, value in base.items() if name not in ("DISPLAY", "WAYLAND_DISPLAY")}
        environment.update(self.environment)
        return environment

    def log(self):
        try:
            with open(os.path.join(self.folder, "weston.log"), encoding="utf-8", errors="replace") as log:
                return log.read()
        except OSError:
            return ""

    def screenshot(self):
        """The output as weston shows it, as a PNG file's path; None where it cannot be had."""
        if self.platform != "wayland":
            return None
        shots = os.path.join(self.folder, "shots")
        os.makedirs(shots, exist_ok=True)
        taken = subprocess.run(["weston-screenshooter"], cwd=shots, env=self.program_environment(os.environ),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60, check=False)
        names = sorted(os.listdir(shots))
        if taken.returncode != 0 or not names:
            print(f"weston-screenshooter ({taken.returncode}): {taken.stdout.decode(errors='replace')}")
            return None
        return os.path.join(shots, names[-1])

    def stop(self):
        if self._server:
            self._server.terminate()
            self._server.wait(timeout=60)


def png_rows(path):
    """The width of an 8-bit, non-interlaced PNG file in RGB or RGBA, as weston-screenshooter
    writes it, and its rows from the top as RGB bytes (3 a pixel), each read as it is asked for."""
    with open(path, "rb") as file:
        data = file.read()
    position = 8
    compressed = []
    width = height = channels = 0
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        position += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour not in (2, 6) or interlace:
                raise ValueError(f"{path}: depth {depth}, colour type {colour}, interlace {interlace}")
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            compressed.append(body)
    raw = zlib.decompress(b"".join(compressed))

    def rows():
        stride = width * channels
        previous = bytearray(stride)
        for y in range(height):
            start = y * (stride + 1)
            row = _unfiltered(raw[start], bytearray(raw[start + 1:start + 1 + stride]), previous, channels)
            previous = row
            yield bytes(row) if channels == 3 else bytes(byte for i, byte in enumerate(row) if i % 4 != 3)

    return width, rows()


def _unfiltered(kind, row, above, step):
    """`row` with its PNG filter `kind` undone, given the row `above` it and `step` bytes a pixel."""
    if kind == 1:
        for i in range(step, len(row)):
            row[i] = (row[i] + row[i - step]) & 0xFF
    elif kind == 2:
        row = bytearray((byte + up) & 0xFF for byte, up in zip(row, above))
    elif kind == 3:
        for i in range(len(row)):
            row[i] = (row[i] + ((row[i - step] if i >= step else 0) + above[i]) // 2) & 0xFF
    elif kind == 4:
        for i in range(step):
            row[i] = (row[i] + above[i]) & 0xFF
        for i in range(step, len(row)):
            left, up, corner = row[i - step], above[i], above[i - step]
            to_left, to_up, to_corner = abs(up - corner), abs(left - corner), abs(left + up - 2 * corner)
            nearest = left if to_left <= to_up and to_left <= to_corner else up if to_up <= to_corner else corner
            row[i] = (row[i] + nearest) & 0xFF
    return row


def windows(pyatspi):
    """Tarvel's windows on the AT-SPI bus: none until it is there."""
    for candidate in pyatspi.Registry.getDesktop(0):
        if candidate is not None and candidate.name == "Tarvel":
            return [window for window in candidate if window is not None]
    return []


def window_of(pyatspi, title_prefix="Fusion Splicer Update Tool"):
    """The Tarvel window whose name begins with `title_prefix`, once it is on the AT-SPI bus."""
    return next((window for window in windows(pyatspi) if window.name.startswith(title_prefix)), None)


def nodes(accessible):
    """Every node under `accessible`; a closed menu's pop-up and items are the menu's affair."""
    for child in accessible:
        if child is None or child.getRoleName() == "popup menu":
            continue
        yield child
        if child.getRoleName() != "menu":
            yield from nodes(child)
