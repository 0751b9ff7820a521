#!/usr/bin/env bash
# With a session bus that offers no Secret Service at all, a key given through a command reaches no
# file: the rest of the change is saved, the command says the keyring is unavailable, the page is
# told the key is not set, and the folder and its files are private.
# Usage: no_keyring_test.sh <orvel-host>   (starts its own private bus)
set -euo pipefail
host=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
home=$work/home
mkdir -p "$home/.orvel-launcher" "$work/no-services"
# A private bus whose only service folder is empty: nothing can be activated on it.
cat > "$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=$work</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$work/no-services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
chmod 755 "$home/.orvel-launcher"
printf '%s' '{"apps":[],"cursor":{"cliPath":"agent","autoBuildOnStop":true,"autoFixOnBuildFail":true,"httpPort":19420}}' \
    > "$home/.orvel-launcher/config.json"
chmod 644 "$home/.orvel-launcher/config.json"

save='{"id":1,"cmd":"save_launcher_config","args":{"config":{"apps":[],"cursor":{"cliPath":"agent","apiKey":"sk-e2e-nokeyring","autoBuildOnStop":true,"autoFixOnBuildFail":true,"httpPort":19420},"ui":{"viewMode":"grid"}}}}'
out=$(printf '%s\n' "$save" '{"id":2,"cmd":"get_config","args":{}}' |
    HOME=$home timeout 60 dbus-run-session --config-file="$work/bus.conf" -- "$host" 2>/dev/null)

# Events of the backend's start may come between the answers.
first=$(grep '^{"id":1,' <<<"$out" || true)
second=$(grep '^{"id":2,' <<<"$out" || true)
case "$first" in *'"id":1,"ok":false'*'keyring is unavailable'*) ;; *) echo "save answered: $first"; exit 1 ;; esac
case "$second" in *'"apiKeySet":false'*'"viewMode":"grid"'*) ;; *) echo "config now: $second"; exit 1 ;; esac
if grep -rq sk-e2e-nokeyring "$home/.orvel-launcher"; then
    echo "the key reached a file:"; grep -rl sk-e2e-nokeyring "$home/.orvel-launcher"; exit 1
fi
[[ $(stat -c %a "$home/.orvel-launcher") == 700 ]] || { echo "folder mode $(stat -c %a "$home/.orvel-launcher")"; exit 1; }
for f in "$home/.orvel-launcher"/*; do
    [[ $(stat -c %a "$f") == 600 ]] || { echo "$f has mode $(stat -c %a "$f")"; exit 1; }
done
echo "no-keyring test passed"
