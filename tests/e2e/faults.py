"""Helpers of the fault-injection, pressure and soak tests: a fallback with
extra faults, certificates that must be refused, exchanges that count every
reply, and the agent process's own figures from /proc."""

import heapq
import os
import pathlib
import random
import resource
import socket
import ssl
import struct
import subprocess
import threading
import time

import dns.message
import dns.rrset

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


# -- a cloud that answers twice ----------------------------------------------------

READ_SIZE = 16384  # what the agent reads from a socket at once


def _record_overhead(version, cipher):
    """Wire bytes a TLS record adds to its plaintext with this AEAD suite:
    the 5-byte header and the tag (16), plus TLS 1.3's inner content type
    (RFC 8446 5.2) or TLS 1.2 GCM's explicit nonce (RFC 5288 3)."""
    if version == "TLSv1.3":
        return 5 + 1 + 16
    return 5 + 16 + (0 if "CHACHA20" in cipher else 8)


class DuplicateReplies:
    """An HTTP/1.1 DoH server, plain or TLS, that writes every reply twice,
    the copy right behind the first, in one send. Each answer is an A
    record of its own (`given` maps each query name to the addresses sent
    for it), so a reply handed to the wrong query shows. TLS goes through
    memory BIOs: the records and the TCP sends are this server's own, and
    no session tickets are sent.

    shape "aligned": the first reply ends exactly where the agent's read of
    READ_SIZE bytes ends (the copy waits in the agent's socket); "split":
    the copy's first bytes (TLS: part of its record, which the TLS session
    keeps) go with the reply, the rest 50 ms later; "early" (TLS 1.2, whose
    handshake the server's Finished ends): a reply goes out with that
    Finished, before any request."""

    def __init__(self, tls=False, certs=None, shape="aligned"):
        self.tls, self.shape = tls, shape
        self.ctx = None
        if tls:
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ctx.minimum_version = ssl.TLSVersion.TLSv1_2
            if shape == "early":
                self.ctx.maximum_version = ssl.TLSVersion.TLSv1_2
            # wine's SChannel speaks TLS 1.2 only; records of a size known
            # from the suite alone (no CBC padding).
            self.ctx.set_ciphers("ECDHE+AESGCM:ECDHE+CHACHA20")
            self.ctx.num_tickets = 0
            self.ctx.set_alpn_protocols(["http/1.1"])
            self.ctx.load_cert_chain(str(certs.cert), str(certs.key))
        self.given = {}  # query name -> addresses answered
        self.errors = []  # what went wrong on the server's side
        self.connections = 0
        self._n = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self.srv = socket.socket()
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(256)
        self.srv.settimeout(0.2)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @property
    def url(self):
        port = self.srv.getsockname()[1]
        return ("https://localhost:%d" if self.tls else "http://127.0.0.1:%d") % port

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self.srv.close()

    def _serve(self):
        while not self._stop.is_set():
            try:
                c, _ = self.srv.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._one, args=(c,), daemon=True).start()

    def _answer(self, body):
        q = dns.message.from_wire(body)
        r = dns.message.make_response(q)
        with self._lock:
            self._n += 1
            n = self._n
            name = q.question[0].name.to_text().lower()
            addr = "10.%d.%d.%d" % (n >> 16 & 255, n >> 8 & 255, n & 255)
            self.given.setdefault(name, set()).add(addr)
        r.answer.append(dns.rrset.from_text(q.question[0].name, 60, "IN", "A", addr))
        return r.to_wire()

    @staticmethod
    def _reply(wire, size):
        """A 200 reply of exactly `size` bytes: the head padded by a field."""
        head = "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: %d\r\nX-Pad: " % len(wire)
        pad = size - len(head) - len("\r\n\r\n") - len(wire)
        assert pad > 0
        return head.encode() + b"p" * pad + b"\r\n\r\n" + wire

    def _one(self, c):
        c.settimeout(5)
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            early = self._reply(b"\0" * 12, 200) if self.shape == "early" else b""
            wire = _Wire(c, self.ctx, early)
            buf = b""
            while not self._stop.is_set():
                while b"\r\n\r\n" not in buf:
                    d = wire.recv()
                    if not d:
                        return
                    buf += d
                head, buf = buf.split(b"\r\n\r\n", 1)
                length = [int(ln.split(b":")[1]) for ln in head.split(b"\r\n")
                          if ln.lower().startswith(b"content-length:")][0]
                while len(buf) < length:
                    d = wire.recv()
                    if not d:
                        return
                    buf += d
                body, buf = buf[:length], buf[length:]
                answer = self._answer(body)
                # The first reply fills the agent's read exactly ("aligned") or
                # leaves 200 bytes of it for the copy's start ("split").
                first = READ_SIZE - (200 if self.shape == "split" else 0)
                if self.tls:
                    first -= wire.overhead  # one record each
                one = self._reply(answer, first)
                out = wire.seal(one) + wire.seal(one)
                cut = READ_SIZE - (100 if self.shape == "split" else 0)
                if self.shape == "split":
                    wire.sock.sendall(out[:cut])
                    time.sleep(0.05)
                    wire.sock.sendall(out[cut:])
                else:
                    wire.sock.sendall(out)
        except (OSError, ssl.SSLError, ValueError, IndexError) as e:
            if not isinstance(e, (ConnectionError, socket.timeout)):
                self.errors.append(repr(e))
        finally:
            c.close()


class _Wire:
    """One server connection's bytes: plaintext in, and what goes out as
    exact records (TLS) or as given (plain)."""

    def __init__(self, sock, ctx, early=b""):
        self.sock = sock
        self.obj = None
        self.overhead = 0
        if ctx is None:
            return
        self.inc, self.out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.inc, self.out, server_side=True)
        while True:
            try:
                self.obj.do_handshake()
                break
            except ssl.SSLWantReadError:
                pass
            self._flush()
            d = sock.recv(65536)
            if not d:
                raise ConnectionError("closed in the handshake")
            self.inc.write(d)
        if early:
            self.obj.write(early)  # in the same send as the handshake's end
        self._flush()
        self.overhead = _record_overhead(self.obj.version(), self.obj.cipher()[0])

    def _flush(self):
        data = self.out.read()
        if data:
            self.sock.sendall(data)

    def recv(self):
        if self.obj is None:
            return self.sock.recv(65536)
        while True:
            try:
                return self.obj.read(65536)
            except ssl.SSLWantReadError:
                d = self.sock.recv(65536)
                if not d:
                    return b""
                self.inc.write(d)
            except ssl.SSLZeroReturnError:
                return b""

    def seal(self, plain):
        """The wire bytes of `plain`: one TLS record (checked) or itself."""
        if self.obj is None:
            return plain
        self.obj.write(plain)
        rec = self.out.read()
        if len(rec) != len(plain) + self.overhead:
            raise ValueError("record of %d bytes for %d" % (len(rec), len(plain)))
        return rec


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
