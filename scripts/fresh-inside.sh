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

timed "bash demo/run.sh" bash demo/run.sh
timed "bash scripts/test.sh" bash scripts/test.sh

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
