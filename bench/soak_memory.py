#!/usr/bin/python3
"""Memory and threads of the headless host under two loads, against their targets.

Long line: one app whose dev command prints LONG_MB megabytes without a line feed and ends;
the host's peak resident size (VmHWM) once the line's event has come out, against the line's
length (target: at most 2x the longest line held). The peer is `cat` of the same output into
/dev/null, which holds nothing: its VmHWM shows the floor a reader that keeps no line has.

Soak: APPS apps whose dev command is a small HTTP server on a kernel-given port, started and
stopped for SOAK_SECONDS in waves of WAVE apps (by default all of them: started together, each
until its server says it listens, then stopped together). Threads and resident size are sampled
every 50 ms; after the soak the host idles IDLE_SECONDS and its resident size is read (targets: at
most 32 threads, at most 50 MB after the idle). Its figures are set against those targets, which
stand for the peer here: a supervisor that keeps the runs' lines costs more than one that keeps
none, so no program that keeps nothing is a fair peer.

Desktop long line (`desktop-long`, with the desktop program in place of the host, under Xvfb and a
D-Bus session): the same line from an app the program starts at launch, its lines reaching the
popover's view; the program's VmHWM (target: at most 3x the line) and its web process's, read once
the run has ended and the views have taken what they were sent (the shell's event probe stops
moving).

Desktop soak (`desktop-soak`, the desktop program under Xvfb and a D-Bus session, started as the
GUI tests start it, with the accessibility bridge on, but with the engine's own renderer, as a user
runs it: the tests' `WEBKIT_DISABLE_COMPOSITING_MODE=1` is not set): the soak above, driven the way a user
drives it. The program has no command channel from outside, so every start and stop is a press of
an app row's Start or Stop button in the popover, found by its accessible name and pressed with
xdotool, one after another, each once the last has taken (its label changed), as a user watches
what they press. The list is virtual (only rows in view exist); rather than scroll it between
presses, the popover is given the screen's height (`windowHeight` in the stored layout, the
screen's height less a margin) so that every app's row is in view, as for a user with a tall
popover. A screen too short for APPS rows fails at once and says so: run under
`xvfb-run -a -s "-screen 0 1280x2100x24"` for 30 apps, or lower ORVEL_SOAK_APPS. An app counts as
started when its server answers an HTTP request on the port it listens on and its row shows it
"Running" with a Stop button, and as stopped when its process is gone and its row shows "Stopped"
with a Start button again. Before the soak the program idles SETTLE_SECONDS once its rows have
shown, so that its start-up work (the folders' first measuring and inspection) is done. The
program and its web process are sampled every 50 ms (threads, VmRSS), and read (VmRSS, RssAnon,
VmHWM, threads) before the soak, after the first wave, after the soak and after the idle.
Durations default to a soak of 120 s and an idle of 30 s (ORVEL_SOAK_SECONDS,
ORVEL_SOAK_IDLE_SECONDS).
Targets: at most 32 threads in the program, and its RSS after the idle at most its RSS before the
soak plus GROWTH_MB (4 MB by default). A leak shows as growth, so the judge is the program's own
RSS before the soak, not a fixed size (the host's 50 MB is the host's; the desktop program also
holds the toolkit, the web engine's UI side and their fonts). What a run may leave behind is
bounded and small: the log store keeps at most 5,000 lines per app (a few hundred bytes a start
here), the run table one entry per app and mode, and the start workers are joined. The rest of a
soak's trace is heap the allocator kept once freed: the high-water mark of the first wave, nearly
all of it the two 128 KiB read buffers of each run's pipes (30 apps: 7.5 MiB), which glibc takes
from its arenas once its moving mmap threshold has passed their size. The program hands those free
pages back once its runs have stayed the same for about 10 s after they changed, well within the
idle; 4 MB is what the 30 apps' share of the heap and of their lines may take; a leak grows past
it. The growth from the end of the first
wave to the end of the idle is printed beside, with that growth per later start: a leak shows
there as a figure that does not fall as the soak lengthens. The web process has no target here
(its heap follows the page's garbage collector, whose timing the program does not decide) and is
reported beside.

Each load runs ROUNDS times on a fresh host with a temp HOME; min/median/max are printed with the
load average. A target is met by the median of the rounds; the bench exits with status 1 when
one is missed. Usage: bench/soak_memory.py <orvel-host|orvel-launcher>
[long|soak|desktop-long|desktop-soak]
"""
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_record import app  # noqa: E402
from bench_ports import hook_port, registry  # noqa: E402
from proc_tree import descendants  # noqa: E402

