"""The DNS listeners as local clients see them: the acceptance test and the
listener's own replies, UDP and TCP framing, size limits, deadlines, the
shut-down and the opening failures.

Messages are built byte by byte here, so that no library mends them on the
way out. Timing checks are generous from above; a lower bound appears only
where the listener must wait (the TCP read deadlines).
"""

import os
import re
import resource
import socket
import struct
import threading
import time

import dns.message
import dns.rrset
import pytest

from conftest import ADDR_IN_USE, WINE_DESCRIPTORS, wine_fault
from fake_cloud import Reply

TRANSPORTS = ["udp", "tcp"]
ANSWER = bytes([192, 0, 2, 1])  # the fake cloud's default A record

# kIdleTimeout, kFirstQueryTimeout and kWriteTimeout in dnsfront/listener.hpp.
FIRST_QUERY_S = 2.0
IDLE_S = 8.0
WRITE_S = 10.0


# -- wire builders -----------------------------------------------------------------


def wname(text):
    """A name in uncompressed wire form (RFC 1035 3.1)."""
    out = b""
    for label in text.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def header(flags=0x0100, qd=1, an=0, ns=0, ar=0, ident=0x1234):
    return struct.pack("!6H", ident, flags, qd, an, ns, ar)


def question(qname, qtype=1, qclass=1):
    return wname(qname) + struct.pack("!HH", qtype, qclass)


def rr(owner, rtype, rdata, ttl=60, rclass=1):
    return wname(owner) + struct.pack("!HHIH", rtype, rclass, ttl, len(rdata)) + rdata


OPT = b"\0" + struct.pack("!HHIH", 41, 1232, 0, 0)  # RFC 6891 6.1.2, no options


def query(qname, qtype=1, ident=0x4242, flags=0x0100):
    return header(flags, ident=ident) + question(qname, qtype)


def h(text):
    return bytes.fromhex(text)


# -- clients -----------------------------------------------------------------------


class Tcp:
    """One client connection speaking RFC 1035 4.2.2 frames."""

    def __init__(self, port, timeout=6.0, rcvbuf=None, host="127.0.0.1"):
        fam = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.s = socket.socket(fam, socket.SOCK_STREAM)
        if rcvbuf:
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.s.settimeout(timeout)
        self.s.connect((host, port))
        self.opened = time.monotonic()
        self.buf = b""

    def close(self):
        self.s.close()

    def send(self, data):
        self.s.sendall(data)

    def send_frame(self, wire):
        self.s.sendall(struct.pack("!H", len(wire)) + wire)

    def _fill(self, n, deadline):
        """False when the stream ended (end of stream or reset) first."""
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no data within the time limit")
            self.s.settimeout(left)
            try:
                chunk = self.s.recv(65536)
            except (ConnectionResetError, BrokenPipeError):
                return False
            if not chunk:
                return False
            self.buf += chunk
        return True

    def recv_frame(self, timeout=6.0):
        """The next reply, or None when the connection ended instead."""
        deadline = time.monotonic() + timeout
        if not self._fill(2, deadline):
            return None
        (n,) = struct.unpack("!H", self.buf[:2])
        if not self._fill(2 + n, deadline):
            return None
        frame, self.buf = self.buf[2:2 + n], self.buf[2 + n:]
        return frame

    def wait_closed(self, timeout):
        """Waits for the end of the stream; returns (bytes seen, when)."""
        deadline = time.monotonic() + timeout
        try:
            while self._fill(len(self.buf) + 1, deadline):
                pass
        except TimeoutError:
            raise AssertionError("connection still open after %.1f s" % timeout)
        return self.buf, time.monotonic()


class Udp:
    def __init__(self, port, host="127.0.0.1"):
        fam = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.s = socket.socket(fam, socket.SOCK_DGRAM)
        self.addr = (host, port)

    def close(self):
        self.s.close()

    def send(self, wire):
        self.s.sendto(wire, self.addr)

    def recv(self, timeout=6.0):
        """The next datagram, or None when none comes in time."""
        self.s.settimeout(timeout)
        try:
            return self.s.recvfrom(70000)[0]
        except socket.timeout:
            return None


