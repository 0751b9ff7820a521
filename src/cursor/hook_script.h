// The stop hook the editor runs in each app's editor folder when its agent ends an iteration.
// `{{PORT}}` and `{{TOKEN}}` are filled in at installation.
#pragma once

#include <string_view>

namespace cursor {

inline constexpr std::string_view HOOK_SCRIPT = R"SCRIPT(#!/bin/bash
# Orvel Launcher stop hook: tells the launcher that the editor's agent finished, so it can rebuild.
token='{{TOKEN}}'
input="$(cat)"
program=$(cat <<'PYTHON'
import http.client
import json
import os
import sys
import urllib.error
import urllib.request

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


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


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
    request = urllib.request.Request(
        "http://127.0.0.1:%d/cursor/agent-stopped" % port, data=body, method="POST",
        headers={"Content-Type": "application/json", "Authorization": "Bearer " + token})
    # No proxy and no redirect: the token goes to the loopback listener and nowhere else.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), NoRedirect())
    try:
        with opener.open(request, timeout=5) as answer:
            answer.read()
    except (urllib.error.URLError, http.client.HTTPException, OSError, ValueError,
            OverflowError):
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
