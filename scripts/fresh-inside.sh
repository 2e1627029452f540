#!/bin/bash
# The inner half of scripts/fresh.sh, run as root inside the fresh Debian 12
# root from the top of the clean clone: the README's two commands exactly
# as the README writes them, then the Debian package (built, installed with
# apt-get, its unit checked, the unit's command line run by hand against
# the demo cloud, since systemd itself does not run here).
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive

timed() {  # name, command...: runs it and prints its wall-clock time
  local name="$1" t0 rc=0
  shift
  printf '\n--> %s (%s)\n' "$name" "$(date -u +%T)"
  t0=$(date +%s)
  "$@" || rc=$?
  printf '\n--> %s: %d s, status %d\n' "$name" $(($(date +%s) - t0)) "$rc"
  return "$rc"
}
fail() {
  echo "!! $*" >&2
  exit 1
}

# FRESH_CCACHE=1 (CI): the root shares CI's compiler cache, which
# scripts/fresh.sh mounts at $CCACHE_DIR. ccache goes in before the README's
# commands, which find it as CMake's launcher in the environment; their
# times are then not a fresh machine's.
note=""
if [[ ${FRESH_CCACHE:-0} == 1 ]]; then
  timed "deps.sh ci" bash scripts/deps.sh ci
  export CCACHE_BASEDIR=$PWD CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  note=" (with CI's compiler cache)"
fi

# FRESH_HOLD_LOCK=N: another process holds the package manager's locks for
# the first N s of the README's commands, as a fresh machine's automatic
# updates often do: deps.sh must wait for them. A POSIX (fcntl) lock, the
# kind apt and dpkg take; perl is on every Debian.
holder=""
trap '[[ -z $holder ]] || kill "$holder" 2>/dev/null || true' EXIT
if [[ -n ${FRESH_HOLD_LOCK:-} ]]; then
  ready=$(mktemp -u)
  perl -e '
    use Fcntl qw(F_SETLK F_WRLCK O_RDWR O_CREAT);
    my ($secs, $ready, @paths) = @ARGV;
    my @held;
    for my $p (@paths) {
      sysopen(my $fh, $p, O_RDWR | O_CREAT, 0640) or die "$p: $!\n";
      # struct flock on amd64: type, whence, padding, start, len, pid, padding
      my $lock = pack("s s x4 q q i x4", F_WRLCK, 0, 0, 0, 0);
      fcntl($fh, F_SETLK, $lock) or die "lock $p: $!\n";
      push @held, $fh;
    }
    open(my $r, ">", $ready) or die "$ready: $!\n";
    close($r);
    sleep $secs;' "$FRESH_HOLD_LOCK" "$ready" \
    /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock &
  holder=$!
  until [[ -e $ready ]]; do
    kill -0 "$holder" 2>/dev/null || fail "could not take the package manager's locks"
    sleep 0.1
  done
  rm -f "$ready"
  printf '\n--> process %d holds the package manager'"'"'s locks for %d s\n' "$holder" "$FRESH_HOLD_LOCK"
fi

timed "bash demo/run.sh$note" bash demo/run.sh
timed "bash scripts/test.sh$note" bash scripts/test.sh

# --- the Debian package ---------------------------------------------------------
bash scripts/deps.sh package
timed "cmake --build build --target package" cmake --build build --target package
deb=(build/brelvane-agent_*_amd64.deb)
[[ ${#deb[@]} -eq 1 && -f ${deb[0]} ]] || fail "not one package in build/: ${deb[*]}"
# The product itself, as a user installs it: what it depends on comes from
# the package's computed Depends, the build's packages from deps.sh above.
timed "deps.sh --file ./${deb[0]}" bash scripts/deps.sh --file "./${deb[0]}"

unit=/lib/systemd/system/brelvane-agent.service
conf=/etc/default/brelvane-agent
[[ $(stat -c %a "$conf") == 600 ]] || fail "$conf has mode $(stat -c %a "$conf"), want 600"
dpkg-query -W -f='${Conffiles}\n' brelvane-agent | grep -q "^ $conf " || fail "$conf is not a conffile"
man -w brelvane-agent.8 >/dev/null || fail "no man page brelvane-agent(8)"
systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
echo "systemd-analyze verify $unit: passed"

# Bad settings end in the usage screen and status 1, which the unit does
# not restart: without the file, then with a server and no token.
template="$(mktemp)"
cp "$conf" "$template"
for case in missing no-token; do
  if [[ $case == missing ]]; then
    rm -f "$conf"
  else
    sed 's|^#SERVER=|SERVER=|' "$template" >"$conf"
  fi
  # The unit's command line as systemd expands it from the settings file.
  mapfile -d '' cmd < <(/usr/bin/python3 scripts/unit_command.py "$unit")
  rc=0
  "${cmd[@]}" >"$template.out" 2>"$template.err" || rc=$?
  if [[ $rc -ne 1 ]] || ! grep -q "Uso obrigatório:" "$template.out"; then
    cat "$template.out" "$template.err" >&2
    fail "settings file $case: status $rc, want 1 and the usage screen"
  fi
  echo "settings file $case: the usage screen, status 1"
done
install -m 600 "$template" "$conf"
rm -f "$template" "$template.out" "$template.err"

# Against the demo cloud: the demo's options go into the settings file as a
# user writes them (FALLBACK stays commented out: the unit's default), then
# the unit's command line runs.
runner="$(mktemp)"
cat >"$runner" <<'AGENT'
#!/bin/bash
set -euo pipefail
while (($# >= 2)); do
  case $1 in
    -server) server=$2 ;;
    -token) token=$2 ;;
    -listen) listen=$2 ;;
  esac
  shift 2
done
sed -i -e "s|^#SERVER=.*|SERVER=$server|" -e "s|^#TOKEN=.*|TOKEN=$token|" \
  -e "s|^#LISTEN=.*|LISTEN=$listen|" /etc/default/brelvane-agent
mapfile -d '' cmd < <(/usr/bin/python3 scripts/unit_command.py /lib/systemd/system/brelvane-agent.service)
if [[ " ${cmd[*]} " != *" -fallback=1.1.1.1:53 "* || ${cmd[0]} != /usr/bin/brelvane-agent ]]; then
  echo "unexpected unit command line (program ${cmd[0]}, fallback default missing)" >&2
  exit 1
fi
exec "${cmd[@]}"
AGENT
chmod 755 "$runner"
log="$(mktemp)"
DEMO_AGENT="$runner" timed "the unit's command line against the demo cloud" bash demo/run.sh | tee "$log"
grep -q '\[OK\] allowed.demo.test.' "$log" || fail "no [OK] line from the installed agent"
grep -q '\[BLOQUEADO\] blocked.demo.test.' "$log" || fail "no [BLOQUEADO] line from the installed agent"
rm -f "$runner" "$log"
echo "fresh machine: every check passed"
