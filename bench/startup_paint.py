#!/usr/bin/python3
"""From exec to the popover painted, and the memory and CPU time after ten seconds, against
minimal WebKitGTK programs started the same way in the same run.

The peers are python3-gi programs with the program's own engine settings: its environment
settings, read from src/platform/engine_settings.cpp so that the two cannot drift, and its views'
settings (painted on the CPU, the document viewer's cache model). "peer-4" is what the program
is: four views sharing one web process, one of them shown with its page, the other three hidden
and empty until they are first shown (which no round does); "peer-1" is one view alone. All start on a fresh HOME in the same
session; "painted" is the first moment the X server shows more than one colour inside the
window's rectangle (a plain fill, black or the page's background, does not count). Memory is the
PSS of the process and all its descendants (the web and network processes) ten seconds after
exec (and its anonymous part, which other programs mapping the same libraries do not lower), CPU
the user and system time they have spent by then. Rounds alternate the subjects. Run under
  xvfb-run -a -s "-screen 0 1600x900x24" dbus-run-session -- bench/startup_paint.py <orvel-launcher>
ORVEL_BENCH_ROUNDS sets the rounds (default 7), ORVEL_STARTUP_APPS the app counts measured
(default "0,30": an empty configuration, then 30 stopped apps; the peers' page has as many rows,
and at least 30). ORVEL_STARTUP_REVERT names engine settings (comma-separated, "all" for every
one) to measure the program with each undone, as an extra subject: what each setting buys on
the installed engine. ORVEL_STARTUP_OTHER names another build of the program to measure in the
same rounds (a change's before and after). ORVEL_BENCH_HOOK_PORT gives the configuration's hook
port and ORVEL_BENCH_PORT_RANGE its port range; without them the kernel picks free ones. Each count prints min, median and max of every subject and of the
per-round ratios against both peers. The frames seen between mapping and the first painted one
are printed too: a black frame before the page shows up there. A build of the program that
writes a start-up timeline (ORVEL_STARTUP_TIMELINE, set for every program subject) has its steps
printed under its round, in seconds from exec, on the clock the bench stops.

Goals, on the median of the per-round ratios against peer-4, at every app count: exec to painted
and PSS at most 1.1x. The bench exits with status 1 when a goal is missed."""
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
from bench_ports import hook_port, registry  # noqa: E402
from engine_table import engine_environment, engine_settings  # noqa: E402
from proc_tree import descendants  # noqa: E402

ROUNDS = int(os.environ.get("ORVEL_BENCH_ROUNDS", "7"))
APP_COUNTS = [int(n) for n in os.environ.get("ORVEL_STARTUP_APPS", "0,30").split(",")]
MEMORY_AFTER_S = 10.0
PEER_TITLE = "Peer Window"
TICKS = os.sysconf("SC_CLK_TCK")


# argv: page [views]. With more than one view, they share the first one's web process and only the
# first is shown and loads the page; the others stay empty until a first show, as the program's
# windows do.
PEER = r"""
import sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2
page = "file://" + sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 1
context = WebKit2.WebContext.new()
context.set_cache_model(WebKit2.CacheModel.DOCUMENT_VIEWER)
views = []
for index in range(count):
    if views:
        view = WebKit2.WebView(related_view=views[0])
    else:
        view = WebKit2.WebView(web_context=context)
    view.get_settings().set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
    window = Gtk.Window(title=%r if index == 0 else "Peer Other %%d" %% index)
    window.set_default_size(480, 640)
    window.add(view)
    view.show()
    views.append(view)
views[0].load_uri(page)
shown = views[0].get_toplevel()
shown.connect("destroy", Gtk.main_quit)
shown.show()
Gtk.main()
""" % PEER_TITLE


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
    """A configuration of `count` stopped apps, each with a folder of its own."""
    apps = []
    ports = registry(False, max(count, 1))
    for index in range(count):
        folder = os.path.join(home, "projects", "app%02d" % index)
        os.makedirs(folder)
        apps.append({"id": "app%02d" % index, "name": "App %02d" % index, "subfolder": folder,
                     "icon": None, "port": ports["min"] + index, "autoPort": False,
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
                                            "httpPort": hook_port()},
                   "ui": {}, "portRegistry": ports}, f)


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


def pss_kib(root):
    """PSS of the process and its descendants, and the anonymous part of it (KiB). The file-backed
    rest is shared with every process on the machine that maps the same libraries, so it falls
    while others run the engine too; the anonymous part is the tree's own."""
    total = anon = 0
    for pid in descendants(root):
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                    elif line.startswith("Pss_Anon:"):
                        anon += int(line.split()[1])
        except OSError:
            pass
    return total, anon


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


def cpu_seconds(root):
    """User and system time the process and its living descendants have spent."""
    ticks = 0
    for pid in descendants(root):
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return ticks / TICKS


def run_once(argv, title, home, extra_env=None):
    env = dict(os.environ, HOME=home, NO_AT_BRIDGE="1", **(extra_env or {}))
    env.pop("XDG_RUNTIME_DIR", None)
    if title != PEER_TITLE:
        env["ORVEL_STARTUP_TIMELINE"] = os.path.join(home, "startup.timeline")
    start = time.monotonic()
    proc, painted, plain = time_to_paint(argv, title, env, start)
    try:
        left = start + MEMORY_AFTER_S - time.monotonic()
        if left > 0:
            time.sleep(left)
        (memory, anon), cpu = pss_kib(proc.pid), cpu_seconds(proc.pid)
    finally:
        end(proc)
    return painted, memory, anon, cpu, plain, timeline(env.get("ORVEL_STARTUP_TIMELINE"), start)


