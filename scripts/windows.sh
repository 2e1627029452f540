#!/usr/bin/env bash
# Cross-builds the Windows x86-64 build with MinGW-w64 (posix threads), with
# nghttp2 cross-built from Debian's source package; makes the release
# archive; checks that brelvane-agent.exe imports only Windows system DLLs;
# and runs under wine, in wine prefixes of its own inside the build tree,
# the unit tests' Windows build, the .exe's smoke test (tests/win/smoke.py),
# the TLS session's test (tests/win/tls_check.py) and the e2e suite against
# the .exe, all over loopback. Run as root or with sudo on Debian 12.
#
#   bash scripts/windows.sh              all of it
#   bash scripts/windows.sh --zip-only   the .exe and the release archive
#                                        only: no test builds, no wine
#
#   BUILD_DIR=build-win (default)   JOBS (default: the CPUs this process may use)
#   BRELVANE_WINE_E2E_STRICT=1 (default): a failing e2e suite under wine
#   fails the script; 0 reports it only (for trying a wine version).
# The last lines give the .exe's size, the e2e suite's counts, the time of
# each step and the archive's path.
set -euo pipefail
cd "$(dirname "$0")/.."

zip_only=0
case ${1:-} in
  "") ;;
  --zip-only) zip_only=1 ;;
  -h | --help) sed -n '2,18p' "$0"; exit 0 ;;
  *) echo "usage: $0 [--zip-only]" >&2; exit 2 ;;
esac
jobs=${JOBS:-$(nproc)}
t_start=$SECONDS
steps=()
step() {  # name: the time since the last step, for the closing lines
  steps+=("$1 $((SECONDS - t_step)) s")
  t_step=$SECONDS
}
t_step=$SECONDS

if ((zip_only)); then
  bash scripts/deps.sh build windows
else
  bash scripts/deps.sh build windows wine test
fi
step "packages"

build=${BUILD_DIR:-build-win}
mkdir -p "$build"
build=$(cd "$build" && pwd)

# nghttp2 has no MinGW package in Debian: its library is cross-built from
# Debian's own source package, the version of the installed libnghttp2-dev,
# static, into $build/nghttp2, and kept there (a later run skips this).
# apt works in a folder of its own (source list, lists, cache), so the
# machine's apt configuration and state stay as they are.
nghttp2_deb_src() {
  # deb-src lines for the bookworm suites of the machine's own mirrors
  # (deb822 .sources files and one-line .list entries).
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      {
        types = uris = suites = comps = keys = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^[ \t]*#/ || index($i, ":") == 0) continue
          k = substr($i, 1, index($i, ":") - 1); v = substr($i, index($i, ":") + 1)
          gsub(/^[ \t]+|[ \t]+$/, "", v)
          if (k == "Types") types = v; else if (k == "URIs") uris = v
          else if (k == "Suites") suites = v; else if (k == "Components") comps = v
          else if (k == "Signed-By") keys = v
        }
        if (types !~ /(^| )deb( |$)/) next
        nu = split(uris, u, " "); ns = split(suites, s, " ")
        for (a = 1; a <= nu; a++) for (b = 1; b <= ns; b++)
          if (s[b] ~ /^bookworm/)
            print "deb-src " (keys != "" ? "[signed-by=" keys "] " : "") u[a] " " s[b] " " comps
      }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]\+\(.*[[:space:]]bookworm[^[:space:]]*[[:space:]].*\)$/deb-src \1/p' "$f"
  done
}

nghttp2_mingw() {
  local prefix="$build/nghttp2" work="$build/nghttp2-build" ver
  ver=$(dpkg-query -W -f='${source:Version}' libnghttp2-dev)
  if [[ -f $prefix/lib/libnghttp2.a && $(cat "$prefix/debian-version" 2>/dev/null) == "$ver" ]]; then
    echo "nghttp2 $ver for MinGW: kept from an earlier run ($prefix)"
    return
  fi
  echo "nghttp2 $ver for MinGW: building from Debian's source package"
  rm -rf "$work" "$prefix"
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/src"
  nghttp2_deb_src >"$work/sources.list"
  if [[ ! -s $work/sources.list ]]; then
    echo "windows.sh: no bookworm mirror found in /etc/apt sources for deb-src" >&2
    return 1
  fi
  local apt=(apt-get -q -o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o APT::Sandbox::User=root)
  "${apt[@]}" update >"$work/apt-update.log"
  (cd "$work/src" && "${apt[@]}" source --download-only "nghttp2=$ver" >"$work/apt-source.log" &&
    dpkg-source -x ./nghttp2_*.dsc nghttp2 >/dev/null)
  # HAVE_CLOCK_GETTIME=0: MinGW has both clock_gettime (winpthreads) and
  # GetTickCount64, and with both found nghttp2_time.c leaves time_now_sec
  # undefined; GetTickCount64 it is. NDEBUG: no asserts in a release.
  cmake -S "$work/src/nghttp2" -B "$work/cmake" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON \
    -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DHAVE_CLOCK_GETTIME=0 \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG -ffile-prefix-map=$work/src/nghttp2=nghttp2" >"$work/configure.log"
  cmake --build "$work/cmake" -j"$jobs" >"$work/build.log"
  cmake --install "$work/cmake" >/dev/null
  echo "$ver" >"$prefix/debian-version"
  rm -rf "$work"
}
nghttp2_mingw
step "nghttp2"

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
((zip_only)) || cmake --build "$build" -j"$jobs"
# brelvane-agent-<version>-windows-x86_64.zip: the stripped .exe, LEIA-ME.txt.
cmake --build "$build" -j"$jobs" --target windows_zip
step "build"