ROUNDS = int(os.environ.get("ORVEL_BENCH_ROUNDS", "5"))
LONG_MB = int(os.environ.get("ORVEL_BENCH_LONG_MB", "100"))
APPS = int(os.environ.get("ORVEL_SOAK_APPS", "30"))
WAVE = int(os.environ.get("ORVEL_SOAK_WAVE", "30"))
SOAK_SECONDS = float(os.environ.get("ORVEL_SOAK_SECONDS", "300"))
IDLE_SECONDS = float(os.environ.get("ORVEL_SOAK_IDLE_SECONDS", "60"))
SETTLE_SECONDS = float(os.environ.get("ORVEL_SOAK_SETTLE_SECONDS", "10"))
GROWTH_MB = float(os.environ.get("ORVEL_SOAK_GROWTH_MB", "4"))
# The desktop soak drives the popover by pointer; its defaults make a round a few minutes.
DESKTOP_SOAK_SECONDS = float(os.environ.get("ORVEL_SOAK_SECONDS", "120"))
DESKTOP_IDLE_SECONDS = float(os.environ.get("ORVEL_SOAK_IDLE_SECONDS", "30"))

SERVER = "exec python3 -u -m http.server 0 --bind 127.0.0.1"


def status_fields(pid):
    fields = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
    except OSError:
        pass
    return fields


def kib(fields, key):
    return int(fields.get(key, "0 kB").split()[0])