def timeline(path, start):
    """The program's start-up steps as "step@seconds from exec", or "" when it wrote none."""
    if not path or not os.path.exists(path):
        return ""
    steps = []
    with open(path) as f:
        for line in f:
            at, _, step = line.rstrip("\n").partition(" ")
            try:
                steps.append("%s@%.3f" % (step, float(at) - start))
            except ValueError:
                pass
    return "  ".join(steps)


def spread(values):
    return "min %.3f  median %.3f  max %.3f" % (min(values), statistics.median(values), max(values))


def subjects(program, peer_script):
    """(name, argv, window title, environment) of everything measured each round."""
    engine = engine_environment()
    out = [("program", [program], "Orvel Launcher", {}),
           ("peer-4", ["/usr/bin/python3", peer_script, "{page}", "4"], PEER_TITLE, engine),
           ("peer-1", ["/usr/bin/python3", peer_script, "{page}", "1"], PEER_TITLE, engine)]
    if os.environ.get("ORVEL_STARTUP_OTHER"):
        out.append(("other build", [os.environ["ORVEL_STARTUP_OTHER"]], "Orvel Launcher", {}))
    revert = os.environ.get("ORVEL_STARTUP_REVERT", "")
    wanted = [n for n in revert.split(",") if n]
    for name, _, default in engine_settings():
        if "all" in wanted or name in wanted:
            out.append(("no " + name, [program], "Orvel Launcher", {name: default}))
    return out


# (figure index, goal) of the program's median per-round ratio against peer-4.
GOALS = {0: 1.1, 1: 1.1}


def report(count, runs):
    """Prints the figures of one app count; answers the goals missed."""
    names = list(runs)
    rounds = [i for i in range(ROUNDS) if all(runs[n][i][0] for n in names)]
    if not rounds:
        print("%d apps: nothing painted in a round where every subject did" % count)
        return ["%d apps: nothing painted" % count]
    missed = []
    figures = (("exec to painted (s)", 0, 1.0), ("PSS after %.0f s (MiB)" % MEMORY_AFTER_S, 1, 1024.0),
               ("anonymous PSS after %.0f s (MiB)" % MEMORY_AFTER_S, 2, 1024.0),
               ("CPU time after %.0f s (s)" % MEMORY_AFTER_S, 3, 1.0))
    for label, index, unit in figures:
        print("%2d apps, %s, %d rounds  (load %s)" % (count, label, len(rounds), load()))
        values = {n: [runs[n][i][index] / unit for i in rounds] for n in names}
        for name in names:
            print("    %-36s %s" % (name, spread(values[name])))
        against = [("peer-4", "peer-4"), ("peer-1", "peer-1")]
        for name in names:
            pairs = against if name == "program" else [] if name.startswith("peer") else [("program", "program")]
            for peer, _ in pairs:
                ratios = [a / b for a, b in zip(values[name], values[peer]) if b]
                if len(ratios) != len(rounds):
                    continue
                goal = GOALS.get(index) if (name, peer) == ("program", "peer-4") else None
                verdict = ""
                if goal is not None:
                    met = statistics.median(ratios) <= goal
                    verdict = "  goal <= %.2f: %s" % (goal, "met" if met else "MISSED")
                    if not met:
                        missed.append("%d apps, %s: %.2f x peer-4" % (count, label, statistics.median(ratios)))
                print("    %-36s per-round %s  ratio of medians %.2f%s" % (
                    "%s / %s" % (name, peer), spread(ratios),
                    statistics.median(values[name]) / statistics.median(values[peer]), verdict))
    return missed


def main(program):
    work = tempfile.mkdtemp(prefix="orvel-startup-")
    peer_script = os.path.join(work, "peer.py")
    with open(peer_script, "w") as f:
        f.write(PEER)
    print("engine settings given to the peers: %s" % " ".join(
        "%s=%s" % kv for kv in engine_environment().items()), flush=True)
    services = Services(2)
    results = {}
    try:
        for count in APP_COUNTS:
            # The peers' page has as many rows as the popover has apps, and at least the 30 of a
            # fair first screen.
            page = os.path.join(work, "peer-%d.html" % count)
            with open(page, "w") as f:
                f.write(peer_page(max(count, 30)))
            runs = results[count] = {}
            for round_no in range(ROUNDS):
                for name, argv, title, extra in subjects(program, peer_script):
                    home = tempfile.mkdtemp(prefix="home-", dir=work)
                    if title != PEER_TITLE:
                        write_apps(home, count)
                    argv = [a.replace("{page}", page) for a in argv]
                    painted, memory, anon, cpu, plain, steps = run_once(argv, title, home, extra)
                    runs.setdefault(name, []).append((painted, memory, anon, cpu))
                    print("%2d apps round %d %-32s painted %s s  pss %d MiB (anonymous %d)  cpu %.2f s  "
                          "plain frames %s  (load %s)" % (
                              count, round_no, name, "%.3f" % painted if painted else "never",
                              memory // 1024, anon // 1024, cpu, plain, load()), flush=True)
                    if steps:
                        print("        timeline: " + steps, flush=True)
                    shutil.rmtree(home, ignore_errors=True)
    finally:
        services.stop()
        shutil.rmtree(work, ignore_errors=True)

    missed = []
    for count, runs in results.items():
        missed += report(count, runs)
    for line in missed:
        print("goal missed: " + line)
    return 1 if missed else 0


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
