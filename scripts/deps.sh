#!/usr/bin/env bash
# Installs, from Debian's archive, whatever the build, the tests and the demo
# need and this machine lacks. Safe to run again.
set -euo pipefail

pkgs=(
  cmake g++ make pkg-config
  libcurl4-openssl-dev libnghttp2-dev libssl-dev zlib1g-dev libasio-dev libgtest-dev googletest
  python3 python3-pytest python3-dnspython python3-h2
  dnsdist dnsutils knot-dnsutils openssl ca-certificates util-linux iproute2 dnsperf nghttp2-client
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_=""
  [[ $(id -u) -eq 0 ]] || sudo_="sudo"
  $sudo_ apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_ apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
