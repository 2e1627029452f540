"""Hostile and slow peers against the agent's bounds: reply bodies that never
end or inflate to gigabytes, TCP frames that announce more than they send,
EDNS queries that advertise 64 KiB while the fallback stays silent, a
fallback that answers right at its 2 s deadline, and a password the URL
parser cannot find. Meanwhile a heartbeat query every 50 ms, which the
listener answers itself (a header without question gets REFUSED), shows
whether the loop was ever held up."""

import base64
import re
import socket
import struct
import threading
import time
import urllib.parse
import zlib

import dns.edns
import dns.message
import pytest

import faults
from conftest import PREFIX, SANITIZER_CHECK, WINE, WINE_DESCRIPTORS, closed_port, wine_fault
from fake_cloud import Reply, _answer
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
    # As many as the query budget lets be read at once (24 MiB for large
    # frames, 72 KiB each by their announced length): more would wait for
    # room without a buffer, or be closed unread.
    n = 300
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
            # 64 KiB each would be 19 MiB.
            assert rss.peak - rss0 < 8 * 1024, "grew by %d kB" % (rss.peak - rss0)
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


# -- the console ----------------------------------------------------------------

# What a hostile server writes for the console: a carriage return and a
# forged line, terminal escapes (window title, clear line, colour), a bell,
# bytes that are not UTF-8, a C1 control (CSI) and a right-to-left override.
FORGED = b"2099/01/01 00:00:00 [OK] forged.test. (Nuvem DoH)"
NASTY = (b"\r" + FORGED + b"\x1b]0;pwned\x07\x1b[2K\x1b[31m\x07\xff\xfe\xc3(\xc2\x9b\xe2\x80\xae")


def console_bytes(a):
    with a._cv:
        return bytes(a._err)


def assert_console_clean(a):
    """Standard error is UTF-8, every line begins with the date prefix (the
    stop line's text stands after a prefix alone), and no control character
    but the line feed, no C1 control and no bidirectional override is in it."""
    raw = console_bytes(a)
    text = raw.decode("utf-8")  # strict: a byte that is not UTF-8 fails here
    bad = [c for c in text if (ord(c) < 0x20 and c != "\n") or 0x7F <= ord(c) <= 0x9F
           or 0x202A <= ord(c) <= 0x202E or 0x2066 <= ord(c) <= 0x2069]
    assert not bad, "raw control characters on the console: %r" % bad
    lines = text.split("\n")
    assert lines[-1] == ""
    for prev, line in zip([None] + lines, lines[:-1]):
        if prev is not None and re.fullmatch(PREFIX, prev) and line.startswith("[INFO] "):
            continue
        assert re.match(PREFIX, line), "a line without its prefix: %r" % line
        assert not line.startswith("2099/"), "a forged line: %r" % line


def test_server_bytes_reach_the_console_escaped(agent, cloud_http, fallback):
    closed = closed_port()

    def hostile(req, query):
        label = query.question[0].name.labels[0].decode()
        if label == "loc-bad":  # a Location that does not parse
            return Reply(status=302, content_type=None, headers=[("Location", b"/x" + NASTY)])
        if label == "loc-loop":  # ten redirects, the last Location quoted
            return Reply(status=307, content_type=None,
                         headers=[("Location", b"/loop/\xff\xe2\x80\xae\xc2\x9b%d" % len(cloud_http.requests))])
        if label == "loc-gone":  # a followed URL that cannot be reached
            return Reply(status=307, content_type=None,
                         headers=[("Location", b"http://127.0.0.1:%d/\xff\xfe\xe2\x80\xae" % closed)])
        if label == "status":  # a status line that is none
            return Reply(raw=b"HTTP/1.1 2\x1b0 " + NASTY + b"\r\nContent-Length: 0\r\n\r\n")
        if label == "names":  # field names no server may send
            return Reply(raw=b"HTTP/1.1 200 OK\r\nX-\x1b]0;t\x07\xff: v\r\nContent-Length: 0\r\n\r\n")
        if label == "idle":  # a status line, fields and a body on an idle connection
            return Reply(body=_answer(query, "ok"), unsolicited=b"HTTP/1.1 500 " + NASTY + b"\r\nX-\x1b[2K\xff" + NASTY
                         + b": v\r\n\r\n" + NASTY + b"\n" + FORGED + b"\r\n")
        return None

    cloud_http.override = hostile
    a = agent(cloud_http.url, fallback=fallback.addr)
    for label in ("loc-bad", "loc-loop", "loc-gone", "status", "names"):
        name = qname(label, "console")
        r = udp_ask(a.port, dns.message.make_query(name, "A").to_wire(), 8)
        assert r is not None and r.answer[0][0].address == "192.0.2.53", label  # the fallback's
        line = a.expect_log(" para " + name)
        assert line.startswith("[FALLBACK] Falha na nuvem (", 20), line
    r = udp_ask(a.port, dns.message.make_query(qname("idle", "console"), "A").to_wire(), 5)
    assert r is not None and r.answer[0][0].address == "192.0.2.1"
    a.expect_log("Unsolicited response received on idle HTTP channel starting with ")
    a.interrupt()
    assert a.wait_exit() == 0
    assert_console_clean(a)
    text = a.stderr
    # The texts keep their form, with the server's bytes escaped as %q writes them.
    nasty = r"\r2099/01/01 00:00:00 [OK] forged.test. (Nuvem DoH)\x1b]0;pwned\a\x1b[2K\x1b[31m\a\xff\xfe\xc3(\u009b\u202e"
    assert 'failed to parse Location header "/x' + nasty + '": invalid control character in URL' in text
    assert r'": stopped after 10 redirects' in text and r'"/loop/\xff\u202e\u009b' in text
    assert r'Post "http://127.0.0.1:%d/\xff\xfe\u202e": ' % closed in text
    assert "malformed HTTP status code" in text and "malformed MIME header line: bad field name" in text
    assert ('starting with "HTTP/1.1 500 ' + nasty + r'\r\nX-\x1b[2K\xff' + nasty + r': v\r\n\r\n' + nasty + r'\n'
            + FORGED.decode() + r'\r\n"; err=') in text


