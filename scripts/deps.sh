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
#   windows  the MinGW-w64 cross-build and wine
#   fresh    the fresh-machine stage of CI (debootstrap)
#   package  the Debian package (CPack, shlibdeps, systemd unit check)
set -euo pipefail

declare -A group=(
  [build]="cmake g++ make pkg-config libnghttp2-dev libssl-dev zlib1g-dev libasio-dev libgtest-dev googletest ca-certificates"
  [test]="python3 python3-pytest python3-dnspython python3-h2 dnsdist dnsutils knot-dnsutils openssl util-linux iproute2 procps"
  [demo]="dnsdist dnsutils openssl util-linux iproute2 ca-certificates"
  [bench]="dnsdist dnsperf nghttp2-client util-linux procps iproute2 openssl gcc linux-perf perl-base"
  [fuzz]="clang-14 libclang-rt-14-dev"
  [windows]="g++-mingw-w64-x86-64-posix wine wine64 libz-mingw-w64-dev python3 python3-dnspython python3-h2 python3-pytest openssl dpkg-dev zip"
  [fresh]="debootstrap util-linux git"
  [package]="dpkg-dev file systemd man-db"
)

sudo_=()
[[ $(id -u) -eq 0 ]] || sudo_=(sudo)

if [[ ${1:-} == --file ]]; then
  shift
  (($#)) || { echo "deps.sh: --file wants a package file" >&2; exit 2; }
  "${sudo_[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@"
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
  "${sudo_[@]}" apt-get update -qq
  "${sudo_[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
