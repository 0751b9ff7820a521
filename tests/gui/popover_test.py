#!/usr/bin/python3
"""The popover's app list in the real program: apps registered through the commands (the headless
host on the same HOME) appear in it, a start pressed with a real pointer on a real project's row
shows the app running, and screenshots of six apps in two groups are kept, light and dark. Run
under
  xvfb-run -a -s "-screen 0 1600x900x24" dbus-run-session -- \\
      popover_test.py <orvel-launcher> <orvel-host> <screenshot folder>
The page's colours are read back from the screen: a Start button is green, a Stop button red."""
import json
import os
import signal
import socket
import subprocess
import sys
import unittest
import urllib.request

import desktop_test
from desktop_test import DesktopCase, free_port, geometry, popover, popover_luma, screen_pixels, wait_for, xdotool

HOST = None
SHOTS = None

LIGHT_GREEN = (52, 199, 89)  # the success colour of the light scheme: the Running dot
LIGHT_RED = (255, 59, 48)  # the danger colour of the light scheme: the error dot
# The filled buttons' darker fills, under white text that reads at 4.5:1.
START_FILL = (30, 125, 54)
STOP_FILL = (215, 0, 21)


def host(home, *calls):
    """Runs commands through the headless host on `home`; answers their values in order."""
    lines = "".join(json.dumps({"id": i, "cmd": cmd, "args": args}) + "\n"
                    for i, (cmd, args) in enumerate(calls))
    out = subprocess.run([HOST], input=lines, capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, HOME=home)).stdout
    answers = {}
    for line in out.splitlines():
        message = json.loads(line)
        if "id" in message:
            answers[message["id"]] = message
    for i in range(len(calls)):
        assert answers[i]["ok"], answers[i]
    return [answers[i]["value"] for i in range(len(calls))]


def app_params(name, folder, command, group_root, package_path, port=None):
    return {"params": {"name": name, "subfolder": folder, "devCommand": command,
                       "buildCommand": "", "startCommand": "", "devEnabled": True,
                       "buildEnabled": False, "startEnabled": False, "port": port,
                       "autoPort": False, "icon": "lucide:Rocket", "groupId": group_root,
                       "groupLabel": os.path.basename(group_root), "packagePath": package_path}}


def near(pixel, colour, tolerance=40):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


