#!/usr/bin/python3
"""An update of the real program, installed into a temporary prefix, from a release feed served
over HTTPS on 127.0.0.1 with a certificate authority and a minisign key made here: the popover's
update strip shows the download's real progress, then the version ready with "Restart to update",
and pressing it runs the newly installed program in the same process. The program started is the
tests' own build, the only one that takes the feed, its authority and the signing key from
ORVEL_TEST_UPDATE_*; the update it installs is the released program, which takes none of them.
The strip's texts are read through the desktop's accessibility tree. Run under
  xvfb-run -a -s "-screen 0 1600x900x24" dbus-run-session -- \\
      update_test.py <orvel-launcher-update-test> <orvel-launcher> <build folder>
Screenshots go to <build folder>/screenshots."""
import base64
import filecmp
import hashlib
import http.server
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import tarfile
import threading
import unittest

import desktop_test as desktop
import manage_test
from manage_test import _frames, _showing, _walk

TEST_PROGRAM = None
RELEASED_PROGRAM = None
BUILD = None
VERSION = "0.2.0"
# Where the server stops sending the archive until the test has read the strip.
HOLD_FRACTION = 1 / 3
# Sent every half second while the download is held.
TRICKLE_BYTES = 1024


def run(*argv, cwd=None):
    subprocess.run(argv, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(folder):
    """A CA and a certificate for 127.0.0.1 that it signed; answers (ca.pem, server.pem, server.key)."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("openssl", "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=Orvel update test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign", cwd=folder)
    run("openssl", "req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1",
        cwd=folder)
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext", cwd=folder)
    return tuple(os.path.join(folder, name) for name in ("ca.pem", "server.pem", "server.key"))


def platform_key():
    machine = os.uname().machine
    return "linux-" + {"amd64": "x86_64", "arm64": "aarch64"}.get(machine, machine)


def make_release(prefix, out):
    """The archive scripts/release makes of an installation whose program is the released one."""
    archive = os.path.join(out, "orvel-launcher-%s-%s.tar.gz" % (VERSION, platform_key()))

    def owned_by_root(info):
        info.uid = info.gid = 0
        info.uname = info.gname = ""
        return info

    with tarfile.open(archive, "w:gz", compresslevel=1) as tar:
        tar.add(os.path.join(prefix, "bin"), "bin", recursive=False, filter=owned_by_root)
        tar.add(RELEASED_PROGRAM, "bin/orvel-launcher", filter=owned_by_root)
        for folder in ("share/icons", "share/orvel-launcher"):
            tar.add(os.path.join(prefix, folder), folder, filter=owned_by_root)
    return archive


class ReleaseServer:
    """Serves the feed and the archive over HTTPS on a port the kernel picks. The archive's first
    third goes out at once; the rest waits for `release()`, 2 KiB a second meanwhile: above the
    updater's low-speed limit, so that the held download never counts as stalled."""

    def __init__(self, cert, key, files):
        self.files = files
        self.held = threading.Event()
        self.go_on = threading.Event()
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                server.requests.append(self.path)
                body = server.files.get(self.path)
                if body is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if not self.path.endswith(".tar.gz"):
                    self.wfile.write(body)
                    return
                sent = int(len(body) * HOLD_FRACTION)
                try:
                    self.wfile.write(body[:sent])
                    self.wfile.flush()
                    server.sent_before_hold = server.sent = sent
                    server.held.set()
                    while not server.go_on.wait(0.5):
                        if sent < len(body) - TRICKLE_BYTES:
                            self.wfile.write(body[sent:sent + TRICKLE_BYTES])
                            self.wfile.flush()
                            sent += TRICKLE_BYTES
                            server.sent = sent
                    self.wfile.write(body[sent:])
                except OSError:
                    pass  # the program is gone: the test has ended or failed already

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "https://127.0.0.1:%d%s" % (self.httpd.server_address[1], path)

    def release(self):
        self.go_on.set()

    def stop(self):
        self.go_on.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def page_texts(title="Orvel Launcher"):
    """The names of the showing nodes in the program's window of that title. WebKitGTK shows a
    page's plain text to the accessibility tree not at all, a status region by its name only."""
    texts = []
    for frame in _frames():
        if frame.get_name() != title or not _showing(frame):
            continue
        for node in _walk(frame):
            try:
                if _showing(node) and node.get_name():
                    texts.append(node.get_name())
            except Exception:
                continue
    return texts


def strip_text(pattern):
    """The first page text that matches `pattern` whole, as its match."""
    compiled = re.compile(pattern)
    for text in page_texts():
        found = compiled.fullmatch(text.strip())
        if found:
            return found
    return None


def screenshot(name):
    folder = os.path.join(BUILD, "screenshots")
    os.makedirs(folder, exist_ok=True)
    x, y, width, height = desktop.geometry(desktop.popover())
    path = os.path.join(folder, name)
    subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (width, height, x, y),
                    "+repage", path], check=True)
    return path


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