def ask(transport, wire, port, timeout=6.0, host="127.0.0.1"):
    if transport == "udp":
        c = Udp(port, host)
        try:
            c.send(wire)
            return c.recv(timeout)
        finally:
            c.close()
    c = Tcp(port, timeout, host=host)
    try:
        c.send_frame(wire)
        return c.recv_frame(timeout)
    finally:
        c.close()


def answered(reply, wire):
    """The reply is the fake cloud's answer to this query."""
    assert reply is not None, "no reply"
    assert reply[:2] == wire[:2] and reply[2] & 0x80 and reply[3] & 0x0F == 0, reply.hex()
    assert ANSWER in reply[12:], reply.hex()


# -- the cloud's big answers --------------------------------------------------------


def _opaque(q, sizes):
    """A reply whose answers are NULL records (type 10) of these data sizes."""
    qd = q.question[0]
    owner = qd.name.to_wire()
    wire = struct.pack("!6H", q.id, 0x8180, 1, len(sizes), 0, 0)
    wire += owner + struct.pack("!HH", qd.rdtype, qd.rdclass)
    for i, n in enumerate(sizes):
        wire += owner + struct.pack("!HHIH", 10, 1, 60, n) + bytes([i & 0xFF]) * n
    return wire


def big_answers(req, q):
    """many-*: 60 A records; huge-*: over 65535 bytes; fat-*: about 60 KB."""
    label = req.qname.split(".", 1)[0]
    if label.startswith("many"):
        r = dns.message.make_response(q)
        addrs = ["198.51.100.%d" % i for i in range(1, 61)]
        r.answer.append(dns.rrset.from_text_list(q.question[0].name, 60, "IN", "A", addrs))
        return Reply(body=r.to_wire())
    if label.startswith("huge"):
        return Reply(body=_opaque(q, [40000, 40000]))
    if label.startswith("fat"):
        return Reply(body=_opaque(q, [60000]))
    return None


# -- the acceptance test, over both transports -------------------------------------

HANDLER = "handler"  # the message reaches handleDNS and gets the cloud's answer

MESSAGES = [
    # Dropped without a reply.
    pytest.param(lambda t: header()[:11], None, id="eleven_bytes"),
    pytest.param(lambda t: header(0x8100) + question("resp.test"), None, id="qr_set"),
    pytest.param(lambda t: header(0xA800, qd=0, an=7, ar=9), None, id="qr_set_update_bad_counts"),
    # NOTIMP keeps the opcode and TC RD RA AD CD, clears AA and Z, no question.
    pytest.param(lambda t: header(0x2FF3, qd=0, an=3, ns=2, ar=9) + question("upd.test"),
                 h("1234 abb4 0000 0000 0000 0000"), id="update_bad_counts_notimp"),
    pytest.param(lambda t: header(0x0900) + question("iq.test"),
                 h("1234 8904 0000 0000 0000 0000"), id="iquery_notimp"),
    pytest.param(lambda t: header(0x1000) + question("st.test"),
                 h("1234 9004 0000 0000 0000 0000"), id="status_notimp"),
    # NOTIFY passes with one question and one answer.
    pytest.param(lambda t: header(0x2000, an=1) + question("notify-%s.listener.test" % t, 6)
                 + rr("notify-%s.listener.test" % t, 1, b"\x0a\0\0\x01"), HANDLER, id="notify_with_answer"),
    # FORMERR: opcode 0 whatever it was, flags as above, no question.
    pytest.param(lambda t: header(0x2500, qd=0), h("1234 8101 0000 0000 0000 0000"), id="notify_qd0"),
    pytest.param(lambda t: header(0x0100, qd=0), h("1234 8101 0000 0000 0000 0000"), id="qd0"),
    pytest.param(lambda t: header(0x0000, qd=2) + question("a.test") + question("b.test"),
                 h("1234 8001 0000 0000 0000 0000"), id="qd2_no_rd"),
    pytest.param(lambda t: header(0x07F0, qd=0), h("1234 83b1 0000 0000 0000 0000"), id="qd0_all_flags"),
    pytest.param(lambda t: header(0x27FF, qd=3), h("1234 83b1 0000 0000 0000 0000"), id="notify_qd3_all_flags"),
    pytest.param(lambda t: header(an=2) + question("an2.test"), h("1234 8101 0000 0000 0000 0000"), id="an2"),
    pytest.param(lambda t: header(ns=2) + question("ns2.test"), h("1234 8101 0000 0000 0000 0000"), id="ns2"),
    pytest.param(lambda t: header(ar=2) + question("ar2-%s.listener.test" % t) + OPT
                 + rr("glue.test", 1, b"\x0a\0\0\x02"), HANDLER, id="ar2_passes"),
    pytest.param(lambda t: header(ar=3) + question("ar3.test") + OPT, h("1234 8101 0000 0000 0000 0000"),
                 id="ar3"),
    # Only the header: the reply skeleton with REFUSED; RD and CD only for QUERY.
    pytest.param(lambda t: header(0x0730), h("1234 8115 0000 0000 0000 0000"), id="header_only_query"),
    pytest.param(lambda t: header(0x2730), h("1234 a005 0000 0000 0000 0000"), id="header_only_notify"),
    # Decoding failures: FORMERR, with the question when it was decoded whole.
    pytest.param(lambda t: header(0x0130, ar=1) + question("optcut.test", 28) + OPT[:7],
                 h("1234 8131 0001 0000 0000 0000") + question("optcut.test", 28), id="opt_cut_short"),
    pytest.param(lambda t: header(0x0330) + b"\x41a\x00" + struct.pack("!HH", 1, 1),
                 h("1234 8331 0000 0000 0000 0000"), id="bad_label_type"),
    pytest.param(lambda t: header() + wname("cut.test") + b"\x00",
                 h("1234 8101 0000 0000 0000 0000"), id="question_cut_into_type"),
    # Served as if the stray bytes were absent; DS and mixed case reach handleDNS.
    pytest.param(lambda t: query("trail-%s.listener.test" % t) + b"\xde\xad\xbe\xef", HANDLER,
                 id="bytes_after_last_record"),
    pytest.param(lambda t: query("ds-%s.listener.test" % t, 43), HANDLER, id="ds"),
    pytest.param(lambda t: query("MiXeD-%s.LiStEnEr.TeSt" % t.upper()), HANDLER, id="mixed_case"),
]


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("build,want", MESSAGES)
def test_acceptance(shared, cloud_http, transport, build, want, request):
    """Each message, then a sound probe behind it: silence shows as the
    probe's reply coming first, and on TCP the probe's reply proves that the
    connection stayed open."""
    wire = build(transport)
    probe = query("probe-%s.listener.test" % transport, ident=0x7777)
    got = None
    if transport == "udp":
        c = Udp(shared.port)
        try:
            c.send(wire)
            if want is None:
                c.send(probe)
                answered(c.recv(), probe)
                assert c.recv(0.3) is None, "a reply to a dropped message"
            else:
                got = c.recv()
        finally:
            c.close()
    else:
        c = Tcp(shared.port)
        try:
            c.send_frame(wire)
            c.send_frame(probe)
            if want is not None:
                got = c.recv_frame()
            answered(c.recv_frame(), probe)
        finally:
            c.close()

    if want is None:
        return
    if want != HANDLER:
        assert got == want, "got %s want %s" % (got and got.hex(), want.hex())
        return
    # Reached the handler: the cloud saw the query as sent (bytes after the
    # last record left out), and its answer came back with the client's ID.
    answered(got, wire)
    qend = wire.index(b"\0", 12) + 5
    seen = [r.body for r in list(cloud_http.requests) if r.body[12:qend] == wire[12:qend]]
    assert seen, "the cloud never saw the query"
    sent = wire[:-4] if request.node.callspec.id.startswith("bytes_after_last_record") else wire
    assert seen[-1][2:] == sent[2:]


