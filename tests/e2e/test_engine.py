"""The HTTP engine under the exchange, as servers see it: the idle pool per
destination and in all, the HTTP/1.1 retry rule, unsolicited bytes on idle
connections, one TLS handshake per connection, a strict HTTP/2 parser
behind a slow socket, hostile HTTP/2 servers (a session that fails, a
limit of 0 streams, one that retires every connection after 20 streams),
a cloud whose first address is a black hole, and a cloud that refuses
connections and comes back."""

import socket
import ssl
import struct
import threading
import time
import warnings

import dns.message
import pytest

import dnswire
import faults
from fake_cloud import FakeCloud, Reply, _answer
from conftest import WINE, burst, closed_port
from fake_fallback import ANSWER

pytestmark = pytest.mark.cloud

CLOUD_ANSWER = "192.0.2.1"


def udp(agent, name, timeout=9):
    q = dns.message.make_query(name, "A")
    return dns.message.from_wire(dnswire.udp_raw(q.to_wire(), agent.port, timeout=timeout))


def address(r):
    return r.answer[0][0].address if r.answer else None


def settle(value, want, timeout=5.0):
    """Polls value() until it equals want (bounded); returns the last value."""
    deadline = time.monotonic() + timeout
    v = value()
    while v != want and time.monotonic() < deadline:
        time.sleep(0.1)
        v = value()
    return v


@pytest.fixture
def plain_clouds():
    cs = [FakeCloud().start() for _ in range(6)]
    yield cs
    for c in cs:
        c.stop()


def test_idle_connections_per_destination_and_in_all(agent, plain_clouds, fallback):
    """The first cloud redirects (307) to the others by the query name.
    Fifteen slow exchanges at once to a destination open fifteen
    connections; ten of them stay idle per destination (two destinations:
    twenty), and with six destinations no more than fifty in all."""
    front, *others = plain_clouds

    def redirect(req, query):
        k = int(query.question[0].name.labels[0].decode()[3:])
        return Reply(status=307, content_type=None, headers=[("Location", others[k].url + req.target)])

    front.override = redirect
    for c in others:
        c.override = lambda req, query: Reply(body=_answer(query, "ok"), delay=0.6)
    a = agent(front.url, fallback=fallback.addr)

    got = burst(a, ["to-%d.q%d.pool.test." % (k, i) for k in (0, 1) for i in range(15)])
    assert [n for n, r in got.items() if address(r) != CLOUD_ANSWER] == [], a.stderr[-2000:]
    assert others[0].connections == 15 and others[1].connections == 15
    assert settle(lambda: (others[0].open_now, others[1].open_now), (10, 10)) == (10, 10)

    got = burst(a, ["to-%d.r%d.pool.test." % (k, i) for k in range(5) for i in range(15)], first_id=3000)
    assert [n for n, r in got.items() if address(r) != CLOUD_ANSWER] == [], a.stderr[-2000:]
    total = lambda: sum(c.open_now for c in plain_clouds)
    assert settle(total, 50) == 50
    assert all(c.open_now <= 10 for c in plain_clouds)
    # The least recently used went first: the front's redirects ended before
    # the slow answers, so the destinations behind it kept their ten.
    assert [c.open_now for c in others] == [10] * 5
    assert a.log_count("[FALLBACK]") == 0


class ResetAfterHead:
    """A plain HTTP/1.1 server: the first request on a connection is
    answered (keep-alive); on the second one it reads the head and resets."""

    def __init__(self):
        self.srv = socket.socket()
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(64)
        self.srv.settimeout(0.2)
        self.heads = []  # request targets, one per request head seen
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.srv.getsockname()[1]

    def serve(self):
        while not self.stop.is_set():
            try:
                c, _ = self.srv.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self.one, args=(c,), daemon=True).start()

    def one(self, c):
        c.settimeout(5)
        buf = b""
        n = 0
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    d = c.recv(4096)
                    if not d:
                        return
                    buf += d
                head, buf = buf.split(b"\r\n\r\n", 1)
                self.heads.append(head.split(b" ")[1].decode())
                n += 1
                if n == 2:
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    return
                length = int([ln.split(b":")[1] for ln in head.split(b"\r\n")
                              if ln.lower().startswith(b"content-length:")][0])
                while len(buf) < length:
                    buf += c.recv(4096)
                body, buf = buf[:length], buf[length:]
                reply = _answer(dns.message.from_wire(body), "ok")
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(reply) + reply)
        except OSError:
            pass
        finally:
            c.close()

    def close(self):
        self.stop.set()
        self.thread.join()
        self.srv.close()


