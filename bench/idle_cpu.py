#!/usr/bin/python3
"""CPU time the idle program spends, against a static WebKitGTK window in the same run.

The program starts on a fresh HOME with APPS apps that autostart (each a small HTTP server on a
port of its own) and is left alone: first with its popover shown, then hidden. Its CPU time and
that of its web processes (user + system, from /proc) is read over PHASE seconds in each phase.
The peer is the minimal python3-gi WebKitGTK window of startup_paint.py with a 30-row page; it runs
beside the program through both phases and is read over the same spans. The apps' own processes
are not counted in "ours"; the program's share is printed apart.
Prints every round, then CPU seconds per minute with min, median and max over the rounds, the
ratios, and the load average. Run under
  xvfb-run -a -s "-screen 0 1600x900x24" dbus-run-session -- bench/idle_cpu.py <orvel-launcher>
ORVEL_BENCH_ROUNDS (default 5), ORVEL_IDLE_SECONDS (default 60) and ORVEL_IDLE_APPS (default 10)
change the rounds, the phase length and the number of apps."""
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
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "gui"))
import desktop_test as desktop  # noqa: E402
from bench_ports import free_port, hook_port, registry  # noqa: E402,F401
from desktop_test import Services, wait_for  # noqa: E402
from startup_paint import PEER, PEER_TITLE, descendants, end, peer_page  # noqa: E402

ROUNDS = int(os.environ.get("ORVEL_BENCH_ROUNDS", "5"))
PHASE = float(os.environ.get("ORVEL_IDLE_SECONDS", "60"))
APPS = int(os.environ.get("ORVEL_IDLE_APPS", "10"))
SETTLE = 8.0
TICKS = os.sysconf("SC_CLK_TCK")
# The apps' ports: a run from the environment's first one, else each one the kernel picks.
FIRST_PORT = os.environ.get("ORVEL_IDLE_FIRST_PORT")
PORTS = [int(FIRST_PORT) + i for i in range(APPS)] if FIRST_PORT else [free_port() for _ in range(APPS)]

SERVER = "import http.server, sys\nhttp.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), http.server.BaseHTTPRequestHandler).serve_forever()\n"


def app(index, folder):
    port = PORTS[index]
    command = "python3 serve.py %d" % port
    return {"id": "app%02d" % index, "name": "App %02d" % index, "subfolder": folder, "icon": None,
            "port": port, "autoPort": False, "devCommand": command, "buildCommand": "true",
            "startCommand": command, "devEnabled": True, "buildEnabled": False, "startEnabled": False,
            "cursorProjectPath": None, "groupId": None, "groupLabel": None, "packagePath": None,
            "autoStartDev": True, "autoStartProd": False, "sessionRunningDev": False,
            "sessionRunningProd": False, "preferredMode": "dev", "customCommands": []}


