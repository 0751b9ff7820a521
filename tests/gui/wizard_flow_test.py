#!/usr/bin/python3
"""The real program registers a real project folder through the add-app wizard, with the GTK
folder chooser driven by key events, starts it, and shows its output in the popover's log panel.
Run under
  xvfb-run -a -s "-screen 0 1600x900x24" dbus-run-session -- wizard_flow_test.py <orvel-launcher> <out-dir>
The last screenshot is kept in <out-dir> as wizard-flow.png. Every run uses a fresh HOME.

The page has no accessibility bus here, so controls are found by their colours: the accent fill
of the forward buttons and the success fill of a row's Start button."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import desktop_test as desktop
from desktop_test import Program, Services, popover, visible_windows, wait_for, xdotool

# The filled buttons' fills of the light scheme (darker than the palette's accent and success, so
# their white text reads at 4.5:1).
ACCENT = (0, 104, 217)
SUCCESS = (30, 125, 54)

# 44 characters, typed at 10 ms a key.
TYPED_NAME = "Northwind storefront with billing admin area"

SERVER_JS = """
let n = 0;
setInterval(() => { n += 1; console.log(`hello from the dev server ${n}`); }, 200);
"""


def capture(window):
    """The window's pixels as (width, height, rows of RGB tuples)."""
    data = subprocess.run(["import", "-window", str(window), "-depth", "8", "ppm:-"], capture_output=True).stdout
    # P6 header: magic, width, height, maxval, each followed by whitespace.
    parts, offset = [], 0
    while len(parts) < 4:
        while data[offset:offset + 1].isspace():
            offset += 1
        start = offset
        while not data[offset:offset + 1].isspace():
            offset += 1
        parts.append(data[start:offset])
    offset += 1
    width, height = int(parts[1]), int(parts[2])
    pixels = data[offset:]
    rows = [[tuple(pixels[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x in range(width)]
            for y in range(height)]
    return width, height, rows


def close_to(pixel, colour, tolerance=30):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


def filled_spans(window, colour, region=None, min_run=18):
    """Centres of horizontal runs of `colour` at least `min_run` pixels long, top to bottom:
    button fills, never text or thin borders."""
    width, height, rows = capture(window)
    x0, y0, x1, y1 = region or (0, 0, width, height)
    spans = []
    for y in range(max(0, y0), min(height, y1)):
        run = 0
        for x in range(max(0, x0), min(width, x1)):
            if close_to(rows[y][x], colour):
                run += 1
                if run == min_run:
                    spans.append((x - min_run // 2, y))
            else:
                run = 0
    return spans


def button_centre(window, colour, region=None):
    """The middle of the first button filled with `colour` (its rows grouped together)."""
    spans = filled_spans(window, colour, region)
    if not spans:
        return None
    first_y = spans[0][1]
    block = [s for s in spans if s[1] - first_y < 40 and abs(s[0] - spans[0][0]) < 80]
    ys = [s[1] for s in block]
    return spans[0][0], (min(ys) + max(ys)) // 2


def click(window, point):
    xdotool("mousemove", "--window", window, point[0], point[1])
    time.sleep(0.1)
    xdotool("click", "1")


def dark_pixels(window, region):
    _, _, rows = capture(window)
    x0, y0, x1, y1 = region
    return sum(1 for y in range(y0, y1) for x in range(x0, x1)
               if sum(rows[y][x]) < 3 * 110)


def processes_in(folder):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                cwd = os.readlink("/proc/%s/cwd" % entry)
            except OSError:
                continue
            if cwd == folder or cwd.startswith(folder + "/"):
                found.append(int(entry))
    return found


def kill_processes_in(folder):
    """Ends whatever still runs in a test's project folder, so nothing outlives the test."""
    for pid in processes_in(folder):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


class WizardFlow(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="orvel-wizard-")
        self.project = os.path.join(self.home, "projects", "hello-site")
        os.makedirs(self.project)
        with open(os.path.join(self.project, "package.json"), "w") as f:
            json.dump({"name": "hello-site", "private": True, "scripts": {"dev": "node server.js"}}, f)
        with open(os.path.join(self.project, "server.js"), "w") as f:
            f.write(SERVER_JS)
        self.services = Services(2)
        self.program = Program(self.home)
        self.services.next_item()
        self.assertTrue(wait_for(popover, 15), "the popover is shown after start-up")

    def tearDown(self):
        # A terminated program stops its apps; whatever still runs in the project folder is ours.
        self.program.stop()
        kill_processes_in(self.project)
        self.services.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def shot(self, window, name):
        subprocess.run(["import", "-window", str(window), os.path.join(OUT_DIR, name)])

    def require(self, value, message, window):
        if not value:
            self.shot(window, "wizard-flow-failed.png")
        self.assertTrue(value, message)

    def forward(self, window, label):
        """Presses the accent button in the sheet's footer (the bottom 70 pixels)."""
        x, y, width, height = desktop.geometry(window)
        point = wait_for(lambda: button_centre(window, ACCENT, (width // 2, height - 70, width, height)), 10)
        self.require(point, "the %s button is shown" % label, window)
        click(window, point)

    def test_a_project_added_through_the_wizard_starts_and_shows_its_output(self):
        window = popover()
        xdotool("windowactivate", "--sync", window)
        # With no apps the accent "Add app" button is the first filled accent shape.
        point = wait_for(lambda: button_centre(window, ACCENT), 15)
        self.require(point, "the Add app button is shown", window)
        click(window, point)

        # The sheet focuses its first control ("✕"); the folder button is next.
        time.sleep(0.8)
        xdotool("key", "Tab")
        xdotool("key", "Return")
        chooser = wait_for(lambda: visible_windows("Select project folder"), 15)
        self.require(chooser, "the folder chooser opens with its title", window)
        # No window manager places the chooser: bring its header (with Select) on screen.
        xdotool("windowmove", chooser[0], 60, 60)
        xdotool("windowactivate", "--sync", chooser[0])
        # The chooser opens on Recent, where a typed location is not taken; Alt+Home goes to
        # the home folder first.
        time.sleep(0.5)
        xdotool("key", "alt+Home")
        time.sleep(0.8)
        xdotool("key", "ctrl+l")
        time.sleep(0.3)
        xdotool("type", "--delay", "15", self.project)
        time.sleep(0.5)
        # The first Return completes the path, the second opens the folder; its Open button
        # (bottom right: no window manager here gives the dialog a header bar) then chooses it.
        for _ in range(2):
            xdotool("key", "Return")
            time.sleep(0.8)
        if visible_windows("Select project folder"):
            _, _, width, height = desktop.geometry(chooser[0])
            click(chooser[0], (width - 48, height - 22))
        self.require(wait_for(lambda: not visible_windows("Select project folder"), 10),
                     "the chooser closes on the typed folder", "root")

        time.sleep(1.0)
        self.forward(window, "Continue")
        time.sleep(1.0)
        # The name field has the focus. A long name typed fast and "Add app" clicked the moment
        # the last key is sent: what is saved is what the field holds at the click.
        x, y, width, height = desktop.geometry(window)
        add = wait_for(lambda: button_centre(window, ACCENT, (width // 2, height - 70, width, height)), 10)
        self.require(add, "the Add app button is shown", window)
        xdotool("key", "ctrl+a", "BackSpace")
        xdotool("mousemove", "--window", window, add[0], add[1])
        xdotool("type", "--delay", "10", TYPED_NAME)
        xdotool("click", "1")

        config_path = os.path.join(self.home, ".orvel-launcher", "config.json")

        def registered():
            try:
                with open(config_path) as f:
                    return [a for a in json.load(f)["apps"] if a["subfolder"] == self.project]
            except (OSError, ValueError, KeyError):
                return []
        apps = wait_for(registered, 15)
        self.assertEqual(len(apps), 1, "the wizard registered the folder")
        self.assertEqual(apps[0]["devCommand"], "npm run dev")
        self.assertEqual(apps[0]["name"], TYPED_NAME)

        # Select the row (the log panel opens on its dev tab), then start it.
        start = wait_for(lambda: button_centre(window, SUCCESS), 15)
        self.require(start, "the row's Start button is shown", window)
        click(window, (start[0] - 200, start[1]))
        self.assertTrue(wait_for(lambda: desktop.geometry(window)[2] > 600, 10), "the log panel widens the window")
        x, y, width, height = desktop.geometry(window)
        body = (width - 460, 130, width - 20, height - 20)
        time.sleep(0.5)
        before = dark_pixels(window, body)
        click(window, start)
        self.assertTrue(wait_for(lambda: dark_pixels(window, body) > before * 3 + 500, 20),
                        "the server's lines fill the log panel")
        time.sleep(1.5)
        self.shot(window, "wizard-flow.png")


if __name__ == "__main__":
    desktop.PROGRAM = os.path.abspath(sys.argv.pop(1))
    OUT_DIR = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
