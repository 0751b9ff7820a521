#!/usr/bin/env bash
# The API key of an old config.json reaches the real Secret Service (gnome-keyring inside a private
# D-Bus session) and never the page or the rewritten file.
# Usage: keyring_test.sh <orvel-host>   (run inside dbus-run-session)
set -euo pipefail
host=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# A non-empty password creates the login keyring; an empty one would leave stores failing.
echo -n test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null
# The daemon ends with the private bus session.

mkdir -p "$home/.orvel-launcher"
printf '%s' '{"apps":[],"cursor":{"cliPath":"agent","apiKey":"sk-e2e-secret","autoBuildOnStop":true,"autoFixOnBuildFail":true,"httpPort":19420}}' \
    > "$home/.orvel-launcher/config.json"

out=$(printf '%s\n' '{"id":1,"cmd":"get_config","args":{}}' | timeout 60 "$host")
case "$out" in *'"apiKeySet":true'*) ;; *) echo "apiKeySet not true: $out"; exit 1 ;; esac
case "$out" in *sk-e2e-secret*) echo "key reached the page: $out"; exit 1 ;; esac

stored=$(secret-tool lookup service orvel-launcher account cursor-api-key)
[[ "$stored" == "sk-e2e-secret" ]] || { echo "keyring holds '$stored'"; exit 1; }

# A key given through a command goes to the keyring and to no file, not even the backup.
save='{"id":2,"cmd":"save_launcher_config","args":{"config":{"apps":[],"cursor":{"cliPath":"agent","apiKey":"sk-e2e-from-page","autoBuildOnStop":true,"autoFixOnBuildFail":true,"httpPort":19420},"ui":{}}}}'
out=$(printf '%s\n' "$save" '{"id":3,"cmd":"get_config","args":{}}' | timeout 60 "$host")
case "$out" in *'"id":2,"ok":true'*) ;; *) echo "save failed: $out"; exit 1 ;; esac
case "$out" in *'"apiKeySet":true'*) ;; *) echo "apiKeySet not true after save: $out"; exit 1 ;; esac
stored=$(secret-tool lookup service orvel-launcher account cursor-api-key)
[[ "$stored" == "sk-e2e-from-page" ]] || { echo "keyring holds '$stored' after the save"; exit 1; }
if grep -rqE 'sk-e2e-(from-page|secret)' "$home/.orvel-launcher"; then
    echo "a key reached a file:"; grep -rlE 'sk-e2e-(from-page|secret)' "$home/.orvel-launcher"; exit 1
fi

echo "keyring test passed"
