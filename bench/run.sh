#!/usr/bin/env bash
# Benchmark of brelvane-agent against a real forwarder that does the same job,
# on one machine, in one run, over loopback only:
#
#   backend      dnsdist (Debian) with a DoH front end on 127.0.0.1 that
#                answers every name itself (SpoofAction: 192.0.2.1, and
#                0.0.0.0 under blocked.bench.test.), certificate made here;
#   agent        brelvane-agent, trusting the bench CA in a private mount
#                namespace, posting to <backend>/dns-query/<token>;
#   agent-h1     the same agent posting over plain HTTP/1.1 to a second DoH
#                front end of the backend (no TLS: one query per connection
#                at a time, so as many connections as queries in flight);
#   peer         dnsdist as a plain UDP/TCP -> DoH forwarder to the same
#                backend, no packet cache, as shipped;
#   peer-nodelay the same with TCP_NODELAY on its sockets (bench/nodelay.c
#                as LD_PRELOAD): dnsdist 1.7.3 leaves Nagle on for its
#                backend connections, which alone costs it ~20 ms a query;
#   h2load       POSTs straight to the backend: the DoH leg's own limit;
#   floor        the latency floor: dnsperf straight to the backend's own
#                Do53 port at the fixed rate, and h2load with one request
#                in flight on one connection (the DoH leg alone). A
#                forwarder can be no faster than the two added up. Also
#                the closed loops of 1 and 10 (bench/loop.c) straight to
#                that port: the loop's own ceiling there.
#
# For each system: answered queries/s at several concurrency levels (over
# UDP with 1 and 10 queries in flight from bench/loop.c, a closed loop in
# one thread, and 100 and 1,000 from dnsperf; over TCP from dnsperf),
# latency at a fixed 2,000 queries/s (mean, p50, p99; over UDP in three runs
# of their own, each with its p50 and p99), lost queries, CPU time per answered query (utime+stime of the forwarder from
# /proc, before and after, divided by the replies), and at 100 and 2,000
# queries/s the wake-ups (voluntary context switches, all threads) and
# system calls (perf, where it runs) per answer, peak RSS (VmHWM), idle
# RSS (fresh, after the runs, after one more saturation run) and the number
# of TCP connections it held to the backend. One table with ratios at the end.
#
#   bench/run.sh            full run (about 9 minutes)
#   bench/run.sh --smoke    starts everything, measures briefly, stops (CI);
#                           never fails on a timing
#   bench/run.sh --timeline one query's way through the agent at 100 and
#                           2,000 q/s, from its system calls (perf record of
#                           raw_syscalls, read by bench/timeline.awk), and
#                           the system calls of each kind per query
#   bench/run.sh --busy N   (with any of the above) a busy computer: N
#                           processes that spin on a CPU each, started before
#                           the first system runs and ended by their PID
#                           after the last; the table's header says so
#
# Environment: BUILD_DIR (default <repo>/build; the agent is built there when
# missing), BENCH_OUT (a directory to keep the table and raw logs in),
# BENCH_SYSTEMS (default "agent agent-h1 peer peer-nodelay h2load floor": the
# systems to run, e.g. "agent agent-h1" to compare two builds of the agent).
# Every process started here is ended by its PID on exit.
set -euo pipefail

MODE=full
BUSY=0
usage() { echo "usage: $0 [--smoke | --timeline] [--busy N]" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) MODE=smoke ;;
    --timeline) MODE=timeline ;;
    --busy)
      [ $# -ge 2 ] && [[ "$2" =~ ^[0-9]+$ ]] && [ "$2" -le 64 ] || usage
      BUSY="$2"
      shift
      ;;
    -h | --help) sed -n '2,48p' "$0"; exit 0 ;;
    *) usage ;;
  esac
  shift
done

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$REPO/build}"
TOKEN="bench-device-token-0123456789"

if [ "$MODE" = smoke ]; then
  SAT=1 FIXED=2 COUNTED=1 H2=1 UDP_LEVELS="1 10 1000" TCP_LEVELS="10" REPEAT=0 FIXED_RUNS=1
else
  SAT=8 FIXED=10 COUNTED=5 H2=8 UDP_LEVELS="1 10 100 1000" TCP_LEVELS="10 100 1000" REPEAT=1 FIXED_RUNS=3
fi
FIXED_QPS=2000
LOW_QPS=100  # what a computer sends when its user is busy
SAT_TOP="${UDP_LEVELS##* }"   # the highest UDP level: saturation
TCP_TOP="${TCP_LEVELS##* }"

