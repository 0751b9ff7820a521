#!/usr/bin/python3
"""From a key pressed in the popover's search field to the filtered rows painted, against a plain
WebKitGTK page doing the same work in the same run; the time to the field painted anew stands
beside it.

The program runs on a temp HOME with APPS apps; the peer is one web view of a page with a search
field that filters as many rows in the same frame and a pane that appends what its own process
hands it. Both sides start from the same environment (neither is told to give up compositing:
the program sets nothing of the kind for its users), their web processes get the engine settings
the program sets for its own (bench/engine_table.py reads them from its source), and their views
the same hardware acceleration policy and cache model. Keys go through the X server's XTest
extension, one at a time; the time is taken from the moment the key's release is flushed to the
server until the pixels, read from the server, differ from those before the key: the field's for
"key to field", the first rows' for "key to rows", whose time is the last change seen before they
stay still for SETTLE_S (a list that paints its rows in steps is done at its last). The caret does
not blink (GTK's setting in the temp HOME), and the app that prints lies at the end of the list,
out of the rows watched, so only the key changes them.

Two series, each ROUNDS rounds of KEYS keys per side, rounds alternating ours and the peer's:
  idle  nothing running;
  log   one app printing RATE lines a second, its log panel open (the peer's pane fed as fast).
Prints per series and figure ours and the peer's min/median/max over the rounds' medians, the
ratio of each round's medians, their min/median/max and the load average; exits non-zero when the
median ratio of a "key to rows" row is above its goal (GOAL) or a key is never painted. Run under
  xvfb-run -a -s "-screen 0 2400x900x24" dbus-run-session -- bench/keystroke_paint.py <orvel-launcher>
ORVEL_BENCH_ROUNDS (default 5), ORVEL_BENCH_KEYS (default 24), ORVEL_KEYSTROKE_APPS (default 201),
ORVEL_KEYSTROKE_RATE (default 1000) change them.
"""
import ctypes
import ctypes.util
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "gui"))
import desktop_test as desktop  # noqa: E402
from desktop_test import Program, Services, popover, wait_for  # noqa: E402
from bench_ports import hook_port, registry  # noqa: E402
from engine_table import engine_environment  # noqa: E402
from wizard_flow_test import kill_processes_in  # noqa: E402

ROUNDS = int(os.environ.get("ORVEL_BENCH_ROUNDS", "5"))
KEYS = int(os.environ.get("ORVEL_BENCH_KEYS", "24"))
APPS = int(os.environ.get("ORVEL_KEYSTROKE_APPS", "201"))
RATE = int(os.environ.get("ORVEL_KEYSTROKE_RATE", "1000"))
PEER_TITLE = "Keystroke Peer"
# The most "key to rows" may take against the plain page, median of the rounds' ratios.
GOAL = 1.3
# Rows that stay as they are this long after a change have painted the key's filter.
SETTLE_S = 0.2
# Typed in turn: each narrows or widens the filter, so every key changes the rows too.
TYPED = ["1", "2", "BackSpace", "3", "BackSpace", "BackSpace"]

# --- X: XTest keys and clicks, and reads of the server's pixels --------------------------------

xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XDefaultRootWindow.restype = ctypes.c_ulong
xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
xlib.XStringToKeysym.restype = ctypes.c_ulong
xlib.XStringToKeysym.argtypes = [ctypes.c_char_p]
xlib.XKeysymToKeycode.restype = ctypes.c_ubyte
xlib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
xlib.XFlush.argtypes = [ctypes.c_void_p]
xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
xlib.XGetImage.restype = ctypes.c_void_p
xlib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                           ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
xlib.XDestroyImage.argtypes = [ctypes.c_void_p]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                      ctypes.c_ulong]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class Screen:
    def __init__(self):
        self.display = xlib.XOpenDisplay(None)
        assert self.display, "no X display"
        self.root = xlib.XDefaultRootWindow(self.display)
        self.width = int(desktop.xdotool("getdisplaygeometry").split()[0])

    def pixels(self, rect):
        """The server's pixels in rect (x, y, width, height) of the screen, as bytes."""
        x, y, w, h = rect
        image = xlib.XGetImage(self.display, self.root, x, y, w, h, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return b""
        info = XImage.from_address(image)
        data = ctypes.string_at(info.data, info.bytes_per_line * info.height)
        xlib.XDestroyImage(image)
        return data

    def key(self, name):
        code = xlib.XKeysymToKeycode(self.display, xlib.XStringToKeysym(name.encode()))
        xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        xlib.XSync(self.display, 0)

    def click(self, x, y):
        xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        xtst.XTestFakeButtonEvent(self.display, 1, 1, 0)
        xtst.XTestFakeButtonEvent(self.display, 1, 0, 0)
        xlib.XSync(self.display, 0)


def key_to_paint(screen, field, rows, key, limit=5.0):
    """Milliseconds from the key sent until the field's pixels change and until the rows' last
    change before they settle; inf for either that never changes."""
    before_field, before_rows = screen.pixels(field), screen.pixels(rows)
    start = time.monotonic()
    screen.key(key)
    field_ms = rows_ms = float("inf")
    shown_rows, last_change = before_rows, None
    while True:
        now = time.monotonic()
        if field_ms == float("inf") and screen.pixels(field) != before_field:
            field_ms = (now - start) * 1000
        current = screen.pixels(rows)
        if current != shown_rows:
            shown_rows, last_change = current, now
            rows_ms = (now - start) * 1000
        settled = last_change is not None and now - last_change >= SETTLE_S
        if (settled and field_ms != float("inf")) or now - start >= limit:
            return field_ms, rows_ms


# --- the peer: one web view, a field filtering the rows, a pane fed with lines -----------------

PEER = r'''
import sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2
page, rate = sys.argv[1], int(sys.argv[2])
window = Gtk.Window(title=%r)
window.set_default_size(700, 640)
context = WebKit2.WebContext.new()
context.set_cache_model(WebKit2.CacheModel.DOCUMENT_VIEWER)
view = WebKit2.WebView(web_context=context)
view.get_settings().set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
window.add(view)
view.load_uri("file://" + page)
window.connect("destroy", Gtk.main_quit)
window.show_all()
count = [0]
# The lines of a tick go over in one script call, as the program hands a read's lines to its pages.
def feed():
    lines = []
    for _ in range(rate // 100):
        count[0] += 1
        lines.append("GET /api/items/%%d 200 in %%d ms" %% (count[0], count[0] %% 97))
    view.evaluate_javascript("window.addLines(%%s)" %% repr(lines).replace("'", '"'), -1, None, None, None, None, None)
    return True
if rate:
    GLib.timeout_add(10, feed)
Gtk.main()
''' % PEER_TITLE


def peer_page(names):
    rows = json.dumps(names)
    return """<!doctype html><html><head><meta charset="utf-8"><style>
body { margin: 0; font: 13px sans-serif; background: #f2f2f7; color: #1c1c1e; display: flex; }
#side { width: 440px; } input { margin: 12px; width: 400px; height: 28px; font-size: 13px; }
li { padding: 8px 16px; list-style: none; } ul { margin: 0; padding: 0; }
#log { flex: 1; height: 100vh; overflow: auto; font: 12px monospace; white-space: pre; }
</style></head><body><div id="side"><input id="q" type="search" placeholder="Search apps"><ul id="rows"></ul></div>
<div id="log"></div><script>
const names = %s, rows = document.getElementById("rows"), log = document.getElementById("log");
function show(text) {
  const shown = names.filter(n => n.toLowerCase().includes(text.toLowerCase()));
  rows.replaceChildren(...shown.map(n => { const li = document.createElement("li"); li.textContent = n; return li; }));
}
document.getElementById("q").addEventListener("input", e => show(e.target.value));
show("");
let pending = [], frame = 0;
window.addLines = lines => {
  pending.push(...lines);
  if (!frame) frame = requestAnimationFrame(() => {
    frame = 0;
    const part = document.createDocumentFragment();
    for (const l of pending) { const d = document.createElement("div"); d.textContent = l; part.append(d); }
    pending = [];
    log.append(part);
    // Only the newest lines stay in the document, as the program's log view keeps only those in view.
    while (log.childElementCount > 200) log.firstElementChild.remove();
    log.scrollTop = log.scrollHeight;
  });
};
</script></body></html>""" % rows


# --- the program's side -----------------------------------------------------------------------

LOUD = r'''
import sys, time
n, per_tick = 0, max(1, %d // 100)
while True:
    out = []
    for _ in range(per_tick):
        n += 1
        out.append("GET /api/items/%%d 200 in %%d ms\n" %% (n, n %% 97))
    sys.stdout.write("".join(out))
    sys.stdout.flush()
    time.sleep(0.01)
'''


def app_entry(app_id, name, folder, command):
    return {"id": app_id, "name": name, "subfolder": folder, "icon": None, "port": None,
            "autoPort": False, "devCommand": command, "buildCommand": "true",
            "startCommand": command, "devEnabled": True, "buildEnabled": False,
            "startEnabled": False, "cursorProjectPath": None, "groupId": None,
            "groupLabel": None, "packagePath": None, "autoStartDev": False,
            "autoStartProd": False, "sessionRunningDev": False, "sessionRunningProd": False,
            "preferredMode": "dev", "customCommands": []}


def write_home(home, names, loud):
    """The program's configuration: `names` stopped apps; with `loud`, the last prints RATE lines
    a second from the start and its log panel is open. The last, so that its row, whose figures
    change with every refresh, lies below the rows the bench reads."""
    apps = []
    loud_index = len(names) - 1
    for index, name in enumerate(names):
        folder = os.path.join(home, "projects", "app%03d" % index)
        os.makedirs(folder)
        command = "sleep 3600"
        if index == loud_index:
            with open(os.path.join(folder, "loud.py"), "w") as f:
                f.write(LOUD % RATE)
            command = "exec python3 loud.py"
        entry = app_entry("app%03d" % index, name, folder, command)
        entry["autoStartDev"] = loud and index == loud_index
        apps.append(entry)
    ui = {"logPanelOpen": True, "logPanelAppId": "app%03d" % loud_index, "logPanelTab": "dev"} if loud else {}
    config = {"apps": apps,
              "cursor": {"cliPath": "agent", "apiKey": None, "autoBuildOnStop": False,
                         "autoFixOnBuildFail": False, "httpPort": hook_port()},
              "ui": ui, "portRegistry": registry(False)}
    os.makedirs(os.path.join(home, ".orvel-launcher"), exist_ok=True)
    with open(os.path.join(home, ".orvel-launcher", "config.json"), "w") as f:
        json.dump(config, f)
    # A caret that blinks would change the field's pixels with no key at all.
    gtk = os.path.join(home, ".config", "gtk-3.0")
    os.makedirs(gtk, exist_ok=True)
    with open(os.path.join(gtk, "settings.ini"), "w") as f:
        f.write("[Settings]\ngtk-cursor-blink=false\n")


def offset(name, default):
    return int(os.environ.get(name, str(default)))


def popover_rects(window):
    """The text part of the popover's search field, below the header and the figures' cards and
    past the field's magnifier, and the icons and names of the first rows under it, in screen
    pixels."""
    x, y, _, _ = desktop.geometry(window)
    left, top = offset("ORVEL_KEYSTROKE_FIELD_X", 40), offset("ORVEL_KEYSTROKE_FIELD_Y", 122)
    rows_top = offset("ORVEL_KEYSTROKE_ROWS_Y", 160)
    return (x + left, y + top, 200, 24), (x + 16, y + rows_top, 160, 80)


class Side:
    """One side of the comparison: a window with a field to click into and read, and its rows."""

    def __init__(self, name, window, field, rows):
        self.name, self.window, self.field, self.rows = name, window, field, rows

    def focus(self, screen):
        # With no window manager the X focus stays where a window last put it: give it over.
        desktop.xdotool("windowfocus", self.window)
        screen.click(self.field[0] + 40, self.field[1] + self.field[3] // 2)
        time.sleep(0.3)


def series(screen, ours, peer):
    """ROUNDS rounds of KEYS keys each side; answers per round {side: [(field ms, rows ms)]}."""
    rounds = []
    for _ in range(ROUNDS):
        result = {}
        for side in (ours, peer):
            side.focus(screen)
            times = []
            for k in range(KEYS):
                times.append(key_to_paint(screen, side.field, side.rows, TYPED[k % len(TYPED)]))
                time.sleep(0.05)
            # Back to an empty field, so the next round types the same keys over the same rows.
            for _ in range(sum(1 if key != "BackSpace" else -1 for key in (TYPED * KEYS)[:KEYS])):
                screen.key("BackSpace")
            time.sleep(0.5)
            result[side.name] = times
        rounds.append(result)
    return rounds


def load():
    return "%.2f %.2f %.2f" % os.getloadavg()


def spread(values, unit=""):
    return "min %6.2f%s  median %6.2f%s  max %6.2f%s" % (
        min(values), unit, statistics.median(values), unit, max(values), unit)


def report(title, rounds):
    """Prints the series' rows; answers the rows that missed their goal."""
    missed = []
    for label, at, goal in (("key to rows", 1, GOAL), ("key to field", 0, None)):
        print("%s, %s (%d rounds of %d keys a side, load %s)" % (title, label, len(rounds), KEYS, load()))
        medians = {name: [statistics.median(t[at] for t in r[name]) for r in rounds] for name in ("ours", "peer")}
        for name, values in medians.items():
            print("    %-5s round medians %s" % (name, spread(values, " ms")))
        ratios = [o / p for o, p in zip(medians["ours"], medians["peer"])]
        print("    ratio per round %s" % " ".join("%.2f" % r for r in ratios))
        verdict = "no goal"
        if goal is not None:
            met = statistics.median(ratios) <= goal
            verdict = "goal median <= %.2f: %s" % (goal, "met" if met else "MISSED")
            if not met:
                missed.append("%s, %s" % (title, label))
        print("    ratio           %s  (%s)" % (spread(ratios), verdict))
        lost = sum(1 for r in rounds for side in r.values() for t in side if t[at] == float("inf"))
        if lost:
            print("    keys never painted: %d" % lost)
            missed.append("%s, %s: %d keys never painted" % (title, label, lost))
    return missed


class Launcher(Program):
    """The program as its users start it: with the environment the peer gets too."""

    def __init__(self, env):
        self.proc = subprocess.Popen([desktop.PROGRAM], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)


def one_series(loud, names, screen, work):
    home = tempfile.mkdtemp(prefix="orvel-keys-", dir=work)
    write_home(home, names, loud)
    page = os.path.join(home, "peer.html")
    with open(page, "w") as f:
        f.write(peer_page(names))
    script = os.path.join(home, "peer.py")
    with open(script, "w") as f:
        f.write(PEER)
    env = dict(os.environ, HOME=home, NO_AT_BRIDGE="1")
    for name in ("XDG_RUNTIME_DIR", "WEBKIT_DISABLE_COMPOSITING_MODE"):
        env.pop(name, None)
    services = Services(2)
    program = Launcher(env)
    peer = subprocess.Popen(["/usr/bin/python3", script, page, str(RATE if loud else 0)],
                            env=dict(env, **engine_environment()), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        services.next_item()
        window = wait_for(popover, 20)
        assert window, "no popover"
        wait_for(lambda: desktop.geometry(window)[2] > (600 if loud else 300), 20)
        peer_window = wait_for(lambda: desktop.visible_windows(PEER_TITLE), 20)
        assert peer_window, "no peer window"
        # Side by side, so that neither covers the other's field or rows.
        x, y, width, _ = desktop.geometry(window)
        peer_width = desktop.geometry(peer_window[0])[2]
        place = x + width + 8 if x + width + 8 + peer_width <= screen.width else x - 8 - peer_width
        assert place >= 0, "the screen is too narrow for both windows side by side"
        desktop.xdotool("windowmove", peer_window[0], place, y)
        time.sleep(4)  # the pages load, the first refreshes settle
        px, py, _, _ = desktop.geometry(peer_window[0])
        ours = Side("ours", window, *popover_rects(window))
        theirs = Side("peer", peer_window[0], (px + 12, py + 12, 200, 24), (px + 8, py + 56, 160, 80))
        if os.environ.get("ORVEL_KEYSTROKE_SHOT"):
            subprocess.run(["import", "-window", "root", os.environ["ORVEL_KEYSTROKE_SHOT"] + ("-log" if loud else "") + ".png"])
        return series(screen, ours, theirs)
    finally:
        program.stop()
        peer.terminate()
        peer.wait(10)
        kill_processes_in(os.path.join(home, "projects"))
        services.stop()
        shutil.rmtree(home, ignore_errors=True)


def main(program_path):
    desktop.PROGRAM = program_path
    names = ["App %03d" % i for i in range(APPS)]
    screen = Screen()
    work = tempfile.mkdtemp(prefix="orvel-keys-work-")
    try:
        print("engine settings given to both:", " ".join("%s=%s" % kv for kv in sorted(engine_environment().items())))
        missed = report("nothing running", one_series(False, names, screen, work))
        missed += report("one app printing %d lines/s, its log open" % RATE, one_series(True, names, screen, work))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for row in missed:
        print("missed: %s" % row)
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main(os.path.abspath(sys.argv[1]))
