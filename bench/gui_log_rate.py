#!/usr/bin/python3
"""How fast a child's lines reach the views of the real program, and how long the main loop
stalls meanwhile.

One app, "loud", whose dev command waits for a start file and then `cat`s LINES prepared lines;
it starts with the program, the popover is shown with the log panel open on it. The program runs
with ORVEL_EVENT_PROBE, so its shell writes what each view has taken and the main loop's longest
gap (a high-priority 5 ms timeout) twice a second. The time from the start file to the moment the
views with a page have taken every line gives the rate (a window's page loads at its first show,
which this bench gives only the popover; the other views take none of the lines); the peer is `cat file | cat > /dev/null` of the
same file, measured in between. Runs ROUNDS times (program restarted); prints min, median and max
of each. Run under
  xvfb-run -a -s "-screen 0 1600x900x24" dbus-run-session -- bench/gui_log_rate.py <orvel-launcher>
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
from wizard_flow_test import kill_processes_in  # noqa: E402

LINES = int(os.environ.get("ORVEL_BENCH_LINES", "1000000"))
ROUNDS = int(os.environ.get("ORVEL_BENCH_ROUNDS", "5"))
# The views with a page here: the others' pages load at their first show, which no round makes.
VIEWS = ("popover",)


def probe_lines(path):
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    except (OSError, ValueError):
        return []


def one_round(program_path, lines_file):
    home = tempfile.mkdtemp(prefix="orvel-rate-")
    folder = os.path.join(home, "projects", "loud")
    os.makedirs(folder)
    go = os.path.join(folder, "go")
    dev = "while [ ! -e go ]; do sleep 0.05; done; exec cat %s" % lines_file
    os.makedirs(os.path.join(home, ".orvel-launcher"))
    config = {
        "apps": [app("loud", folder, dev, autostart=True)],
        "cursor": {"cliPath": "agent", "apiKey": None, "autoBuildOnStop": True, "autoFixOnBuildFail": True, "httpPort": hook_port()},
        "ui": {"logPanelOpen": True, "logPanelAppId": "loud", "logPanelTab": "dev"},
        "portRegistry": registry(True),
    }
    with open(os.path.join(home, ".orvel-launcher", "config.json"), "w") as f:
        json.dump(config, f)
    probe = os.path.join(home, "probe.jsonl")
    services = Services(2)
    program = Program(home, ORVEL_EVENT_PROBE=probe)
    try:
        services.next_item()
        window = wait_for(popover, 15)
        assert window, "no popover"
        wait_for(lambda: desktop.geometry(window)[2] > 600, 15)
        time.sleep(3)  # let the four pages load and subscribe
        before = probe_lines(probe)
        base = {v: (before[-1]["views"].get(v, [0, 0])[0] if before else 0) for v in VIEWS}
        start = time.monotonic()
        open(go, "w").close()

        def done():
            reports = probe_lines(probe)
            if not reports:
                return None
            last = reports[-1]
            if all(last["views"].get(v, [0, 0])[0] - base[v] >= LINES for v in VIEWS):
                return reports
            return None
        reports = wait_for(done, 300, 0.1)
        assert reports, "the views did not take every line"
        # The first report at which every view had all lines bounds the time from above.
        for r in reports:
            if r["t"] > start and all(r["views"].get(v, [0, 0])[0] - base[v] >= LINES for v in VIEWS):
                end = r["t"]
                break
        during = [r for r in reports if start <= r["t"] <= end + 0.5]
        gap = max(r["gapMs"] for r in during)
        print("  reports during the run (gap ms / longest flush ms):",
              " ".join("%.0f/%.0f" % (r["gapMs"], r.get("flushMs", 0)) for r in during))
        sent = {v: reports[-1]["views"][v][1] - (before[-1]["views"].get(v, [0, 0])[1] if before else 0) for v in VIEWS}
        return end - start, gap, sent
    finally:
        program.stop()
        kill_processes_in(folder)
        services.stop()
        shutil.rmtree(home, ignore_errors=True)


def peer(lines_file):
    start = time.monotonic()
    subprocess.run("cat %s | cat > /dev/null" % lines_file, shell=True, check=True)
    return time.monotonic() - start


def main(program_path):
    desktop.PROGRAM = program_path
    work = tempfile.mkdtemp(prefix="orvel-rate-lines-")
    lines_file = os.path.join(work, "lines.txt")
    with open(lines_file, "w") as f:
        for n in range(LINES):
            f.write("GET /api/items/%d 200 in %d ms\n" % (n, n % 97))
    ours, peers, gaps = [], [], []
    try:
        for _ in range(ROUNDS):
            seconds, gap, sent = one_round(program_path, lines_file)
            ours.append(seconds)
            gaps.append(gap)
            peers.append(peer(lines_file))
            print("round: %.2f s, longest main-loop gap %.0f ms, events carried per view %s" % (seconds, gap, sent))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    def spread(values, fmt):
        return "min " + fmt % min(values) + "  median " + fmt % statistics.median(values) + "  max " + fmt % max(values)
    print("lines per run:              %d, %d rounds, load average %.2f" % (LINES, ROUNDS, os.getloadavg()[0]))
    print("into the popover's view (s): " + spread(ours, "%.2f"))
    print("cat file | cat (s):         " + spread(peers, "%.3f"))
    print("ratio views / cat (time):   " + spread([o / p for o, p in zip(ours, peers)], "%.1f"))
    print("longest main-loop gap (ms): " + spread(gaps, "%.0f") + " (includes the probe's 5 ms period)")


if __name__ == "__main__":
    main(os.path.abspath(sys.argv[1]))