say() { printf '==> %s\n' "$*" >&2; }

# --- tools ------------------------------------------------------------------
need=(dnsdist dnsperf h2load gcc openssl unshare ss awk perl)
for t in "${need[@]}" perf; do
  if ! command -v "$t" >/dev/null 2>&1; then
    say "installing the missing tools (scripts/deps.sh)"
    bash "$REPO/scripts/deps.sh" build bench
    break
  fi
done
for t in "${need[@]}"; do
  command -v "$t" >/dev/null 2>&1 || { echo "$t is missing" >&2; exit 1; }
done
if [ "$(id -u)" -ne 0 ]; then
  echo "run as root: the agent's private mount namespace needs it" >&2
  exit 1
fi

AGENT="$BUILD_DIR/cmd/agent/brelvane-agent"
if [ ! -x "$AGENT" ]; then
  say "building brelvane-agent in $BUILD_DIR"
  cmake -S "$REPO" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD_DIR" --target brelvane-agent -j2 >/dev/null
fi

# --- processes, ended by PID --------------------------------------------------
WORK="$(mktemp -d /tmp/brelvane-bench.XXXXXX)"
PIDS=()
stop_pid() {  # pid signal: signal, wait up to 10 s, then SIGKILL
  local pid="$1" sig="$2" _
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || return 0
  kill -"$sig" "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  wait "$pid" 2>/dev/null || true
  forget "$pid"
}
forget() {  # drop a reaped PID from the list, so that no reused PID is signalled
  local keep=() p
  for p in "${PIDS[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  PIDS=("${keep[@]}")
}
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  local rc=$? i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do stop_pid "${PIDS[$i]}" TERM; done
  if [ -n "${BENCH_OUT:-}" ]; then
    mkdir -p "$BENCH_OUT" && cp -r "$WORK"/. "$BENCH_OUT"/ 2>/dev/null || true
  fi
  rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

tcp_in_use() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }
udp_in_use() { ss -Hlun "sport = :$1" 2>/dev/null | grep -q .; }
pick_port() {
  local p
  for p in $(seq "$1" $(($1 + 500))); do
    if ! tcp_in_use "$p" && ! udp_in_use "$p"; then echo "$p"; return 0; fi
  done
  echo "no free port from $1" >&2
  return 1
}
wait_tcp() {  # port pid name: bounded wait until the port accepts
  local _
  for _ in $(seq 1 100); do
    kill -0 "$2" 2>/dev/null || { echo "$3 exited early" >&2; return 1; }
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "$3 did not open port $1" >&2
  return 1
}

DOH_PORT="$(pick_port 28443)"
H1_PORT="$(pick_port 28080)"
DO53_PORT="$(pick_port 28553)"
PORT="$(pick_port 28053)"
NOBODY_PORT="$(pick_port $((PORT + 1)))"  # fallback address: nothing listens

# --- certificates, query files, the Nagle shim ----------------------------------
say "work directory $WORK"
EC=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${EC[@]}" -keyout "$WORK/ca.key" -out "$WORK/ca.crt" -days 1 \
  -subj "/CN=Brelvane Bench CA" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req "${EC[@]}" -keyout "$WORK/server.key" -out "$WORK/server.csr" -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
  >"$WORK/server.ext"
openssl x509 -req -in "$WORK/server.csr" -CA "$WORK/ca.crt" -CAkey "$WORK/ca.key" \
  -CAcreateserial -out "$WORK/server.crt" -days 1 -extfile "$WORK/server.ext" 2>/dev/null
chmod 644 "$WORK/server.key"
cat /etc/ssl/certs/ca-certificates.crt "$WORK/ca.crt" >"$WORK/bundle.crt"

# Distinct names (no cache anywhere would help), one in ten blocked.
awk 'BEGIN { for (i = 0; i < 50000; i++)
  if (i % 10 == 9) printf "q%d.blocked.bench.test A\n", i; else printf "q%d.bench.test A\n", i }' \
  >"$WORK/queries.txt"
# The DoH body for h2load: a query for q1.bench.test. A (RFC 1035 4.1).
printf '\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x02q1\x05bench\x04test\x00\x00\x01\x00\x01' \
  >"$WORK/query.bin"

gcc -shared -fPIC -O2 -Wall -o "$WORK/nodelay.so" "$REPO/bench/nodelay.c" -ldl
gcc -O2 -Wall -o "$WORK/loop" "$REPO/bench/loop.c"