# -- UDP ---------------------------------------------------------------------------


def test_udp_long_reply_sent_whole_without_tc(shared, cloud_http):
    cloud_http.override = big_answers
    wire = query("many.udp.listener.test")  # no OPT record: a 512-byte client
    reply = ask("udp", wire, shared.port)
    assert reply is not None and len(reply) > 512
    assert reply[:2] == wire[:2] and not reply[2] & 0x02, "TC set"
    assert len(dns.message.from_wire(reply).answer[0]) == 60


@pytest.mark.parametrize("size,served", [
    pytest.param(512, True, id="512_served"),
    pytest.param(513, False, id="513_dropped"),
    pytest.param(1400, False, id="1400_dropped"),
])
def test_udp_datagram_size_limit(shared, size, served):
    """A sound query padded with stray bytes would be served: only its size
    keeps it out. The listener goes on serving afterwards."""
    wire = query("size-%d.listener.test" % size)
    wire += bytes(size - len(wire))
    c = Udp(shared.port)
    try:
        c.send(wire)
        got = c.recv(1.0 if not served else 6.0)
        if served:
            answered(got, wire)
        else:
            assert got is None
        probe = query("after-%d.listener.test" % size, ident=0x0101)
        c.send(probe)
        answered(c.recv(), probe)
    finally:
        c.close()


def test_udp_client_gone_before_reply(shared):
    """The reply to a closed port draws an ICMP port-unreachable; the
    listening socket must take no harm from it."""
    gone = Udp(shared.port)
    gone.send(query("delay-300.gone.listener.test", ident=1))
    gone.close()
    waiting = Udp(shared.port)
    try:
        slow = query("delay-1000.waiting.listener.test", ident=2)
        waiting.send(slow)
        answered(waiting.recv(), slow)  # arrives after the ICMP error
        for i in range(3):
            later = query("later-%d.gone.listener.test" % i, ident=3 + i)
            waiting.send(later)
            answered(waiting.recv(), later)
    finally:
        waiting.close()


def test_udp_slow_upstream_holds_up_no_one(shared):
    slow = [Udp(shared.port) for _ in range(20)]
    fast = Udp(shared.port)
    try:
        for i, c in enumerate(slow):
            c.send(query("delay-1500.n%d.concurrent.listener.test" % i, ident=100 + i))
        wire = query("fast.concurrent.listener.test", ident=99)
        fast.send(wire)
        answered(fast.recv(), wire)
        fast_at = time.monotonic()
        # Every slow reply comes, and only after the fast one.
        for i, c in enumerate(slow):
            got = c.recv(8.0)
            assert got is not None and got[:2] == struct.pack("!H", 100 + i)
            assert time.monotonic() >= fast_at
    finally:
        fast.close()
        for c in slow:
            c.close()


# -- TCP ---------------------------------------------------------------------------


def _seq(i, kind="seq"):
    return query("%s-%d.tcp.listener.test" % (kind, i), ident=1000 + i)


@pytest.mark.parametrize("lead,queries,replies,kind", [
    pytest.param([], 129, 128, "seq", id="129_queries"),
    pytest.param([b""], 128, 127, "seq", id="empty_frame_counts"),
    pytest.param([b"", header()[:11], header(0x8100) + question("r.test")], 126, 125, "seq",
                 id="unanswered_frames_count"),
    # About 2.4 KB a reply through a small receive window: most replies still
    # wait in the agent's send queue when it closes the connection.
    pytest.param([], 129, 128, "many", id="129_queries_slow_reader"),
])
def test_tcp_128_frames_then_close(shared, cloud_http, lead, queries, replies, kind):
    """Every frame counts toward the 128, also one without a reply; the
    replies keep the order of the queries, and all of them arrive before the
    connection closes right after the 128th frame."""
    cloud_http.override = big_answers
    slow = kind == "many"
    c = Tcp(shared.port, timeout=15, rcvbuf=4096 if slow else None)
    try:
        out = b"".join(struct.pack("!H", len(f)) + f for f in lead)
        out += b"".join(struct.pack("!H", len(q)) + q for q in (_seq(i, kind) for i in range(queries)))
        c.send(out)
        for i in range(replies):
            if slow:
                time.sleep(0.005)
            got = c.recv_frame(10.0)
            assert got is not None, "connection ended after %d replies" % i
            assert got[:2] == _seq(i)[:2] and got[3] & 0x0F == 0
        assert c.recv_frame(5.0) is None, "a reply after the 128th frame"
    finally:
        c.close()


