#!/usr/bin/python3
"""The real program on a display and a private session bus: its tray item as a
StatusNotifierWatcher sees it, the popover's geometry across hides, moves and restarts, close
requests, and the desktop's colour scheme. Run under
  xvfb-run -a -s "-screen 0 1600x900x24" dbus-run-session -- desktop_test.py <orvel-launcher>
Every run uses a fresh temporary HOME."""
import ctypes
import ctypes.util
import json
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

PROGRAM = None
HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    """A loopback port free now, below the kernel's range for outgoing connections: a port from that
    range can be taken as the local end of a connection that a test running beside this one makes
    before the program binds it."""
    low = 20000
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        high = min(int(f.read().split()[0]), 32768)
    while True:
        port = random.randrange(low, high)
        with socket.socket() as sock:
            try:
                sock.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port


def unlock_keyring():
    """An unlocked keyring in this test's session bus: the program keeps its hook token there, and a
    keyring without one would put a password prompt on the test's display, taking its focus."""
    if not shutil.which("gnome-keyring-daemon") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        return
    home = tempfile.mkdtemp(prefix="orvel-keyring-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"))
    subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"orvel-test",
                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)


unlock_keyring()
SCREEN = (1600, 900)


def wait_for(check, timeout=10.0, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(step)


# --- X11 ------------------------------------------------------------------------------------

class XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessage), ("pad", ctypes.c_long * 24)]


xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XInternAtom.restype = ctypes.c_ulong
xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                            ctypes.POINTER(XEvent)]
xlib.XFlush.argtypes = [ctypes.c_void_p]


def request_close(window):
    """What a window manager sends when the user clicks a close button."""
    display = xlib.XOpenDisplay(None)
    event = XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.xclient.data[1] = 0  # CurrentTime
    xlib.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    xlib.XFlush(display)


def xdotool(*args):
    return subprocess.run(["xdotool", *map(str, args)], capture_output=True, text=True).stdout


def visible_windows(title):
    return [int(w) for w in xdotool("search", "--onlyvisible", "--name", "^%s$" % title).split()]


def popover():
    found = visible_windows("Orvel Launcher")
    return found[0] if found else None


def geometry(window):
    values = dict(line.split("=", 1) for line in xdotool("getwindowgeometry", "--shell", window).split())
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def screen_pixels(x, y, width, height):
    """The screen's pixels in a rectangle, as rows of (r, g, b)."""
    raw = subprocess.run(["import", "-window", "root", "-depth", "8", "rgb:-"], capture_output=True,
                         check=True).stdout
    return [[tuple(raw[((y + row) * SCREEN[0] + x + col) * 3:((y + row) * SCREEN[0] + x + col) * 3 + 3])
             for col in range(width)] for row in range(height)]


def pixel(x, y):
    out = subprocess.run(["import", "-window", "root", "-crop", "1x1+%d+%d" % (x, y), "txt:-"],
                         capture_output=True, text=True).stdout
    # "# ImageMagick pixel enumeration: ..." then "0,0: (28,28,30)  #1C1C1E  srgb(28,28,30)"
    hexcolour = out.splitlines()[1].split("#")[1].split()[0]
    return tuple(int(hexcolour[i:i + 2], 16) for i in (0, 2, 4))


# --- inotify: the configuration is replaced by a rename at every save ------------------------

libc = ctypes.CDLL(None, use_errno=True)
IN_MOVED_TO = 0x80
IN_NONBLOCK = 0o4000


class SaveCounter:
    def __init__(self, folder):
        self.fd = libc.inotify_init1(IN_NONBLOCK)
        libc.inotify_add_watch(self.fd, folder.encode(), IN_MOVED_TO)

    def saves(self):
        count = 0
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return count
            offset = 0
            while offset < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16:offset + 16 + length].rstrip(b"\0")
                if mask & IN_MOVED_TO and name == b"config.json":
                    count += 1
                offset += 16 + length

    def close(self):
        os.close(self.fd)


# --- the session bus ---------------------------------------------------------------------------

