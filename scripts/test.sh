#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test.
# With CI set, runs the tests a second time in a build with AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
export QT_QPA_PLATFORM=offscreen

run_suite() {
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja -DVEXTREL_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" --parallel "$jobs"
    ctest --test-dir "$dir" --output-on-failure --parallel "$jobs"
}

run_suite build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ -n "${CI:-}" ]; then
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DVEXTREL_SANITIZE=ON -DVEXTREL_BUILD_BENCH=OFF
fi

# --- The Debian package (with CI set): build it from a Release tree in build/package and check its
# contents, AppStream and desktop metadata, lintian, and the unpacked library, Python module and
# vexlink (scripts/package.sh, scripts/check-package.sh).
if [ -n "${CI:-}" ]; then
    ./scripts/package.sh >/dev/null
    ./scripts/check-package.sh
fi
