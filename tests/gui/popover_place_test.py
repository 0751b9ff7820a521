#!/usr/bin/python3
"""Where the popover ends when a row's click opens its log panel, read back from the X server:
the window, widened for the panel, stays on the screen whatever the moment the window manager
applies the new size. The desktop here is slow on purpose: a window manager that carries out
every move and resize late (slow_wm.py), and then also every core kept busy. (A keyring's
password prompt cannot be part of it: the prompt grabs the pointer and the keyboard, so no row
can be clicked while it is up.) Run under
  xvfb-run -a -s "-screen 0 1024x600x24" dbus-run-session -- \\
      popover_place_test.py <orvel-launcher> <screenshot folder>
on a small screen (the popover starts centred) or on a wide one (it starts near the right edge)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import desktop_test
from desktop_test import geometry, popover, wait_for, xdotool
from popover_test import START_FILL, button_bands, free_port

HERE = os.path.dirname(os.path.abspath(__file__))
SHOTS = None
WM_DELAY = "0.8"  # seconds the window manager takes for each move and resize
PANEL_WIDTH = 960  # the main panel's 480 and the log panel's 480


def screen_size():
    width, height = xdotool("getdisplaygeometry").split()
    return int(width), int(height)


class BusyCores:
    """One endless shell loop per core, each stopped by its own pid."""

    def __init__(self):
        self.loops = [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"])
                      for _ in range(os.cpu_count() or 2)]

    def stop(self):
        for loop in self.loops:
            loop.kill()
            loop.wait(5)


class PopoverPlacementTest(unittest.TestCase):
    def setUp(self):
        self.width, self.height = screen_size()
        desktop_test.SCREEN = (self.width, self.height)
        self.home = tempfile.mkdtemp(prefix="orvel-place-")
        self.addCleanup(shutil.rmtree, self.home, True)
        wm = subprocess.Popen([sys.executable, os.path.join(HERE, "slow_wm.py"), WM_DELAY],
                              stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (wm.kill(), wm.wait(5), wm.stdout.close()))
        self.assertEqual(wm.stdout.readline().strip(), "READY")

    def write_config(self):
        project = os.path.join(self.home, "web")
        os.makedirs(project)
        app = {"id": "3e9d1c2b-7a6f-4e5d-9c8b-1a2b3c4d5e6f", "name": "web", "subfolder": project,
               "devCommand": "sleep 600", "buildCommand": "", "startCommand": "",
               "autoPort": False}
        ui = {}
        if self.width > 1200:
            # Moved by the user near the right edge: the panel would take it past the edge.
            ui = {"windowX": self.width - 550, "windowY": 100}
        os.makedirs(os.path.join(self.home, ".orvel-launcher"))
        self.config = os.path.join(self.home, ".orvel-launcher", "config.json")
        with open(self.config, "w") as f:
            json.dump({"apps": [app], "ui": ui,
                       "cursor": {"cliPath": "agent", "autoBuildOnStop": False,
                                  "autoFixOnBuildFail": False, "httpPort": free_port()}}, f)

    def stored_x(self):
        try:
            with open(self.config) as f:
                return json.load(f)["ui"].get("windowX")
        except (OSError, ValueError):
            return None

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, name)], check=True)

    def open_panel_from(self, start_x, row_y, stage):
        window = popover()
        y = geometry(window)[1]
        if geometry(window)[0] != start_x:
            xdotool("windowmove", window, start_x, y)
        self.assertTrue(wait_for(lambda: geometry(window)[:3] == (start_x, y, 480), 20),
                        "%s: the popover waits at x=%d: %s" % (stage, start_x, geometry(window)))
        xdotool("mousemove", start_x + 120, row_y)
        xdotool("click", 1)
        expected = (min(start_x, self.width - PANEL_WIDTH), y, PANEL_WIDTH)
        ended = wait_for(lambda: geometry(window)[:3] == expected, 30)
        self.shot("popover-place-%dx%d-%s.png" % (self.width, self.height, stage))
        self.assertTrue(ended, "%s: widened on screen at %s, not %s"
                        % (stage, expected, geometry(window)))
        self.assertTrue(wait_for(lambda: self.stored_x() == expected[0], 10),
                        "%s: the position kept is %s" % (stage, self.stored_x()))
        # The same row's click closes the panel again.
        xdotool("mousemove", expected[0] + 120, row_y)
        xdotool("click", 1)
        self.assertTrue(wait_for(lambda: geometry(window)[2] == 480, 30),
                        "%s: the panel closes: %s" % (stage, geometry(window)))

    def test_the_widened_popover_stays_on_screen(self):
        self.write_config()
        env = dict(os.environ, HOME=self.home, WEBKIT_DISABLE_COMPOSITING_MODE="1", NO_AT_BRIDGE="1")
        env.pop("XDG_RUNTIME_DIR", None)
        program = subprocess.Popen([desktop_test.PROGRAM], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: program.poll() is None and (program.kill(), program.wait(5)))
        self.assertTrue(wait_for(popover, 30), "the popover is shown after start-up")

        window = popover()
        start_x = (self.width - 480) // 2 if self.width <= 1200 else self.width - 550
        self.assertTrue(wait_for(lambda: geometry(window)[0] == start_x, 20),
                        "the popover starts at x=%d: %s" % (start_x, geometry(window)))
        # Rows below the screen's edge (the popover is taller than a small screen) do not count.
        bands = wait_for(lambda: [b for b in button_bands(START_FILL) if b[0] < self.height - 8], 30)
        self.assertEqual(len(bands), 1, "one row with its Start button: %s" % bands)
        row_y = bands[0][0]

        self.open_panel_from(start_x, row_y, "quiet")
        busy = BusyCores()
        try:
            self.open_panel_from(start_x, row_y, "busy")
        finally:
            busy.stop()
        program.terminate()
        self.assertEqual(program.wait(15), 0)


if __name__ == "__main__":
    desktop_test.PROGRAM = os.path.abspath(sys.argv.pop(1))
    SHOTS = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