def test_tcp_cloud_body_over_65535_is_no_reply(shared, cloud_http):
    cloud_http.override = big_answers
    c = Tcp(shared.port)
    try:
        # No DNS message is longer than 65,535 bytes: the body's first 65,535
        # are kept, and they end inside the second record, which fails the
        # decoding; the fallback answers.
        c.send_frame(query("huge.tcp.listener.test", ident=1))
        nxt = query("after-huge.tcp.listener.test", ident=2)
        c.send_frame(nxt)
        got = c.recv_frame()
        assert got is not None and got[:2] == b"\x00\x01", got
        assert bytes([192, 0, 2, 53]) in got[12:], got.hex()  # the fake fallback's answer
        answered(c.recv_frame(), nxt)
        fat = query("fat.tcp.listener.test", ident=3)  # just under the limit: sent
        c.send_frame(fat)
        got = c.recv_frame()
        assert got[:2] == fat[:2] and 60000 < len(got) <= 65535
    finally:
        c.close()


def test_tcp_half_close_still_gets_reply(shared):
    c = Tcp(shared.port)
    try:
        wire = query("halfclose.tcp.listener.test")
        c.send_frame(wire)
        c.s.shutdown(socket.SHUT_WR)
        answered(c.recv_frame(), wire)
        rest, _ = c.wait_closed(5.0)
        assert rest == b""
    finally:
        c.close()


def _stuck_writer(port, tag, n=120):
    """A client that asks for about 7 MB of replies and reads none of them,
    through a small receive window: the agent's writes must block."""
    c = Tcp(port, timeout=20, rcvbuf=4096)
    c.send(b"".join(struct.pack("!H", len(q)) + q
                    for q in (query("fat-%d.%s.listener.test" % (i, tag), ident=i) for i in range(n))))
    return c, n


def _run_all(*jobs):
    """Runs the checks at once on threads; re-raises the first failure."""
    errors = []

    def run(fn):
        try:
            fn()
        except BaseException as e:  # noqa: B902 - passed on below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(fn,), daemon=True) for fn in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads), "a check did not end"
    if errors:
        raise errors[0]


@pytest.mark.slow
def test_tcp_deadlines(agent, cloud_http):
    """The read deadlines, each over a whole frame, and the write deadline,
    at once against one agent; and a shut-down that a client which never
    reads holds up no longer than the write deadline, against another."""
    cloud_http.override = big_answers
    a = agent(cloud_http.url)
    b = agent(cloud_http.url)

    def silent_from_the_start():
        c = Tcp(a.port, timeout=15)
        data, at = c.wait_closed(FIRST_QUERY_S + 4)
        assert data == b""
        assert FIRST_QUERY_S - 0.3 <= at - c.opened, "closed too early"
        c.close()

    def silent_after_a_reply():
        c = Tcp(a.port, timeout=20)
        wire = query("idle.deadline.listener.test")
        c.send_frame(wire)
        answered(c.recv_frame(), wire)
        replied = time.monotonic()
        data, at = c.wait_closed(IDLE_S + 5)
        assert data == b""
        assert IDLE_S - 0.5 <= at - replied, "closed too early"
        c.close()

    def frame_late_as_a_whole():
        # Each part comes within 2 s of the one before, the whole frame not:
        # one deadline covers length and message, so no reply comes.
        c = Tcp(a.port, timeout=15)
        wire = query("split.deadline.listener.test")
        frame = struct.pack("!H", len(wire)) + wire
        half = 2 + len(wire) // 2
        for at, part in ((0.0, frame[:1]), (1.5, frame[1:2]), (2.5, frame[2:half]), (3.0, frame[half:])):
            time.sleep(max(0.0, c.opened + at - time.monotonic()))
            try:
                c.send(part)
            except OSError:
                break
        data, _ = c.wait_closed(3.0)
        assert data == b"", "a reply to a frame that came too late"
        c.close()

    def never_reads():
        c, n = _stuck_writer(a.port, "a")
        time.sleep(WRITE_S + 3)
        # By now the agent has given up on its write and closed: reading
        # finds fewer replies than were asked for, then the end.
        got = 0
        try:
            while c.recv_frame(3.0) is not None:
                got += 1
        except TimeoutError:
            raise AssertionError("connection still open after the write deadline (%d replies)" % got)
        assert got < n
        c.close()

    def stop_with_a_stuck_writer():
        c, _ = _stuck_writer(b.port, "b")
        cloud_http.wait_requests("fat-3.b.listener.test", 1)
        time.sleep(0.5)
        b.interrupt()
        t0 = time.monotonic()
        assert b.wait_exit(WRITE_S + 6) == 0
        assert time.monotonic() - t0 <= WRITE_S + 5
        c.close()

    _run_all(silent_from_the_start, silent_after_a_reply, frame_late_as_a_whole,
             never_reads, stop_with_a_stuck_writer)