# --- the backend ---------------------------------------------------------------
cat >"$WORK/backend.conf" <<EOF
setSecurityPollSuffix("")
setLocal("127.0.0.1:$DO53_PORT")
addDOHLocal("127.0.0.1:$DOH_PORT", "$WORK/server.crt", "$WORK/server.key", "/dns-query", {exactPathMatching=false})
addDOHLocal("127.0.0.1:$H1_PORT", nil, nil, "/dns-query", {exactPathMatching=false})
addAction({"blocked.bench.test."}, SpoofAction("0.0.0.0"))
addAction(AllRule(), SpoofAction("192.0.2.1"))
EOF
dnsdist --supervised --disable-syslog -C "$WORK/backend.conf" >"$WORK/backend.log" 2>&1 &
BACKEND_PID=$!
PIDS+=("$BACKEND_PID")
wait_tcp "$DOH_PORT" "$BACKEND_PID" backend || { cat "$WORK/backend.log" >&2; exit 1; }
wait_tcp "$H1_PORT" "$BACKEND_PID" backend || { cat "$WORK/backend.log" >&2; exit 1; }

cat >"$WORK/peer.conf" <<EOF
setSecurityPollSuffix("")
setLocal("127.0.0.1:$PORT")
local s = newServer({address="127.0.0.1:$DOH_PORT", tls="openssl", subjectName="localhost",
  dohPath="/dns-query/$TOKEN", validateCertificates=true, caStore="$WORK/ca.crt"})
s:setUp()
EOF

# --- measuring ------------------------------------------------------------------
CLK_TCK="$(getconf CLK_TCK)"
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
# Voluntary context switches of all threads: each is the process going to
# sleep, so each is a wake-up to come.
wakeups() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '$1 == "voluntary_ctxt_switches:" { n += $2 } END { print n + 0 }'; }
# System calls of all threads while "$@" runs; empty where perf cannot count.
PERF_OK=0
if perf stat -e raw_syscalls:sys_enter -o /dev/null true >/dev/null 2>&1; then PERF_OK=1; fi
# Nothing may start a process or walk the kernel's socket tables during a
# fixed-rate run: on this kind of machine (a PVM guest) each fork and exec
# stalls the other processes for milliseconds, and a sampler that ran `ss`
# and `sleep` every 0.25 s made the p99 of every system (the floor's too)
# 3 to 4 ms instead of 0.8; reading /proc/net/tcp every 0.25 s from one
# process still made it 1.2 to 1.4. So the backend connections are sampled
# by one process started before the load in the saturation runs only, and
# counted once after the load in the fixed-rate runs. Only the system
# under test makes established connections to the backend's DoH ports
# while it runs (the backend's own ends have them as their local port;
# dnsperf talks to the system under test).
#   conn_sampler output-file   (sets SAMPLER; writes the most seen on TERM)
#   conn_count                 (prints the number now)
CONN_PL='
  my ($mode, $out, @ports) = @ARGV;
  my %want = map { (sprintf("%04X", $_) => 1) } @ports;
  sub now {
    my $n = 0;
    for my $file ("/proc/net/tcp", "/proc/net/tcp6") {
      open(my $t, "<", $file) or next;
      while (<$t>) {
        my @f = split;
        next unless @f > 3 && $f[3] eq "01";
        $n++ if $want{(split /:/, $f[2])[-1]};
      }
      close $t;
    }
    return $n;
  }
  if ($mode eq "once") { print now(), "\n"; exit 0 }
  my $most = 0;
  $SIG{TERM} = sub { open(my $f, ">", $out) or exit 1; print $f "$most\n"; close $f; exit 0 };
  for (;;) { my $n = now(); $most = $n if $n > $most; select(undef, undef, undef, 0.25) }'
conn_sampler() {
  perl -e "$CONN_PL" loop "$1" "$DOH_PORT" "$H1_PORT" &
  SAMPLER=$!
  PIDS+=("$SAMPLER")
}
conn_count() { perl -e "$CONN_PL" once - "$DOH_PORT" "$H1_PORT"; }

# Results: one "system key value" line per figure.
RESULTS="$WORK/results.txt"
: >"$RESULTS"
put() { echo "$1 $2 $3" >>"$RESULTS"; }

