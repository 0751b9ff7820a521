#!/usr/bin/python3
"""Opening a project's folder in the real program on a desktop where nothing can open it: the
program's PATH holds the desktop's opener and the tools it runs, but no browser and no file
manager, so the opener ends with "no method available". The failure is said on the page where
the user clicked. Run under
  xvfb-run -a -s "-screen 0 1600x900x24" dbus-run-session -- opener_test.py <orvel-launcher> <shots>"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import desktop_test
import manage_test
from manage_test import _frames, _walk, click, find, wait_for
from popover_test import START_FILL, button_bands, free_port

SHOTS = None
# What the opener itself runs; everything else (browsers, file managers) stays out of reach.
OPENER_TOOLS = ["sh", "bash", "xdg-open", "xdg-mime", "which", "grep", "egrep", "sed", "cut", "tr",
                "head", "tail", "cat", "readlink", "basename", "dirname", "awk", "mawk", "env",
                "ls", "sort", "uniq", "id", "mkdir", "rm", "realpath", "file"]


def text_on_page(fragment):
    """The first accessible text of the popover holding `fragment`."""
    for frame in _frames():
        for node in _walk(frame):
            try:
                name = node.get_name() or ""
                if fragment in name:
                    return name
                text = node.get_text_iface()
                if text is not None:
                    whole = text.get_text(0, text.get_character_count())
                    if fragment in whole:
                        return whole
            except Exception:
                continue
    return None


class OpenerFailureTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="orvel-opener-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.bin = os.path.join(self.home, "bin")
        os.makedirs(self.bin)
        for tool in OPENER_TOOLS:
            found = shutil.which(tool)
            if found:
                os.symlink(found, os.path.join(self.bin, tool))
        self.assertTrue(os.path.exists(os.path.join(self.bin, "xdg-open")), "the opener is installed")
        self.project = os.path.join(self.home, "projects", "web")
        os.makedirs(self.project)
        os.makedirs(os.path.join(self.home, ".orvel-launcher"))
        with open(os.path.join(self.home, ".orvel-launcher", "config.json"), "w") as f:
            json.dump({"apps": [{"id": "7d2c1b0a-9e8f-4a6b-8c5d-4e3f2a1b0c9d", "name": "web",
                                 "subfolder": self.project, "devCommand": "sleep 600",
                                 "buildCommand": "", "startCommand": "", "autoPort": False}],
                       "ui": {}, "cursor": {"cliPath": "agent", "autoBuildOnStop": False,
                                            "autoFixOnBuildFail": False,
                                            "httpPort": free_port()}}, f)

    def test_a_folder_nothing_can_open_says_so_in_the_log_panel(self):
        env = dict(os.environ, HOME=self.home, PATH=self.bin, WEBKIT_DISABLE_COMPOSITING_MODE="1")
        env.pop("NO_AT_BRIDGE", None)
        env.pop("XDG_RUNTIME_DIR", None)
        program = subprocess.Popen([desktop_test.PROGRAM], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: program.poll() is None and (program.kill(), program.wait(5)))
        self.assertTrue(wait_for(desktop_test.popover, 30), "the popover is shown")

        # The row's name opens its log panel.
        bands = wait_for(lambda: button_bands(START_FILL), 30)
        self.assertEqual(len(bands), 1, "one row with its Start button: %s" % bands)
        x = desktop_test.geometry(desktop_test.popover())[0]
        desktop_test.xdotool("mousemove", x + 120, bands[0][0])
        desktop_test.xdotool("click", 1)
        click(find("Orvel Launcher", "push button", "Open project folder"))

        expected = "No application is set up to open " + self.project
        shown = wait_for(lambda: text_on_page(expected), 20)
        os.makedirs(SHOTS, exist_ok=True)
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, "opener-failure.png")],
                       check=True)
        self.assertTrue(shown, "the page says the folder could not be opened")
        self.assertIn("Failed to open project folder", shown)
        program.terminate()
        self.assertEqual(program.wait(15), 0)


if __name__ == "__main__":
    desktop_test.PROGRAM = os.path.abspath(sys.argv.pop(1))
    SHOTS = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