BUS = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(name, path, iface, method, args=None, reply=None):
    return BUS.call_sync(name, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()


class Services:
    def __init__(self, scheme):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "desktop_services.py"),
                                      str(scheme)], stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "READY"

    def next_item(self):
        line = self.proc.stdout.readline().split()
        assert line and line[0] == "ITEM", line
        return line[1], line[2]

    def set_color_scheme(self, scheme):
        call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.orvel.Test",
             "SetColorScheme", GLib.Variant("(u)", (scheme,)))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)
        self.proc.stdout.close()


class Dunst:
    """A real notification server whose notices stay until closed."""

    def __init__(self, folder):
        config = os.path.join(folder, "dunstrc")
        with open(config, "w") as f:
            f.write("[urgency_normal]\ntimeout = 0\n")
        self.proc = subprocess.Popen(["dunst", "-config", config], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        assert wait_for(lambda: call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "NameHasOwner",
                                     GLib.Variant("(s)", ("org.freedesktop.Notifications",)),
                                     "(b)")[0], 10)

    @staticmethod
    def ctl(*args):
        return subprocess.run(["dunstctl", *args], capture_output=True, text=True).stdout

    def displayed(self):
        return int(self.ctl("count", "displayed") or 0)

    def closed_bodies(self):
        """(summary, body) of every closed notice, newest first."""
        history = json.loads(self.ctl("history"))["data"][0]
        return [(n["summary"]["data"], n["body"]["data"]) for n in history]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)


