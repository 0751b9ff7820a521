#!/usr/bin/python3
"""The editor's stop hook end to end: a real Node project registered with the program, the stop-hook
script the program wrote into it, the live hook endpoint, a real build and production server, and a
stand-in for the editor's command-line agent on PATH. A good build restarts the production server
(a new process answers on its port); a failing one hands its last lines to the agent in a fix run.
Against the headless host every step shows as an editor event, a log line and a notice; against the
real program the notices reach a real notification server (dunst on the test's session bus). Run
under
  xvfb-run -a -s "-screen 0 1600x900x24" dbus-run-session -- \\
      editor_hook_test.py <orvel-launcher> <orvel-host>"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.request

import desktop_test
from desktop_test import Dunst, Program, Services, free_port, wait_for

HOST = None
APP_ID = "shop-1"

PACKAGE_JSON = {"name": "shop", "version": "1.0.0", "private": True,
                "scripts": {"build": "node build.js", "start": "node server.js"}}

# Fails with twelve numbered lines while a file FAIL lies beside it, and never ends while a file
# HANG does.
BUILD_JS = """const fs = require("fs");
if (fs.existsSync("HANG")) {
  fs.writeFileSync("build.pid", String(process.pid));
  setInterval(() => {}, 1000);
} else if (fs.existsSync("FAIL")) {
  for (let i = 1; i <= 12; i++) console.log("compile error " + i);
  process.exit(2);
}
fs.mkdirSync("dist", { recursive: true });
fs.writeFileSync("dist/stamp", String(Date.now()));
console.log("built ok");
"""

# Answers every request with its own pid, on the port written beside it.
SERVER_JS = """const fs = require("fs");
const port = Number(fs.readFileSync(__dirname + "/port.txt", "utf8"));
require("http").createServer((req, res) => res.end(String(process.pid))).listen(port, "127.0.0.1");
"""

# The editor's agent: records its arguments and says it fixed something.
FAKE_AGENT = """#!/bin/bash
d="$(dirname "$0")"
printf '%s\\0' "$@" > "$d/argv.tmp" && mv "$d/argv.tmp" "$d/argv"
echo "fixed the build"
"""


def server_pid(port):
    """The pid the production server answers with, or None while nothing answers."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=2) as reply:
            return int(reply.read().decode())
    except (OSError, ValueError):
        return None


def listens(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


class Fixture:
    """A temporary HOME holding the project, the agent stand-in and the configuration."""

    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="orvel-hook-")
        self.project = os.path.join(self.home, "shop")
        self.bin = os.path.join(self.home, "fake")
        os.makedirs(os.path.join(self.project, "node_modules"))
        os.makedirs(self.bin)
        os.makedirs(os.path.join(self.home, ".orvel-launcher"))
        self.hook_port = free_port()
        self.prod_port = free_port()
        write(os.path.join(self.project, "package.json"), json.dumps(PACKAGE_JSON))
        write(os.path.join(self.project, "build.js"), BUILD_JS)
        write(os.path.join(self.project, "server.js"), SERVER_JS)
        write(os.path.join(self.project, "port.txt"), str(self.prod_port))
        agent = os.path.join(self.bin, "cursor-agent")
        write(agent, FAKE_AGENT)
        os.chmod(agent, 0o755)
        app = {"id": APP_ID, "name": "Shop", "subfolder": self.project, "devCommand": "",
               "buildCommand": "node build.js", "startCommand": "node server.js",
               "buildEnabled": False, "startEnabled": False, "autoPort": False}
        config = {"apps": [app],
                  "cursor": {"cliPath": "cursor-agent", "autoBuildOnStop": True,
                             "autoFixOnBuildFail": True, "httpPort": self.hook_port}}
        write(os.path.join(self.home, ".orvel-launcher", "config.json"), json.dumps(config))
        self.env = dict(os.environ, HOME=self.home, NO_AT_BRIDGE="1",
                        PATH=self.bin + ":" + os.environ.get("PATH", ""))
        self.env.pop("CURSOR_API_KEY", None)
        self.env.pop("ORVEL_LAUNCHER_HTTP_PORT", None)

    @property
    def script(self):
        return os.path.join(self.project, ".cursor", "hooks", "orvel-launcher-stop.sh")

    def wait_for_endpoint(self):
        assert wait_for(lambda: os.access(self.script, os.X_OK), 30), "no stop hook written"
        assert wait_for(lambda: listens(self.hook_port), 30), "the endpoint never listened"

    def run_hook(self):
        """What the editor does when its agent stops in the project."""
        event = {"hook_event_name": "stop", "status": "completed",
                 "workspace_roots": [self.project]}
        subprocess.run([self.script], input=json.dumps(event), text=True, cwd=self.project,
                       env=self.env, check=True, timeout=30)

    def agent_argv(self):
        try:
            with open(os.path.join(self.bin, "argv"), "rb") as f:
                return f.read().decode().split("\0")[:-1]
        except OSError:
            return None

    def end_server(self):
        """The production server outlives the program by design; the test ends it."""
        pid = server_pid(self.prod_port)
        if pid:
            try:
                os.killpg(os.getpgid(pid), signal.SIGKILL)
            except OSError:
                pass

    def remove(self):
        self.end_server()
        shutil.rmtree(self.home, ignore_errors=True)


