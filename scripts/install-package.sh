#!/usr/bin/env bash
# Installs the Debian package that scripts/package.sh built (or the .deb given as argument) with apt,
# which pulls in the libraries it needs. Runs as root, or as a normal user through sudo; further
# arguments go to apt-get (-s shows what it would do, without root).
set -euo pipefail
cd "$(dirname "$0")/.."

version=$(sed -n 's/^project(Vextrel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=build/package/vextrel_${version}_$(dpkg --print-architecture).deb
if [ $# -gt 0 ] && [[ $1 == *.deb ]]; then
    deb=$1
    shift
fi
[ -f "$deb" ] || { echo "install-package: no package $deb (run scripts/package.sh)" >&2; exit 1; }

sudo=
if [ "$(id -u)" -ne 0 ] && [[ " $* " != *" -s "* ]]; then
    command -v sudo >/dev/null || { echo "install-package: run as root, or install sudo" >&2; exit 1; }
    sudo=sudo
fi
# apt takes a local file only by a path with a slash in it.
$sudo apt-get install "$@" "$(realpath "$deb")"
