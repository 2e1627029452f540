#!/usr/bin/env bash
# Cross-builds the Windows x86-64 build with MinGW-w64 (posix threads),
# checks that brelvane-agent.exe imports only Windows system DLLs, and runs
# under wine, in a wine prefix of its own inside the build tree, the unit
# tests' Windows build and the .exe's smoke test over loopback
# (tests/win/smoke.py). Run as root or with sudo on Debian 12.
#   BUILD_DIR=build-win (default)   JOBS=2 (default)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh build windows

build=${BUILD_DIR:-build-win}
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"${JOBS:-2}"

export WINEPREFIX
WINEPREFIX="$(cd "$build" && pwd)/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# Whatever happens below, no wine process is left running.
trap 'wineserver -k 2>/dev/null || true' EXIT
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  wineboot -i
  wineserver -w
fi

ctest --test-dir "$build" --output-on-failure -j"${JOBS:-2}"

# The .exe must run on a bare Windows: system DLLs only (no libstdc++,
# libgcc, winpthreads or zlib DLL beside it).
exe="$build/cmd/agent/brelvane-agent.exe"
allowed='^(KERNEL32|msvcrt|WS2_32|MSWSOCK|WINHTTP|ADVAPI32|USER32|CRYPT32|bcrypt|ntdll)\.dll$'
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
echo "brelvane-agent.exe imports: $(echo $dlls)"
for d in $dlls; do
  if ! [[ $d =~ $allowed ]]; then
    echo "brelvane-agent.exe imports $d, which is not a Windows system DLL" >&2
    exit 1
  fi
done

timeout 600 /usr/bin/python3 tests/win/smoke.py "$build"
