#!/usr/bin/python3
"""Managing an app in the real program, driven with the pointer: the settings and ports windows
opened from the popover, an edit saved through each and found in config.json, and a real
node_modules measured and cleared from the popover. Controls are found through the desktop's
accessibility tree and pressed with xdotool. Run under
  xvfb-run -a -s "-screen 0 1600x900x24" dbus-run-session -- manage_test.py <orvel-launcher> [shots]
Screenshots go to the folder given second (default: the working folder)."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

import desktop_test as desktop  # noqa: E402

PROGRAM = None
SHOTS = os.getcwd()
APP_ID = "5f0c2a9e-3b1d-4c6e-8a7f-0e1d2c3b4a59"
START_FILL = (30, 125, 54)  # the Start button's fill in the light scheme


def wait_for(check, timeout=20.0, step=0.1):
    return desktop.wait_for(check, timeout, step)


def xdotool(*args):
    return desktop.xdotool(*args)


def screenshot(name):
    os.makedirs(SHOTS, exist_ok=True)
    subprocess.run(["import", "-window", "root", os.path.join(SHOTS, name)], capture_output=True)


# --- the accessibility tree ------------------------------------------------------------------

def _walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node
    try:
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        yield from _walk(child, depth + 1)


def _frames():
    desk = Atspi.get_desktop(0)
    for i in range(desk.get_child_count()):
        app = desk.get_child_at_index(i)
        if app is None or app.get_name() != "orvel-launcher":
            continue
        for j in range(app.get_child_count()):
            frame = app.get_child_at_index(j)
            if frame is not None:
                yield frame


def _showing(node):
    try:
        return node.get_state_set().contains(Atspi.StateType.SHOWING)
    except Exception:
        return False


def find(frame_title, role, name, within=None, timeout=20.0):
    """The first showing node of `role` whose name matches (a regular expression, anchored)."""
    pattern = re.compile(name)

    def look():
        roots = [within] if within else [f for f in _frames() if f.get_name() == frame_title and _showing(f)]
        for root in roots:
            for node in _walk(root):
                try:
                    if node.get_role_name() == role and pattern.fullmatch(node.get_name() or "") and _showing(node):
                        ext = node.get_extents(Atspi.CoordType.SCREEN)
                        if ext.width > 0 and ext.height > 0:
                            return node
                except Exception:
                    continue
        return None

    found = wait_for(look, timeout)
    if not found:
        raise AssertionError("no %s named %r in %r" % (role, name, frame_title))
    return found


def name_of(node):
    try:
        return node.get_name()
    except Exception:
        return None


def click(node, button=1):
    ext = node.get_extents(Atspi.CoordType.SCREEN)
    x, y = ext.x + ext.width // 2, ext.y + ext.height // 2
    xdotool("mousemove", "--sync", x, y)
    time.sleep(0.15)
    xdotool("click", button)


def type_into(node, text):
    click(node)
    time.sleep(0.2)
    xdotool("key", "ctrl+a")
    xdotool("type", "--delay", "20", text)


def _menu_showing():
    for frame in _frames():
        for node in _walk(frame):
            try:
                if node.get_role_name() == "menu" and _showing(node) and (node.get_name() or "").startswith("Actions for"):
                    return True
            except Exception:
                continue
    return False


def window_shown(title):
    return bool(desktop.visible_windows(title))


def extents(node):
    ext = node.get_extents(Atspi.CoordType.SCREEN)
    return ext.x, ext.y, ext.width, ext.height


def title_offset(window_title, heading):
    """How far the header's title starts from the window's left edge."""
    window_x = desktop.geometry(desktop.visible_windows(window_title)[0])[0]
    return extents(find(window_title, "heading", heading))[0] - window_x


# --- the project ------------------------------------------------------------------------------

def make_node_modules(project):
    """A small package installed for real; by hand when the registry cannot be reached."""
    with open(os.path.join(project, "package.json"), "w") as f:
        json.dump({"name": "cachy", "version": "1.0.0", "private": True,
                   "scripts": {"dev": "node server.js"}}, f)
    try:
        subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--no-save", "is-number@7.0.0"],
                       cwd=project, capture_output=True, timeout=90, check=True)
    except (OSError, subprocess.SubprocessError):
        package = os.path.join(project, "node_modules", "is-number")
        os.makedirs(package, exist_ok=True)
        with open(os.path.join(package, "index.js"), "w") as f:
            f.write("module.exports = (n) => typeof n === 'number';\n" * 400)
    assert os.path.isdir(os.path.join(project, "node_modules"))


class Program:
    """The program with the accessibility bridge on, which the other desktop tests leave off.

    The tests give up compositing, as the other desktop tests do; a bench that figures what a
    user has runs the program as the user does (`as_user`), with the engine's own renderer."""

    def __init__(self, home, as_user=False):
        env = dict(os.environ, HOME=home)
        if not as_user:
            env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
        env.pop("NO_AT_BRIDGE", None)
        env.pop("XDG_RUNTIME_DIR", None)
        self.proc = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait(self, timeout=10):
        return self.proc.wait(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)


