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

from desktop_session import Display, accessibility_bus_reason, nodes, wait_for, window_of

NAMED = [("progress bar", "Transfer progress"), ("label", "Status"), ("label", "Transfer status"),
         ("label", "Splicer"), ("push button", "Program Update"), ("push button", "Firmware Update")]


def main():
    tarvel, simulated_splicer = sys.argv[1:3]
    reason = accessibility_bus_reason()
    if reason:
        print(f"SKIP: this D-Bus session cannot start the AT-SPI bus: {reason}")
        return 77
    import pyatspi

    home = tempfile.TemporaryDirectory()
    display = Display("xcb", 1024, 768, home.name)
    if display.problem:
        print(f"FAIL: {display.problem}")
        display.stop()
        return 1
    environment = display.program_environment(
        dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", LD_PRELOAD=simulated_splicer, HOME=home.name,
             XDG_STATE_HOME=os.path.join(home.name, "state"), XDG_RUNTIME_DIR=home.name))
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
        display.stop()


if __name__ == "__main__":
    sys.exit(main())
