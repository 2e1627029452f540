#!/usr/bin/env bash
# The one list of the Debian 12 packages that this repository uses, in
# groups. Every script asks for the groups it needs; none keeps a list of
# its own. Installs what is missing (apt-get, as root or with sudo); safe to
# run again.
#
#   bash scripts/deps.sh [group ...]     (default: build test)
#   bash scripts/deps.sh --file ./x.deb  a package file built here, with
#                                        what its Depends name
#
# Groups:
#   build    compile the agent and its unit tests
#   test     the end-to-end suite (pytest, dnspython, h2, dig, dnsdist ...)
#   demo     the demo: a local DoH cloud and dig
#   bench    the benchmark against a real forwarder
#   fuzz     the libFuzzer targets (clang)
#   windows  the MinGW-w64 cross-build and the release archive
#   wine     the Windows build's tests under wine
#   fresh    the fresh-machine stage of CI (debootstrap)
#   package  the Debian package (CPack, shlibdeps, systemd unit check)
#   ci       what .ci/run adds: the compiler cache its stages share
#
# Another apt or dpkg may hold the package manager's locks (on a fresh
# machine, the automatic updates often do): apt-get waits for them, up to
# DEPS_LOCK_WAIT seconds (default 300), and says so.
set -euo pipefail

declare -A group=(
  [build]="cmake g++ make pkg-config libnghttp2-dev libssl-dev zlib1g-dev libasio-dev libgtest-dev googletest ca-certificates"
  [test]="python3 python3-pytest python3-dnspython python3-h2 dnsdist knot-resolver nftables dnsutils knot-dnsutils openssl util-linux iproute2 procps"
  [demo]="dnsdist dnsutils openssl util-linux iproute2 ca-certificates"
  [bench]="dnsdist dnsperf nghttp2-client util-linux procps iproute2 openssl gcc linux-perf perl-base"
  [fuzz]="clang-14 libclang-rt-14-dev"
  [windows]="g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev zip"
  [wine]="wine wine64 python3 python3-dnspython python3-h2 python3-pytest openssl"
  [fresh]="debootstrap util-linux git"
  [package]="dpkg-dev file systemd man-db"
  [ci]="ccache"
)

sudo_=()
[[ $(id -u) -eq 0 ]] || sudo_=(sudo)
lock_wait=${DEPS_LOCK_WAIT:-300}

# The process holding one of the package manager's locks, as "PID (name)",
# or nothing. apt and dpkg take fcntl locks, so /proc/locks lists them
# (device as major:minor in hex, then the inode); flock(1) takes another
# kind, which apt never sees.
lock_holder() {
  local f key pid
  for f in /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock; do
    [[ -e $f ]] || continue
    key=$(stat -L -c '%Hd %Ld %i' "$f" | { read -r ma mi ino; printf '%02x:%02x:%s' "$ma" "$mi" "$ino"; })
    pid=$(awk -v k="$key" '$2 != "->" && $6 == k { print $5; exit }' /proc/locks 2>/dev/null || true)
    if [[ -n $pid ]]; then
      echo "$pid ($(cat "/proc/$pid/comm" 2>/dev/null || echo '?'))"
      return
    fi
  done
}

# apt-get, after the package manager's locks are free. DPkg::Lock::Timeout
# makes apt wait for dpkg's lock itself; the lists and archives locks it
# does not wait for, so a run that lost the race for them is tried again.
apt_get() {
  local start=$SECONDS holder said=- err rc
  local deadline=$((start + lock_wait))
  err=$(mktemp)
  while :; do
    holder=$(lock_holder)
    if [[ -z $holder ]] || ((SECONDS >= deadline)); then
      if [[ -n $holder ]]; then
        echo "deps.sh: the package manager's lock is still held after $lock_wait s (DEPS_LOCK_WAIT)"
      elif [[ $said != - ]]; then
        echo "deps.sh: the package manager's lock is free after $((SECONDS - start)) s"
      fi
      said=-
      rc=0
      "${sudo_[@]}" env DEBIAN_FRONTEND=noninteractive apt-get \
        -o DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 0)) "$@" 2>"$err" || rc=$?
      if ((rc == 0)) || ! grep -q 'Could not get lock' "$err" || ((SECONDS >= deadline)); then
        break
      fi
      holder=$(grep -o -m 1 'held by process [0-9]* ([^)]*)' "$err" | cut -d' ' -f4-)
    fi
    if [[ $said != "$holder" ]]; then
      echo "deps.sh: waiting for the package manager's lock, held by process ${holder:-?} ($((deadline - SECONDS)) s left)"
      said=$holder
    fi
    sleep 1
  done
  cat "$err" >&2
  rm -f "$err"
  return "$rc"
}

if [[ ${1:-} == --file ]]; then
  shift
  (($#)) || { echo "deps.sh: --file wants a package file" >&2; exit 2; }
  apt_get install -y -q "$@"
  exit
fi

wanted=("$@")
((${#wanted[@]})) || wanted=(build test)
pkgs=()
for g in "${wanted[@]}"; do
  if [[ -z ${group[$g]+x} ]]; then
    echo "deps.sh: no group \"$g\" (groups: ${!group[*]})" >&2
    exit 2
  fi
  read -ra list <<<"${group[$g]}"
  pkgs+=("${list[@]}")
done

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "deps.sh: installing ${missing[*]}"
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi
