#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The window as a screen reader meets it over AT-SPI: Tarvel on an X server of the test's own, and
pyatspi finds its window, the progress bar, both status texts and the splicer line by their names,
and both buttons; the hidden label field is not there. Run it in a D-Bus session of its own:
dbus-run-session -- atspi_smoke.py TARVEL SIMULATED_SPLICER_LIBRARY
Exit status 77 (skipped) when the session cannot start the AT-SPI bus at all."""
import os
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

DEADLINE = 120  # seconds a condition may take on a loaded machine; each wait ends once it holds
NAMED = [("progress bar", "Transfer progress"), ("label", "Status"), ("label", "Transfer status"),
         ("label", "Splicer"), ("push button", "Program Update"), ("push button", "Firmware Update")]


def wait_for(condition, what):
    end = time.monotonic() + DEADLINE
    while True:
        found = condition()
        if found or time.monotonic() > end:
            if not found:
                print(f"FAIL: {what} within {DEADLINE} s")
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


def start_x_server():
    """Xvfb and its display; it writes the display number once it takes clients."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                               "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                              stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as announced:
        display = announced.readline().strip()
    return server, display


def window_of(pyatspi):
    """The Tarvel application's window, once it is on the AT-SPI bus."""
    for application in pyatspi.Registry.getDesktop(0):
        if application is not None and application.name == "Tarvel":
            for window in application:
                if window is not None and window.name.startswith("Fusion Splicer Update Tool"):
                    return window
    return None


def nodes(accessible):
    """Every node under `accessible`; a closed menu's pop-up and items are the menu's affair."""
    for child in accessible:
        if child is None or child.getRoleName() == "popup menu":
            continue
        yield child
        if child.getRoleName() != "menu":
            yield from nodes(child)


def main():
    tarvel, simulated_splicer = sys.argv[1:3]
    reason = accessibility_bus_reason()
    if reason:
        print(f"SKIP: this D-Bus session cannot start the AT-SPI bus: {reason}")
        return 77
    import pyatspi

    server, display = start_x_server()
    if not display:
        print("FAIL: Xvfb did not start")
        return 1
    home = tempfile.TemporaryDirectory()
    environment = dict(os.environ, DISPLAY=f":{display}", QT_QPA_PLATFORM="xcb",
                       QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", LD_PRELOAD=simulated_splicer,
                       HOME=home.name, XDG_STATE_HOME=os.path.join(home.name, "state"),
                       XDG_RUNTIME_DIR=home.name)
    program = subprocess.Popen([tarvel, "--lang", "C"], env=environment)
    try:
        window = wait_for(lambda: window_of(pyatspi), "the Tarvel window on the AT-SPI bus")
        if not window:
            return 1

        def named_ones():
            met = {(node.getRoleName(), node.name) for node in nodes(window)}
            return all(control in met for control in NAMED) and met

        met = wait_for(named_ones, "the named controls") or {(node.getRoleName(), node.name) for node in nodes(window)}
        problems = [f"no {role} named {name!r}" for role, name in NAMED if (role, name) not in met]
        text_fields = [node.name for node in nodes(window) if node.getRoleName() in ("text", "entry")]
        unseen = [f"{node.getRoleName()} {node.name!r}" for node in nodes(window)
                  if not node.getState().contains(pyatspi.STATE_SHOWING)]
        if text_fields:
            problems.append(f"text fields are exposed: {text_fields}")
        if unseen:
            problems.append(f"nodes that do not show are exposed: {unseen}")
        for problem in problems:
            print(f"FAIL: {problem}")
        if problems:
            print(f"met: {sorted(met)}")
        checks = len(NAMED) + 2
        print(f"{checks - len(problems)} passed, {len(problems)} failed")
        return 1 if problems else 0
    finally:
        program.terminate()
        program.wait(timeout=60)
        server.terminate()
        server.wait(timeout=60)


if __name__ == "__main__":
    sys.exit(main())
