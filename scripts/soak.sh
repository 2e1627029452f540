#!/usr/bin/env bash
# Soak run: a steady UDP and TCP query rate against the agent for a bounded
# time while the fake cloud flaps between up, slow and down; then checks that
# every query got exactly one reply and that memory and descriptors came back
# to their starting level. Prints the figures.
#
#   bash scripts/soak.sh [seconds of load, default 180]
#
# Uses $BRELVANE_AGENT when set, else builds into ${BUILD_DIR:-build}. The
# whole run takes the load time plus about 75 s (warm-up and settling).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-180}
if [[ -z ${BRELVANE_AGENT:-} ]]; then
  bash scripts/deps.sh build test
  build=${BUILD_DIR:-build}
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j2 --target brelvane-agent
  export BRELVANE_AGENT=$PWD/$build/cmd/agent/brelvane-agent
fi
export BRELVANE_SOAK_SECONDS=$secs
export BRELVANE_SOAK_REPORT=${BRELVANE_SOAK_REPORT:-${TMPDIR:-/tmp}/brelvane-soak-report.json}
/usr/bin/python3 -m pytest -q -s -p no:cacheprovider -m soak tests/e2e/test_soak.py
echo "figures in $BRELVANE_SOAK_REPORT"
