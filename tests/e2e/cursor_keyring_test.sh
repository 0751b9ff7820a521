#!/usr/bin/env bash
# The editor's secrets against the real Secret Service (gnome-keyring inside a private D-Bus
# session): the API key and the hook token are kept in the keyring, the agent alone receives the
# key, the stop hook reaches the endpoint with the token, and neither secret shows up in any file,
# line, event or notice it must not.
# Usage: cursor_keyring_test.sh <orvel-host>   (run inside dbus-run-session)
set -euo pipefail
host=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
echo -n test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null
unset CURSOR_API_KEY

key=sk-e2e-cursor-key-5f1e
fail() { echo "FAIL: $*"; exit 1; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
proj=$home/proj
mkdir -p "$proj" "$home/fake" "$home/.orvel-launcher"
# The fake agent says only whether it got the key, so that no copy of the key lands in a file.
cat > "$home/fake/agent" <<AGENT
#!/bin/bash
if [ "\${CURSOR_API_KEY:-}" = "$key" ]; then echo yes > "$home/fake/agent-had-key"; fi
echo "agent output"
AGENT
chmod 755 "$home/fake/agent"
printf '%s' '{"apps":[{"id":"app-1","name":"Shop","subfolder":"'"$proj"'","devCommand":"","buildCommand":"env > \"$HOME/build-env\"","startCommand":""}],"cursor":{"cliPath":"'"$home/fake/agent"'","autoBuildOnStop":false,"autoFixOnBuildFail":false,"httpPort":'"$port"'}}' \
    > "$home/.orvel-launcher/config.json"

out=$home/host-out.txt
coproc HOST { timeout 120 "$host" 2>"$home/host-err.txt"; }
send() { printf '%s\n' "$1" >&"${HOST[1]}"; }
# Reads the host's lines into $out until the answer with this id; prints that answer.
answer() {
    local line
    while IFS= read -r -t 60 line <&"${HOST[0]}"; do
        printf '%s\n' "$line" >> "$out"
        case "$line" in *"\"id\":$1,"*) printf '%s\n' "$line"; return 0 ;; esac
    done
    fail "no answer $1"
}
wait_for() {
    for _ in $(seq 1 200); do grep -q "$1" "$out" 2>/dev/null && return 0; send '{"cmd":"host.sleep","args":{"ms":100}}'; answer_sleep; done
    fail "never saw $1"
}
answer_sleep() {
    local line
    while IFS= read -r -t 60 line <&"${HOST[0]}"; do
        printf '%s\n' "$line" >> "$out"
        case "$line" in *'"id":null'*) return 0 ;; esac
    done
}

send '{"id":1,"cmd":"update_cursor_settings","args":{"settings":{"cliPath":"'"$home/fake/agent"'","apiKey":"'"$key"'","autoBuildOnStop":false,"autoFixOnBuildFail":false,"httpPort":'"$port"'}}}'
case "$(answer 1)" in *'"ok":true'*) ;; *) fail "update_cursor_settings: $(tail -1 "$out")" ;; esac
send '{"id":2,"cmd":"get_cursor_settings","args":{}}'
case "$(answer 2)" in
    *'"apiKey":null,"apiKeySet":true'*) ;; *) fail "get_cursor_settings: $(tail -1 "$out")" ;; esac
[[ "$(secret-tool lookup service orvel-launcher account cursor-api-key)" == "$key" ]] || fail "key not in the keyring"
token=$(secret-tool lookup service orvel-launcher account cursor-hook-token)
[[ "$token" =~ ^[0-9a-f]{64}$ ]] || fail "token '$token'"

script=$proj/.cursor/hooks/orvel-launcher-stop.sh
[[ -x "$script" ]] || fail "no stop hook"
[[ "$(stat -c %a "$script")" == 700 ]] || fail "stop hook mode $(stat -c %a "$script")"

send '{"id":3,"cmd":"cursor_agent_prompt","args":{"appId":"app-1","prompt":"hello"}}'
answer 3 >/dev/null
wait_for '"customId":"cursor-agent","exitCode":0'
[[ -f "$home/fake/agent-had-key" ]] || fail "the agent did not receive the key"

send '{"id":4,"cmd":"process_build","args":{"appId":"app-1"}}'
answer 4 >/dev/null
wait_for '"build-finished"'

# The editor runs the hook; the endpoint (running in the host) records the call.
printf '%s' '{"hook_event_name":"stop","status":"completed","workspace_roots":["'"$proj"'"]}' | (cd "$proj" && "$script")
send '{"id":5,"cmd":"list_cursor_events","args":{}}'
case "$(answer 5)" in *'"kind":"agent_stopped"'*) ;; *) fail "hook call not recorded: $(tail -1 "$out")" ;; esac
send '{"id":6,"cmd":"nope","args":{}}'
answer 6 >/dev/null
exec {HOST[1]}>&-
wait || true

# Where the secrets may be (besides the fixture agent that checks the key): the key in the
# keyring and the agent's environment only; the token
# in the keyring, the stop-hook script and the hook's request only.
grep -q "$key" "$out" "$home/host-err.txt" && fail "key in the host's output"
grep -q "$token" "$out" "$home/host-err.txt" && fail "token in the host's output"
[[ -f "$home/build-env" ]] || fail "the build did not run"
grep -q "$key\|$token\|CURSOR_API_KEY" "$home/build-env" && fail "a secret reached another child"
holders=$(grep -rlF -e "$key" -e "$token" "$home" --exclude-dir=run --exclude-dir=keyrings --exclude-dir=fake | sort)
[[ "$holders" == "$script" ]] || fail "secrets found in: $holders"

echo "cursor keyring test passed"
