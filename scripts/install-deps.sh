#!/usr/bin/env bash
# Installs what building, running and testing Vextrel need on Debian 12 (or a derivative).
# Runs as root, or as a normal user through sudo. Installs only what is missing.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git
    libgtest-dev
    libpcre2-dev
    qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins qt6-wayland libqt6svg6 libgl-dev
    qt6-l10n-tools qt6-translations-l10n
    libxcb1-dev libxcb-shape0-dev
    bsdutils
    fonts-liberation fonts-dejavu-core fonts-wqy-microhei
    python3 python3-pytest python3-venv python3-setuptools python3-wheel
    dpkg-dev file lintian appstream desktop-file-utils man-db
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
    sudo=sudo
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
