#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the agent and runs every test
# (unit tests and the end-to-end suite against the real binary).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh build test
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${SANITIZE:+-DSANITIZE=$SANITIZE}
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j2 "$@"