# -- shut-down ---------------------------------------------------------------------


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_stop_answers_query_in_flight(agent, cloud_http, transport):
    a = agent(cloud_http.url)
    wire = query("delay-1500.inflight-%s.listener.test" % transport)
    got = {}

    def client():
        got["reply"] = ask(transport, wire, a.port, timeout=8)
        got["at"] = time.monotonic()

    t = threading.Thread(target=client, daemon=True)
    t.start()
    assert cloud_http.wait_requests("delay-1500.inflight-%s.listener.test" % transport, 1)
    a.interrupt()
    assert a.wait_exit(10) == 0
    exited = time.monotonic()
    t.join(10)
    answered(got.get("reply"), wire)
    assert got["at"] <= exited
    a.expect_log("[OK] delay-1500.inflight-%s.listener.test." % transport)


def test_stop_closes_idle_connections_and_takes_nothing_new(agent, cloud_http):
    a = agent(cloud_http.url)
    idle = []
    for i in range(3):
        c = Tcp(a.port, timeout=10)
        w = query("idle-%d.stop.listener.test" % i)
        c.send_frame(w)
        answered(c.recv_frame(), w)
        idle.append(c)
    busy = Tcp(a.port, timeout=10)
    slow = query("delay-2500.busy.stop.listener.test")
    busy.send_frame(slow)
    assert cloud_http.wait_requests("delay-2500.busy.stop.listener.test", 1)

    a.interrupt()
    t0 = time.monotonic()
    a.expect_log("[INFO] Encerrando Brelvane Agent...")
    for c in idle:
        data, at = c.wait_closed(2.0)  # not their 8 s idle time-out
        assert data == b""
    # New connections are refused and datagrams go unanswered while the
    # query in flight is still being handled.
    refused = False
    while not refused and time.monotonic() - t0 < 2.0:
        try:
            Tcp(a.port, timeout=1).close()
            time.sleep(0.05)
        except ConnectionRefusedError:
            refused = True
    assert refused, "still accepting after the shut-down began"
    late = query("late.stop.listener.test")
    u = Udp(a.port)
    try:
        u.send(late)
        assert u.recv(0.3) is None
    except ConnectionRefusedError:
        pass
    finally:
        u.close()
    answered(busy.recv_frame(6.0), slow)
    assert busy.wait_closed(2.0)[0] == b""
    assert a.wait_exit(5) == 0
    assert not cloud_http.requests_for("late.stop.listener.test")
    for c in idle + [busy]:
        c.close()


