#!/usr/bin/env bash
# Demo of brelvane-agent on one Debian 12 machine, with no internet needed:
#   1. installs the build and demo tools that are missing (apt-get);
#   2. builds the agent into build/;
#   3. makes a throw-away CA and a certificate for localhost;
#   4. starts dnsdist as a local cloud DoH server on 127.0.0.1
#      (allowed.demo.test. -> 192.0.2.10, blocked.demo.test. -> 0.0.0.0,
#      every other name NXDOMAIN);
#   5. starts the agent on 127.0.0.1:5353, trusting the demo CA inside a
#      private mount namespace only, with a fallback resolver address at
#      which nothing listens;
#   6. resolves the allowed and the blocked name with dig and shows the log.
# Everything it started is stopped by PID on exit.
#
# Environment:
#   SERVER, TOKEN   use this real cloud instead of dnsdist (both or neither)
#   LISTEN_PORT     agent port (default 5353)
#   BUILD_DIR       build directory (default <repo>/build)
#   DEMO_AGENT      run this command as the agent instead of building one (it
#                   gets the agent's four options; CI runs the installed
#                   package's systemd command line through it)
#   ALLOWED_NAME, BLOCKED_NAME   names to ask (defaults as above)
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$REPO/build}"
LISTEN_PORT="${LISTEN_PORT:-5353}"
ALLOWED_NAME="${ALLOWED_NAME:-allowed.demo.test.}"
BLOCKED_NAME="${BLOCKED_NAME:-blocked.demo.test.}"
SERVER="${SERVER:-}"
TOKEN="${TOKEN:-}"

SUDO=()
if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi

say() { printf '\n==> %s\n' "$*"; }

if { [ -n "$SERVER" ] && [ -z "$TOKEN" ]; } || { [ -z "$SERVER" ] && [ -n "$TOKEN" ]; }; then
  echo "SERVER and TOKEN must be given together" >&2
  exit 2
fi
USE_DNSDIST=1
if [ -n "$SERVER" ]; then USE_DNSDIST=0; fi

# --- 1. packages -------------------------------------------------------------
say "Installing what is missing (scripts/deps.sh)"
bash "$REPO/scripts/deps.sh" build demo

# --- 2. build ------------------------------------------------------------------
if [ -n "${DEMO_AGENT:-}" ]; then
  AGENT="$DEMO_AGENT"
else
  say "Building brelvane-agent in $BUILD_DIR"
  if [ -f "$BUILD_DIR/CMakeCache.txt" ]; then
    cmake -S "$REPO" -B "$BUILD_DIR" >/dev/null  # keep the existing build type
  else
    cmake -S "$REPO" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$BUILD_DIR" --target brelvane-agent -j"$(nproc)"
  AGENT="$BUILD_DIR/cmd/agent/brelvane-agent"
fi
test -x "$AGENT"

# --- clean-up of everything started below ------------------------------------------
WORK="$(mktemp -d /tmp/brelvane-demo.XXXXXX)"
AGENT_PID=""
DNSDIST_PID=""
stop_pid() {  # pid, name, signal: signal, wait up to 10 s, then SIGKILL
  local pid="$1" name="$2" sig="$3" _
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || return 0
  kill -"$sig" "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "$name did not stop on SIG$sig; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  local rc=$?
  stop_pid "$AGENT_PID" brelvane-agent INT
  stop_pid "$DNSDIST_PID" dnsdist TERM
  rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

tcp_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
udp_in_use() { ss -Hlun "sport = :$1" 2>/dev/null | grep -q .; }
tcp_in_use() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }
wait_tcp() {  # port, pid, name: bounded wait until the port accepts
  local _
  for _ in $(seq 1 100); do
    if ! kill -0 "$2" 2>/dev/null; then echo "$3 exited early" >&2; return 1; fi
    if tcp_open "$1"; then return 0; fi
    sleep 0.1
  done
  echo "$3 did not open port $1" >&2
  return 1
}
pick_port() {  # first port from $1 on with neither a TCP nor a UDP listener
  local p
  for p in $(seq "$1" $(($1 + 200))); do
    if ! tcp_in_use "$p" && ! udp_in_use "$p"; then echo "$p"; return 0; fi
  done
  return 1
}

if tcp_in_use "$LISTEN_PORT" || udp_in_use "$LISTEN_PORT"; then
  echo "port $LISTEN_PORT is taken (avahi uses 5353 for mDNS); set LISTEN_PORT" >&2
  exit 1
fi
FALLBACK_PORT="$(pick_port 25353)"