class Program(desktop.Program):
    """The program from the installation, with the accessibility bridge on and its output kept."""

    def __init__(self, executable, home, log, **extra_env):
        env = dict(os.environ, HOME=home, WEBKIT_DISABLE_COMPOSITING_MODE="1", **extra_env)
        env.pop("NO_AT_BRIDGE", None)
        env.pop("XDG_RUNTIME_DIR", None)
        self.proc = subprocess.Popen([executable], cwd=home, env=env, stdout=log, stderr=log)


class UpdateTest(desktop.DesktopCase):
    def setUp(self):
        super().setUp()
        self.server = None
        self.log = open(os.path.join(self.home, "program.log"), "w+")

    def tearDown(self):
        if self.server:
            self.server.stop()
        self.log.close()
        super().tearDown()

    def require(self, value, message):
        if not value:
            if desktop.popover():
                screenshot("update-failure.png")
            self.log.seek(0)
            sys.stderr.write(self.log.read())
            self.fail(message)
        return value

    def test_the_strip_follows_a_real_update_and_the_restart_runs_the_new_program(self):
        # Only the test build can be pointed elsewhere: the released program has no such code.
        with open(RELEASED_PROGRAM, "rb") as f:
            self.assertNotIn(b"ORVEL_TEST_UPDATE_FEED", f.read())
        with open(TEST_PROGRAM, "rb") as f:
            self.assertIn(b"ORVEL_TEST_UPDATE_FEED", f.read())

        work = os.path.join(self.home, "work")
        www = os.path.join(work, "www")
        os.makedirs(www)
        ca, cert, key = make_certificates(work)
        public_key = os.path.join(work, "release.pub")
        secret_key = os.path.join(work, "release.key")
        run("minisign", "-G", "-W", "-f", "-p", public_key, "-s", secret_key)

        # The install step into a prefix of this test, then the test build in the program's place.
        prefix = os.path.join(self.home, "prefix")
        run("cmake", "--install", BUILD, "--prefix", prefix)
        installed = os.path.join(prefix, "bin", "orvel-launcher")
        shutil.copyfile(TEST_PROGRAM, installed)

        archive = make_release(prefix, www)
        run("minisign", "-S", "-s", secret_key, "-m", archive, "-x", archive + ".minisig",
            "-t", "orvel-launcher %s %s" % (VERSION, platform_key()))
        with open(archive, "rb") as f:
            archive_bytes = f.read()
        with open(archive + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        archive_path = "/" + os.path.basename(archive)
        files = {archive_path: archive_bytes}
        self.server = ReleaseServer(cert, key, files)
        files["/release/latest.json"] = json.dumps({
            "version": VERSION, "notes": "Signed by the update test.", "pub_date": "2026-12-01T10:00:00Z",
            "platforms": {platform_key(): {"url": self.server.url(archive_path), "signature": signature}},
        }).encode()

        # What an update interrupted in an earlier run left inside the installation.
        leftover = os.path.join(prefix, ".orvel-launcher-update-Xy12Zq")
        os.makedirs(os.path.join(leftover, "files", "bin"))
        with open(os.path.join(leftover, "update.tar.gz"), "wb") as f:
            f.write(archive_bytes[:4096])

        program = Program(installed, self.home, self.log,
                          ORVEL_TEST_UPDATE_FEED=self.server.url("/release/latest.json"),
                          ORVEL_TEST_UPDATE_CA=ca, ORVEL_TEST_UPDATE_PUBKEY=public_key)
        self.programs.append(program)
        name, path = self.services.next_item()
        self.require(desktop.wait_for(desktop.popover, 15), "the popover is shown once after start-up")
        self.assertFalse(os.path.exists(leftover), "the start removes an interrupted update's folder")

        # The first check runs 8 s after the page starts; the download then stops at a third.
        self.require(desktop.wait_for(lambda: self.server.held.is_set(), 60),
                     "the archive is asked for: %s" % self.server.requests)
        length = len(archive_bytes)
        # The strip rounds to a whole per cent, so each bound is half a per cent wider.
        low = (self.server.sent_before_hold - 64 * 1024 - 16 * 1024) * 100 / length - 0.5

        def high():
            return self.server.sent * 100 / length + 0.5

        def progress_at_the_hold():
            found = strip_text(r"Downloading v0\.2\.0… (\d+)%")
            return found if found and low <= int(found[1]) <= high() else None

        shown = self.require(desktop.wait_for(progress_at_the_hold, 30, 0.2),
                             "the strip shows the bytes received so far, %.0f–%.0f%%: %s"
                             % (low, high(), page_texts()))
        self.assertTrue(0 < int(shown[1]) < 100, shown[0])
        screenshot("update-downloading.png")
        self.assertEqual(program.proc.poll(), None)
        self.assertFalse(filecmp.cmp(installed, RELEASED_PROGRAM, shallow=False),
                         "nothing is installed before the download ends")

        self.server.release()
        self.require(desktop.wait_for(lambda: strip_text(r"v0\.2\.0 ready"), 60, 0.2),
                     "the strip says the version is ready: %s" % page_texts())
        button = manage_test.find("Orvel Launcher", "push button", "Restart to update")
        screenshot("update-ready.png")
        self.assertEqual(sha256(installed), sha256(RELEASED_PROGRAM), "the released program is in place")
        leftovers = [f for f in os.listdir(prefix) + os.listdir(os.path.dirname(installed))
                     if f.startswith(".orvel-launcher-update-") or f.endswith(".orvel-old")]
        self.assertEqual(leftovers, [])

        # The restart runs whatever the program's path holds now, in the same process.
        pid = program.proc.pid
        manage_test.click(button)
        exe = "/proc/%d/exe" % pid
        def runs_the_installed_file():
            try:
                return os.stat(exe).st_ino == os.stat(installed).st_ino
            except OSError:
                return False

        self.require(desktop.wait_for(runs_the_installed_file, 30), "the process runs the installed file")
        self.assertEqual(os.readlink(exe), installed)
        self.assertEqual(program.proc.poll(), None)
        name, path = self.services.next_item()
        menu_path, items = desktop.menu_items(name, path)
        self.require(desktop.wait_for(desktop.popover, 15), "the new program shows its popover")
        desktop.click(name, menu_path, items["Quit"])
        self.assertEqual(program.wait(15), 0)


if __name__ == "__main__":
    TEST_PROGRAM = os.path.abspath(sys.argv.pop(1))
    RELEASED_PROGRAM = os.path.abspath(sys.argv.pop(1))
    BUILD = os.path.abspath(sys.argv.pop(1))
    desktop.PROGRAM = TEST_PROGRAM
    unittest.main(verbosity=2)