def test_reset_after_the_head_on_a_reused_connection_never_sends_the_post_again(agent, fallback):
    srv = ResetAfterHead()
    try:
        a = agent(srv.url, fallback=fallback.addr)
        for i in range(5):
            assert address(udp(a, "warm%d.reset.test." % i)) == CLOUD_ANSWER
            r = udp(a, "hit%d.reset.test." % i)
            assert address(r) == ANSWER  # the fallback: the POST was written, it is not repeated
        heads = list(srv.heads)
        assert len(heads) == 10, heads
        # The log is read by another thread: the last line may come just after the reply.
        assert settle(lambda: a.log_count("it is not sent again"), 5) == 5, a.stderr
    finally:
        srv.close()


@pytest.fixture(scope="module")
def cloud_h1_tls(certs):
    c = FakeCloud(tls=True, certfile=str(certs.cert), keyfile=str(certs.key), h2=False).start()
    yield c
    c.stop()


def test_one_tls_handshake_per_connection_when_the_server_picks_http11(agent, cloud_h1_tls):
    cloud_h1_tls.reset()
    a = agent(cloud_h1_tls.url)
    for i in range(4):
        assert address(udp(a, "seq%d.h1.tls.test." % i)) == CLOUD_ANSWER
    assert cloud_h1_tls.connections == 1
    assert {r.conn_id for r in cloud_h1_tls.requests} == {cloud_h1_tls.requests[0].conn_id}


def test_reply_before_any_request_fails_the_opening(agent, certs, fallback):
    """A server that sends a reply with the end of its handshake, before it
    has read any request: the bytes are logged as unsolicited and the
    opening fails at once; they answer no query."""
    srv = faults.DuplicateReplies(tls=True, certs=certs, shape="early")
    try:
        a = agent(srv.url, fallback=fallback.addr)
        assert address(udp(a, "early.tls.test.")) == ANSWER
        assert "http: server sent data before any request" in a.expect_log("[FALLBACK]")
        a.expect_log("Unsolicited response received on idle HTTP channel starting with \"HTTP/1.1 200 OK")
        assert srv.given == {} and srv.errors == []
    finally:
        srv.close()