class ManageAppTest(desktop.DesktopCase):
    def setUp(self):
        super().setUp()
        self.project = os.path.join(self.home, "projects", "cachy")
        os.makedirs(self.project)
        make_node_modules(self.project)
        os.makedirs(os.path.dirname(self.config))
        # The build runs until the test lets it end, so its button stays "Building" while pressed.
        app = {"id": APP_ID, "name": "cachy", "subfolder": self.project, "devCommand": "npm run dev",
               "buildCommand": "until [ -e build-may-end ]; do sleep 0.1; done", "startCommand": "npm start",
               "autoPort": True, "startEnabled": True}
        with open(self.config, "w") as f:
            json.dump({"apps": [app],
                       "cursor": {"cliPath": "agent", "autoBuildOnStop": True, "autoFixOnBuildFail": True,
                                  "httpPort": desktop.free_port()},
                       "ui": {}, "portRegistry": {"min": 30000, "max": 39999, "reserved": [], "enabled": True}}, f)

    def start_program(self):
        program = Program(self.home)
        self.programs.append(program)
        name, path = self.services.next_item()
        menu_path, items = desktop.menu_items(name, path)
        self.assertTrue(wait_for(desktop.popover, 15), "the popover is shown once after start-up")
        return program, name, menu_path, items

    def stored_app(self):
        with open(self.config) as f:
            return json.load(f)["apps"][0]

    def check_menu_hides_the_row(self):
        """The actions menu opened over the row's Start button shows none of the button through it.
        Under it the menu is white and its text grey: any tinted pixel where the green button lay
        is the button showing through."""
        row = find("Orvel Launcher", "list item", "cachy")
        bx, by, bw, bh = extents(find("Orvel Launcher", "push button", "Start", within=row))
        button = desktop.screen_pixels(bx, by, bw, bh)
        green = [(bx + col, by + line) for line, pixels in enumerate(button) for col, p in enumerate(pixels)
                 if all(abs(a - b) <= 40 for a, b in zip(p, START_FILL))]
        self.assertGreater(len(green), 50, "the Start button is green before the menu opens")
        # A right click left of the button, level with its top: the menu, kept inside the window,
        # opens over the button.
        xdotool("mousemove", "--sync", bx - 60, by + 2)
        time.sleep(0.15)
        xdotool("click", 3)
        mx, my, mw, mh = extents(find("Orvel Launcher", "menu", "Actions for cachy"))
        covered = [(x, y) for x, y in green if mx <= x < mx + mw and my <= y < my + mh]
        self.assertGreater(len(covered), 50, "the menu lies over the button")
        menu = desktop.screen_pixels(mx, my, mw, mh)
        tinted = [menu[y - my][x - mx] for x, y in covered if max(menu[y - my][x - mx]) - min(menu[y - my][x - mx]) > 6]
        screenshot("manage-menu-over-row.png")
        self.assertEqual(tinted[:5], [], "%d of %d pixels over the button show it" % (len(tinted), len(covered)))
        xdotool("key", "Escape")
        self.assertTrue(wait_for(lambda: not _menu_showing(), 5), "Escape closes the menu")

    def check_a_press_on_building_is_the_buttons(self):
        """A press on the row's Building button, out of use while the build runs, does nothing: it
        does not reach the row, whose press would close the log panel the build opened."""
        row = find("Orvel Launcher", "list item", "cachy renamed")
        click(find("Orvel Launcher", "toggle button", "(?i)prod", within=row))
        click(find("Orvel Launcher", "push button", "Build", within=row))
        panel = find("Orvel Launcher", "landmark", "Log panel")
        click(find("Orvel Launcher", "push button", "Building", within=row))
        # The menu shows once the page has handled the presses before it.
        click(find("Orvel Launcher", "push button", "More options", within=row))
        find("Orvel Launcher", "menu", "Actions for cachy renamed")
        xdotool("key", "Escape")
        self.assertTrue(wait_for(lambda: not _menu_showing(), 5), "Escape closes the menu")
        self.assertTrue(_showing(panel), "the log panel the build opened is still open")
        screenshot("manage-building-pressed.png")
        open(os.path.join(self.project, "build-may-end"), "w").close()
        find("Orvel Launcher", "push button", "Build", within=row, timeout=30)

    def row_menu(self):
        row = find("Orvel Launcher", "list item", "cachy")
        click(find("Orvel Launcher", "push button", "More options", within=row))
        return find("Orvel Launcher", "menu", "Actions for cachy")

    def test_settings_ports_and_cache_from_the_popover(self):
        program, name, menu_path, items = self.start_program()

        # The real folder is measured: the cache card leaves "…" for a size above 0.
        # Card labels are small capitals, which the accessibility names carry.
        cache = find("Orvel Launcher", "toggle button", r"(?i)cache\s*(?!…).*[1-9].*", timeout=40)
        screenshot("manage-popover-measured.png")
        self.check_menu_hides_the_row()
        menu = self.row_menu()
        item = find("Orvel Launcher", "menu item", r"Clear cache \(.*\)", within=menu)
        click(item)
        dialog_button = find("Orvel Launcher", "push button", "Clear cache")
        find("Orvel Launcher", "check box", r"node_modules.*")
        screenshot("manage-clear-dialog.png")
        click(dialog_button)
        self.assertTrue(wait_for(lambda: not os.path.exists(os.path.join(self.project, "node_modules")), 30),
                        "node_modules is removed")
        self.assertTrue(wait_for(lambda: re.fullmatch(r"(?i)cache\s*0 B", name_of(cache) or ""), 30),
                        "the strip's cache card goes to 0 B, not %r" % name_of(cache))
        screenshot("manage-cache-cleared.png")

        # Settings, from the row's menu.
        menu = self.row_menu()
        click(find("Orvel Launcher", "menu item", "Settings", within=menu))
        self.assertTrue(wait_for(lambda: window_shown("Settings"), 10), "the settings window is shown")
        field = find("Settings", "entry", "Name")
        type_into(field, "cachy renamed")
        find("Settings", "heading", "App settings — cachy renamed")
        # Linux windows keep their buttons in the window manager's title bar: no room for them here.
        self.assertLessEqual(title_offset("Settings", "App settings — cachy renamed"), 24)
        screenshot("manage-settings.png")
        click(find("Settings", "push button", r"Save \+ install hooks"))
        self.assertTrue(wait_for(lambda: self.stored_app()["name"] == "cachy renamed", 10),
                        "the new name is in config.json")

        # Ports, from the popover's toolbar menu.
        click(find("Orvel Launcher", "combo box", "More options"))
        click(find("Orvel Launcher", "menu item", "Auto port allocation"))
        self.assertTrue(wait_for(lambda: window_shown("Auto port allocation"), 10), "the ports window is shown")
        self.assertLessEqual(title_offset("Auto port allocation", "Auto port allocation"), 24)
        port = find("Auto port allocation", "entry", "Port for cachy renamed")
        type_into(port, "30123")
        row_save = [node for node in _walk(find("Auto port allocation", "document web", ".*"))
                    if node.get_role_name() == "push button" and node.get_name() == "Save" and _showing(node)]
        self.assertEqual(len(row_save), 1)
        screenshot("manage-ports.png")
        click(row_save[0])
        self.assertTrue(wait_for(lambda: self.stored_app().get("port") == 30123, 10), "the port is in config.json")
        screenshot("manage-ports-saved.png")

        # Without a tray host, the popover's toolbar menu ends the program as the tray's Quit does.
        desktop.request_close(desktop.visible_windows("Auto port allocation")[0])
        self.assertTrue(wait_for(lambda: not window_shown("Auto port allocation"), 10))
        self.check_a_press_on_building_is_the_buttons()
        click(find("Orvel Launcher", "combo box", "More options"))
        click(find("Orvel Launcher", "menu item", "Quit"))
        self.assertEqual(program.wait(10), 0)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        SHOTS = os.path.abspath(sys.argv.pop(1))
    desktop.PROGRAM = PROGRAM
    unittest.main(verbosity=2)
