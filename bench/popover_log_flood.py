#!/usr/bin/python3
"""How quickly the real popover answers a click while a real child floods its log panel.

Two apps: "loud" prints RATE lines a second for SECONDS, "quiet" prints nothing. The log panel is
open on loud. A click on the other row moves the panel to that app; the time from the click to
the panel's header changing is measured, first with loud stopped (the peer), then while it
floods. Prints both series and their ratio; exits non-zero when a click never changed the header
within CLICK_BOUND_S (a lost click is a failure, not a figure). Run under
  xvfb-run -a -s "-screen 0 1600x900x24" dbus-run-session -- bench/popover_log_flood.py <orvel-launcher>
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "gui"))
import desktop_test as desktop  # noqa: E402
from app_record import app  # noqa: E402
from bench_ports import hook_port, registry  # noqa: E402
from desktop_test import Program, Services, popover, wait_for  # noqa: E402
from wizard_flow_test import SUCCESS, button_centre, click, kill_processes_in  # noqa: E402

RATE = int(os.environ.get("ORVEL_FLOOD_RATE", "10000"))
SECONDS = int(os.environ.get("ORVEL_FLOOD_SECONDS", "10"))
# A click whose header has not changed by then is taken as never answered.
CLICK_BOUND_S = 5

LOUD_JS = """
const perTick = %d / 100; let n = 0; const end = Date.now() + %d * 1000;
const t = setInterval(() => {
  let out = "";
  for (let i = 0; i < perTick; i++) out += `GET /api/items/${n++} 200 in ${n %% 97} ms\\n`;
  process.stdout.write(out);
  if (Date.now() > end) { clearInterval(t); setInterval(() => {}, 1000); }
}, 10);
""" % (RATE, SECONDS)


def header(window, width):
    """The panel header's pixels (the app name), as bytes."""
    return subprocess.run(["import", "-window", str(window), "-crop", "200x22+%d+6" % (width - 470),
                           "-depth", "8", "rgb:-"], capture_output=True).stdout


def main(program_path):
    desktop.PROGRAM = program_path
    home = tempfile.mkdtemp(prefix="orvel-flood-")
    folders = {}
    for name, script in (("loud", LOUD_JS), ("quiet", "setInterval(() => {}, 1000);")):
        folders[name] = os.path.join(home, "projects", name)
        os.makedirs(folders[name])
        with open(os.path.join(folders[name], "run.js"), "w") as f:
            f.write(script)
    os.makedirs(os.path.join(home, ".orvel-launcher"))
    config = {
        "apps": [app("loud", folders["loud"], "node run.js"), app("quiet", folders["quiet"], "node run.js")],
        "cursor": {"cliPath": "agent", "apiKey": None, "autoBuildOnStop": True, "autoFixOnBuildFail": True, "httpPort": hook_port()},
        "ui": {"logPanelOpen": True, "logPanelAppId": "loud", "logPanelTab": "dev"},
        "portRegistry": registry(True),
    }
    with open(os.path.join(home, ".orvel-launcher", "config.json"), "w") as f:
        json.dump(config, f)
    services = Services(2)
    program = Program(home)
    try:
        services.next_item()
        window = wait_for(popover, 15)
        assert window, "no popover"
        wait_for(lambda: desktop.geometry(window)[2] > 600, 15)
        width = desktop.geometry(window)[2]
        rows = {}
        # Row centres: the two Start buttons, top to bottom (loud is first).
        spans = wait_for(lambda: button_spans(window), 20)
        assert spans, "two Start buttons"
        rows["loud"], rows["quiet"] = spans[0], spans[1]

        def switch_times(count):
            times = []
            target = "quiet"
            for _ in range(count):
                before = header(window, width)
                start = time.monotonic()
                click(window, (rows[target][0] - 200, rows[target][1]))
                changed = wait_for(lambda: header(window, width) != before, CLICK_BOUND_S, 0.005)
                times.append((time.monotonic() - start) * 1000 if changed else float("inf"))
                target = "loud" if target == "quiet" else "quiet"
                time.sleep(0.3)
            return times

        # An even number of switches ends back on loud; then start it and measure while it floods.
        idle = switch_times(8)
        time.sleep(0.5)
        click(window, rows["loud"])
        time.sleep(1.0)
        flood = switch_times(max(4, SECONDS - 2))

        def describe(name, values):
            return "%-6s clicks %2d  median %6.0f ms  max %6.0f ms  (%s)" % (
                name, len(values), statistics.median(values), max(values),
                " ".join("%.0f" % v if v != float("inf") else "never" for v in values))
        print(describe("idle", idle))
        print(describe("flood", flood))
        lost = sum(1 for v in idle + flood if v == float("inf"))
        if lost:
            print("ratio flood/idle: none, %d click(s) never answered" % lost)
        else:
            print("ratio flood/idle: median %.2f  max %.2f" % (statistics.median(flood) / statistics.median(idle), max(flood) / max(idle)))
        print("note: each reading includes one window capture (about %d ms here)" % capture_cost(window, width))
        return lost
    finally:
        program.stop()
        for folder in folders.values():
            kill_processes_in(folder)
        services.stop()
        shutil.rmtree(home, ignore_errors=True)


def button_spans(window):
    """Centres of the rows' Start/Stop-sized success buttons, top to bottom, one per row."""
    found = []
    point = button_centre(window, SUCCESS, (0, 0, 480, 2000))
    while point:
        found.append(point)
        point = button_centre(window, SUCCESS, (0, point[1] + 20, 480, 2000))
    return found if len(found) >= 2 else None


def capture_cost(window, width):
    start = time.monotonic()
    for _ in range(5):
        header(window, width)
    return (time.monotonic() - start) * 1000 / 5


if __name__ == "__main__":
    sys.exit(1 if main(os.path.abspath(sys.argv[1])) else 0)
