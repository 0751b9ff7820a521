#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need, when they are missing.
# Idempotent and non-interactive; uses sudo when not run as root.
set -euo pipefail

build_packages=(
    g++ cmake ninja-build pkg-config make git
    libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libsecret-1-dev
    libbrotli-dev brotli nlohmann-json3-dev libcpp-httplib-dev libfmt-dev uuid-dev
    libcurl4-openssl-dev libsodium-dev libarchive-dev
    nodejs npm
)
runtime_packages=(lsof git xdg-utils python3 python3-venv ca-certificates)
test_packages=(
    googletest libgtest-dev libgmock-dev libbenchmark-dev hyperfine clang-format
    xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools dunst libnotify-bin xdotool desktop-file-utils
    python3-gi gir1.2-atspi-2.0 at-spi2-core imagemagick fonts-dejavu-core fonts-noto-color-emoji libgl1-mesa-dri libegl-mesa0 chromium
    minisign openssl tmux
    python3-django python3-flask python3-venv python3-starlette python3-uvicorn
)

wanted=("${build_packages[@]}" "${runtime_packages[@]}")
if [[ "${1:-}" == "--test" ]]; then wanted+=("${test_packages[@]}"); fi

missing=()
for pkg in "${wanted[@]}"; do
    # A package provided by another install (nodejs from elsewhere, say) counts as present.
    case "$pkg" in
        nodejs) command -v node >/dev/null 2>&1 && continue ;;
        npm) command -v npm >/dev/null 2>&1 && continue ;;
    esac
    status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == "installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    sudo_cmd=()
    if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
