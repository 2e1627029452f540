"""Helpers of the fault-injection, pressure and soak tests: a fallback with
extra faults, certificates that must be refused, exchanges that count every
reply, and the agent process's own figures from /proc."""

import heapq
import os
import pathlib
import random
import resource
import socket
import struct
import subprocess
import threading
import time

from fake_fallback import FakeFallback, _raw_reply

CLOUD_S = 4.0  # the whole cloud DoH exchange
FALLBACK_S = 2.0  # the fallback exchange
SLACK_S = 2.5  # scheduling, a loaded CI machine, sanitizer builds
ONE_REPLY_S = CLOUD_S + FALLBACK_S + SLACK_S
QUIET_S = 0.3  # how long a second reply is waited for


class FaultFallback(FakeFallback):
    """FakeFallback with further modes:
      ("flood", n)   n replies with wrong IDs, then the right one
      "flood-only"   wrong IDs for 3 s, never the right one
      ("big", n)     a well-formed n-byte reply (bigger than asked for)
      ("late", lo, hi)  the answer after a delay drawn from [lo, hi] seconds
    """

    def __init__(self):
        super().__init__()
        self._late = []  # heap of (when, seq, reply, peer)
        self._late_seq = 0
        self._late_cv = threading.Condition()
        self._late_thread = None

    def _send_late(self):
        while not self._stop.is_set():
            with self._late_cv:
                while not self._late and not self._stop.is_set():
                    self._late_cv.wait(0.1)
                if not self._late:
                    continue
                when = self._late[0][0]
                now = time.monotonic()
                if when > now:
                    self._late_cv.wait(when - now)
                    continue
                _, _, reply, peer = heapq.heappop(self._late)
            try:
                self.sock.sendto(reply, peer)
            except OSError:
                pass

    def _answer(self, mode, wire, peer):
        send = lambda b: self.sock.sendto(b, peer)
        qid = struct.unpack_from("!H", wire)[0]

        def wrong(i):
            r = bytearray(_raw_reply(wire, "198.51.100.66"))
            r[0:2] = struct.pack("!H", qid ^ (1 + i % 0xFFFE))
            return bytes(r)

        if isinstance(mode, tuple) and mode[0] == "flood":
            for i in range(mode[1]):
                send(wrong(i))
            send(_raw_reply(wire, "192.0.2.53"))
            return
        if mode == "flood-only":
            # Several senders on the resolver's own socket (the agent's is
            # connected to it), so that datagrams are always waiting.
            end = time.monotonic() + 3.0
            def flood(k):
                i = k
                while time.monotonic() < end:
                    try:
                        send(wrong(i))
                    except OSError:
                        pass
                    i += 4
            senders = [threading.Thread(target=flood, args=(k,)) for k in range(3)]
            for t in senders:
                t.start()
            flood(3)
            for t in senders:
                t.join()
            return
        if isinstance(mode, tuple) and mode[0] == "late":
            if self._late_thread is None:
                self._late_thread = threading.Thread(target=self._send_late, daemon=True)
                self._late_thread.start()
            with self._late_cv:
                self._late_seq += 1
                heapq.heappush(self._late, (time.monotonic() + random.uniform(mode[1], mode[2]),
                                            self._late_seq, _raw_reply(wire, "192.0.2.53"), peer))
                self._late_cv.notify()
            return
        if isinstance(mode, tuple) and mode[0] == "big":
            mode = ("size", mode[1])
        super()._answer(mode, wire, peer)


# -- exchanges that see every reply --------------------------------------------


def udp_count(wire, port, timeout=ONE_REPLY_S, quiet=QUIET_S):
    """Send one datagram; return (replies with the query's ID, seconds to the
    first). Waits `quiet` after the first for a duplicate."""
    want = wire[:2]
    got, first = [], None
    t0 = time.monotonic()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(wire, ("127.0.0.1", port))
        deadline = t0 + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            s.settimeout(left)
            try:
                data = s.recv(65535)
            except socket.timeout:
                break
            if data[:2] != want:
                continue
            got.append(data)
            if first is None:
                first = time.monotonic() - t0
                deadline = time.monotonic() + quiet
    return got, first


def _recv_exact(s, n):
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise ConnectionError("stream ended")
        buf += chunk
    return buf


def tcp_count(wire, port, timeout=ONE_REPLY_S, quiet=QUIET_S):
    """One frame out on a new connection; (frames back, seconds to the first)."""
    got, first = [], None
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(struct.pack("!H", len(wire)) + wire)
        try:
            (n,) = struct.unpack("!H", _recv_exact(s, 2))
            got.append(_recv_exact(s, n))
            first = time.monotonic() - t0
            s.settimeout(quiet)
            (n,) = struct.unpack("!H", _recv_exact(s, 2))
            got.append(_recv_exact(s, n))
        except (socket.timeout, ConnectionError):
            pass
    return got, first


def count_replies(transport, wire, port, timeout=ONE_REPLY_S):
    return (udp_count if transport == "udp" else tcp_count)(wire, port, timeout)


# -- certificates the agent must refuse ----------------------------------------


def _openssl(*args, cwd=None):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=30, cwd=cwd)


EC = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
SAN = "subjectAltName=DNS:localhost,IP:127.0.0.1"


def expired_cert(certs, d):
    """A localhost certificate from the test CA whose validity ended in 2021."""
    d = pathlib.Path(d)
    key, csr, crt = d / "expired.key", d / "expired.csr", d / "expired.crt"
    _openssl("req", *EC, "-keyout", str(key), "-out", str(csr), "-subj", "/CN=localhost")
    (d / "index.txt").write_text("")
    (d / "serial").write_text("1000\n")
    (d / "ext").write_text(SAN + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    (d / "ca.cnf").write_text(
        "[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\n"
        "default_md=sha256\npolicy=p\nunique_subject=no\n[p]\ncommonName=supplied\n")
    _openssl("ca", "-config", "ca.cnf", "-batch", "-notext", "-keyfile", str(certs.dir / "ca.key"),
             "-cert", str(certs.ca), "-in", str(csr), "-out", str(crt), "-extfile", "ext",
             "-startdate", "20200101000000Z", "-enddate", "20210101000000Z", cwd=str(d))
    return crt, key


def self_signed_cert(d):
    """A localhost certificate that signs itself (no CA vouches for it)."""
    d = pathlib.Path(d)
    key, crt = d / "self.key", d / "self.crt"
    _openssl("req", "-x509", *EC, "-keyout", str(key), "-out", str(crt), "-days", "2",
             "-subj", "/CN=localhost", "-addext", SAN)
    return crt, key


def hashed_ca_dir(certs, d):
    """A directory of the test CA under its subject hash, as SSL_CERT_DIR wants."""
    d = pathlib.Path(d)
    d.mkdir(exist_ok=True)
    h = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", str(certs.ca)],
                       check=True, capture_output=True, text=True, timeout=30).stdout.strip()
    (d / (h + ".0")).write_bytes(certs.ca.read_bytes())
    return d


# -- the agent's own figures ---------------------------------------------------


def rss_kb(pid):
    for line in pathlib.Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def wait_for(cond, timeout, step=0.1):
    """Poll cond() until true or timeout; return its last value."""
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v or time.monotonic() >= deadline:
            return v
        time.sleep(step)


def raise_own_nofile(want):
    """Lift this process's descriptor limit to at least `want` (up to the hard
    limit); return the soft limit in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        new = want if hard == resource.RLIM_INFINITY else min(want, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (new, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]
