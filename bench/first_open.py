#!/usr/bin/python3
"""The first open of the settings and ports windows in the desktop program, to the loaded app.

A window's page loads at its first show, so its first open pays for the page; the peer is the
same window's second open, its page already loaded, in the same round. Each round starts the
program on a fresh HOME with one app, clicks "Settings" in the app's actions menu and times the
click to the settings window's heading naming the app ("App settings — cachy"), closes the
window, opens it again the same way, then does the same for "Auto port allocation" in the
popover's toolbar menu, timed to the app's port field (in either state: its lock follows
from the project inspection the window asks for once it has the app). Controls are found through the desktop's
accessibility tree (polled every 10 ms) and pressed with xdotool. Run under
  xvfb-run -a -s "-screen 0 1600x900x24" dbus-run-session -- bench/first_open.py <orvel-launcher>
ORVEL_BENCH_ROUNDS sets the rounds (default 5). Goal: the first open of each window at most
0.5 s (median); the bench exits with status 1 when it is missed."""
import json
import os
import re
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "gui"))
import desktop_test as desktop  # noqa: E402
import manage_test as manage  # noqa: E402
from desktop_test import Services  # noqa: E402
from bench_ports import hook_port, registry  # noqa: E402

ROUNDS = int(os.environ.get("ORVEL_BENCH_ROUNDS", "5"))
GOAL_S = 0.5
APP = "cachy"


def write_config(home):
    project = os.path.join(home, "projects", APP)
    os.makedirs(project)
    os.makedirs(os.path.join(home, ".orvel-launcher"))
    app = {"id": manage.APP_ID, "name": APP, "subfolder": project, "devCommand": "npm run dev",
           "buildCommand": "", "startCommand": "", "autoPort": True, "startEnabled": False}
    with open(os.path.join(home, ".orvel-launcher", "config.json"), "w") as f:
        json.dump({"apps": [app],
                   "cursor": {"cliPath": "agent", "autoBuildOnStop": False, "autoFixOnBuildFail": False,
                              "httpPort": hook_port()},
                   "ui": {}, "portRegistry": registry(False, 1)}, f)


def opened_after(open_it, frame, role, name):
    """Seconds from the click that opens a window to its node `role` named `name` showing.
    `open_it` brings up the menu and answers the item that opens the window; the clock starts at
    that item's click."""
    item = open_it()
    ext = item.get_extents(manage.Atspi.CoordType.SCREEN)
    desktop.xdotool("mousemove", "--sync", ext.x + ext.width // 2, ext.y + ext.height // 2)
    time.sleep(0.15)
    start = time.monotonic()
    desktop.xdotool("click", 1)
    pattern = re.compile(name)
    deadline = start + 30
    while time.monotonic() < deadline:
        roots = [f for f in manage._frames() if f.get_name() == frame and manage._showing(f)]
        for root in roots:
            for node in manage._walk(root):
                try:
                    if (node.get_role_name() == role and pattern.fullmatch(node.get_name() or "")
                            and manage._showing(node)):
                        return time.monotonic() - start
                except Exception:
                    continue
        time.sleep(0.01)
    return None


def close(title):
    desktop.request_close(desktop.visible_windows(title)[0])
    desktop.wait_for(lambda: not desktop.visible_windows(title), 10)


def open_settings():
    row = manage.find("Orvel Launcher", "list item", APP)
    manage.click(manage.find("Orvel Launcher", "push button", "More options", within=row))
    menu = manage.find("Orvel Launcher", "menu", "Actions for " + APP)
    return manage.find("Orvel Launcher", "menu item", "Settings", within=menu)


def open_ports():
    manage.click(manage.find("Orvel Launcher", "combo box", "More options"))
    return manage.find("Orvel Launcher", "menu item", "Auto port allocation")


def one_round(program, services, work):
    home = tempfile.mkdtemp(prefix="home-", dir=work)
    write_config(home)
    manage.PROGRAM = program
    run = manage.Program(home, as_user=True)
    try:
        services.next_item()
        if not desktop.wait_for(desktop.popover, 30):
            raise RuntimeError("the popover never showed")
        manage.find("Orvel Launcher", "list item", APP, timeout=30)
        figures = {}
        for window, opener, frame, role, name in (
                ("settings", open_settings, "Settings", "heading", "App settings — " + APP),
                ("ports", open_ports, "Auto port allocation", "entry", "(Native p|P)ort for " + APP)):
            figures[window + " first"] = opened_after(opener, frame, role, name)
            close(frame)
            figures[window + " again"] = opened_after(opener, frame, role, name)
            close(frame)
        return figures
    finally:
        run.kill()
        shutil.rmtree(home, ignore_errors=True)


def spread(values):
    return "min %.3f  median %.3f  max %.3f" % (min(values), statistics.median(values), max(values))


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def main(program):
    work = tempfile.mkdtemp(prefix="orvel-first-open-")
    services = Services(2)
    rounds = []
    try:
        for number in range(ROUNDS):
            figures = one_round(program, services, work)
            rounds.append(figures)
            print("round %d  %s  (load %s)" % (number, "  ".join(
                "%s %s" % (k, "%.3f s" % v if v is not None else "never") for k, v in figures.items()),
                load()), flush=True)
    finally:
        services.stop()
        shutil.rmtree(work, ignore_errors=True)
    missed = []
    print("first open to the loaded app, %d rounds  (load %s)" % (len(rounds), load()))
    for window in ("settings", "ports"):
        first = [r[window + " first"] for r in rounds]
        again = [r[window + " again"] for r in rounds]
        if None in first or None in again:
            print("    %-8s the app never showed in a round" % window)
            missed.append(window + ": never showed")
            continue
        met = statistics.median(first) <= GOAL_S
        print("    %-8s first open (s)   %s  goal <= %.2f: %s" % (window, spread(first), GOAL_S,
                                                                 "met" if met else "MISSED"))
        print("    %-8s second open (s)  %s" % (window, spread(again)))
        print("    %-8s first / second   per-round %s" % (window, spread([a / b for a, b in zip(first, again)])))
        if not met:
            missed.append("%s first open: median %.3f s" % (window, statistics.median(first)))
    for line in missed:
        print("goal missed: " + line)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1])))
