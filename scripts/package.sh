#!/usr/bin/env bash
# Builds the Debian package vextrel_<version>_<arch>.deb from a Release build in build/package and
# prints its path. Install it with: sudo apt-get install ./build/package/vextrel_<version>_<arch>.deb
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

dir=build/package
# Debian's own compiler and linker flags, with all hardening (debug info is stripped again by cpack).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# Passed on every run: CMake reads CFLAGS and friends from the environment only at the first one.
flags=(
    -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
)
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DVEXTREL_BUILD_TESTS=OFF -DVEXTREL_BUILD_BENCH=OFF "${flags[@]}" "${launcher[@]}" >/dev/null
cmake --build "$dir" --parallel "$(nproc 2>/dev/null || echo 2)"
rm -f "$dir"/vextrel_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$dir"/vextrel_*.deb