# dnsperf once against the system under test; records q/s, lost, latency,
# CPU per answered query and the most backend connections seen.
#   measure system pid key dnsperf-args...
# DNSPERF_PORT overrides the port queried (the floor row: the backend's own).
# MEASURE picks what the run counts: "all" (the default, with perf counting
# system calls: the saturation runs, where that costs little), "clean" (no
# perf: counting each system call costs the fixed-rate runs about 8 us per
# answer and lengthens their tail) or "syscalls" (perf only, a run of its
# own at the same rate).
measure() {
  local sys="$1" pid="$2" key="$3" what="${MEASURE:-all}"
  shift 3
  local out="$WORK/$sys.$key.out" t0 t1 w0 w1 maxc spid ppid=""
  [ "$what" = syscalls ] && out="$WORK/$sys.$key.syscalls.out"
  t0="$(cpu_ticks "$pid")"
  w0="$(wakeups "$pid")"
  if [ "$PERF_OK" = 1 ] && [ "$what" != clean ]; then
    perf stat -e raw_syscalls:sys_enter -x, -p "$pid" -o "$out.perf" &
    ppid=$!
    PIDS+=("$ppid")
  fi
  [ "$what" = all ] && conn_sampler "$out.conns"
  if [ "${LOADGEN:-dnsperf}" = loop ]; then
    "$WORK/loop" -s 127.0.0.1 -p "${DNSPERF_PORT:-$PORT}" -d "$WORK/queries.txt" "$@" >"$out" 2>&1 &
  else
    dnsperf -s 127.0.0.1 -p "${DNSPERF_PORT:-$PORT}" -d "$WORK/queries.txt" -t 5 "$@" >"$out" 2>&1 &
  fi
  spid=$!
  PIDS+=("$spid")
  wait "$spid" || { echo "dnsperf failed ($sys $key):" >&2; tail -n 5 "$out" >&2; }
  forget "$spid"
  case "$what" in
    all)
      kill -TERM "$SAMPLER" 2>/dev/null || true
      wait "$SAMPLER" 2>/dev/null || true
      forget "$SAMPLER"
      maxc="$(cat "$out.conns" 2>/dev/null || echo 0)"
      rm -f "$out.conns"
      ;;
    clean) maxc="$(conn_count)" ;;
  esac
  t1="$(cpu_ticks "$pid")"
  w1="$(wakeups "$pid")"
  if [ -n "$ppid" ]; then
    kill -INT "$ppid" 2>/dev/null || true
    wait "$ppid" 2>/dev/null || true
    forget "$ppid"
  fi
  local done lost qps
  done="$(awk '/Queries completed:/ { print $3; exit }' "$out")"
  if [ "$what" = syscalls ]; then
    if [ -s "$out.perf" ]; then
      put "$sys" "$key.syscalls" "$(awk -F, -v n="${done:-0}" \
        '$3 ~ /raw_syscalls/ && $1 ~ /^[0-9]+$/ && n > 0 { printf "%.1f", $1 / n; exit }' "$out.perf")"
    fi
    say "$sys $key: system calls counted"
    return
  fi
  lost="$(awk '/Queries lost:/ { print $3; exit }' "$out")"
  qps="$(awk '/Queries per second:/ { printf "%.0f", $4; exit }' "$out")"
  put "$sys" "$key.qps" "${qps:-0}"
  put "$sys" "$key.lost" "${lost:-0}"
  put "$sys" "$key.conns" "$maxc"
  put "$sys" "$key.cpu_us" "$(awk -v a="$t0" -v b="$t1" -v n="${done:-0}" -v hz="$CLK_TCK" \
    'BEGIN { if (n > 0) printf "%.1f", (b - a) * 1e6 / hz / n; else print "-" }')"
  put "$sys" "$key.wakeups" "$(awk -v a="$w0" -v b="$w1" -v n="${done:-0}" \
    'BEGIN { if (n > 0) printf "%.2f", (b - a) / n; else print "-" }')"
  if [ -s "$out.perf" ]; then
    put "$sys" "$key.syscalls" "$(awk -F, -v n="${done:-0}" \
      '$3 ~ /raw_syscalls/ && $1 ~ /^[0-9]+$/ && n > 0 { printf "%.1f", $1 / n; exit }' "$out.perf")"
  fi
  # Per-query latencies (-v lines "> RCODE name type seconds").
  awk '$1 == ">" && $NF ~ /^[0-9.]+$/ { print $NF * 1000 }' "$out" | sort -n >"$out.lat"
  if [ -s "$out.lat" ]; then
    put "$sys" "$key.mean_ms" "$(awk '{ s += $1 } END { printf "%.3f", s / NR }' "$out.lat")"
    put "$sys" "$key.p50_ms" "$(awk '{ v[NR] = $1 } END { i = int(NR * 0.50); if (i < 1) i = 1; printf "%.3f", v[i] }' "$out.lat")"
    put "$sys" "$key.p99_ms" "$(awk '{ v[NR] = $1 } END { i = int(NR * 0.99); if (i < 1) i = 1; printf "%.3f", v[i] }' "$out.lat")"
    rm -f "$out.lat"
  fi
  say "$sys $key: ${qps:-0} q/s, lost ${lost:-0}, backend connections $maxc"
}