class Host:
    """A host on a temp HOME whose output is read on a thread, answers matched by id."""

    def __init__(self, host_path, apps):
        self.home = tempfile.mkdtemp(prefix="orvel-soak-")
        self.folders = []
        entries = []
        for i, dev in enumerate(apps):
            folder = os.path.join(self.home, "projects", "app%d" % i)
            os.makedirs(folder)
            self.folders.append(folder)
            entries.append(app("app%d" % i, folder, dev))
        os.makedirs(os.path.join(self.home, ".orvel-launcher"))
        # The hook endpoint takes a kernel-given port, never the one a running launcher holds.
        config = {"apps": entries,
                  "cursor": {"cliPath": "agent", "apiKey": None, "autoBuildOnStop": False,
                             "autoFixOnBuildFail": False, "httpPort": 0}}
        with open(os.path.join(self.home, ".orvel-launcher", "config.json"), "w") as f:
            json.dump(config, f)
        env = dict(os.environ, HOME=self.home)
        self.proc = subprocess.Popen([host_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env)
        self.lock = threading.Condition()
        self.answers = {}
        self.lines = []  # (appId, text) of every log-line, texts cut to 200 characters
        self.longest = 0
        self.next_id = 1
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for raw in self.proc.stdout:
            try:
                line = json.loads(raw)
            except ValueError:
                continue
            with self.lock:
                if "id" in line:
                    self.answers[line["id"]] = line
                elif line.get("event") == "log-line":
                    payload = line["payload"]
                    text = payload.get("text", "")
                    self.longest = max(self.longest, len(text))
                    self.lines.append((payload.get("appId"), text[:200]))
                self.lock.notify_all()

    def call(self, cmd, args, timeout=60):
        with self.lock:
            request_id = self.next_id
            self.next_id += 1
        self.proc.stdin.write((json.dumps({"id": request_id, "cmd": cmd, "args": args}) + "\n")
                              .encode())
        self.proc.stdin.flush()
        with self.lock:
            if not self.lock.wait_for(lambda: request_id in self.answers, timeout):
                raise RuntimeError("no answer to %s" % cmd)
            return self.answers.pop(request_id)

    def wait(self, test, timeout):
        with self.lock:
            return self.lock.wait_for(lambda: test(self), timeout)

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(20)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        for folder in self.folders:
            kill_processes_in(folder)
        shutil.rmtree(self.home, ignore_errors=True)


def kill_processes_in(folder):
    """Ends whatever still runs in one of our apps' folders (a server a crash left behind)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/cwd" % entry) == folder:
                os.kill(int(entry), 9)
        except OSError:
            pass


class Sampler:
    def __init__(self, pid):
        self.pid = pid
        self.threads = 0
        self.rss_kib = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.05):
            fields = status_fields(self.pid)
            self.threads = max(self.threads, int(fields.get("Threads", "0")))
            self.rss_kib = max(self.rss_kib, kib(fields, "VmRSS"))

    def end(self):
        self.stop.set()
        self.thread.join()


def long_line_round(host_path):
    size = LONG_MB * 1024 * 1024
    # The line ends with the pipe, when the command has printed it all and ended.
    dev = "head -c %d /dev/zero | tr '\\0' a" % size
    host = Host(host_path, [dev])
    try:
        host.call("get_config", {})  # started and idle
        idle = kib(status_fields(host.proc.pid), "VmRSS")
        assert host.call("process_start", {"appId": "app0", "mode": "dev"})["ok"]
        assert host.wait(lambda h: h.longest >= size, 120), "the long line never came out"
        time.sleep(0.5)
        fields = status_fields(host.proc.pid)
        return kib(fields, "VmHWM") * 1024, idle * 1024, kib(fields, "VmRSS") * 1024
    finally:
        host.close()


def command_of(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def desktop_long_round(program_path):
    """VmHWM of the desktop program and of its web process once a long line has gone through."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "gui"))
    from desktop_test import Services  # noqa: E402
    size = LONG_MB * 1024 * 1024
    dev = "head -c %d /dev/zero | tr '\\0' a" % size
    home = tempfile.mkdtemp(prefix="orvel-soak-desktop-")
    folder = os.path.join(home, "projects", "app0")
    os.makedirs(folder)
    os.makedirs(os.path.join(home, ".orvel-launcher"))
    with open(os.path.join(home, ".orvel-launcher", "config.json"), "w") as f:
        json.dump({"apps": [app("app0", folder, dev, autostart=True)],
                   "cursor": {"cliPath": "agent", "apiKey": None, "autoBuildOnStop": False,
                              "autoFixOnBuildFail": False, "httpPort": 0}}, f)
    probe = os.path.join(home, "probe.jsonl")
    services = Services(2)
    env = dict(os.environ, HOME=home, NO_AT_BRIDGE="1", ORVEL_EVENT_PROBE=probe)
    env.pop("XDG_RUNTIME_DIR", None)
    proc = subprocess.Popen([program_path], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 180
        started = False
        while time.monotonic() < deadline:
            running = any("head -c" in command_of(p) for p in descendants(proc.pid))
            started = started or running
            if started and not running:
                break
            time.sleep(0.05)
        assert started, "the app never started"
        # The views have taken what they were sent when the probe's counts stop moving.
        last, steady = None, 0
        while time.monotonic() < deadline and steady < 4:
            time.sleep(0.5)
            try:
                with open(probe) as f:
                    lines = [line for line in f if line.strip()]
                views = json.loads(lines[-1])["views"] if lines else None
            except (OSError, ValueError):
                views = None
            steady = steady + 1 if views is not None and views == last else 0
            last = views
        web = [p for p in descendants(proc.pid) if "WebKitWebProcess" in command_of(p)]
        program_peak = kib(status_fields(proc.pid), "VmHWM") * 1024
        web_peak = max((kib(status_fields(p), "VmHWM") * 1024 for p in web), default=0)
        return program_peak, web_peak, last
    finally:
        proc.terminate()
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        services.stop()
        kill_processes_in(folder)
        shutil.rmtree(home, ignore_errors=True)


def desktop_long_main(program_path):
    peaks, webs, peers = [], [], []
    for _ in range(ROUNDS):
        peak, web, views = desktop_long_round(program_path)
        peer = peer_round()
        peaks.append(peak)
        webs.append(web)
        peers.append(peer)
        print("round: program VmHWM %.1f MB, web process VmHWM %.1f MB, cat %.1f MB, views %s"
              % (peak / MB, web / MB, peer / MB, views), flush=True)
    line = LONG_MB * MB
    ratios = [p / line for p in peaks]
    print("desktop long line of %d MB, %d rounds, load average %.2f"
          % (LONG_MB, ROUNDS, os.getloadavg()[0]))
    print("  program VmHWM:       %s" % spread(peaks, MB, " MB"))
    print("  web process VmHWM:   %s" % spread(webs, MB, " MB"))
    print("  peer cat VmHWM:      %s" % spread(peers, MB, " MB"))
    print("  ratio VmHWM / line:  %s   (target at most 3.0%s)" % (spread(ratios), verdict(ratios, 3.0)))
    print("  ratio web VmHWM / line: %s" % spread([w / line for w in webs]))
    return missed("desktop long line VmHWM / line", ratios, 3.0)


def peer_round():
    size = LONG_MB * 1024 * 1024
    # `cat` keeps nothing; its peak is what any reader of the pipe costs.
    probe = subprocess.run(["/usr/bin/time", "-f", "%M", "/bin/sh", "-c",
                            "head -c %d /dev/zero | tr '\\0' a | cat > /dev/null" % size],
                           capture_output=True, text=True)
    return int(probe.stderr.strip().splitlines()[-1]) * 1024


def soak_round(host_path):
    host = Host(host_path, [SERVER] * APPS)
    try:
        host.call("get_config", {})
        start_rss = kib(status_fields(host.proc.pid), "VmRSS")
        sampler = Sampler(host.proc.pid)
        end = time.monotonic() + SOAK_SECONDS
        first = 0
        waves = 0
        while time.monotonic() < end:
            wave = ["app%d" % ((first + i) % APPS) for i in range(min(WAVE, APPS))]
            first = (first + WAVE) % APPS
            with host.lock:
                seen = len(host.lines)
            for app_id in wave:
                assert host.call("process_start", {"appId": app_id, "mode": "dev"})["ok"]
            ready = host.wait(lambda h: {a for a, t in h.lines[seen:] if "Serving HTTP" in t}
                              >= set(wave), 60)
            assert ready, "a wave's servers did not all come up"
            for app_id in wave:
                assert host.call("process_stop", {"appId": app_id, "mode": "dev"})["ok"]
            waves += 1
        after_soak = kib(status_fields(host.proc.pid), "VmRSS")
        time.sleep(IDLE_SECONDS)
        sampler.end()
        fields = status_fields(host.proc.pid)
        return {"threads": sampler.threads, "peak_rss": sampler.rss_kib * 1024,
                "start_rss": start_rss * 1024, "after_soak": after_soak * 1024,
                "after_idle": kib(fields, "VmRSS") * 1024,
                "idle_threads": int(fields.get("Threads", "0")), "waves": waves}
    finally:
        host.close()


class Samplers:
    """The desktop program and its web process, sampled together every 50 ms."""

    def __init__(self, program_pid):
        self.program = Sampler(program_pid)
        self.web = Sampler(web_process(program_pid))

    def end(self):
        self.program.end()
        self.web.end()


def web_process(program_pid):
    web = [p for p in descendants(program_pid) if "WebKitWebProcess" in command_of(p)]
    return web[0] if web else 0


def memory(pid):
    """VmRSS, VmHWM (bytes) and threads of a process now."""
    fields = status_fields(pid)
    return {"rss": kib(fields, "VmRSS") * 1024, "hwm": kib(fields, "VmHWM") * 1024,
            "anon": kib(fields, "RssAnon") * 1024, "threads": int(fields.get("Threads", "0"))}


def listening_ports(pid):
    """The TCP ports a process listens on, from its socket descriptors and its net table."""
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        ports = []
        for table in ("tcp", "tcp6"):
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                for line in f.readlines()[1:]:
                    cells = line.split()
                    if cells[3] == "0A" and cells[9] in inodes:
                        ports.append(int(cells[1].rsplit(":", 1)[1], 16))
        return ports
    except OSError:
        return []


def answers_http(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as conn:
            conn.sendall(b"GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
            # Read to the end: a client that hangs up early has the server log a traceback.
            reply = b""
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                reply += chunk
            return reply.startswith(b"HTTP/1.0 200")
    except OSError:
        return False


def processes_by_folder(program_pid):
    """Our apps' processes below the program, by the folder they run in."""
    found = {}
    for pid in descendants(program_pid):
        try:
            found.setdefault(os.readlink("/proc/%d/cwd" % pid), []).append(pid)
        except OSError:
            pass
    return found


class Popover:
    """The popover's app rows as the accessibility tree shows them: each row's Start/Stop button."""

    ROW = re.compile(r"app\d+")

    def __init__(self, manage):
        self.manage = manage

    def rows(self):
        """App name -> (its row's Start or Stop button, the row's status), of the rows showing
        now, in one walk."""
        manage = self.manage
        found, row, box, status = {}, None, None, None
        for frame in manage._frames():
            if frame.get_name() != "Orvel Launcher" or not manage._showing(frame):
                continue
            for node in manage._walk(frame):
                try:
                    role, name = node.get_role_name(), node.get_name() or ""
                    if role == "list item" and self.ROW.fullmatch(name) and manage._showing(node):
                        row, box, status = name, manage.extents(node), None
                    elif row and role == "image" and name in STATUSES:
                        status = name
                    elif (row and role == "push button" and name in ("Start", "Stop")
                          and manage._showing(node)):
                        x, y, width, height = manage.extents(node)
                        # The button is the row's when its centre lies in the row.
                        cx, cy = x + width // 2, y + height // 2
                        if box[0] <= cx < box[0] + box[2] and box[1] <= cy < box[1] + box[3]:
                            found.setdefault(row, (node, status))
                except Exception:
                    continue
        return found

    def wait_rows(self, names, label, status, timeout):
        """The rows once every named one's button reads `label` and its status `status`; None
        when they never all do."""
        def look():
            rows = self.rows()
            shown = [n for n in names if n in rows and rows[n][1] == status
                     and self.manage.name_of(rows[n][0]) == label]
            return rows if len(shown) == len(names) else None
        return wait_until(look, timeout, 0.2)


# What a row's status dot says.
STATUSES = ("Running", "Starting", "Waiting", "Stopped")


def wait_until(check, timeout, step):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def desktop_soak_config(home, screen_height):
    folders, entries = {}, []
    for i in range(APPS):
        name = "app%d" % i
        folder = os.path.join(home, "projects", name)
        os.makedirs(folder)
        folders[name] = folder
        entries.append(app(name, folder, SERVER))
    os.makedirs(os.path.join(home, ".orvel-launcher"))
    # Every row in view: the popover at the screen's top, as tall as the screen leaves room for.
    ui = {"mainPanelWidth": 480, "windowHeight": screen_height - 60, "windowX": 0, "windowY": 0}
    with open(os.path.join(home, ".orvel-launcher", "config.json"), "w") as f:
        json.dump({"apps": entries,
                   "cursor": {"cliPath": "agent", "apiKey": None, "autoBuildOnStop": False,
                              "autoFixOnBuildFail": False, "httpPort": hook_port()},
                   "ui": ui, "portRegistry": registry(False)}, f)
    return folders


def press(manage, rows, names, label):
    """Presses each named row's button, as a user does: the next once this one has taken (its
    label is no longer `label`)."""
    for name in names:
        button = rows[name][0]
        manage.click(button)
        if not wait_until(lambda: manage.name_of(button) != label, 10, 0.05):
            failed("the press of %s's %s button did not take" % (name, label))


def failed(message):
    """Stops the round, with a screenshot of the display where ORVEL_SOAK_SHOT names a file."""
    if os.environ.get("ORVEL_SOAK_SHOT"):
        subprocess.run(["import", "-window", "root", os.environ["ORVEL_SOAK_SHOT"]])
    raise AssertionError(message)


def desktop_wave(manage, popover, program_pid, folders, wave):
    """Starts the wave's apps from their rows, waits until each listens and answers and its row
    says so, then stops them the same way until their processes are gone."""
    rows = popover.wait_rows(wave, "Start", "Stopped", 30)
    assert rows, "a wave's rows do not all show Start"
    press(manage, rows, wave, "Start")
    answered = set()

    def all_answer():
        by_folder = processes_by_folder(program_pid)
        for name in wave:
            if name not in answered and any(
                    answers_http(port) for pid in by_folder.get(folders[name], [])
                    for port in listening_ports(pid)):
                answered.add(name)
        return len(answered) == len(wave)
    if not wait_until(all_answer, 60, 0.1):
        missing = sorted(set(wave) - answered)
        rows = popover.rows()
        by_folder = processes_by_folder(program_pid)
        failed("servers never answered: %s" % ", ".join(
            "%s (row %s/%s, processes %s)" % (name, manage.name_of(rows[name][0]) if name in rows else "-",
                                              rows[name][1] if name in rows else "-",
                                              by_folder.get(folders[name]))
            for name in missing))
    rows = popover.wait_rows(wave, "Stop", "Running", 30)
    assert rows, "a wave's rows do not all show Running once their servers answer"
    press(manage, rows, wave, "Stop")

    def all_gone():
        by_folder = processes_by_folder(program_pid)
        return not any(by_folder.get(folders[name]) for name in wave)
    assert wait_until(all_gone, 60, 0.1), "a stopped app's process is still there"
    assert popover.wait_rows(wave, "Start", "Stopped", 30), "a stopped app's row does not show Start again"


def desktop_soak_round(program_path, services, manage):
    width, height = (int(v) for v in manage.xdotool("getdisplaygeometry").split())
    home = tempfile.mkdtemp(prefix="orvel-soak-desktop-")
    folders = desktop_soak_config(home, height)
    manage.PROGRAM = program_path
    run = manage.Program(home, as_user=True)
    pid = run.proc.pid
    popover = Popover(manage)
    try:
        services.next_item()
        assert wait_until(lambda: manage.desktop.popover(), 30, 0.1), "the popover never showed"
        shown = wait_until(lambda: len(popover.rows()) == APPS, 60, 0.5)
        assert shown, ("only %d of %d rows are in view on a %dx%d screen: give the screen more "
                       "height or lower ORVEL_SOAK_APPS" % (len(popover.rows()), APPS, width, height))
        time.sleep(SETTLE_SECONDS)
        samplers = Samplers(pid)
        before, web_before = memory(pid), memory(samplers.web.pid)
        end = time.monotonic() + DESKTOP_SOAK_SECONDS
        first, waves, after_first = 0, 0, None
        names = sorted(folders, key=lambda n: int(n[3:]))
        while time.monotonic() < end:
            wave = [names[(first + i) % APPS] for i in range(min(WAVE, APPS))]
            first = (first + WAVE) % APPS
            desktop_wave(manage, popover, pid, folders, wave)
            waves += 1
            if after_first is None:
                after_first = memory(pid)
        after_soak = memory(pid)
        time.sleep(DESKTOP_IDLE_SECONDS)
        samplers.end()
        after_idle, web_after = memory(pid), memory(samplers.web.pid)
        return {"waves": waves, "starts": waves * min(WAVE, APPS), "threads": samplers.program.threads,
                "before": before, "after_first": after_first, "after_soak": after_soak,
                "after_idle": after_idle, "peak_rss": samplers.program.rss_kib * 1024,
                "web_before": web_before, "web_after": web_after,
                "web_threads": samplers.web.threads, "web_peak_rss": samplers.web.rss_kib * 1024}
    finally:
        run.proc.terminate()
        try:
            run.proc.wait(20)
        except subprocess.TimeoutExpired:
            run.kill()
        for folder in folders.values():
            kill_processes_in(folder)
        shutil.rmtree(home, ignore_errors=True)


def desktop_soak_main(program_path):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "gui"))
    import manage_test as manage  # noqa: E402
    manage.desktop.PROGRAM = program_path
    services = manage.desktop.Services(2)
    results = []
    try:
        for _ in range(ROUNDS):
            r = desktop_soak_round(program_path, services, manage)
            results.append(r)
            print("round: %d waves (%d starts), program threads before %d / peak %d / after idle %d, RSS before %.1f / "
                  "after the first wave %.1f / peak %.1f / after soak %.1f / after %.0f s idle %.1f MB, "
                  "VmHWM %.1f MB; web process RSS before %.1f / peak %.1f / after idle %.1f MB, "
                  "VmHWM %.1f MB, peak threads %d (load %.2f)"
                  % (r["waves"], r["starts"], r["before"]["threads"], r["threads"],
                     r["after_idle"]["threads"],
                     r["before"]["rss"] / MB, r["after_first"]["rss"] / MB, r["peak_rss"] / MB,
                     r["after_soak"]["rss"] / MB, DESKTOP_IDLE_SECONDS, r["after_idle"]["rss"] / MB,
                     r["after_idle"]["hwm"] / MB, r["web_before"]["rss"] / MB,
                     r["web_peak_rss"] / MB, r["web_after"]["rss"] / MB, r["web_after"]["hwm"] / MB,
                     r["web_threads"], os.getloadavg()[0]), flush=True)
    finally:
        services.stop()
    print("desktop soak of %d apps in waves of %d for %.0f s, idle %.0f s, %d rounds, load average %.2f"
          % (APPS, WAVE, DESKTOP_SOAK_SECONDS, DESKTOP_IDLE_SECONDS, ROUNDS, os.getloadavg()[0]))
    threads = [r["threads"] for r in results]
    growth = [(r["after_idle"]["rss"] - r["before"]["rss"]) / MB for r in results]
    soak_share = [(r["after_idle"]["rss"] - r["after_first"]["rss"]) / MB for r in results]
    print("  program peak threads:            %s   (target at most 32%s)"
          % (spread(threads), verdict(threads, 32)))
    print("  program RSS before the soak:     %s" % spread([r["before"]["rss"] for r in results], MB, " MB"))
    print("  program RSS peak:                %s" % spread([r["peak_rss"] for r in results], MB, " MB"))
    print("  program RSS after idle:          %s" % spread([r["after_idle"]["rss"] for r in results], MB, " MB"))
    print("  program VmHWM:                   %s" % spread([r["after_idle"]["hwm"] for r in results], MB, " MB"))
    print("  program RSS after idle - before: %s   (target at most %.1f MB%s)"
          % (spread(growth, 1.0, " MB"), GROWTH_MB, verdict(growth, GROWTH_MB)))
    print("  program RSS after idle - after the first wave: %s" % spread(soak_share, 1.0, " MB"))
    print("  program RSS growth per start after the first wave: %s"
          % spread([share * 1024 / max(1, r["starts"] - min(WAVE, APPS))
                    for share, r in zip(soak_share, results)], 1.0, " KiB"))
    for key, label in (("before", "before the soak"), ("after_first", "after the first wave"),
                       ("after_idle", "after idle")):
        print("  program anonymous RSS %-20s %s" % (label + ":", spread([r[key]["anon"] for r in results], MB, " MB")))
    print("  program threads before the soak: %s" % spread([r["before"]["threads"] for r in results]))
    print("  program threads after idle:      %s" % spread([r["after_idle"]["threads"] for r in results]))
    print("  web process peak threads:        %s" % spread([r["web_threads"] for r in results]))
    print("  web process RSS before the soak: %s" % spread([r["web_before"]["rss"] for r in results], MB, " MB"))
    print("  web process RSS peak:            %s" % spread([r["web_peak_rss"] for r in results], MB, " MB"))
    print("  web process RSS after idle:      %s" % spread([r["web_after"]["rss"] for r in results], MB, " MB"))
    print("  web process VmHWM:               %s" % spread([r["web_after"]["hwm"] for r in results], MB, " MB"))
    print("  web process RSS after idle - before: %s"
          % spread([(r["web_after"]["rss"] - r["web_before"]["rss"]) / MB for r in results], 1.0, " MB"))
    return (missed("desktop soak program peak threads", threads, 32)
            + missed("desktop soak program RSS growth (MB)", growth, GROWTH_MB))


def spread(values, scale=1.0, unit=""):
    values = [v / scale for v in values]
    return "min %.1f%s / median %.1f%s / max %.1f%s" % (
        min(values), unit, statistics.median(values), unit, max(values), unit)


MB = 1024.0 * 1024.0


def long_main(host_path):
    peaks, idles, afters, peers = [], [], [], []
    for _ in range(ROUNDS):
        peak, idle, after = long_line_round(host_path)
        peer = peer_round()
        peaks.append(peak)
        idles.append(idle)
        afters.append(after)
        peers.append(peer)
        print("round: host VmHWM %.1f MB (idle before %.1f MB, after %.1f MB), cat %.1f MB"
              % (peak / MB, idle / MB, after / MB, peer / MB), flush=True)
    line = LONG_MB * MB
    print("long line of %d MB, %d rounds, load average %.2f"
          % (LONG_MB, ROUNDS, os.getloadavg()[0]))
    print("  host VmHWM:          %s" % spread(peaks, MB, " MB"))
    print("  host VmRSS after:    %s" % spread(afters, MB, " MB"))
    print("  peer cat VmHWM:      %s" % spread(peers, MB, " MB"))
    ratios = [p / line for p in peaks]
    print("  ratio VmHWM / line:  %s   (target at most 2.0%s)"
          % (spread(ratios), verdict(ratios, 2.0)))
    print("  ratio host / cat:    %s" % spread([p / q for p, q in zip(peaks, peers)]))
    return missed("long line VmHWM / line", ratios, 2.0)


def soak_main(host_path):
    results = []
    for _ in range(ROUNDS):
        r = soak_round(host_path)
        results.append(r)
        print("round: %d waves, peak threads %d, RSS start %.1f / peak %.1f / after soak %.1f / "
              "after %.0f s idle %.1f MB, threads idle %d"
              % (r["waves"], r["threads"], r["start_rss"] / MB, r["peak_rss"] / MB,
                 r["after_soak"] / MB, IDLE_SECONDS, r["after_idle"] / MB, r["idle_threads"]),
              flush=True)
    print("soak of %d apps in waves of %d for %.0f s, %d rounds, load average %.2f"
          % (APPS, WAVE, SOAK_SECONDS, ROUNDS, os.getloadavg()[0]))
    threads = [r["threads"] for r in results]
    idle_mb = [r["after_idle"] / MB for r in results]
    print("  peak threads:        %s   (target at most 32%s)"
          % (spread(threads), verdict(threads, 32)))
    print("  RSS peak:            %s" % spread([r["peak_rss"] for r in results], MB, " MB"))
    print("  RSS after idle:      %s   (target at most 50 MB%s)"
          % (spread(idle_mb, 1.0, " MB"), verdict(idle_mb, 50)))
    print("  ratio RSS after idle / target: %s"
          % spread([r["after_idle"] / (50 * MB) for r in results]))
    return missed("soak peak threads", threads, 32) + missed("soak RSS after idle (MB)", idle_mb, 50)


def verdict(values, goal):
    """The note a row's goal gets: met or missed, on the median."""
    return ": met" if statistics.median(values) <= goal else ": MISSED"


def missed(name, values, goal):
    median = statistics.median(values)
    return [] if median <= goal else ["%s: median %.2f, goal at most %.2f" % (name, median, goal)]


if __name__ == "__main__":
    which = sys.argv[2] if len(sys.argv) > 2 else "both"
    path = os.path.abspath(sys.argv[1])
    misses = []
    if which == "desktop-long":
        misses += desktop_long_main(path)
    if which == "desktop-soak":
        misses += desktop_soak_main(path)
    if which in ("long", "both"):
        misses += long_main(path)
    if which in ("soak", "both"):
        misses += soak_main(path)
    for line in misses:
        print("goal missed: " + line)
    sys.exit(1 if misses else 0)
