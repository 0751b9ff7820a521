#!/usr/bin/python3
"""From exec to the popover painted, and the memory after ten seconds, against a minimal
WebKitGTK window started the same way in the same run.

Both programs start on a fresh HOME in the same session; "painted" is the first moment the X
server shows more than one colour inside the window's rectangle (a plain fill, black or the
page's background, does not count). Memory is the PSS of the process and all its descendants
(the web and network processes) ten seconds after exec. Rounds alternate program and peer. Run under
  xvfb-run -a -s "-screen 0 1600x900x24" dbus-run-session -- bench/startup_paint.py <orvel-launcher>
ORVEL_BENCH_ROUNDS sets the rounds (default 7), ORVEL_STARTUP_APPS the app counts measured
(default "0,30": no configuration, then 30 stopped apps; the peer's page has as many rows, and at
least 30). Each count prints min, median and max of both and of the per-round ratios. The frames seen between mapping and the first
painted one are printed too: a black frame before the page shows up there."""
import ctypes
import ctypes.util
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "gui"))
import desktop_test as desktop  # noqa: E402
from desktop_test import Services  # noqa: E402

ROUNDS = int(os.environ.get("ORVEL_BENCH_ROUNDS", "7"))
APP_COUNTS = [int(n) for n in os.environ.get("ORVEL_STARTUP_APPS", "0,30").split(",")]
MEMORY_AFTER_S = 10.0
PEER_TITLE = "Peer Window"

PEER = r'''
import sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2
window = Gtk.Window(title=%r)
window.set_default_size(480, 640)
view = WebKit2.WebView()
window.add(view)
view.load_uri("file://" + sys.argv[1])
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
''' % PEER_TITLE



def peer_page(rows):
    """A static page of a header and `rows` list rows, about what the popover shows for that many apps."""
    items = "".join("<li>App %02d</li>" % i for i in range(rows))
    return """<!doctype html><html><head><meta charset="utf-8"><style>
body { margin: 0; font: 14px sans-serif; background: #f5f5f7; color: #1c1c1e; }
header { padding: 12px 16px; font-weight: 600; border-bottom: 1px solid #ddd; }
li { padding: 8px 16px; }
</style></head><body><header>Apps</header><ul>%s</ul>
</body></html>""" % items


def write_apps(home, count):
    """`count` stopped apps in the program's configuration, each with a folder of its own."""
    if not count:
        return
    apps = []
    for index in range(count):
        folder = os.path.join(home, "projects", "app%02d" % index)
        os.makedirs(folder)
        apps.append({"id": "app%02d" % index, "name": "App %02d" % index, "subfolder": folder,
                     "icon": None, "port": 4800 + index, "autoPort": False,
                     "devCommand": "npm run dev", "buildCommand": "npm run build",
                     "startCommand": "npm start", "devEnabled": True, "buildEnabled": True,
                     "startEnabled": True, "cursorProjectPath": None, "groupId": None,
                     "groupLabel": None, "packagePath": None, "autoStartDev": False,
                     "autoStartProd": False, "sessionRunningDev": False,
                     "sessionRunningProd": False, "preferredMode": "dev", "customCommands": []})
    os.makedirs(os.path.join(home, ".orvel-launcher"))
    with open(os.path.join(home, ".orvel-launcher", "config.json"), "w") as f:
        json.dump({"apps": apps, "cursor": {"cliPath": "agent", "apiKey": None,
                                            "autoBuildOnStop": False, "autoFixOnBuildFail": False,
                                            "httpPort": 19428},
                   "ui": {}, "portRegistry": {"min": 3000, "max": 3999, "reserved": [],
                                              "enabled": False}}, f)


# --- X11 reads, straight from the server -----------------------------------------------------

xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XDefaultRootWindow.restype = ctypes.c_ulong
xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
xlib.XGetImage.restype = ctypes.c_void_p
xlib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                           ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
xlib.XDestroyImage.argtypes = [ctypes.c_void_p]
xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_char)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


DISPLAY = xlib.XOpenDisplay(None)
ROOT = xlib.XDefaultRootWindow(DISPLAY)
ZPIXMAP = 2


def colours(x, y, width, height):
    """The distinct colours (up to a few) the screen shows in a rectangle, sampled on a grid."""
    image = xlib.XGetImage(DISPLAY, ROOT, x, y, width, height, 0xFFFFFFFF, ZPIXMAP)
    if not image:
        return set()
    try:
        img = ctypes.cast(image, ctypes.POINTER(XImage)).contents
        raw = ctypes.string_at(img.data, img.bytes_per_line * img.height)
        seen = set()
        step = 4
        for row in range(2, img.height - 2, step):
            base = row * img.bytes_per_line
            for col in range(2, img.width - 2, step):
                at = base + col * 4
                seen.add(raw[at:at + 3])
                if len(seen) > 3:
                    return seen
        return seen
    finally:
        xlib.XDestroyImage(image)