class Program:
    def __init__(self, home, **extra_env):
        env = dict(os.environ, HOME=home, WEBKIT_DISABLE_COMPOSITING_MODE="1", NO_AT_BRIDGE="1",
                   **extra_env)
        env.pop("XDG_RUNTIME_DIR", None)
        self.proc = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

    def wait(self, timeout=10):
        return self.proc.wait(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)

    def stop(self, timeout=10):
        """Asks the program to quit (it stops its apps then), and kills it if it does not."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                pass
        self.kill()


def menu_items(name, item_path):
    menu_path = call(name, item_path, "org.freedesktop.DBus.Properties", "Get",
                     GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), "(v)")[0]
    _, layout = call(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                     GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    _, _, children = layout
    items = {}
    for child in children:
        item_id, props, _ = child
        if props.get("label"):
            items[props["label"]] = item_id
    return menu_path, items


def click(name, menu_path, item_id):
    call(name, menu_path, "com.canonical.dbusmenu", "Event",
         GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("i", 0), 0)))


class DesktopCase(unittest.TestCase):
    scheme = 2

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="orvel-desktop-")
        self.config = os.path.join(self.home, ".orvel-launcher", "config.json")
        self.services = Services(self.scheme)
        self.programs = []

    def tearDown(self):
        for program in self.programs:
            program.kill()
        self.services.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def start(self, **extra_env):
        program = Program(self.home, **extra_env)
        self.programs.append(program)
        name, path = self.services.next_item()
        menu_path, items = menu_items(name, path)
        self.assertTrue(wait_for(popover, 10), "the popover is shown once after start-up")
        return program, name, path, menu_path, items

    def quit(self, program, name, menu_path, items):
        click(name, menu_path, items["Quit"])
        self.assertEqual(program.wait(10), 0)

    def ui(self):
        with open(self.config) as f:
            return json.load(f)["ui"]


class TrayAndGeometryTest(DesktopCase):
    def test_tray_menu_shows_the_popover_and_quits_with_status_zero(self):
        program, name, path, menu_path, items = self.start()
        self.assertEqual(list(items), ["Show Apps", "Quit"])
        props = call(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                     GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")[0]
        self.assertEqual((props["Id"], props["Title"], props["Status"]),
                         ("orvel-launcher-tray", "Orvel Launcher", "Active"))
        icon = os.path.join(props["IconThemePath"], props["IconName"] + ".png")
        with open(icon, "rb") as f:
            header = f.read(24)
        self.assertEqual(header[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", header[16:24]), (36, 36))
        self.assertFalse(icon.startswith(os.path.join(self.home, ".orvel-launcher")))

        window = popover()
        request_close(window)
        self.assertTrue(wait_for(lambda: popover() is None, 5), "a close request hides the popover")
        self.assertEqual(program.proc.poll(), None, "closing never ends the program")

        click(name, menu_path, items["Show Apps"])
        self.assertTrue(wait_for(popover, 5), "Show Apps shows the popover")
        request_close(popover())
        self.assertTrue(wait_for(lambda: popover() is None, 5))
        # A middle click on the icon is the item's secondary activation.
        call(name, path, "org.kde.StatusNotifierItem", "SecondaryActivate",
             GLib.Variant("(ii)", (0, 0)))
        self.assertTrue(wait_for(popover, 5), "a middle click shows the popover")

        # Launching the program again shows the running one's popover; the second one ends.
        request_close(popover())
        self.assertTrue(wait_for(lambda: popover() is None, 5))
        second = Program(self.home)
        self.assertEqual(second.wait(10), 0)
        self.assertTrue(wait_for(popover, 5), "a second launch shows the popover")
        self.assertEqual(program.proc.poll(), None)

        self.quit(program, name, menu_path, items)

    def test_popover_geometry_survives_hides_moves_and_restarts(self):
        program, name, _, menu_path, items = self.start()
        window = popover()
        counter = SaveCounter(os.path.dirname(self.config))
        try:
            # The page keeps its first panel sizes around the first show; the burst is counted
            # once those writes are over.
            wait_for(lambda: os.path.exists(self.config), 5)
            time.sleep(0.5)
            while counter.saves():
                time.sleep(0.5)
            # One xdotool run makes the whole burst, so a loaded machine's process starts cannot
            # stretch the gaps between moves past the save's delay.
            burst = []
            for i in range(5):
                burst += ["windowmove", window, 100 + 10 * i, 80 + 5 * i, "sleep", "0.04"]
            xdotool(*burst)
            saves = 0

            def saved():
                nonlocal saves
                saves += counter.saves()
                return saves >= 1

            self.assertTrue(wait_for(saved, 5), "a burst of moves is saved")
            # A second save would follow the first by the save's delay (300 ms).
            time.sleep(1.0)
            saved()
            self.assertEqual(saves, 1, "a burst of moves gives one save")
        finally:
            counter.close()
        x, y, width, height = geometry(window)
        self.assertEqual((x, y), (140, 100))
        self.assertEqual((self.ui()["windowX"], self.ui()["windowY"]), (140, 100))

        xdotool("windowsize", window, 530, 610)
        time.sleep(0.3)
        request_close(window)
        self.assertTrue(wait_for(lambda: popover() is None, 5))
        self.assertEqual((self.ui()["mainPanelWidth"], self.ui()["windowHeight"]), (530, 610))

        click(name, menu_path, items["Show Apps"])
        self.assertTrue(wait_for(popover, 5))
        self.assertEqual(geometry(popover()), (140, 100, 530, 610), "hide and show keep the geometry")
        self.quit(program, name, menu_path, items)

        program, name, _, menu_path, items = self.start()
        self.assertEqual(geometry(popover()), (140, 100, 530, 610), "a restart keeps the geometry")
        self.quit(program, name, menu_path, items)

        # A position left on a monitor that is gone is pulled back on screen, and stored.
        with open(self.config) as f:
            config = json.load(f)
        config["ui"]["windowX"], config["ui"]["windowY"] = 5000, -700
        with open(self.config, "w") as f:
            json.dump(config, f, indent=2)
        program, name, _, menu_path, items = self.start()
        self.assertEqual(geometry(popover())[:2], (SCREEN[0] - 530, 0))
        self.assertEqual((self.ui()["windowX"], self.ui()["windowY"]), (SCREEN[0] - 530, 0))
        self.quit(program, name, menu_path, items)


class NoticeFocusTest(DesktopCase):
    def test_an_error_exit_tells_nobody_while_the_popover_is_in_front(self):
        os.makedirs(os.path.dirname(self.config))
        apps = []
        # "early" ends with an error while the popover is in front, "late" after it was closed.
        for index, (label, delay, code) in enumerate((("early", 6, 3), ("late", 16, 4))):
            project = os.path.join(self.home, label)
            os.makedirs(project)
            apps.append({"id": "0b7c7a52-8d4e-4a4e-9a53-1c2d3e4f5a6%d" % index, "name": label,
                         "subfolder": project, "devCommand": "sleep %d; exit %d" % (delay, code),
                         "buildCommand": "", "startCommand": "", "autoPort": False,
                         "autoStartDev": True})
        with open(self.config, "w") as f:
            json.dump({"apps": apps,
                       "cursor": {"cliPath": "agent", "autoBuildOnStop": True,
                                  "autoFixOnBuildFail": True, "httpPort": free_port()},
                       "ui": {}, "portRegistry": {"min": 30000, "max": 39999, "reserved": [],
                                                  "enabled": True}}, f)
        dunst = Dunst(self.home)
        try:
            started = time.monotonic()
            program, name, _, menu_path, items = self.start()
            time.sleep(max(0.0, 11 - (time.monotonic() - started)))
            self.assertEqual(dunst.displayed(), 0, "the early exit was not told")
            request_close(popover())
            self.assertTrue(wait_for(lambda: dunst.displayed() >= 1, 20), "the late exit is told")
            dunst.ctl("close-all")
            self.assertTrue(wait_for(lambda: dunst.closed_bodies(), 5))
            # What the apps' exits told; the hook endpoint's own notice is another suite's matter.
            told = [b for b in dunst.closed_bodies() if not b[1].startswith("Cursor hooks are off")]
            self.assertEqual(told, [("Orvel Launcher", "late: dev exited with code 4")])
            self.quit(program, name, menu_path, items)
        finally:
            dunst.stop()


def popover_luma():
    x, y, width, height = geometry(popover())
    r, g, b = pixel(x + width - 3, y + height - 3)
    return (r * 299 + g * 587 + b * 114) // 1000


class AppearanceTest(DesktopCase):
    scheme = 2  # light at start

    def test_a_colour_scheme_change_recolours_the_popover_and_its_page(self):
        program, name, _, menu_path, items = self.start()
        window = popover()
        x, y, width, height = geometry(window)
        spot = (x + width - 3, y + height - 3)
        luma = popover_luma

        self.assertTrue(wait_for(lambda: luma() > 180, 10), "light at start: %s" % (pixel(*spot),))
        self.services.set_color_scheme(1)
        self.assertTrue(wait_for(lambda: luma() < 80, 10), "dark after the change: %s" % (pixel(*spot),))
        self.services.set_color_scheme(2)
        self.assertTrue(wait_for(lambda: luma() > 180, 10), "light again: %s" % (pixel(*spot),))
        self.quit(program, name, menu_path, items)


class ToolkitAppearanceTest(DesktopCase):
    scheme = "none"  # no settings portal on this desktop

    def test_without_a_portal_the_toolkit_theme_decides(self):
        program, name, _, menu_path, items = self.start(GTK_THEME="Adwaita:dark")
        self.assertTrue(wait_for(lambda: popover_luma() < 80, 10), "dark from GTK_THEME")
        self.quit(program, name, menu_path, items)


def top_level_windows():
    return set(xdotool("search", "--onlyvisible", "--maxdepth", "1", "--name", "").split())


class EndingAndMenuTest(DesktopCase):
    def test_sigterm_sigint_and_sighup_end_the_program_as_quit_does(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            program, _, _, _, _ = self.start()
            program.proc.send_signal(sig)
            self.assertEqual(program.wait(10), 0, "after %s" % sig.name)
            self.assertTrue(wait_for(lambda: popover() is None, 5))

    def test_a_right_click_opens_no_browser_menu_and_ctrl_q_quits(self):
        program, name, _, menu_path, items = self.start()
        x, y, width, height = geometry(popover())
        before = top_level_windows()
        xdotool("mousemove", x + width // 2, y + height - 40, "click", "3")
        # The browser's menu appears within a few frames; none may appear at all.
        self.assertFalse(wait_for(lambda: top_level_windows() - before, 3),
                         "a menu window appeared: %s" % (top_level_windows() - before,))
        # Without a tray host the keyboard ends the program as the tray's Quit does.
        xdotool("windowfocus", "--sync", popover(), "key", "--clearmodifiers", "ctrl+q")
        self.assertEqual(program.wait(10), 0)


class PrivateBus:
    """A session bus of its own, with a gnome-keyring that has no default collection (nobody
    unlocked or made a login keyring), and a monitor counting the keyring's shown prompts: a
    prompt appears when its client calls org.freedesktop.Secret.Prompt.Prompt."""

    def __init__(self, folder):
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                       stdout=subprocess.PIPE, text=True)
        self.address = self.daemon.stdout.readline().strip()
        self.env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address, HOME=folder,
                        XDG_DATA_HOME=os.path.join(folder, ".local", "share"))
        self.env.pop("XDG_RUNTIME_DIR", None)
        self.monitor = subprocess.Popen(
            ["dbus-monitor", "--address", self.address,
             "type='method_call',interface='org.freedesktop.Secret.Prompt',member='Prompt'"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.keyring = subprocess.Popen(["gnome-keyring-daemon", "--start", "--foreground",
                                         "--components=secrets"], env=self.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        bus = Gio.DBusConnection.new_for_address_sync(
            self.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

        def keyring_up():
            return bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "NameHasOwner", GLib.Variant("(s)", ("org.freedesktop.secrets",)),
                                 GLib.VariantType("(b)"), Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        assert wait_for(keyring_up, 10), "gnome-keyring is on the private bus"
        alias = bus.call_sync("org.freedesktop.secrets", "/org/freedesktop/secrets",
                              "org.freedesktop.Secret.Service", "ReadAlias", GLib.Variant("(s)", ("default",)),
                              GLib.VariantType("(o)"), Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        assert alias == "/", "the keyring has no default collection, not %s" % alias
        bus.close_sync(None)

    def _read(self):
        for line in self.monitor.stdout:
            self.lines.append(line)

    def prompts(self):
        return sum(1 for line in list(self.lines) if "member=Prompt" in line and "method call" in line)

    def stop(self):
        for proc in (self.keyring, self.monitor, self.daemon):
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(5)
        self.daemon.stdout.close()
        self.monitor.stdout.close()


class KeyringPromptTest(unittest.TestCase):
    WINDOW = 60  # seconds of watching the keyring's prompts

    def test_a_keyring_without_a_default_collection_prompts_at_most_once(self):
        """The hook token at start, every app's hooks, an old key waiting in config.json for the
        store and the page's poll all want the keyring; only one prompt may reach the user."""
        home = tempfile.mkdtemp(prefix="orvel-prompts-")
        self.addCleanup(shutil.rmtree, home, True)
        apps = []
        for index, label in enumerate(("one", "two")):
            project = os.path.join(home, label)
            os.makedirs(project)
            apps.append({"id": "6c1d0e2f-4a5b-4c6d-8e7f-9a0b1c2d3e4%d" % index, "name": label,
                         "subfolder": project, "devCommand": "sleep 600", "buildCommand": "",
                         "startCommand": "", "autoPort": False})
        os.makedirs(os.path.join(home, ".orvel-launcher"))
        with open(os.path.join(home, ".orvel-launcher", "config.json"), "w") as f:
            json.dump({"apps": apps,
                       "cursor": {"cliPath": "agent", "apiKey": "sk-waiting-for-a-keyring",
                                  "autoBuildOnStop": True, "autoFixOnBuildFail": True,
                                  "httpPort": free_port()},
                       "ui": {}}, f)
        bus = PrivateBus(home)
        self.addCleanup(bus.stop)
        env = dict(bus.env, WEBKIT_DISABLE_COMPOSITING_MODE="1", NO_AT_BRIDGE="1")
        program = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: program.poll() is None and (program.kill(), program.wait(5)))
        started = time.monotonic()
        self.assertTrue(wait_for(lambda: bus.prompts() >= 1, 20), "the first use of the keyring prompts")
        # The popover's page polls the configuration meanwhile; no timer or retry may prompt again.
        while time.monotonic() - started < self.WINDOW:
            self.assertIsNone(program.poll(), "the program keeps running")
            self.assertLessEqual(bus.prompts(), 1, "prompts seen: %d" % bus.prompts())
            time.sleep(0.5)
        self.assertEqual(bus.prompts(), 1)
        # The key stays where it was while no store takes it (nothing lost).
        with open(os.path.join(home, ".orvel-launcher", "config.json")) as f:
            self.assertEqual(json.load(f)["cursor"].get("apiKey"), "sk-waiting-for-a-keyring")
        program.terminate()
        self.assertEqual(program.wait(10), 0)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