def test_stop_with_only_idle_connections_is_prompt(agent, cloud_http):
    a = agent(cloud_http.url)
    conns = []
    for i in range(5):
        c = Tcp(a.port, timeout=10)
        w = query("prompt-%d.stop.listener.test" % i)
        c.send_frame(w)
        answered(c.recv_frame(), w)
        conns.append(c)
    a.interrupt()
    t0 = time.monotonic()
    assert a.wait_exit(IDLE_S) == 0
    assert time.monotonic() - t0 < 3.0, "the shut-down waited for idle connections"
    for c in conns:
        c.close()


# -- opening -----------------------------------------------------------------------


def _port53_free():
    for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
        try:
            with socket.socket(socket.AF_INET, kind) as s:
                s.bind(("0.0.0.0", 53))
        except OSError:
            return False
    return True


def _has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def test_empty_listen_address_serves_port_53_everywhere(agent, cloud_http):
    if not _port53_free():
        pytest.skip("port 53 is taken on this machine")
    a = agent(cloud_http.url, listen="", port=53, wait=None)
    if not a.wait_ready("udp"):
        # Taken between the check and the start, by a run next to this one.
        assert re.search("bind: " + ADDR_IN_USE, a.stderr), a.stderr
        a.expect_status = 1
        pytest.skip("port 53 was taken meanwhile")
    a.expect_log("  Escuta Local   :  (UDP/TCP)")
    hosts = ["127.0.0.1", "127.0.0.2"] + (["::1"] if _has_ipv6_loopback() else [])
    for host in hosts:
        for transport in TRANSPORTS:
            wire = query("any-%s.port53.listener.test" % transport)
            deadline = time.monotonic() + 5
            while True:  # the TCP socket opens just after the UDP one
                try:
                    answered(ask(transport, wire, 53, host=host), wire)
                    break
                except ConnectionRefusedError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)


def test_udp_port_taken_is_fatal(agent, cloud_http):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        a = agent(cloud_http.url, port=port, wait=None)
        a.expect_status = 1
        assert a.wait_exit(10) == 1
    a.expect_log(r"^\S+ \S+ \[ERRO\] Falha ao iniciar UDP local: listen udp 127\.0\.0\.1:%d: "
                 r"bind: %s \(Dica: execute como Administrador/root para usar "
                 r"a porta 53\)$" % (port, ADDR_IN_USE), regex=True)
    assert "Encerrando" not in a.stderr


def test_tcp_port_taken_leaves_udp_serving(agent, cloud_http):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        port = s.getsockname()[1]
        a = agent(cloud_http.url, port=port, wait="udp")
        a.expect_log(r"^\S+ \S+ \[AVISO\] TCP local não disponível: listen tcp 127\.0\.0\.1:%d: "
                     r"bind: %s$" % (port, ADDR_IN_USE), regex=True)
        wire = query("tcp-taken.listener.test")
        answered(ask("udp", wire, port), wire)
    a.interrupt()
    assert a.wait_exit(5) == 0


# -- descriptors -------------------------------------------------------------------


def _open_fds(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return -1


@wine_fault(WINE_DESCRIPTORS)
def test_out_of_descriptors_is_temporary(agent, cloud_http):
    """With the agent's descriptors used up, accept fails with EMFILE: TCP
    service must pause, not end."""
    a = agent(cloud_http.url, with_ca=False)
    limit = 64
    resource.prlimit(a.proc.pid, resource.RLIMIT_NOFILE, (limit, limit))
    conns = []
    try:
        for _ in range(limit + 20):
            conns.append(Tcp(a.port, timeout=5))
        most = 0
        deadline = time.monotonic() + 3
        while most < limit and time.monotonic() < deadline:
            most = max(most, _open_fds(a.proc.pid))
            time.sleep(0.02)
        assert most == limit, "the agent never ran out of descriptors (%d open)" % most
    finally:
        for c in conns:
            c.close()
    wire = query("after-emfile.listener.test")
    deadline = time.monotonic() + 10
    while True:
        try:
            answered(ask("tcp", wire, a.port), wire)
            break
        except (TimeoutError, ConnectionError, socket.timeout):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
    assert "TCP local não disponível" not in a.stderr