@pytest.mark.parametrize("version", ["TLSv1", "TLSv1_1"])
def test_server_that_speaks_only_tls_older_than_12_is_refused(agent, certs, fallback, version):
    """The client offers TLS 1.3 and 1.2 only; where a system's TLS agrees
    to an older version all the same (wine's SChannel does), the version
    checked after the handshake refuses it. Nothing reaches the server; the
    query falls back."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        v = getattr(ssl.TLSVersion, version)
    cloud = FakeCloud(tls=True, certfile=str(certs.cert), keyfile=str(certs.key), tls_version=v).start()
    try:
        a = agent(cloud.url, fallback=fallback.addr)
        assert address(udp(a, "old.%s.tls.test." % version.lower())) == ANSWER
        line = a.expect_log("[FALLBACK]")
        assert cloud.requests == []
        if WINE:
            name = {"TLSv1": "TLS 1.0", "TLSv1_1": "TLS 1.1"}[version]
            assert "tls: server negotiated %s; TLS 1.2 or newer is required" % name in line, line
        else:
            # OpenSSL offers nothing older: the server finds no version in
            # common and ends the handshake.
            assert "TLS handshake: " in line, line
    finally:
        cloud.stop()


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_unsolicited_bytes_on_an_idle_connection(agent, tls, certs):
    """Plain or TLS: the bytes are logged (an Authorization value in them
    masked) and the connection closed; a 408 closes it without a line."""
    cloud = FakeCloud(tls=tls, certfile=str(certs.cert), keyfile=str(certs.key), h2=False).start()
    try:
        _unsolicited(agent, cloud)
    finally:
        cloud.stop()


def _unsolicited(agent, cloud):
    secret = b"dXNlcjpodW50ZXIyLXNlY3JldA=="

    def stray(req, query):
        label = query.question[0].name.labels[0].decode()
        extra = {"stray": b"HTTP/1.1 500 Internal Server Error\r\nAuthorization: Basic " + secret + b"\r\n\r\n",
                 "late408": b"HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n"}.get(label)
        return Reply(body=_answer(query, "ok"), unsolicited=extra) if extra else None

    cloud.override = stray
    a = agent(cloud.url, secrets=[secret.decode()])
    assert address(udp(a, "stray.idle.test.")) == CLOUD_ANSWER
    line = a.expect_log("Unsolicited response received on idle HTTP channel starting with ")
    assert '"HTTP/1.1 500 Internal Server Error\\r\\nAuthorization: ***\\r\\n\\r\\n"; err=' in line, line
    settle(lambda: cloud.open_now, 0)
    assert address(udp(a, "late408.idle.test.")) == CLOUD_ANSWER
    settle(lambda: cloud.open_now, 0)
    assert cloud.open_now == 0  # the 408 closed it too
    assert address(udp(a, "after.idle.test.")) == CLOUD_ANSWER
    assert a.log_count("Unsolicited response") == 1
    assert cloud.connections == 3


def test_strict_h2_server_behind_a_slow_socket_sees_a_well_formed_stream(agent, certs, fallback):
    """500 queries at once, a fifth of them cancelled at the deadline, to a
    server that reads a few hundred bytes at a time through a small receive
    buffer: the client's writes go out in part and wait for the socket, and
    python3-h2 (which rejects any malformed frame) must parse every byte."""
    cloud = FakeCloud(tls=True, certfile=str(certs.cert), keyfile=str(certs.key),
                      read_chunk=700, rcvbuf=4096).start()
    try:
        a = agent(cloud.url, fallback=fallback.addr)
        names = ["%s.b%d.strict.test." % ("delay-5000" if i % 5 == 0 else "ok", i) for i in range(500)]
        got = burst(a, names, wait=15)
        time.sleep(0.5)
        assert cloud.h2_errors == []
        fast = [n for n in names if not n.startswith("delay-")]
        assert [n for n in fast if address(got.get(n, dns.message.Message())) != CLOUD_ANSWER] == []
        slow = [n for n in names if n.startswith("delay-")]
        assert all(address(got[n]) == ANSWER for n in slow if n in got)
        # Still one sound connection: the next query goes over it.
        assert address(udp(a, "after.strict.test.")) == CLOUD_ANSWER
        assert cloud.h2_errors == [] and cloud.connections <= 5
    finally:
        cloud.stop()


# A DATA frame on stream 99, which the client never opened: a connection
# error (RFC 9113 5.1, PROTOCOL_ERROR) that nghttp2 answers with GOAWAY.
BAD_FRAME = b"\x00\x00\x03\x00\x00\x00\x00\x00\x63abc"


def test_failed_h2_session_leaves_the_pool_and_reopening_backs_off(agent, certs, fallback):
    cloud = FakeCloud(tls=True, certfile=str(certs.cert), keyfile=str(certs.key)).start()

    def hostile(req, query):
        label = query.question[0].name.labels[0].decode()
        if label == "wedge" or (label == "wedge-once" and len(cloud.requests_for(req.qname)) == 1):
            return Reply(h2_raw=BAD_FRAME)
        return None

    cloud.override = hostile
    try:
        a = agent(cloud.url, fallback=fallback.addr)
        assert address(udp(a, "warm.wedge.test.")) == CLOUD_ANSWER
        # The session fails under this query; it goes again on a new
        # connection at once, and the one after it is answered at once too.
        start = time.monotonic()
        assert address(udp(a, "wedge-once.wedge.test.")) == CLOUD_ANSWER
        assert address(udp(a, "next.wedge.test.")) == CLOUD_ANSWER
        assert time.monotonic() - start < 2.0
        assert cloud.connections == 2
        # A server that breaks every session: queries every 100 ms for 3 s
        # fall back, and the openings stay a handful a second.
        before = cloud.connections
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for i in range(30):
                q = dns.message.make_query("wedge.w%d.wedge.test." % i, "A")
                s.sendto(q.to_wire(), ("127.0.0.1", a.port))
                time.sleep(0.1)
        time.sleep(4.5)
        opened = cloud.connections - before
        assert 1 <= opened <= 20, opened
        cloud.override = None
        assert address(udp(a, "healed.wedge.test.")) == CLOUD_ANSWER
    finally:
        cloud.stop()


def test_h2_server_allowing_zero_streams_gets_no_connection_storm(agent, certs, fallback):
    cloud = FakeCloud(tls=True, certfile=str(certs.cert), keyfile=str(certs.key), stream_limit=0).start()
    try:
        a = agent(cloud.url, fallback=fallback.addr)
        got = burst(a, ["z%d.zero.test." % i for i in range(20)], wait=10)
        assert len(got) == 20 and all(address(r) == ANSWER for r in got.values())
        assert cloud.connections <= 2, cloud.connections
        assert cloud.requests == []
    finally:
        cloud.stop()


def test_server_retiring_connections_after_n_streams_loses_no_query(agent, certs, fallback):
    """nginx's keepalive_requests: GOAWAY after 20 streams, the last replies
    sent with the close. A burst of 300: the refused streams go again at
    once on enough new connections; the next burst is spread so that no
    connection is given more than the server serves, and nothing is refused."""
    cloud = FakeCloud(tls=True, certfile=str(certs.cert), keyfile=str(certs.key), retire_after=20).start()
    try:
        a = agent(cloud.url, fallback=fallback.addr)
        for burst_no, first_id in ((0, 10000), (1, 20000)):
            refused_before = cloud.refused
            names = ["ok.b%d-%d.retire.test." % (burst_no, i) for i in range(300)]
            start = time.monotonic()
            got = burst(a, names, first_id=first_id, wait=10)
            took = time.monotonic() - start
            lost = [n for n in names if address(got.get(n, dns.message.Message())) != CLOUD_ANSWER]
            assert len(lost) <= 5, (burst_no, len(lost), a.stderr[-600:])
            if burst_no == 1:
                assert lost == [] and cloud.refused == refused_before, (lost, cloud.refused - refused_before)
                assert took < 3.5, took  # nothing waited for the 4 s limit
        assert cloud.h2_errors == []
        assert max(cloud.streams_per_conn.values()) <= 20
        assert a.log_count("[FALLBACK]") <= 5
        # The server stops retiring: connections that carry their 20 and
        # are not retired disprove the number; the burst after that goes
        # onto the connections already open.
        cloud.retire_after = None
        for burst_no in (2, 3):
            # Connections opened late in the burst before (for hops that then
            # found room when the number was disproved) finish their
            # handshakes first.
            time.sleep(1.0)
            before = cloud.connections
            names = ["ok.b%d-%d.retire.test." % (burst_no, i) for i in range(300)]
            got = burst(a, names, first_id=10000 * (burst_no + 1), wait=10)
            assert [n for n in names if address(got.get(n, dns.message.Message())) != CLOUD_ANSWER] == []
        assert cloud.connections == before, cloud.connections - before
        assert a.log_count("[FALLBACK]") <= 5
    finally:
        cloud.stop()


def _ask_in_threads(a, names, threads):
    """Each thread asks its share of names one after another over UDP; the
    replies (None: none) by name."""
    got = {}

    def run(mine):
        for name in mine:
            try:
                got[name] = udp(a, name, timeout=9)
            except (TimeoutError, OSError):
                got[name] = None

    ts = [threading.Thread(target=run, args=(names[i::threads],)) for i in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(60)
    return got


@pytest.mark.parametrize("tls,shape", [(False, "aligned"), (False, "split"), (True, "aligned"), (True, "split")],
                         ids=["plain-aligned", "plain-split", "tls-aligned", "tls-split"])
def test_reply_written_twice_never_answers_another_query(agent, certs, fallback, tls, shape):
    """A server that writes each reply twice, back to back: the copy ends up
    in the agent's socket (the reply filled a read exactly), in its TLS
    session (part of a record) or behind the reply in one read. Whatever
    is left of a reply's stream closes the connection with the unsolicited
    line; no query ever gets another's answer, all are answered by the cloud."""
    srv = faults.DuplicateReplies(tls=tls, certs=certs, shape=shape)
    try:
        a = agent(srv.url, fallback=fallback.addr)
        names = ["q%d.%s.twice.test." % (i, shape) for i in range(320)]
        got = _ask_in_threads(a, names, threads=8)
        wrong = []
        for name, r in got.items():
            addrs = [rr.address for rrs in (r.answer if r else []) for rr in rrs]
            if r is None or r.question[0].name.to_text().lower() != name or \
                    not set(addrs) <= srv.given.get(name, set()) or not addrs:
                wrong.append((name, r and r.question[0].name.to_text(), addrs))
        line = "Unsolicited response received on idle HTTP channel starting with "
        lines = settle(lambda: a.log_count(line), srv.connections)
        print("%s: %d of %d answered by the cloud, %d connections, %d unsolicited lines"
              % (shape, len(names) - len(wrong), len(names), srv.connections, lines))
        assert wrong == [], wrong[:10]
        assert srv.errors == []
        assert lines == srv.connections, a.stderr[-3000:]
        # The copy's record in "tls-split" is not whole when the reply ends
        # (unless its rest came before the look): no byte of it can be shown.
        shown = ['"HTTP/1.1 200 OK'] + (['""'] if (tls, shape) == (True, "split") else [])
        assert [ln for ln in a.lines() if line in ln and not any(line + s in ln for s in shown)] == []
    finally:
        srv.close()