def button_bands(colour, min_run=18):
    """(y, x-centre) per horizontal band of the popover holding a button of `colour`."""
    x, y, width, height = geometry(popover())
    pixels = screen_pixels(x, y, width, height)
    hits = []
    for row in range(44, height):
        run_start, best = None, None
        for col in range(width // 2, width):
            if near(pixels[row][col], colour):
                run_start = col if run_start is None else run_start
                if col - run_start + 1 >= min_run:
                    best = (run_start + col) // 2
            else:
                run_start = None
        if best is not None:
            hits.append((row, best))
    # A button's label splits it into a band above and one below; rows 12 px apart or less are
    # the same button. One point per button, in its middle.
    buttons = []
    for row, col in hits:
        if buttons and row - buttons[-1][1] <= 12:
            buttons[-1][1] = row
        else:
            buttons.append([row, row, col])
    return [(y + (top + bottom) // 2, x + col) for top, bottom, col in buttons]


def dot_near_icons(band_y, colour):
    """Whether the status dot beside the row's icon at `band_y` has `colour`."""
    x, y, width, _ = geometry(popover())
    pixels = screen_pixels(x, band_y - 20, 90, 40)
    return any(near(p, colour, 50) for line in pixels for p in line)


def green_near_icons(band_y):
    """Running."""
    return dot_near_icons(band_y, LIGHT_GREEN)


def server_pids(port):
    """The processes running `http.server` on `port`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if b"http.server" in argv and str(port).encode() in argv:
            found.append(int(entry))
    return found


def answers(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=2) as reply:
            return reply.status == 200
    except OSError:
        return False


def screenshot(name):
    os.makedirs(SHOTS, exist_ok=True)
    x, y, width, height = geometry(popover())
    path = os.path.join(SHOTS, name)
    subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (width, height, x, y),
                    "+repage", path], check=True)
    return path


class PopoverListTest(DesktopCase):
    scheme = 2  # light

    def test_registered_apps_appear_and_a_real_click_starts_one(self):
        try:
            self.check_list()
        except AssertionError:
            if popover():
                screenshot("popover-failure.png")
            raise

    def start_with_the_pointer(self, port):
        """Presses the one Start button and waits for the server and the row's Running state."""
        (row_y, start_x), = button_bands(START_FILL)
        xdotool("mousemove", start_x, row_y)
        xdotool("click", 1)
        # Off the list, so that no tooltip of what later lies under the pointer hides a row.
        xdotool("mousemove", 0, 0)
        self.assertTrue(wait_for(lambda: answers(port), 30), "the project's server runs")
        self.assertTrue(wait_for(lambda: len(button_bands(STOP_FILL)) == 1, 15),
                        "the row now offers Stop")
        self.assertTrue(wait_for(lambda: green_near_icons(button_bands(STOP_FILL)[0][0]), 15),
                        "the status dot shows Running")

    def check_list(self):
        program, name, _, menu_path, items = self.start()
        port = free_port()
        demo = os.path.join(self.home, "demo")
        shop = os.path.join(self.home, "shop")
        server = os.path.join(demo, "pyserve")
        os.makedirs(server)
        with open(os.path.join(server, "index.html"), "w") as f:
            f.write("<p>hello</p>\n")
        self.assertEqual(button_bands(START_FILL), [], "no app, no Start button")

        command = "exec python3 -m http.server %d --bind 127.0.0.1" % port
        host(self.home, ("create_app", app_params("pyserve", server, command, demo, "pyserve", port)))
        self.assertTrue(wait_for(lambda: len(button_bands(START_FILL)) == 1, 15),
                        "the registered app's row appears with its Start button")

        self.start_with_the_pointer(port)

        # A crash: the server killed by a signal the program did not send marks the row.
        pids = server_pids(port)
        self.assertEqual(len(pids), 1, pids)
        os.kill(pids[0], signal.SIGKILL)
        self.assertTrue(wait_for(lambda: len(button_bands(START_FILL)) == 1, 15),
                        "the row offers Start again")
        self.assertTrue(
            wait_for(lambda: dot_near_icons(button_bands(START_FILL)[0][0], LIGHT_RED), 15),
            "the status dot shows the error mark")
        # A new run clears the mark.
        self.start_with_the_pointer(port)

        calls = [("create_app", app_params(n, os.path.join(demo, n), "sleep 600", demo, n))
                 for n in ("docs", "worker")]
        calls += [("create_app", app_params(n, os.path.join(shop, "packages", n), "sleep 600", shop,
                                            "packages/" + n)) for n in ("web", "api", "admin")]
        for _, args in calls:
            os.makedirs(args["params"]["subfolder"])
        # A new configuration keeps groups off; the user's switch is a command as well.
        host(self.home, *calls, ("save_show_group", {"showGroup": True}))
        self.assertTrue(wait_for(lambda: len(button_bands(START_FILL)) == 5, 15),
                        "five stopped apps show Start: %s" % button_bands(START_FILL))
        self.assertEqual(len(button_bands(STOP_FILL)), 1)
        light = screenshot("popover-light.png")

        self.services.set_color_scheme(1)
        self.assertTrue(wait_for(lambda: popover_luma() < 80, 10), "dark after the change")
        dark = screenshot("popover-dark.png")
        self.assertTrue(os.path.getsize(light) > 0 and os.path.getsize(dark) > 0)

        # Stop it again with the pointer, so nothing outlives the test.
        self.services.set_color_scheme(2)
        self.assertTrue(wait_for(lambda: len(button_bands(STOP_FILL)) == 1, 10))
        (stop_y, stop_x), = button_bands(STOP_FILL)
        xdotool("mousemove", stop_x, stop_y)
        xdotool("click", 1)
        self.assertTrue(wait_for(lambda: not answers(port), 20), "Stop ends the server")
        self.quit(program, name, menu_path, items)


if __name__ == "__main__":
    desktop_test.PROGRAM = os.path.abspath(sys.argv.pop(1))
    HOST = os.path.abspath(sys.argv.pop(1))
    SHOTS = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