def visible(title):
    found = desktop.visible_windows(title)
    return found[0] if found else None


def time_to_paint(argv, title, env, start):
    """Seconds from `start` to the first frame with content, and the plain frames seen before."""
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    window, place, plain = None, None, []
    deadline = start + 30
    while time.monotonic() < deadline:
        if window is None:
            window = visible(title)
            if window is None:
                time.sleep(0.005)
                continue
        if place is None:
            place = desktop.geometry(window)
        x, y, width, height = place
        seen = colours(x, y, width, height)
        if len(seen) > 1:
            return proc, time.monotonic() - start, plain
        if seen:
            colour = next(iter(seen)).hex()
            if not plain or plain[-1][1] != colour:
                plain.append((round(time.monotonic() - start, 3), colour))
        time.sleep(0.002)
    return proc, None, plain


def descendants(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def pss_kib(root):
    total = 0
    for pid in descendants(root):
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def end(proc, stop_first=False):
    """Ends a program and every process below it; with stop_first, it is asked to quit first."""
    if stop_first and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            pass
    for pid in reversed(descendants(proc.pid)):
        if pid != proc.pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
    if proc.poll() is None:
        proc.kill()
    proc.wait(10)


def run_once(argv, title, home, extra_env=None):
    env = dict(os.environ, HOME=home, NO_AT_BRIDGE="1", **(extra_env or {}))
    env.pop("XDG_RUNTIME_DIR", None)
    start = time.monotonic()
    proc, painted, plain = time_to_paint(argv, title, env, start)
    try:
        left = start + MEMORY_AFTER_S - time.monotonic()
        if left > 0:
            time.sleep(left)
        memory = pss_kib(proc.pid)
    finally:
        end(proc)
    return painted, memory, plain


def spread(values):
    return "min %.3f  median %.3f  max %.3f" % (min(values), statistics.median(values), max(values))


def main(program):
    work = tempfile.mkdtemp(prefix="orvel-startup-")
    peer_script = os.path.join(work, "peer.py")
    with open(peer_script, "w") as f:
        f.write(PEER)
    services = Services(2)
    results = {}
    try:
        for count in APP_COUNTS:
            # The peer's page has as many rows as the popover has apps, and at least the 30 of a
            # fair first screen.
            page = os.path.join(work, "peer-%d.html" % count)
            with open(page, "w") as f:
                f.write(peer_page(max(count, 30)))
            runs = results[count] = {"program": [], "peer": []}
            for round_no in range(ROUNDS):
                for name in ("program", "peer"):
                    home = tempfile.mkdtemp(prefix="home-", dir=work)
                    if name == "program":
                        write_apps(home, count)
                        painted, memory, plain = run_once([program], "Orvel Launcher", home)
                    else:
                        painted, memory, plain = run_once(["/usr/bin/python3", peer_script, page],
                                                          PEER_TITLE, home)
                    runs[name].append((painted, memory))
                    print("%2d apps round %d %-7s painted %s s  pss %d MiB  plain frames %s  (load %s)" % (
                        count, round_no, name, "%.3f" % painted if painted else "never",
                        memory // 1024, plain, load()), flush=True)
                    shutil.rmtree(home, ignore_errors=True)
    finally:
        services.stop()
        shutil.rmtree(work, ignore_errors=True)

    for count, runs in results.items():
        pairs = [(p, q) for p, q in zip(runs["program"], runs["peer"]) if p[0] and q[0]]
        if not pairs:
            print("%d apps: nothing painted" % count)
            continue
        paint_p = [p[0] for p, _ in pairs]
        paint_q = [q[0] for _, q in pairs]
        print("%2d apps, exec to painted (s): program %s | peer %s" % (count, spread(paint_p), spread(paint_q)))
        print("%2d apps, exec to painted, ratio of medians %.2f; per-round ratios %s  (load %s)" % (
            count, statistics.median(paint_p) / statistics.median(paint_q),
            spread([p[0] / q[0] for p, q in pairs]), load()))
        mem_p = [p[1] / 1024 for p, _ in pairs]
        mem_q = [q[1] / 1024 for _, q in pairs]
        print("%2d apps, PSS after %.0f s (MiB): program %s | peer %s | ratio of medians %.2f  (load %s)" % (
            count, MEMORY_AFTER_S, spread(mem_p), spread(mem_q),
            statistics.median(mem_p) / statistics.median(mem_q), load()))


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


if __name__ == "__main__":
    main(sys.argv[1])
