#!/usr/bin/env bash
# Installs what is missing, builds Vextrel and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXTREL_BUILD_TESTS=OFF -DVEXTREL_BUILD_BENCH=OFF >/dev/null
cmake --build build/release --parallel "$(nproc 2>/dev/null || echo 2)"
if [ ! -x build/release/logger/vextrel ]; then
    echo "run: the logger is not built yet" >&2
    exit 1
fi
exec build/release/logger/vextrel "$@"
