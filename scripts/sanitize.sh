#!/usr/bin/env bash
# Sanitizer runs:
#  1. AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/:
#     every unit test and the whole end-to-end suite against that binary.
#  2. ThreadSanitizer build in build-tsan/: the unit tests and the
#     end-to-end tests that run many queries at once over UDP and TCP and
#     stop the agent with queries in flight.
# Any sanitizer report fails the run: the runtimes halt on the first error,
# and the e2e teardown also looks for a report in the agent's stderr.
#
#   bash scripts/sanitize.sh [asan|tsan|all]     (default all)
#
# BUILD_ASAN / BUILD_TSAN override the build folders; JOBS the parallel
# compile and unit-test jobs (default: the CPUs this process may use). The
# end-to-end tests run alone, after the unit tests: they hold the agent to
# time bounds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
which=${1:-all}
asan_dir=${BUILD_ASAN:-build-asan}
tsan_dir=${BUILD_TSAN:-build-tsan}
jobs=${JOBS:-$(nproc)}

bash scripts/deps.sh build test

export BRELVANE_SANITIZER_CHECK=1
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp:print_suppressions=0

# Optimised as the release build is, with line tables only (-g1): all that
# the sanitizers' stack traces read, at about 30% less compile time than
# full debug information.
build() {  # dir sanitizers
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE="$2" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
  cmake --build "$1" -j"$jobs"
}

pytest_e2e() {  # binary args...
  local bin=$1
  shift
  local rc=0
  BRELVANE_AGENT=$bin /usr/bin/python3 -m pytest -q -p no:cacheprovider "$@" tests/e2e || rc=$?
  # 5: nothing selected, which a narrowed run may legitimately hit.
  if ((rc != 0 && rc != 5)); then return $rc; fi
}

status=0
if [[ $which == all || $which == asan ]]; then
  echo "== ASan + UBSan"
  t0=$SECONDS
  build "$asan_dir" address,undefined
  t1=$SECONDS
  ctest --test-dir "$asan_dir" --output-on-failure -j"$jobs" -LE e2e || status=1
  t2=$SECONDS
  # The e2e suite is a ctest entry too: it runs here against this binary.
  ctest --test-dir "$asan_dir" --output-on-failure -L e2e || status=1
  summary=$(grep -E '^[0-9]+ (passed|failed)|^=+ .*[0-9]+ (passed|failed).* in ' \
    "$asan_dir/Testing/Temporary/LastTest.log" | tail -n 1 | tr -d '=' | sed 's/^ *//;s/ *$//')
  echo "sanitize.sh: asan: e2e suite: ${summary:-no pytest summary}"
  echo "sanitize.sh: asan: build $((t1 - t0)) s, unit tests $((t2 - t1)) s, e2e suite $((SECONDS - t2)) s ($jobs jobs)"
fi
if [[ $which == all || $which == tsan ]]; then
  echo "== TSan"
  t0=$SECONDS
  build "$tsan_dir" thread
  t1=$SECONDS
  ctest --test-dir "$tsan_dir" --output-on-failure -j"$jobs" -LE e2e || status=1
  t2=$SECONDS
  bin=$(cd "$tsan_dir" && pwd)/cmd/agent/brelvane-agent
  pytest_e2e "$bin" -m concurrency || status=1
  pytest_e2e "$bin" -k "concurrent or interrupt or holds_up_no_one or shut" -m "not concurrency" || status=1
  echo "sanitize.sh: tsan: build $((t1 - t0)) s, unit tests $((t2 - t1)) s, e2e tests $((SECONDS - t2)) s ($jobs jobs)"
fi
if ((status == 0)); then
  echo "sanitize: passed"
else
  echo "sanitize: FAILED"
fi
exit $status