def test_echoed_credentials_never_reach_the_log(agent, cloud_http, fallback):
    """A server that echoes the request's Authorization value, and the
    password it decodes from it, under another field name, in a body on an
    idle connection (whole, cut by the server, cut where the line stops
    showing bytes) and in Location values: none of it in any form."""
    typed = "s3cr%22t%5Cpw%C3%A7%01x"  # decoded: s3cr"t\pwç, a control byte, x
    password = urllib.parse.unquote_to_bytes(typed)
    b64 = base64.b64encode(b"user:" + password)
    server = cloud_http.url.replace("http://", "http://user:%s@" % typed)
    shown = 4096  # bytes of an unsolicited reply the line shows
    head = b"HTTP/1.1 200 OK\r\nX-Pad: "
    pad = shown - len(head) - len(b"\r\nX-Echo: Basic ") - 9  # the shown part ends 9 bytes into the base64

    def echo(req, query):
        label = query.question[0].name.labels[0].decode()
        auth = req.headers.get("authorization", "").encode()
        assert auth == b"Basic " + b64
        idle = {
            "field": b"HTTP/1.1 200 OK\r\nX-Echo: " + auth + b"\r\nX-Pw: " + password + b"\r\n\r\n",
            "body": b"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n" + b64 + b" " + password + b"\r\n",
            "cut": b"HTTP/1.1 200 OK\r\nX-Echo: Basic " + b64[:10],
            "shown": head + b"a" * pad + b"\r\nX-Echo: " + auth + b"\r\n\r\n",
        }
        if label in idle:
            return Reply(body=_answer(query, "ok"), unsolicited=idle[label])
        if label == "loc":  # does not parse: shown in the fallback line
            return Reply(status=302, content_type=None,
                         headers=[("Location", b"http://127.0.0.1:1/%zz/" + auth + b"/" + password)])
        if label == "loop":  # ten redirects: the last Location is shown
            return Reply(status=307, content_type=None, headers=[("Location", b"/loop/" + b64)])
        return None

    cloud_http.override = echo
    escaped = [password.decode().replace("\\", "\\\\").replace('"', '\\"').replace("\x01", "\\x01"),
               password.decode().replace("\x01", "\\x01")]
    a = agent(server, fallback=fallback.addr, secrets=[b64.decode(), password.decode(), *escaped])
    for label in ("field", "body", "cut", "shown"):
        mark = a.mark()
        r = udp_ask(a.port, dns.message.make_query(qname(label, "echo"), "A").to_wire(), 5)
        assert r is not None and r.answer[0][0].address == "192.0.2.1", label
        line = a.expect_log("Unsolicited response received on idle HTTP channel", since=mark)
        assert "Basic d" not in line, line
        if label == "cut":
            assert line.endswith('Basic ***"; err=<nil>'), line
    for label in ("loc", "loop"):
        name = qname(label, "echo")
        r = udp_ask(a.port, dns.message.make_query(name, "A").to_wire(), 8)
        assert r is not None and r.answer[0][0].address == "192.0.2.53", label
        a.expect_log(" para " + name)
    a.interrupt()
    assert a.wait_exit() == 0
    text = a.stderr
    assert "failed to parse Location header" in text and "stopped after 10 redirects" in text
    for form in [b64.decode(), *escaped]:
        assert form not in text, form
    assert b64[:4].decode() not in text  # nor the first bytes of a cut one
    assert_console_clean(a)
