#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the agent and runs every test:
# the unit tests, then the end-to-end suite against the real binary, alone,
# since its tests hold the agent to time bounds. Arguments go to one ctest
# run instead (for example -R Sinkhole, or -L e2e).
#
# BUILD_DIR overrides the build folder (default build); JOBS the parallel
# compile and unit-test jobs (default: the CPUs this process may use).
set -euo pipefail
cd "$(dirname "$0")/.."

t0=$SECONDS
bash scripts/deps.sh build test
build=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${SANITIZE:+-DSANITIZE=$SANITIZE}
cmake --build "$build" -j"$jobs"
t_build=$SECONDS

if (($#)); then
  ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@"
  exit
fi
status=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" -LE e2e || status=1
t_unit=$SECONDS
ctest --test-dir "$build" --output-on-failure -L e2e || status=1
# pytest's own summary, from the log of the ctest run that just ended.
summary=$(grep -E '^[0-9]+ (passed|failed)|^=+ .*[0-9]+ (passed|failed).* in ' \
  "$build/Testing/Temporary/LastTest.log" | tail -n 1 | tr -d '=' | sed 's/^ *//;s/ *$//')
echo "test.sh: e2e suite: ${summary:-no pytest summary}"
echo "test.sh: deps and build $((t_build - t0)) s, unit tests $((t_unit - t_build)) s," \
  "e2e suite $((SECONDS - t_unit)) s ($jobs jobs)"
exit $status