# The whole series against one running forwarder.
series() {
  local sys="$1" pid="$2" q
  sleep 1
  put "$sys" rss_fresh_kb "$(status_kb "$pid" VmRSS)"
  put "$sys" anon_fresh_kb "$(status_kb "$pid" RssAnon)"
  # Warm-up: connections to the backend are made before anything counts.
  dnsperf -s 127.0.0.1 -p "$PORT" -d "$WORK/queries.txt" -l 1 -Q 500 >/dev/null 2>&1 || true
  for q in $UDP_LEVELS; do
    if [ "$q" -le 10 ]; then
      LOADGEN=loop measure "$sys" "$pid" "udp$q" -l "$SAT" -q "$q"
    else
      measure "$sys" "$pid" "udp$q" -m udp -l "$SAT" -q "$q"
    fi
  done
  for q in $TCP_LEVELS; do
    # At most 128 queries per connection on either side, so neither loses
    # a query to the agent's per-connection limit.
    measure "$sys" "$pid" "tcp$q" -m tcp -l "$SAT" -c "$q" -q "$q" -O num-queries-per-conn=128
  done
  MEASURE=clean measure "$sys" "$pid" low_udp -m udp -l "$FIXED" -Q "$LOW_QPS" -q 100 -v
  MEASURE=clean measure "$sys" "$pid" fixed_udp -m udp -l "$FIXED" -Q "$FIXED_QPS" -q 100 -v
  MEASURE=clean measure "$sys" "$pid" fixed_tcp -m tcp -l "$FIXED" -Q "$FIXED_QPS" -c 10 -q 100 -O num-queries-per-conn=128 -v
  # The tail of one 10-s run moves with whatever else the machine did in
  # it: the UDP rate again, in runs of their own.
  for r in $(seq 2 "$FIXED_RUNS"); do
    MEASURE=clean measure "$sys" "$pid" "fixed_udp$r" -m udp -l "$FIXED" -Q "$FIXED_QPS" -q 100 -v
  done
  if [ "$PERF_OK" = 1 ]; then
    MEASURE=syscalls measure "$sys" "$pid" low_udp -m udp -l "$COUNTED" -Q "$LOW_QPS" -q 100
    MEASURE=syscalls measure "$sys" "$pid" fixed_udp -m udp -l "$COUNTED" -Q "$FIXED_QPS" -q 100
  fi
  sleep 2
  put "$sys" rss_idle_kb "$(status_kb "$pid" VmRSS)"
  put "$sys" anon_idle_kb "$(status_kb "$pid" RssAnon)"
  if [ "$REPEAT" = 1 ]; then
    measure "$sys" "$pid" "again_udp$SAT_TOP" -m udp -l "$SAT" -q "$SAT_TOP"
    sleep 2
    put "$sys" rss_idle2_kb "$(status_kb "$pid" VmRSS)"
    put "$sys" anon_idle2_kb "$(status_kb "$pid" RssAnon)"
  fi
  put "$sys" rss_peak_kb "$(status_kb "$pid" VmHWM)"
}

# The timeline of one query at each fixed rate, from the agent's system
# calls (timeline mode).
timeline() {
  local sys="$1" pid="$2" rate rec ppid
  sleep 1
  dnsperf -s 127.0.0.1 -p "$PORT" -d "$WORK/queries.txt" -l 1 -Q 500 >/dev/null 2>&1 || true
  for rate in "$LOW_QPS" "$FIXED_QPS"; do
    rec="$WORK/$sys.timeline$rate"
    perf record -q -e raw_syscalls:sys_enter,raw_syscalls:sys_exit -p "$pid" -o "$rec.data" 2>/dev/null &
    ppid=$!
    PIDS+=("$ppid")
    sleep 0.5
    dnsperf -s 127.0.0.1 -p "$PORT" -d "$WORK/queries.txt" -l 5 -Q "$rate" >"$rec.dnsperf" 2>&1 || true
    kill -INT "$ppid" 2>/dev/null || true
    wait "$ppid" 2>/dev/null || true
    forget "$ppid"
    perf script -i "$rec.data" -F time,event,trace 2>/dev/null |
      awk -v rate="$rate" -f "$REPO/bench/timeline.awk" | tee -a "$WORK/timeline.txt"
    rm -f "$rec.data"
  done
}

