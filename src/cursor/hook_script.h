// The stop hook the editor runs in each app's editor folder when its agent ends an iteration.
// `{{PORT}}` and `{{TOKEN}}` are filled in at installation.
#pragma once

#include <string_view>

namespace cursor {

// Bash passes the token line and then the editor's JSON to an inline Python program. It goes on
// only for a stop event, or one without a name, whose status is "completed" or absent, and
// collects workspace roots and `cwd` as resolved paths without duplicates. A positive port from
// the environment wins, then the configuration; the installed port serves when the configuration
// file is missing, whereas unparsable JSON gives 19420. The token is sent only after the kernel's
// tables show the connection's far end under the same user, looked for up to 20 times, 50 ms
// apart. The exit status is 0 whatever happens.
inline constexpr std::string_view HOOK_SCRIPT = R"SCRIPT(#!/bin/bash
# Orvel Launcher stop hook: tells the launcher that the editor's agent finished, so it can rebuild.
token='{{TOKEN}}'
input="$(cat)"
program=$(cat <<'PYTHON'
import http.client
import json
import os
import socket
import sys
import time

INSTALLED_PORT = {{PORT}}


def normalise(text):
    text = text.strip()
    if not text:
        return ""
    if len(text) >= 3 and text[0] == "/" and text[2] == ":":
        text = text[1:]
    expanded = os.path.expanduser(text)
    try:
        return os.path.realpath(expanded)
    except OSError:
        return expanded


def port_from_config():
    path = os.path.join(os.path.expanduser("~"), ".orvel-launcher", "config.json")
    if not os.path.isfile(path):
        return 0
    with open(path, "rb") as handle:
        raw = handle.read()
    try:
        config = json.loads(raw)
    except ValueError:
        return 19420
    value = config.get("cursor", {}).get("httpPort")
    if isinstance(value, bool) or value is None:
        return 19420
    try:
        value = int(value)
    except (TypeError, ValueError):
        return 19420
    return value if value > 0 else 19420


# 127.0.0.1 as the kernel's socket tables write it, for IPv4 and as a mapped IPv6 address.
LOOPBACK = ("0100007F", "0000000000000000FFFF00000100007F")


def far_end_uid(port, mine):
    # The socket that took our connection: its end is the endpoint's port, its peer our port.
    # Until it has been accepted it is listed too, under its listener's owner.
    far = {"%s:%04X" % (address, port) for address in LOOPBACK}
    near = {"%s:%04X" % (address, mine) for address in LOOPBACK}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as handle:
                rows = handle.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if len(fields) > 7 and fields[1] in far and fields[2] in near:
                return int(fields[7])
    return None


def held_by_me(connection, port):
    # Any local user can listen on the port while the launcher cannot: the token is only for a
    # socket of our own. A connection the tables do not show yet is looked for a little longer.
    mine = connection.getsockname()[1]
    for _ in range(20):
        uid = far_end_uid(port, mine)
        if uid is not None:
            return uid == os.geteuid()
        time.sleep(0.05)
    return False


def post(port, token, body):
    connection = socket.create_connection(("127.0.0.1", port), timeout=5)
    try:
        if not held_by_me(connection, port):
            return
        # The request goes over the connection that was checked; no proxy, no redirect.
        client = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        client.sock = connection
        client.request("POST", "/cursor/agent-stopped", body=body,
                       headers={"Content-Type": "application/json",
                                "Authorization": "Bearer " + token})
        client.getresponse().read()
    finally:
        connection.close()


def main():
    token = sys.stdin.readline().strip()
    raw = sys.stdin.read()
    if not raw.strip():
        return
    try:
        data = json.loads(raw)
    except ValueError:
        return
    event = data.get("hook_event_name") or data.get("hookEventName") or ""
    if event not in ("stop", "subagentStop", ""):
        return
    status = data.get("status") or "completed"
    if status != "completed":
        return
    roots = data.get("workspace_roots") or data.get("workspaceRoots") or []
    paths = []
    for root in roots:
        path = normalise(root)
        if path and path not in paths:
            paths.append(path)
    cwd = data.get("cwd")
    if cwd:
        path = normalise(cwd)
        if path and path not in paths:
            paths.append(path)
    if not paths:
        return
    env = os.environ.get("ORVEL_LAUNCHER_HTTP_PORT", "")
    port = int(env) if env.strip() else 0
    if port <= 0:
        port = port_from_config()
    if port <= 0:
        port = INSTALLED_PORT
    body = json.dumps({"projectPaths": paths, "status": status},
                      separators=(", ", ": "), ensure_ascii=True).encode("utf-8")
    try:
        post(port, token, body)
    except (http.client.HTTPException, OSError, ValueError, OverflowError):
        pass


main()
PYTHON
)
# The token goes in on standard input, ahead of the editor's: every local user can read a
# command line. printf is built in, so it is on no command line either.
printf '%s\n%s\n' "$token" "$input" | python3 -c "$program"
exit 0
)SCRIPT";

}  // namespace cursor