class Trickle:
    """Connections to the hook endpoint that each send one byte of a head that never ends, one
    turn after another, and open again when the endpoint drops them: callers that never finish."""

    HEAD = b"POST /cursor/agent-stopped HTTP/1.1\r\nX-Slow: " + b"a" * 64

    def __init__(self, port, count=8):
        self.port = port
        self.stopping = threading.Event()
        self.socks = [self._open() for _ in range(count)]
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self):
        try:
            return socket.create_connection(("127.0.0.1", self.port), timeout=1)
        except OSError:
            return None

    def _run(self):
        sent = 0
        while not self.stopping.wait(0.2):
            byte = self.HEAD[sent % len(self.HEAD):][:1]
            sent += 1
            for i, sock in enumerate(self.socks):
                try:
                    if sock is None:
                        raise OSError
                    sock.send(byte)
                except OSError:
                    if sock is not None:
                        sock.close()
                    self.socks[i] = self._open()

    def stop(self):
        self.stopping.set()
        self.thread.join(10)
        for sock in self.socks:
            if sock is not None:
                sock.close()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


class Host:
    """The headless host on the fixture's HOME: requests in, every line it prints collected."""

    def __init__(self, fixture, stderr=subprocess.DEVNULL):
        self.proc = subprocess.Popen([HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=stderr, text=True, env=fixture.env)
        self.lines = []
        self.lock = threading.Lock()
        self.next_id = 1
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                message = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                self.lines.append(message)

    def snapshot(self):
        with self.lock:
            return list(self.lines)

    def call(self, cmd, **args):
        request_id = self.next_id
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": request_id, "cmd": cmd, "args": args}) + "\n")
        self.proc.stdin.flush()
        found = []
        assert wait_for(lambda: found.extend(m for m in self.snapshot()
                                              if m.get("id") == request_id) or found, 60), cmd
        assert found[0]["ok"], found[0]
        return found[0]["value"]

    def events(self, name, start=0):
        return [m["payload"] for m in self.snapshot()[start:] if m.get("event") == name]

    def editor_steps(self, start=0):
        return [(e["kind"], e["message"]) for e in self.events("cursor-event", start)]

    def notices(self, start=0):
        return [m["notify"] for m in self.snapshot()[start:] if "notify" in m]

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.reader.join(10)
        self.proc.stdout.close()


class HostHookTest(unittest.TestCase):
    def setUp(self):
        self.fixture = Fixture()
        self.hosts = []

    def tearDown(self):
        for host in self.hosts:
            host.close()
        self.fixture.remove()

    def test_every_step_is_an_event_a_log_line_and_a_notice(self):
        fixture = self.fixture
        host = Host(fixture)
        self.hosts.append(host)
        fixture.wait_for_endpoint()

        # A second instance finds the port taken: its endpoint is off, the first one's stays.
        second = subprocess.run([HOST], input="", capture_output=True, text=True, timeout=60,
                                env=fixture.env)
        self.assertIn("cursor http: could not bind 127.0.0.1:%d (port in use?) \u2014 Cursor "
                      "hooks disabled\n" % fixture.hook_port, second.stderr)

        host.call("process_start", appId=APP_ID, mode="prod")
        self.assertTrue(wait_for(lambda: server_pid(fixture.prod_port), 60), "prod never answered")
        before = server_pid(fixture.prod_port)

        # A good build: built, then the production server restarted as a new process.
        start = len(host.snapshot())
        fixture.run_hook()
        self.assertTrue(wait_for(lambda: ("restart", "Shop prod restarted")
                                 in host.editor_steps(start), 90), host.editor_steps(start))
        received = ("agent_stopped", "Agent iteration ended for " + fixture.project)
        self.assertEqual(host.editor_steps(start),
                         [received,
                          ("build_start", "Building Shop"),
                          ("build_success", "Build succeeded for Shop"),
                          ("restart", "Shop prod restarted")])
        self.assertIn("Shop restarted after build", host.notices(start))
        build_lines = [e["text"] for e in host.events("log-line", start) if e["mode"] == "build"]
        self.assertIn("built ok", build_lines)
        prod_lines = [e["text"] for e in host.call("get_logs", appId=APP_ID, mode="prod")]
        self.assertIn("Started Prod: node server.js", prod_lines)
        self.assertTrue(wait_for(lambda: server_pid(fixture.prod_port) not in (None, before), 30))
        stored = host.call("list_cursor_events")
        self.assertEqual([(e["kind"], e["message"], e["status"]) for e in stored],
                         [("agent_stopped", "Agent iteration ended for " + fixture.project,
                           "received")])

        # A failing build: its last lines go to the agent in a fix run.
        write(os.path.join(fixture.project, "FAIL"), "")
        start = len(host.snapshot())
        fixture.run_hook()
        self.assertTrue(wait_for(lambda: any(k == "cursor_fix_done"
                                             for k, _ in host.editor_steps(start)), 90),
                        host.editor_steps(start))
        self.assertEqual(host.editor_steps(start),
                         [received,
                          ("build_start", "Building Shop"),
                          ("build_fail", "Build failed (exit 2) for Shop"),
                          ("cursor_fix", "Launching cursor agent fix for Shop"),
                          ("cursor_fix_done", "fixed the build\n")])
        self.assertIn("Shop build failed (exit 2)", host.notices(start))
        prompt = fixture.agent_argv()[-1]
        self.assertTrue(prompt.endswith("Recent build output:\n" +
                                        "\n".join("compile error %d" % i for i in range(5, 13))),
                        prompt)
        fix_lines = [(e["stream"], e["text"]) for e in host.events("log-line", start)
                     if e["mode"] == "custom:cursor-fix"]
        self.assertIn(("stdout", "fixed the build"), fix_lines)
        self.assertEqual(len(host.call("list_cursor_events")), 2)

        host.call("process_stop", appId=APP_ID, mode="prod")

        # Quitting while a pipeline waits for a build that never ends: the host still ends, and
        # the build is left to run alone.
        os.remove(os.path.join(fixture.project, "FAIL"))
        write(os.path.join(fixture.project, "HANG"), "")
        start = len(host.snapshot())
        fixture.run_hook()
        pid_file = os.path.join(fixture.project, "build.pid")
        self.assertTrue(wait_for(lambda: os.path.exists(pid_file), 60))
        # Callers that never finish their requests hold the endpoint meanwhile; the end of the
        # input closes them. The bound tells ending from waiting on them.
        trickle = Trickle(fixture.hook_port)
        try:
            host.proc.stdin.close()
            self.assertEqual(host.proc.wait(3), 0)
            self.assertEqual([k for k, _ in host.editor_steps(start)],
                             ["agent_stopped", "build_start"])
        finally:
            trickle.stop()
            with open(pid_file) as f:
                os.kill(int(f.read()), signal.SIGKILL)
        # The first instance held the port until it ended; nothing else listened on it since.
        self.assertTrue(wait_for(lambda: not listens(fixture.hook_port), 30))


class ProgramHookTest(desktop_test.DesktopCase):
    """The real program: its notices go through the desktop's notification server."""

    def setUp(self):
        self.fixture = Fixture()
        super().setUp()
        shutil.rmtree(self.home, ignore_errors=True)
        self.home = self.fixture.home

    def tearDown(self):
        super().tearDown()
        self.fixture.remove()

    def test_the_notices_reach_the_notification_server(self):
        fixture = self.fixture
        dunst = Dunst(fixture.home)
        seen = []

        def received(body):
            # Closed notices move into dunst's history, which is where they are read.
            dunst.ctl("close-all")
            seen[:] = [b for _, b in dunst.closed_bodies()]
            return body in seen

        try:
            program = Program(fixture.home, PATH=fixture.env["PATH"])
            self.programs.append(program)
            fixture.wait_for_endpoint()

            fixture.run_hook()
            self.assertTrue(wait_for(lambda: received("Shop restarted after build"), 90), seen)
            self.assertTrue(wait_for(lambda: server_pid(fixture.prod_port), 30))

            write(os.path.join(fixture.project, "FAIL"), "")
            fixture.run_hook()
            self.assertTrue(wait_for(lambda: received("Shop build failed (exit 2)"), 90), seen)
            self.assertTrue(wait_for(lambda: fixture.agent_argv() is not None, 60))
            self.assertIn("compile error 12", fixture.agent_argv()[-1])

            # A termination request ends it while callers that never finish hold the endpoint.
            trickle = Trickle(fixture.hook_port)
            try:
                program.proc.terminate()
                self.assertEqual(program.wait(3), 0)
            finally:
                trickle.stop()
        finally:
            dunst.stop()


if __name__ == "__main__":
    desktop_test.PROGRAM = os.path.abspath(sys.argv.pop(1))
    HOST = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