# --- a busy computer -------------------------------------------------------------------
# Other work on the machine: N processes that each keep a CPU busy without a
# system call, for the whole series of every system.
BUSY_PIDS=()
for _ in $(seq 1 "$BUSY"); do
  bash -c 'while :; do :; done' &
  BUSY_PIDS+=("$!")
  PIDS+=("$!")
done
[ "$BUSY" -gt 0 ] && say "$BUSY spin loops running: ${BUSY_PIDS[*]}"
end_busy() {
  local p
  for p in "${BUSY_PIDS[@]}"; do stop_pid "$p" KILL; done
  BUSY_PIDS=()
}

# --- the systems, one after another --------------------------------------------------
if [ "$MODE" = timeline ]; then
  command -v perf >/dev/null 2>&1 || { echo "perf is missing (linux-perf)" >&2; exit 1; }
  [ "$PERF_OK" = 1 ] || { echo "perf cannot trace system calls here" >&2; exit 1; }
  BENCH_SYSTEMS="${BENCH_SYSTEMS:-agent}"
fi
SYSTEMS="${BENCH_SYSTEMS:-agent agent-h1 peer peer-nodelay h2load floor}"
wants() { case " $SYSTEMS " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

for sys in agent agent-h1; do
  wants "$sys" || continue
  say "$sys"
  server="https://localhost:$DOH_PORT"
  [ "$sys" = agent-h1 ] && server="http://127.0.0.1:$H1_PORT"
  # shellcheck disable=SC2016  # "$0" and "$@" belong to the inner sh
  unshare --mount --propagation private sh -c \
    'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"' "$WORK/bundle.crt" \
    "$AGENT" -server "$server" -token "$TOKEN" -listen "127.0.0.1:$PORT" \
    -fallback "127.0.0.1:$NOBODY_PORT" >"$WORK/$sys.out" 2>"$WORK/$sys.log" &
  SUT=$!
  PIDS+=("$SUT")
  wait_tcp "$PORT" "$SUT" brelvane-agent || { cat "$WORK/$sys.log" >&2; exit 1; }
  if [ "$MODE" = timeline ]; then
    timeline "$sys" "$SUT"
    stop_pid "$SUT" INT
    continue
  fi
  series "$sys" "$SUT"
  stop_pid "$SUT" INT
  put "$sys" fallback_lines "$(grep -c '\[FALLBACK\]' "$WORK/$sys.log" || true)"
done

if [ "$MODE" = timeline ]; then
  end_busy
  exit 0
fi

for sys in peer peer-nodelay; do
  wants "$sys" || continue
  say "$sys"
  preload=()
  [ "$sys" = peer-nodelay ] && preload=(env "LD_PRELOAD=$WORK/nodelay.so")
  "${preload[@]}" dnsdist --supervised --disable-syslog -C "$WORK/peer.conf" >"$WORK/$sys.log" 2>&1 &
  SUT=$!
  PIDS+=("$SUT")
  wait_tcp "$PORT" "$SUT" "$sys" || { cat "$WORK/$sys.log" >&2; exit 1; }
  series "$sys" "$SUT"
  stop_pid "$SUT" TERM
done

# h2load POSTing the DoH query straight to the backend for $H2 seconds.
#   h2load_run output connections streams [h2load-args...]
h2load_run() {
  local out="$1" c="$2" m="$3" spid
  shift 3
  h2load -D "$H2" -c "$c" -m "$m" -t 1 -d "$WORK/query.bin" "$@" \
    -H 'content-type: application/dns-message' -H 'accept: application/dns-message' \
    "https://127.0.0.1:$DOH_PORT/dns-query/$TOKEN" >"$out" 2>&1 &
  spid=$!
  PIDS+=("$spid")
  wait "$spid" || true
  forget "$spid"
}

for level in "1 10" "10 100"; do
  wants h2load || break
  say "h2load straight to the backend ($level)"
  set -- $level
  out="$WORK/h2load.c$1m$2.out"
  h2load_run "$out" "$1" "$2"
  put h2load "udp$(($1 * $2)).qps" "$(awk '/^finished in/ { gsub(",", ""); printf "%.0f", $4; exit }' "$out")"
done

if wants floor; then
  say "floor: dnsperf straight to the backend's Do53 port, h2load with one request in flight"
  MEASURE=clean DNSPERF_PORT="$DO53_PORT" measure floor "$BACKEND_PID" fixed_udp -m udp -l "$FIXED" -Q "$FIXED_QPS" -q 100 -v
  MEASURE=clean DNSPERF_PORT="$DO53_PORT" measure floor "$BACKEND_PID" low_udp -m udp -l "$FIXED" -Q "$LOW_QPS" -q 100 -v
  # The closed loops of 1 and 10 straight to the backend: the loop's own
  # ceiling there, with no forwarder between.
  for q in 1 10; do
    LOADGEN=loop MEASURE=clean DNSPERF_PORT="$DO53_PORT" measure floor "$BACKEND_PID" "udp$q" -l "$SAT" -q "$q"
  done
  out="$WORK/floor.h2load.out"
  h2load_run "$out" 1 1 --log-file="$out.log"
  # Column 3: microseconds until the end of the response.
  awk -F'\t' '$2 == 200 { print $3 / 1000 }' "$out.log" | sort -n >"$out.lat"
  if [ -s "$out.lat" ]; then
    put floor doh_leg.p50_ms "$(awk '{ v[NR] = $1 } END { i = int(NR * 0.50); if (i < 1) i = 1; printf "%.3f", v[i] }' "$out.lat")"
    put floor doh_leg.p99_ms "$(awk '{ v[NR] = $1 } END { i = int(NR * 0.99); if (i < 1) i = 1; printf "%.3f", v[i] }' "$out.lat")"
  fi
  rm -f "$out.lat"
fi

end_busy

# --- the table ------------------------------------------------------------------------
{
  busy="quiet: nothing of the bench's own beside the runs"
  [ "$BUSY" -gt 0 ] && busy="busy: $BUSY spin loops beside every run"
  echo "brelvane-agent benchmark ($MODE): $(nproc) CPUs, $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo); $busy"
  echo "agent = HTTP/2 over TLS; agent-h1 = HTTP/1.1 over plain TCP to the same backend"
  echo "peer = dnsdist $(dnsdist --version 2>/dev/null | awk 'NR == 1 { print $2 }') UDP/TCP -> DoH, no packet cache; nodelay = with TCP_NODELAY"
  awk -v levels_udp="$UDP_LEVELS" -v levels_tcp="$TCP_LEVELS" -v top="$SAT_TOP" -v ttop="$TCP_TOP" -v repeat="$REPEAT" -v fixed_runs="$FIXED_RUNS" '
    { v[$1 "|" $2] = $3 }
    function g(s, k) { return ((s "|" k) in v) ? v[s "|" k] : "-" }
    function ratio(a, b) { return (a == "-" || b == "-" || b + 0 == 0) ? "-" : sprintf("%.2f", a / b) }
    # The better of the two peers for this figure: the higher q/s, the lower
    # anything else.
    function best(p, n, k) {
      if (p == "-") return n
      if (n == "-") return p
      if (k ~ /qps$/) return (p + 0 > n + 0) ? p : n
      return (p + 0 < n + 0) ? p : n
    }
    function row(label, k, scale,   a, p, n, h, h1) {
      a = g("agent", k); p = g("peer", k); n = g("peer-nodelay", k); h = g("h2load", k); h1 = g("agent-h1", k)
      f = (k ~ /_ms$|^doh_leg|^udp(1|10)\.qps$/) ? g("floor", k) : "-"  # latencies and the closed loops only
      if (scale != 1) { a = mb(a); p = mb(p); n = mb(n); h1 = mb(h1) }
      printf "| %-34s | %9s | %9s | %9s | %12s | %7s | %10s | %6s | %7s | %7s |\n", label, a, h1, p, n, ratio(a, p), ratio(a, n), ratio(a, best(p, n, k)), h, f
    }
    function mb(x) { return x == "-" ? x : sprintf("%.1f", x / 1024) }
    END {
      printf "| %-34s | %9s | %9s | %9s | %12s | %7s | %10s | %6s | %7s | %7s |\n", "figure", "agent", "agent-h1", "peer", "peer-nodelay", "a/peer", "a/nodelay", "a/best", "h2load", "floor"
      print "|------------------------------------|-----------|-----------|-----------|--------------|---------|------------|--------|---------|---------|"
      n = split(levels_udp, u, " ")
      for (i = 1; i <= n; i++) row("UDP q/s, " u[i] " in flight", "udp" u[i] ".qps", 1)
      n = split(levels_tcp, t, " ")
      for (i = 1; i <= n; i++) row("TCP q/s, " t[i] " connections", "tcp" t[i] ".qps", 1)
      row("UDP @2000 q/s: mean ms", "fixed_udp.mean_ms", 1)
      row("UDP @2000 q/s: p50 ms", "fixed_udp.p50_ms", 1)
      row("UDP @2000 q/s: p99 ms", "fixed_udp.p99_ms", 1)
      for (i = 2; i <= fixed_runs; i++) {
        row("UDP @2000 q/s, run " i ": p50 ms", "fixed_udp" i ".p50_ms", 1)
        row("UDP @2000 q/s, run " i ": p99 ms", "fixed_udp" i ".p99_ms", 1)
      }
      row("UDP @100 q/s: p50 ms", "low_udp.p50_ms", 1)
      row("UDP @100 q/s: p99 ms", "low_udp.p99_ms", 1)
      row("DoH leg alone, 1 in flight: p50 ms", "doh_leg.p50_ms", 1)
      row("DoH leg alone, 1 in flight: p99 ms", "doh_leg.p99_ms", 1)
      row("TCP @2000 q/s: mean ms", "fixed_tcp.mean_ms", 1)
      row("TCP @2000 q/s: p50 ms", "fixed_tcp.p50_ms", 1)
      row("TCP @2000 q/s: p99 ms", "fixed_tcp.p99_ms", 1)
      row("CPU us/answer, UDP " top " in flight", "udp" top ".cpu_us", 1)
      row("CPU us/answer, UDP @100 q/s", "low_udp.cpu_us", 1)
      row("CPU us/answer, UDP @2000 q/s", "fixed_udp.cpu_us", 1)
      row("CPU us/answer, TCP @2000 q/s", "fixed_tcp.cpu_us", 1)
      for (i = 1; i <= n; i++) row("CPU us/answer, TCP " t[i] " conns", "tcp" t[i] ".cpu_us", 1)
      row("wake-ups/answer, UDP @100 q/s", "low_udp.wakeups", 1)
      row("wake-ups/answer, UDP @2000 q/s", "fixed_udp.wakeups", 1)
      row("wake-ups/answer, UDP " top " in flight", "udp" top ".wakeups", 1)
      row("syscalls/answer, UDP @100 q/s", "low_udp.syscalls", 1)
      row("syscalls/answer, UDP @2000 q/s", "fixed_udp.syscalls", 1)
      row("syscalls/answer, UDP " top " in flight", "udp" top ".syscalls", 1)
      row("lost, UDP " top " in flight", "udp" top ".lost", 1)
      row("lost, UDP @2000 q/s", "fixed_udp.lost", 1)
      row("lost, TCP @2000 q/s", "fixed_tcp.lost", 1)
      row("backend conns, UDP " top " in flight", "udp" top ".conns", 1)
      row("backend conns, TCP " ttop " conns", "tcp" ttop ".conns", 1)
      row("backend conns, UDP @2000 q/s", "fixed_udp.conns", 1)
      row("peak RSS MB (VmHWM)", "rss_peak_kb", 1024)
      row("RSS MB, fresh", "rss_fresh_kb", 1024)
      row("RSS MB, idle after the runs", "rss_idle_kb", 1024)
      if (repeat == 1) row("RSS MB, idle after one more run", "rss_idle2_kb", 1024)
      row("private RSS MB (RssAnon), fresh", "anon_fresh_kb", 1024)
      row("private RSS MB, idle after the runs", "anon_idle_kb", 1024)
      if (repeat == 1) row("private RSS MB, after one more run", "anon_idle2_kb", 1024)
      row("agent [FALLBACK] lines", "fallback_lines", 1)
      # How far each forwarder is from the floor: the latency of the backend
      # answering Do53 plus the DoH leg alone, at the same fixed rate.
      f = g("floor", "fixed_udp.p50_ms"); d = g("floor", "doh_leg.p50_ms")
      if (f != "-" && d != "-") {
        above = ""
        split("agent agent-h1 peer peer-nodelay", sy, " ")
        for (i = 1; i <= 4; i++) if (g(sy[i], "fixed_udp.p50_ms") != "-")
          above = above sprintf(" %s +%.3f", sy[i], g(sy[i], "fixed_udp.p50_ms") - f - d)
        printf "\nfloor at 2000 q/s: p50 %.3f ms (Do53 %.3f + DoH leg %.3f)", f + d, f, d
        if (above != "") printf ";%s ms above it", above
        printf "\n"
      }
    }' "$RESULTS"
} | tee "$WORK/table.md"
echo "lost: dnsperf's count of queries without a reply within 5 s; a/peer < 1 is better for latency, CPU, RSS, lost"
echo "a/best: against the better peer for that figure (the higher q/s, the lower latency, CPU, RSS, ...)"
echo "RSS counts the shared library pages too (libcrypto, libnghttp2, ...); private RSS is the process's own heap and stacks"
