"""Hostile and slow peers against the agent's bounds: reply bodies that never
end or inflate to gigabytes, TCP frames that announce more than they send,
EDNS queries that advertise 64 KiB while the fallback stays silent, a
fallback that answers right at its 2 s deadline, and a password the URL
parser cannot find. Meanwhile a heartbeat query every 50 ms, which the
listener answers itself (a header without question gets REFUSED), shows
whether the loop was ever held up."""

import socket
import struct
import threading
import time
import zlib

import dns.edns
import dns.message
import pytest

import faults
from conftest import SANITIZER_CHECK, WINE, WINE_DESCRIPTORS, closed_port, wine_fault
from fake_cloud import Reply
from fake_fallback import roomy_rcvbuf

_seq = iter(range(1, 1 << 30))


def qname(kind, tag):
    return "%s.%s-%d.hostile.test." % (kind, tag, next(_seq))


class Background:
    """Runs the subclass's _run in a thread while in the with-block; _run
    ends when self._stop is set."""

    def __init__(self):
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._t.join(5)


class Heartbeat(Background):
    """A UDP query every 50 ms; records how late each reply came."""

    def __init__(self, port):
        self.port = port
        self.worst = 0.0
        self.lost = 0
        self.sent = 0
        super().__init__()

    def _run(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(2.0)
        try:
            while not self._stop.is_set():
                ident = next(_seq) & 0xFFFF
                t0 = time.monotonic()
                s.sendto(struct.pack("!HHHHHH", ident, 0x0100, 0, 0, 0, 0), ("127.0.0.1", self.port))
                self.sent += 1
                while True:
                    try:
                        got = s.recv(512)
                    except socket.timeout:
                        self.lost += 1
                        self.worst = max(self.worst, 2.0)
                        break
                    if struct.unpack_from("!H", got)[0] == ident:
                        self.worst = max(self.worst, time.monotonic() - t0)
                        break
                self._stop.wait(max(0.0, 0.05 - (time.monotonic() - t0)))
        finally:
            s.close()


class RssSampler(Background):
    """The agent's RSS and open descriptors every 50 ms while in the
    with-block; the peaks."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = faults.rss_kb(pid)
        self.fds = faults.open_fds(pid)
        super().__init__()

    def _run(self):
        while not self._stop.is_set():
            try:
                self.peak = max(self.peak, faults.rss_kb(self.pid))
                self.fds = max(self.fds, faults.open_fds(self.pid))
            except (OSError, RuntimeError):
                return
            self._stop.wait(0.05)


def udp_ask(port, wire, timeout):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(timeout)
    try:
        s.sendto(wire, ("127.0.0.1", port))
        return dns.message.from_wire(s.recv(65535))
    except socket.timeout:
        return None
    finally:
        s.close()


# -- reply bodies ----------------------------------------------------------------

_BOMB = None


def bomb():
    """About 1 MB of gzip that inflates to 1 GiB of zeros. After a full flush
    deflate starts afresh, so every further 1 MiB block compresses to the
    same bytes: one is made and repeated, and the trailer (RFC 1952 2.3.1:
    CRC-32 and length) is computed for the whole."""
    global _BOMB
    if _BOMB is None:
        n, block = 1024, bytes(1 << 20)
        c = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
        first = c.compress(block) + c.flush(zlib.Z_FULL_FLUSH)
        rep = c.compress(block) + c.flush(zlib.Z_FULL_FLUSH)
        tail = c.flush()
        crc = 0
        for _ in range(n):
            crc = zlib.crc32(block, crc)
        _BOMB = first + rep * (n - 1) + tail[:-8] + struct.pack("<II", crc, (n << 20) & 0xFFFFFFFF)
    return _BOMB


def endless():
    piece = b"\0" * 16384
    while True:
        yield piece


def hostile_body(kind):
    def reply(req, query):
        if kind == "bomb":
            b = bomb()
            return Reply(chunks=lambda: iter([b]), length=len(b), headers=[("Content-Encoding", "gzip")])
        # A DNS header first, then filler for ever.
        return Reply(body=query.to_wire()[:12], chunks=endless, length=1 << 40)
    return reply


@pytest.mark.pressure
@pytest.mark.slow
@pytest.mark.parametrize("cloud", ["cloud_http", "cloud_h2"])
@pytest.mark.parametrize("kind", ["bomb", "endless"])
def test_hostile_bodies_twenty_at_once(request, agent, fallback, cloud, kind):
    c = request.getfixturevalue(cloud)
    bomb()  # made before anything is timed
    a = agent(c.url, fallback=fallback.addr)
    assert udp_ask(a.port, dns.message.make_query(qname("plain", "warm"), "A").to_wire(), 5) is not None
    rss0 = faults.rss_kb(a.proc.pid)
    c.override = hostile_body(kind)
    results = [None] * 20

    def one(i):
        t0 = time.monotonic()
        r = udp_ask(a.port, dns.message.make_query(qname(kind, "q%d" % i), "A").to_wire(), 8.5)
        results[i] = (r, time.monotonic() - t0)

    with Heartbeat(a.port) as hb, RssSampler(a.proc.pid) as rss:
        threads = [threading.Thread(target=one, args=(i,)) for i in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(12)
    c.override = None
    t_end = time.monotonic()
    settled = faults.wait_for(lambda: faults.rss_kb(a.proc.pid) < rss0 + 8 * 1024, 10, 0.2)
    rss_after = faults.rss_kb(a.proc.pid)
    slowest = max(r[1] for r in results if r)
    print("%s over %s: RSS %d kB before, peak %d kB, %d kB %.1f s after; heartbeat worst %.0f ms"
          " (%d lost of %d); slowest reply %.2f s"
          % (kind, cloud, rss0, rss.peak, rss_after, time.monotonic() - t_end, hb.worst * 1e3,
             hb.lost, hb.sent, slowest))
    assert a.proc.poll() is None, "agent ended"
    for r, took in results:
        assert r is not None, "a query got no reply"
        assert r.answer and r.answer[0][0].address == "192.0.2.53", r  # the fallback's
        assert took < 8.0
    if not SANITIZER_CHECK:  # ASan's quarantine keeps freed memory on purpose
        assert rss.peak - rss0 < 48 * 1024, "peak grew by %d kB" % (rss.peak - rss0)
        assert settled, "RSS %d kB 10 s after, %d kB before" % (rss_after, rss0)
    assert hb.lost == 0
    assert hb.worst < 0.25, "loop held up for %.2f s" % hb.worst


# -- local clients -----------------------------------------------------------


@pytest.mark.pressure
@wine_fault(WINE_DESCRIPTORS)
def test_tcp_frame_memory_follows_the_bytes_sent(agent, cloud_http, fallback):
    n = 2000
    if faults.raise_own_nofile(n + 200) < n + 200:
        pytest.skip("cannot open %d descriptors here" % n)
    a = agent(cloud_http.url, fallback=fallback.addr)
    fds0 = faults.open_fds(a.proc.pid)
    rss0 = faults.rss_kb(a.proc.pid)
    conns = []
    try:
        with RssSampler(a.proc.pid) as rss:
            for _ in range(n):
                s = socket.create_connection(("127.0.0.1", a.port), timeout=3)
                s.sendall(b"\xff\xff\x00")  # 65,535 announced, one byte sent
                conns.append(s)
            # Held until the 2 s first-query deadline closes them.
            faults.wait_for(lambda: faults.open_fds(a.proc.pid) >= fds0 + n, 1.0, 0.05)
            time.sleep(0.2)
        print("%d connections announcing 65535 bytes (%d held at once): RSS %d kB before, peak %d kB"
              % (n, rss.fds - fds0, rss0, rss.peak))
        assert rss.fds - fds0 >= n * 0.8, "only %d connections held at once" % (rss.fds - fds0)
        if not SANITIZER_CHECK:
            # 64 KiB each would be 125 MiB.
            assert rss.peak - rss0 < 24 * 1024, "grew by %d kB" % (rss.peak - rss0)
    finally:
        for s in conns:
            s.close()
    assert udp_ask(a.port, dns.message.make_query(qname("plain", "after"), "A").to_wire(), 5) is not None


@pytest.mark.pressure
@pytest.mark.slow
def test_fallback_pending_holds_no_buffer_of_the_advertised_size(agent, fallback):
    n = 1500
    if faults.raise_own_nofile(n + 300) < n + 300:
        pytest.skip("cannot open %d descriptors here" % n)
    fallback.mode = "silent"
    # The cloud refuses at once: every query goes to the silent fallback.
    a = agent("http://127.0.0.1:%d" % closed_port(), fallback=fallback.addr)
    rss0 = faults.rss_kb(a.proc.pid)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    roomy_rcvbuf(s, 1 << 20)
    try:
        with RssSampler(a.proc.pid) as rss:
            for i in range(n):
                q = dns.message.make_query(qname("edns", "q%d" % i), "A", use_edns=0, payload=65535)
                s.sendto(q.to_wire(), ("127.0.0.1", a.port))
                if i % 100 == 99:
                    time.sleep(0.02)  # within the listener's kernel buffer
            # Under wine each of the 1,500 sockets waits in the select()
            # that wine emulates through wineserver: the queries reach the
            # fallback seconds later than on Linux, and most SERVFAILs come
            # together about 11 s after their queries (measured). The 2-s
            # deadline under this load on real Windows is on the manual
            # checklist (docs/windows.md).
            pending = faults.wait_for(lambda: len(fallback.received) >= n * 0.95, 10 if WINE else 3, 0.05)
        got = 0
        s.settimeout(15 if WINE else 4)
        while got < n:
            try:
                s.recv(65535)
            except socket.timeout:
                break
            got += 1
    finally:
        s.close()
    print("%d queries pending on a silent fallback: RSS %d kB before, peak %d kB; %d SERVFAIL"
          % (n, rss0, rss.peak, got))
    assert pending, "the fallback saw %d queries" % len(fallback.received)
    assert got >= n * 0.95
    if not SANITIZER_CHECK:
        # 64 KiB each would be 94 MiB.
        assert rss.peak - rss0 < 32 * 1024, "grew by %d kB" % (rss.peak - rss0)


# -- the fallback's deadline -------------------------------------------------


@pytest.mark.slow
def test_fallback_answering_at_its_deadline_under_load(agent):
    # As the crash was seen: 400 queries/s, each answered 1.95-2.05 s late,
    # so replies and deadlines often complete in the same loop turn (under
    # ASan any touch of the ended exchange is reported).
    n_per_s, seconds = 400, 8
    if WINE:
        # Under wine, where every Winsock call is a round trip to wineserver,
        # about 88% are answered at 400 queries/s and all at 100/s; the same
        # turn-ordering is reached at the lower rate. The full rate on real
        # Windows is on the manual checklist (docs/windows.md).
        n_per_s = 100
    if faults.raise_own_nofile(n_per_s * 3 + 300) < n_per_s * 3 + 300:
        pytest.skip("not enough descriptors here")
    late = faults.FaultFallback().start()
    late.mode = ("late", 1.95, 2.05)
    try:
        a = agent("http://127.0.0.1:%d" % closed_port(), fallback=late.addr)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        roomy_rcvbuf(s, 4 << 20)
        s.setblocking(False)
        replies = {}
        sent = 0
        t0 = time.monotonic()
        end = t0 + seconds
        # The cloud's port is closed, so each opening fails at once; but
        # openings after failures pause up to 2 s, and the hops wait out the
        # pause before their fallback exchange (2 s) starts. The last query
        # may therefore be answered 4 s after it was sent.
        while time.monotonic() < end + 2 + 2 + 1.5:
            now = time.monotonic()
            while now < end and sent < (now - t0) * n_per_s:
                q = dns.message.make_query(qname("late", "q%d" % sent), "A")
                q.id = sent & 0xFFFF  # unique: fewer than 65,536 are sent
                s.sendto(q.to_wire(), ("127.0.0.1", a.port))
                sent += 1
            try:
                while True:
                    got = s.recv(65535)
                    ident = struct.unpack_from("!H", got)[0]
                    replies[ident] = replies.get(ident, 0) + 1
            except BlockingIOError:
                pass
            time.sleep(0.002)
            assert a.proc.poll() is None, "agent ended (%d sent)" % sent
        s.close()
    finally:
        late.stop()
    print("%d queries, %d answered, %d more than once" % (sent, len(replies),
                                                           sum(1 for v in replies.values() if v > 1)))
    assert a.proc.poll() is None
    assert len(replies) >= sent * 0.95
    assert all(v == 1 for v in replies.values()), "a query answered twice"


# -- credentials --------------------------------------------------------------


def test_password_the_parser_cannot_find_is_never_logged(agent, fallback):
    # The "/" in the password ends the authority: the URL does not parse.
    server = "http://user:hunter2/pass@127.0.0.1:%d" % closed_port()
    a = agent(server, fallback=fallback.addr, secrets=["hunter2/pass"])
    name = qname("plain", "pw")
    r = udp_ask(a.port, dns.message.make_query(name, "A").to_wire(), 5)
    assert r is not None and r.answer
    line = a.expect_log("[FALLBACK]")
    assert "http://***@127.0.0.1:" in line, line
    assert "Servidor Nuvem : http://***@127.0.0.1:" in a.stderr
    assert "hunter2" not in a.stderr
    assert "pass@" not in a.stderr