# -- a cloud whose first address is a black hole ----------------------------------


class BlackHole:
    """A TCP address on loopback that drops every SYN, as a dead path does:
    a listener whose accept queue is full and never drained (Linux drops
    a SYN for a full queue without a reply)."""

    def __init__(self, host, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind((host, port))
        self.sock.listen(0)
        self.fillers = []
        for _ in range(3):  # what the kernel queues for a backlog of 0
            c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            c.setblocking(False)
            c.connect_ex((host, port))
            self.fillers.append(c)
        time.sleep(0.05)
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        probe.settimeout(0.3)
        try:
            probe.connect((host, port))
            self.holds = False
        except socket.timeout:
            self.holds = True
        except OSError:
            self.holds = False
        finally:
            probe.close()

    def close(self):
        for c in self.fillers:
            c.close()
        self.sock.close()


RACE_NAME = "race.brelvane.test."


def test_first_address_a_black_hole_costs_250_ms_once(agent, fallback):
    """The cloud's name gives a dead address first: the next one is tried
    250 ms later while the first still hangs (RFC 8305), not after the
    deadline; and the address that worked goes first for every connection
    after it, so a burst that opens new connections waits for no hole."""
    cloud = FakeCloud().start()
    hole = BlackHole("127.0.0.2", cloud.port)
    try:
        if not hole.holds:
            pytest.skip("loopback does not drop SYNs for a full accept queue here")
        fallback.names = {RACE_NAME: ["127.0.0.2", "127.0.0.1"]}
        a = agent("http://%s:%d" % (RACE_NAME.rstrip("."), cloud.port), fallback=fallback.addr)
        got, took = timed(a, "first.race.engine.test.")
        assert got == CLOUD_ANSWER
        assert 0.25 <= took < 0.6, took
        # Ten slow exchanges at once: HTTP/1.1 opens a connection for each,
        # every one to the address that worked.
        t0 = time.monotonic()
        replies = burst(a, ["delay-200.r%d.race.engine.test." % i for i in range(10)], wait=5)
        took = time.monotonic() - t0
        assert sorted(address(r) for r in replies.values()) == [CLOUD_ANSWER] * 10
        assert took < 0.2 + 0.2, "the burst took %.3f s" % took
        assert cloud.connections >= 10
        assert a.log_count("[FALLBACK]") == 0
    finally:
        hole.close()
        cloud.stop()


# -- a cloud that refuses connections ----------------------------------------------


def timed(a, name):
    t0 = time.monotonic()
    r = udp(a, name)
    return address(r), time.monotonic() - t0


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_refusing_cloud_costs_no_wait_and_is_used_again_within_1_s(agent, fallback, certs, scheme):
    """Openings pause after one failed, yet no query waits for the pause or
    for another opening: with no connection to use it meets the refusal at
    once and goes to the fallback. Back on its port, the cloud answers
    again within a second."""
    port = closed_port()
    host = "localhost" if scheme == "https" else "127.0.0.1"
    a = agent("%s://%s:%d" % (scheme, host, port), fallback=fallback.addr)
    late = []
    for i in range(20):
        got, took = timed(a, "refused.s%d.engine.test." % i)
        assert got == ANSWER
        if took >= 0.1:
            late.append((i, round(took, 3)))
        time.sleep(0.05)
    assert late == [], "answered later than 0.1 s: %s" % late
    t0 = time.monotonic()
    got = burst(a, ["refused.b%d.engine.test." % i for i in range(20)], wait=3)
    took = time.monotonic() - t0
    assert sorted(address(r) for r in got.values()) == [ANSWER] * 20
    assert took < 0.1, "20 at once took %.3f s" % took
    line = a.expect_log("[FALLBACK]")
    assert "Failed to connect to %s port %d: " % (host, port) in line, line

    kw = dict(tls=True, certfile=str(certs.cert), keyfile=str(certs.key)) if scheme == "https" else {}
    cloud = FakeCloud(port=port, **kw).start()
    try:
        back = time.monotonic()
        for i in range(100):
            got, _ = timed(a, "back.%d.engine.test." % i)
            if got == CLOUD_ANSWER:
                break
            time.sleep(0.05)
        again = time.monotonic() - back
        assert got == CLOUD_ANSWER
        assert again < 1.0, "the cloud was used again %.3f s after it came back" % again
        # And it stays in use.
        assert [timed(a, "after.%d.engine.test." % i)[0] for i in range(5)] == [CLOUD_ANSWER] * 5
    finally:
        cloud.stop()