AGENT_CMD=("$AGENT")
if [ "$USE_DNSDIST" = 1 ]; then
  # --- 3. certificates -------------------------------------------------------------
  say "Making a demo CA and a certificate for localhost in $WORK"
  EC=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${EC[@]}" -keyout "$WORK/ca.key" -out "$WORK/ca.crt" -days 1 \
    -subj "/CN=Brelvane Demo CA" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl req "${EC[@]}" -keyout "$WORK/server.key" -out "$WORK/server.csr" \
    -subj "/CN=localhost" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$WORK/server.ext"
  openssl x509 -req -in "$WORK/server.csr" -CA "$WORK/ca.crt" -CAkey "$WORK/ca.key" \
    -CAcreateserial -out "$WORK/server.crt" -days 1 -extfile "$WORK/server.ext" 2>/dev/null
  chmod 644 "$WORK/server.key"  # dnsdist may drop privileges before reading it
  cat /etc/ssl/certs/ca-certificates.crt "$WORK/ca.crt" >"$WORK/bundle.crt"

  # --- 4. dnsdist as the cloud ---------------------------------------------------------
  DOH_PORT="$(pick_port 18443)"
  cat >"$WORK/dnsdist.conf" <<EOF
setSecurityPollSuffix("")
addDOHLocal("127.0.0.1:$DOH_PORT", "$WORK/server.crt", "$WORK/server.key", "/dns-query", {exactPathMatching=false})
addAction(QNameRule("$ALLOWED_NAME"), SpoofAction("192.0.2.10"))
addAction(QNameRule("$BLOCKED_NAME"), SpoofAction("0.0.0.0"))
addAction(AllRule(), RCodeAction(DNSRCode.NXDOMAIN))
EOF
  say "Starting dnsdist (DoH on 127.0.0.1:$DOH_PORT)"
  "${SUDO[@]}" dnsdist --supervised --disable-syslog -C "$WORK/dnsdist.conf" >"$WORK/dnsdist.log" 2>&1 &
  DNSDIST_PID=$!
  wait_tcp "$DOH_PORT" "$DNSDIST_PID" dnsdist || { cat "$WORK/dnsdist.log" >&2; exit 1; }
  SERVER="https://localhost:$DOH_PORT"
  TOKEN="demo-device-token-0123456789"
  # Trust the demo CA for the agent alone: a private mount namespace in which
  # the system bundle is replaced by system bundle + demo CA.
  # shellcheck disable=SC2016  # "$0" and "$@" belong to the inner sh
  AGENT_CMD=("${SUDO[@]}" unshare --mount --propagation private sh -c \
    'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"' "$WORK/bundle.crt" "$AGENT")
fi

# --- 5. the agent ------------------------------------------------------------------
say "Starting brelvane-agent on 127.0.0.1:$LISTEN_PORT (fallback 127.0.0.1:$FALLBACK_PORT, nothing listens there)"
"${AGENT_CMD[@]}" -server "$SERVER" -token "$TOKEN" -listen "127.0.0.1:$LISTEN_PORT" \
  -fallback "127.0.0.1:$FALLBACK_PORT" >"$WORK/agent.out" 2>"$WORK/agent.log" &
AGENT_PID=$!
wait_tcp "$LISTEN_PORT" "$AGENT_PID" brelvane-agent || { cat "$WORK/agent.log" >&2; exit 1; }

# --- 6. queries --------------------------------------------------------------------------
STATUS=0
ask() {  # name, expected address (empty: anything)
  local out
  say "dig @127.0.0.1 -p $LISTEN_PORT $1 A"
  out="$(dig @127.0.0.1 -p "$LISTEN_PORT" "$1" A +tries=1 +time=5 +noall +comments +answer || true)"
  printf '%s\n' "$out" | grep -E 'status:|[[:space:]]IN[[:space:]]' || printf '%s\n' "$out"
  if [ -n "$2" ] && ! printf '%s\n' "$out" | grep -qE "[[:space:]]A[[:space:]]+$2\$"; then
    echo "!! expected $1 -> $2" >&2
    STATUS=1
  fi
}
if [ "$USE_DNSDIST" = 1 ]; then
  ask "$ALLOWED_NAME" 192.0.2.10
  ask "$BLOCKED_NAME" 0.0.0.0
else
  ask "$ALLOWED_NAME" ""
  ask "$BLOCKED_NAME" ""
fi

sleep 0.2  # the verdict line follows the reply
say "Agent log"
cat "$WORK/agent.log"

say "Stopping"
stop_pid "$AGENT_PID" brelvane-agent INT
AGENT_PID=""
tail -n 2 "$WORK/agent.log"
exit "$STATUS"
