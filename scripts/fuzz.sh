#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on, the libraries under test instrumented for
# coverage) and runs each one from its seed corpus for a bounded time.
# A crash, a sanitizer report or a broken property fails the run.
#
#   bash scripts/fuzz.sh [seconds per target, default 60]
#
# BUILD_DIR overrides the build folder (default build-fuzz). The corpus that
# a run grows is kept in $BUILD_DIR/corpus/<target>; the seeds in
# fuzz/corpus/ are only read. JOBS (default: the CPUs this process may use)
# is both the compile jobs and how many targets run at once: each run is one
# process, so the whole run takes about ceil(targets / JOBS) x seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

secs=${1:-60}
build=${BUILD_DIR:-build-fuzz}
jobs=${JOBS:-$(nproc)}
targets=(fuzz_dns_message fuzz_serve_message fuzz_flags fuzz_cloud_reply fuzz_h1_response fuzz_h2_frames
  fuzz_console_text fuzz_host_names)

bash scripts/deps.sh build fuzz

# clang 14 with libstdc++: Asio 1.22 does not detect the coroutine support,
# so it is named; and UBSan's "function" check breaks the code generation of
# coroutines ("Cannot represent a difference across sections"), so the
# UBSan group is spelt out without it.
ubsan=alignment,bool,builtin,bounds,enum,float-cast-overflow,integer-divide-by-zero,nonnull-attribute,null
ubsan=$ubsan,object-size,pointer-overflow,return,returns-nonnull-attribute,shift,signed-integer-overflow
ubsan=$ubsan,unreachable,vla-bound,vptr
# Line tables only: all that a crash's stack trace reads.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_CXX_FLAGS="-DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1" \
  -DSANITIZE="address,fuzzer-no-link,$ubsan" -DFUZZ=ON >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run() {  # target: its run from the seeds; the status file says how it ended
  local t=$1 rc=0
  local seeds=fuzz/corpus/${t#fuzz_} work=$build/corpus/${t#fuzz_}
  mkdir -p "$work" "$build/crashes"
  # -timeout: one input taking over 10 s is a hang; -rss_limit_mb bounds memory.
  "$build/fuzz/$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$build/crashes/$t-" \
    "$work" "$seeds" 2>"$build/$t.log" || rc=$?
  echo "$rc" >"$build/$t.status"
}

t0=$SECONDS
echo "fuzz.sh: ${#targets[@]} targets, ${secs} s each, $jobs at once"
running=0
for t in "${targets[@]}"; do
  rm -f "$build/$t.status"
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  run "$t" &
  running=$((running + 1))
done
wait

status=0
for t in "${targets[@]}"; do
  echo "== $t: ${secs}s"
  if [[ $(cat "$build/$t.status" 2>/dev/null) != 0 ]]; then
    echo "FAILED: $t (artifacts in $build/crashes, log in $build/$t.log)"
    tail -40 "$build/$t.log"
    status=1
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|^#[0-9]+ +DONE' "$build/$t.log" || true
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$t.log")
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$build/$t.log")
  echo "fuzz.sh: $t: ${runs:-?} executions in $secs s, peak RSS ${rss:-?} MB"
done
if ((status == 0)); then
  echo "fuzz: ${#targets[@]} passed, 0 failed ($((SECONDS - t0)) s of runs)"
else
  echo "fuzz: some targets failed"
fi
exit $status
