#!/usr/bin/env bash
# The README's two commands on a fresh machine: a Debian 12 minbase root
# (debootstrap, from the archive apt uses here), a clean clone of the
# current commit inside it, then exactly
#     bash demo/run.sh
#     bash scripts/test.sh
# each one failing this script when it fails. After them the Debian package
# is built, installed with apt-get, its unit checked with systemd-analyze
# and the unit's command line run by hand against the demo cloud
# (scripts/fresh-inside.sh, the part that runs inside the root).
#
# The base root is cached as a tarball in $FRESH_CACHE (default
# /var/cache/brelvane-fresh); every run unpacks a clean copy of it under
# /var/tmp and removes it at the end. proc, dev and sys are mounted inside a
# private mount namespace, so nothing stays mounted when the run ends.
#
#   bash scripts/fresh.sh          (as root)
#
#   FRESH_HOLD_LOCK=60    another process holds the root's package manager
#                         locks for the first 60 s of the README's commands
#   FRESH_CCACHE_DIR=dir  the root's builds share this ccache directory (CI:
#                         the objects of its own build); the times printed
#                         are then not a fresh machine's
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CACHE="${FRESH_CACHE:-/var/cache/brelvane-fresh}"
SUITE=bookworm
BASE="$CACHE/$SUITE-minbase-amd64.tar.gz"

if [[ $(id -u) -ne 0 ]]; then
  echo "fresh.sh: needs root (debootstrap, chroot, mounts)" >&2
  exit 1
fi
bash "$REPO/scripts/deps.sh" fresh

say() { printf '\n--> %s (%s)\n' "$*" "$(date -u +%T)"; }

# The Debian mirror as apt uses it on this machine: the first URI of a
# source that serves $SUITE, from deb822 .sources files or one-line lists.
mirror() {
  local f uri
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    uri="$(awk -v suite="$SUITE" '
      /^[[:space:]]*$/ { if (ok && u != "") { print u; exit } ok = 0; u = ""; next }
      /^#/ { next }
      tolower($1) == "uris:" { u = $2 }
      tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == suite) ok = 1 }
      END { if (ok && u != "") print u }' "$f" | head -n 1)"
    if [[ -n $uri ]]; then echo "$uri"; return 0; fi
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    uri="$(awk -v suite="$SUITE" '$1 == "deb" {
        i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) == suite) { print $i; exit } }' "$f")"
    if [[ -n $uri ]]; then echo "$uri"; return 0; fi
  done
  echo "fresh.sh: no apt source for $SUITE found" >&2
  return 1
}

# --- the cached base ------------------------------------------------------
if [[ ! -s $BASE ]]; then
  url="$(mirror)"
  say "debootstrap --variant=minbase $SUITE from $url (cached in $BASE)"
  mkdir -p "$CACHE"
  boot="$(mktemp -d /var/tmp/brelvane-debootstrap.XXXXXX)"
  trap 'rm -rf --one-file-system "$boot"' EXIT
  debootstrap --variant=minbase --arch=amd64 "$SUITE" "$boot" "$url" >"$boot.log" 2>&1 ||
    { tail -n 30 "$boot.log" >&2; rm -f "$boot.log"; exit 1; }
  rm -f "$boot.log"
  tar -C "$boot" --numeric-owner -czf "$BASE.part" .
  mv "$BASE.part" "$BASE"
  rm -rf --one-file-system "$boot"
  trap - EXIT
fi

# --- a clean copy with a clean clone of this commit -----------------------
ROOT="$(mktemp -d /var/tmp/brelvane-fresh.XXXXXX)"
cleanup() {
  local rc=$?
  # The mounts lived in the namespace of the inner run and went with it;
  # refuse to delete anything that is still mounted all the same.
  if findmnt -rn -o TARGET | grep -q "^$ROOT/"; then
    echo "fresh.sh: something is still mounted under $ROOT; left in place" >&2
  else
    rm -rf --one-file-system "$ROOT"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "Unpacking a clean root in $ROOT"
tar -C "$ROOT" --numeric-owner -xzf "$BASE"
# It is /, and the archive's "." kept mktemp's 0700: the _apt and man users
# and the services must get through it.
chmod 755 "$ROOT"
commit="$(git -C "$REPO" rev-parse HEAD)"
git clone -q --no-hardlinks "$REPO" "$ROOT/root/brelvane-agent"
git -C "$ROOT/root/brelvane-agent" checkout -q --detach "$commit"
cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
# debootstrap writes no /etc/hosts; every installed Debian has one (the
# installer's), and without it "localhost" is asked of the network's DNS
# server: not found, or no answer at all where the network is cut off.
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$ROOT/etc/hosts"
rm -f "$ROOT/etc/apt/sources.list"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list; do
  [[ -f $f ]] && cp "$f" "$ROOT$f"
done
echo "Commit $commit"

# --- inside: the README's two commands, then the package -----------------
inner_env=()
[[ -z ${FRESH_HOLD_LOCK:-} ]] || inner_env+=("FRESH_HOLD_LOCK=$FRESH_HOLD_LOCK")
cache=""
if [[ -n ${FRESH_CCACHE_DIR:-} ]]; then
  cache=/var/cache/brelvane-ccache
  mkdir -p "$FRESH_CCACHE_DIR" "$ROOT$cache"
  inner_env+=(FRESH_CCACHE=1 "CCACHE_DIR=$cache")
fi
say "Running the README's commands in the fresh root"
# shellcheck disable=SC2016  # expanded by the inner shell
unshare --mount --propagation private --fork sh -c '
  set -e
  root=$1 cache=$2 shared=$3
  shift 3
  mount --bind "$root" "$root"  # / is a mount point, as on a machine (unshare needs it)
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t sysfs sysfs "$root/sys"
  [ -z "$cache" ] || mount --bind "$shared" "$root$cache"
  exec chroot "$root" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" "$@" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /root/brelvane-agent/scripts/fresh-inside.sh
' fresh "$ROOT" "$cache" "${FRESH_CCACHE_DIR:-}" "${inner_env[@]}"
say "Fresh-machine run passed"