def write_home(home, count):
    folders = []
    for index in range(count):
        folder = os.path.join(home, "projects", "app%02d" % index)
        os.makedirs(folder)
        with open(os.path.join(folder, "serve.py"), "w") as f:
            f.write(SERVER)
        folders.append(folder)
    os.makedirs(os.path.join(home, ".orvel-launcher"))
    config = {
        "apps": [app(i, folder) for i, folder in enumerate(folders)],
        "cursor": {"cliPath": "agent", "apiKey": None, "autoBuildOnStop": False,
                   "autoFixOnBuildFail": False, "httpPort": hook_port()},
        "ui": {},
        "portRegistry": registry(False),
    }
    with open(os.path.join(home, ".orvel-launcher", "config.json"), "w") as f:
        json.dump(config, f)


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def cpu_ticks(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return None


def groups(root):
    """CPU ticks of the process itself and of its web processes (the apps' processes left out)."""
    main, web = {}, {}
    for pid in descendants(root):
        ticks = cpu_ticks(pid)
        if ticks is None:
            continue
        if pid == root:
            main[pid] = ticks
        elif comm(pid).startswith("WebKit"):
            web[pid] = ticks
    return main, web


def spent(before, after):
    """Ticks spent between two readings; a process that appeared in between counts from zero."""
    return sum(ticks - before.get(pid, 0) for pid, ticks in after.items())


def per_minute(ticks, seconds):
    return ticks / TICKS * 60.0 / seconds


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def measure(program, peer):
    """CPU seconds per minute over one phase: ours (program and web processes), the program's
    alone, the peer's (its python process and its web processes)."""
    main0, web0 = groups(program.pid)
    peer0 = dict(kv for group in groups(peer.pid) for kv in group.items())
    start = time.monotonic()
    time.sleep(PHASE)
    main1, web1 = groups(program.pid)
    peer1 = dict(kv for group in groups(peer.pid) for kv in group.items())
    seconds = time.monotonic() - start
    main = per_minute(spent(main0, main1), seconds)
    web = per_minute(spent(web0, web1), seconds)
    return main + web, main, per_minute(spent(peer0, peer1), seconds)


def end_apps(folder):
    """Ends the apps' servers: the program leaves running apps running when it quits."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/cwd" % entry).startswith(folder + os.sep):
                os.kill(int(entry), signal.SIGKILL)
        except OSError:
            pass


def listening(port):
    import socket
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def one_round(program_path, work, peer_argv, round_no):
    home = tempfile.mkdtemp(prefix="home-", dir=work)
    write_home(home, APPS)
    env = dict(os.environ, HOME=home, NO_AT_BRIDGE="1")
    env.pop("XDG_RUNTIME_DIR", None)
    peer_home = tempfile.mkdtemp(prefix="peer-", dir=work)
    peer = subprocess.Popen(peer_argv, env=dict(env, HOME=peer_home), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    program = subprocess.Popen([program_path], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        window = wait_for(desktop.popover, 30)
        assert window, "the popover was never shown"
        assert wait_for(lambda: desktop.visible_windows(PEER_TITLE), 30), "no peer window"
        up = wait_for(lambda: all(listening(port) for port in PORTS), 60, 0.2)
        assert up, "the apps did not all start"
        time.sleep(SETTLE)
        shown = measure(program, peer)
        shown_load = load()
        desktop.request_close(window)
        assert wait_for(lambda: desktop.popover() is None, 10), "the popover did not hide"
        time.sleep(SETTLE / 2)
        hidden = measure(program, peer)
        hidden_load = load()
        for phase, (ours, main, peer_cpu), at in (("shown", shown, shown_load),
                                                   ("hidden", hidden, hidden_load)):
            print("round %d %-6s ours %.2f CPU-s/min (program %.2f, web processes %.2f)  peer %.2f  "
                  "ratio %s  (load %s)" % (round_no, phase, ours, main, ours - main, peer_cpu,
                                           ratio(ours, peer_cpu), at), flush=True)
        return shown, hidden
    finally:
        end(program, stop_first=True)
        end(peer)
        end_apps(home)
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(peer_home, ignore_errors=True)


def ratio(ours, peer):
    return "%.2f" % (ours / peer) if peer else "n/a (peer used no measurable CPU)"


def spread(values):
    return "min %.2f  median %.2f  max %.2f" % (min(values), statistics.median(values), max(values))


def main(program_path):
    work = tempfile.mkdtemp(prefix="orvel-idle-")
    page = os.path.join(work, "peer.html")
    with open(page, "w") as f:
        f.write(peer_page(30))
    peer_script = os.path.join(work, "peer.py")
    with open(peer_script, "w") as f:
        f.write(PEER)
    services = Services(2)
    rounds = []
    try:
        for round_no in range(ROUNDS):
            rounds.append(one_round(program_path, work, ["/usr/bin/python3", peer_script, page], round_no))
    finally:
        services.stop()
        shutil.rmtree(work, ignore_errors=True)

    print("%d apps running, %.0f s per phase, %d rounds, CPU seconds per minute (program and its web "
          "processes; the peer's window beside it):" % (APPS, PHASE, len(rounds)))
    for index, phase in ((0, "shown"), (1, "hidden")):
        ours = [r[index][0] for r in rounds]
        main = [r[index][1] for r in rounds]
        web = [o - m for o, m in zip(ours, main)]
        peer = [r[index][2] for r in rounds]
        ratios = [o / p for o, p, in zip(ours, peer) if p]
        print("  popover %-6s ours %s (program %s; web processes %s)" % (
            phase, spread(ours), spread(main), spread(web)))
        print("  %-14s peer %s | ratio %s" % (
            "", spread(peer), spread(ratios) if len(ratios) == len(ours) else
            "n/a in %d of %d rounds (the peer used no measurable CPU)" % (len(ours) - len(ratios), len(ours))))
    print("load %s" % load())


if __name__ == "__main__":
    main(os.path.abspath(sys.argv[1]))