# The .exe must run on a bare Windows: system DLLs only (no libstdc++,
# libgcc, winpthreads or zlib DLL beside it).
exe="$build/cmd/agent/brelvane-agent.exe"
allowed='^(KERNEL32|msvcrt|WS2_32|MSWSOCK|ADVAPI32|USER32|CRYPT32|Secur32|bcrypt|ntdll)\.dll$'
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
echo "brelvane-agent.exe imports: $(echo $dlls)"
for d in $dlls; do
  if ! [[ $d =~ $allowed ]]; then
    echo "brelvane-agent.exe imports $d, which is not a Windows system DLL" >&2
    exit 1
  fi
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
zip="$build/brelvane-agent-$version-windows-x86_64.zip"
# The closing lines: what was built and how long each step took.
report() {  # e2e summary or nothing
  local stripped
  stripped=$(cmake -E tar tvf "$zip" | awk '$NF == "brelvane-agent.exe" { print $(NF - 4) }')
  echo "windows.sh: brelvane-agent.exe $stripped bytes stripped, $(stat -c %s "$exe") with debug information; archive $(stat -c %s "$zip") bytes"
  [[ -z ${1:-} ]] || echo "windows.sh: e2e suite under wine: $1"
  echo "windows.sh: $(IFS=,; echo "${steps[*]}" | sed 's/,/, /g'); in all $((SECONDS - t_start)) s ($jobs jobs)"
  echo "windows.sh: $zip"
}
if ((zip_only)); then
  report
  exit 0
fi

export WINEPREFIX="$build/wineprefix"
# A second prefix for agents that run without the test CA (tests/win/agent-wine).
untrusted="$build/wineprefix-untrusted"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# Whatever happens below, no wine process is left running.
trap 'wineserver -k 2>/dev/null || true; WINEPREFIX=$untrusted wineserver -k 2>/dev/null || true' EXIT
for prefix in "$WINEPREFIX" "$untrusted"; do
  if [[ ! -f "$prefix/system.reg" ]]; then
    WINEPREFIX=$prefix wineboot -i
    WINEPREFIX=$prefix wineserver -w
  fi
done
# Each prefix's wineserver kept running until the end: one start instead of
# one per wine program. wine's own services (services.exe, rpcss ...) start
# with the first program and keep its standard handles, so that first program
# gets none: a pipe a test reads would otherwise never reach its end.
for prefix in "$WINEPREFIX" "$untrusted"; do
  WINEPREFIX=$prefix wineserver -p
  WINEPREFIX=$prefix /usr/lib/wine/wine64 cmd.exe /c exit </dev/null >/dev/null 2>&1
done
step "wine prefixes"

ctest --test-dir "$build" --output-on-failure -j"$jobs"
step "unit tests"

timeout 600 /usr/bin/python3 tests/win/smoke.py "$build"

# The SChannel TLS session (and nghttp2 on it) against Python TLS servers.
timeout 300 /usr/bin/python3 tests/win/tls_check.py "$build"
step "smoke and TLS tests"

# The e2e suite against the .exe, the same tests as the Linux binary's. Tests
# that wine cannot run skip themselves with the reason (tests/e2e/conftest.py,
# wine_fault); any other failure fails this script unless
# BRELVANE_WINE_E2E_STRICT=0.
e2e=0
BRELVANE_AGENT="$PWD/tests/win/agent-wine" BRELVANE_WINE=1 \
  BRELVANE_WINE_EXE="$exe" BRELVANE_WINEPREFIX_UNTRUSTED="$untrusted" \
  timeout 1200 /usr/bin/python3 -m pytest -q -p no:cacheprovider -rfs tests/e2e |
  tee "$build/e2e-wine.log" || e2e=$?
step "e2e suite"
summary=$(grep -E '^=* *[0-9]+ (passed|failed).* in ' "$build/e2e-wine.log" | tail -n 1 | tr -d '=' |
  sed 's/^ *//;s/ *$//')
report "${summary:-no pytest summary}"
if ((e2e != 0)); then
  if [[ ${BRELVANE_WINE_E2E_STRICT:-1} != 0 ]]; then
    echo "windows.sh: the e2e suite under wine failed (status $e2e)" >&2
    exit 1
  fi
  echo "windows.sh: the e2e suite under wine failed (status $e2e); not fatal with BRELVANE_WINE_E2E_STRICT=0" >&2
fi
