"""Fault injection end to end: a cloud that breaks in every way a transport
can (resets, garbage, stalls, dripping bodies, idle closes, HTTP/2 GOAWAY
and REFUSED_STREAM, certificates to refuse) and a fallback that misbehaves.
In every case each query gets exactly one reply (the cloud's, the
fallback's or SERVFAIL) within the 4 s + 2 s limits, and the agent stays
up. Also: descriptor and memory pressure from local clients, many queries
at once, and TLS trust that the environment cannot widen."""

import resource
import socket
import struct
import threading
import time

import dns.message
import dns.rcode
import dns.rrset
import pytest

import faults
from conftest import SANITIZER_CHECK, WINE_DESCRIPTORS, wine_fault
from fake_cloud import FakeCloud, Reply
from fake_fallback import roomy_rcvbuf
from faults import ONE_REPLY_S, count_replies

CLOUD_ANSWER = "192.0.2.1"
FALLBACK_ANSWER = "192.0.2.53"
TRANSPORTS = ["udp", "tcp"]

_seq = iter(range(1, 1 << 30))


def name_for(kind, tag="faults"):
    return "%s.n%d.%s.test." % (kind, next(_seq), tag)


def source(wire):
    """Who answered: "cloud", "fallback", "servfail" or a description."""
    r = dns.message.from_wire(wire)
    if r.rcode() == dns.rcode.SERVFAIL and not r.answer:
        return "servfail"
    addrs = [rd.address for rrset in r.answer for rd in rrset if hasattr(rd, "address")]
    if addrs[:1] == [CLOUD_ANSWER]:
        return "cloud"
    if addrs[:1] == [FALLBACK_ANSWER]:
        return "fallback"
    return "rcode %s answer %s" % (dns.rcode.to_text(r.rcode()), addrs)


def one_reply(agent, transport, qname, want, within=ONE_REPLY_S, rdtype="A"):
    q = dns.message.make_query(qname, rdtype)
    wire = q.to_wire()
    got, first = count_replies(transport, wire, agent.port, timeout=within + 1)
    assert len(got) == 1, "%s over %s: %d replies" % (qname, transport, len(got))
    assert got[0][:2] == wire[:2], "reply with another ID"
    assert source(got[0]) == want, "%s over %s; agent's last lines:\n%s" % (
        qname, transport, "\n".join(agent.lines()[-4:]))
    assert first <= within, "%s over %s: reply after %.2f s" % (qname, transport, first)
    assert agent.proc.poll() is None, "agent ended"
    return first


# -- fixtures ------------------------------------------------------------------


@pytest.fixture(scope="module")
def bad_fallback():
    f = faults.FaultFallback().start()
    yield f
    f.stop()


@pytest.fixture
def fb(bad_fallback):
    bad_fallback.reset()
    yield bad_fallback
    bad_fallback.reset()


@pytest.fixture(scope="module")
def http_agent(module_agent, cloud_http, bad_fallback):
    return module_agent(cloud_http.url, fallback=bad_fallback.addr)


@pytest.fixture(scope="module")
def h2_agent(module_agent, cloud_h2, bad_fallback):
    return module_agent(cloud_h2.url, fallback=bad_fallback.addr)


@pytest.fixture(scope="module")
def refused_clouds(certs, tmp_path_factory):
    """TLS clouds on localhost whose certificates must be refused."""
    d = tmp_path_factory.mktemp("badpki")
    pairs = {"expired": faults.expired_cert(certs, d), "self-signed": faults.self_signed_cert(d),
             "wrong-host": (certs.wrong_cert, certs.wrong_key)}
    clouds = {k: FakeCloud(tls=True, certfile=str(c), keyfile=str(k2)).start()
              for k, (c, k2) in pairs.items()}
    yield clouds
    for c in clouds.values():
        c.stop()


# -- the cloud breaks ----------------------------------------------------------

# (first label, which cloud, who must answer, the longest wait it may take)
CLOUD_FAULTS = [
    pytest.param("reset", "http", "fallback", 2.0 + faults.SLACK_S, id="h1-reset-before-headers"),
    pytest.param("reset-body", "http", "fallback", 2.0 + faults.SLACK_S, id="h1-reset-mid-body"),
    pytest.param("garbage", "http", "fallback", 2.0 + faults.SLACK_S, id="h1-garbage"),
    pytest.param("slow-headers", "http", "fallback", ONE_REPLY_S, id="h1-no-headers"),
    pytest.param("stall-body", "http", "fallback", ONE_REPLY_S, id="h1-headers-then-stall"),
    pytest.param("drip", "http", "fallback", ONE_REPLY_S, id="h1-body-drips-past-deadline"),
    pytest.param("refuse-once", "h2", "cloud", 2.0 + faults.SLACK_S, id="h2-refused-stream-retried"),
    pytest.param("goaway-once", "h2", "cloud", 2.0 + faults.SLACK_S, id="h2-goaway-retried"),
    pytest.param("refuse-stream", "h2", "fallback", ONE_REPLY_S, id="h2-always-refused"),
    pytest.param("goaway", "h2", "fallback", ONE_REPLY_S, id="h2-always-goaway"),
    pytest.param("slow-headers", "h2", "fallback", ONE_REPLY_S, id="h2-no-headers"),
]


def _cloud_cases():
    # The deadline path is the same over TCP: the dripping body covers it
    # there; every fast fault runs over both transports.
    for p in CLOUD_FAULTS:
        kind, _, _, within = p.values
        for transport in TRANSPORTS:
            if transport == "tcp" and within >= ONE_REPLY_S and kind != "drip":
                continue
            yield pytest.param(transport, *p.values, id="%s-%s" % (p.id, transport))


@pytest.mark.faults
@pytest.mark.parametrize("transport,kind,cloud,want,within", list(_cloud_cases()))
def test_cloud_fault_gets_one_reply(request, fb, transport, kind, cloud, want, within):
    a = request.getfixturevalue("http_agent" if cloud == "http" else "h2_agent")
    name = name_for(kind)
    mark = a.mark()
    one_reply(a, transport, name, want, within)
    if want == "fallback":
        a.expect_log("[FALLBACK] Falha na nuvem (", since=mark)
        assert fb.received_for(name), "the fallback was not asked"
    # The next ordinary query is served by the cloud again.
    one_reply(a, transport, name_for("after-" + kind), "cloud", 2.0 + faults.SLACK_S)


@pytest.mark.faults
@pytest.mark.parametrize("cloud", ["http", "h2"])
def test_pooled_connection_closed_while_idle(request, fb, cloud):
    """The cloud closes a pooled connection while it lies idle: the next
    query goes out on a fresh connection and the cloud answers it."""
    a = request.getfixturevalue("http_agent" if cloud == "http" else "h2_agent")
    srv = request.getfixturevalue("cloud_http" if cloud == "http" else "cloud_h2")
    mark = a.mark()
    names = [name_for("close-idle") for _ in range(3)] + [name_for("plain")]
    for n in names:
        one_reply(a, "udp", n, "cloud", 2.0 + faults.SLACK_S)
        time.sleep(0.6)  # the server has closed by now
    assert a.log_count("[FALLBACK]", since=mark) == 0, a.stderr
    conns = [srv.requests_for(n)[-1].conn_id for n in names]
    assert len(set(conns)) == len(conns), "a query went out on a connection the server had closed"


@pytest.mark.faults
@pytest.mark.parametrize("which", ["expired", "self-signed", "wrong-host"])
def test_refused_certificate_falls_back(agent, fb, refused_clouds, which):
    a = agent(refused_clouds[which].url, fallback=fb.addr)
    one_reply(a, "udp", name_for("cert"), "fallback", 2.0 + faults.SLACK_S)
    a.expect_log("[FALLBACK] Falha na nuvem (")
    assert not refused_clouds[which].requests, "a request went over a refused TLS connection"


# -- the fallback breaks -------------------------------------------------------

FALLBACK_FAULTS = [
    pytest.param("silent", "servfail", faults.FALLBACK_S + faults.SLACK_S, id="silent"),
    pytest.param(("flood", 100), "fallback", 1.0 + faults.SLACK_S, id="wrong-ids-then-right"),
    pytest.param(("big", 4000), "servfail", 1.0 + faults.SLACK_S, id="oversized"),
    pytest.param("garbage", "servfail", 1.0 + faults.SLACK_S, id="undecodable"),
    pytest.param("short", "servfail", 1.0 + faults.SLACK_S, id="short"),
]


@pytest.mark.faults
@pytest.mark.parametrize("mode,want,within", FALLBACK_FAULTS)
def test_fallback_fault_gets_one_reply(http_agent, fb, mode, want, within):
    fb.mode = mode
    t = one_reply(http_agent, "udp", name_for("status-503"), want, within)
    if mode == "silent":
        assert t >= faults.FALLBACK_S - 0.2, "SERVFAIL before the fallback deadline"
    fb.mode = "answer"
    one_reply(http_agent, "tcp", name_for("status-503"), "fallback", 1.0 + faults.SLACK_S)


@pytest.mark.faults
def test_fallback_flood_of_wrong_ids_ends_at_deadline(agent, cloud_http, fb):
    """Wrong-ID replies that keep coming for 3 s do not move the 2 s
    deadline: SERVFAIL at 2 s, and the agent still stops on SIGINT."""
    a = agent(cloud_http.url, fallback=fb.addr)
    fb.mode = "flood-only"
    t0 = time.monotonic()
    try:
        t = one_reply(a, "udp", name_for("status-503"), "servfail", faults.FALLBACK_S + faults.SLACK_S)
        assert t >= faults.FALLBACK_S - 0.2
        a.interrupt()
        assert a.wait_exit(5) == 0, "the stop hung"
    finally:
        if a.proc.poll() is None:
            a.proc.kill()
            a.proc.wait(5)
            a.expect_status = None  # reported above; do not wait 15 s more
        time.sleep(max(0.0, t0 + 3.2 - time.monotonic()))  # the flood is over


# -- TLS trust comes from the system store alone ---------------------------------


@pytest.mark.faults
def test_environment_cannot_widen_tls_trust(agent, cloud_h2, fb, certs, tmp_path):
    """A bundle and a directory that hold the test CA, named by every
    variable that OpenSSL or curl tools read, do not make the agent trust
    the test cloud (run without the test CA in the system store)."""
    ca_dir = faults.hashed_ca_dir(certs, tmp_path / "cadir")
    env = {"SSL_CERT_FILE": str(certs.bundle), "SSL_CERT_DIR": str(ca_dir),
           "CURL_CA_BUNDLE": str(certs.bundle), "REQUESTS_CA_BUNDLE": str(certs.bundle)}
    a = agent(cloud_h2.url, fallback=fb.addr, with_ca=False, env=env)
    one_reply(a, "udp", name_for("trust"), "fallback", 2.0 + faults.SLACK_S)
    assert not cloud_h2.requests, "the agent trusted a CA named by the environment"


# -- many queries at once, and the stop with queries in flight ------------------


def _udp_burst(port, wires, timeout):
    """Send every query from one socket, collect replies by ID."""
    got = {}
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        roomy_rcvbuf(s, 1 << 20)
        for w in wires:
            s.sendto(w, ("127.0.0.1", port))
        deadline = time.monotonic() + timeout
        while len(got) < len(wires) and time.monotonic() < deadline:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = s.recv(65535)
            except socket.timeout:
                break
            got.setdefault(data[:2], []).append(data)
        # A duplicate would come right behind.
        s.settimeout(faults.QUIET_S)
        try:
            while True:
                data = s.recv(65535)
                got.setdefault(data[:2], []).append(data)
        except socket.timeout:
            pass
    return got


def _tcp_session(port, wires, out, timeout):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"".join(struct.pack("!H", len(w)) + w for w in wires))
            for _ in wires:
                (n,) = struct.unpack("!H", faults._recv_exact(s, 2))
                out.append(faults._recv_exact(s, n))
    except (OSError, ConnectionError) as e:
        out.append(e)


MIX = [("plain", "cloud"), ("sink", "sink"), ("status-503", "fallback"), ("delay-300", "cloud")]


def _check_mix(wire, kind):
    r = dns.message.from_wire(wire)
    if kind == "sink":
        return r.answer and r.answer[0][0].address == "0.0.0.0"
    return source(wire) == dict(MIX)[kind]


@pytest.mark.concurrency
@pytest.mark.parametrize("cloud", ["http", "h2"])
def test_many_queries_at_once_udp_and_tcp(request, fb, cloud):
    a = request.getfixturevalue("http_agent" if cloud == "http" else "h2_agent")
    udp = []
    for i in range(240):
        kind = MIX[i % len(MIX)][0]
        q = dns.message.make_query(name_for(kind, "burst"), "A")
        q.id = i + 1
        udp.append((q.to_wire(), kind))
    sessions = []
    for c in range(24):
        ws = []
        for j in range(5):
            kind = MIX[(c + j) % len(MIX)][0]
            ws.append((dns.message.make_query(name_for(kind, "burst"), "A").to_wire(), kind))
        sessions.append((ws, []))
    threads = [threading.Thread(target=_tcp_session, args=(a.port, [w for w, _ in ws], out, 20))
               for ws, out in sessions]
    for t in threads:
        t.start()
    got = _udp_burst(a.port, [w for w, _ in udp], 15)
    for t in threads:
        t.join(30)
    lost = [k for w, k in udp if w[:2] not in got]
    dup = [k for w, k in udp if len(got.get(w[:2], [])) > 1]
    wrong = [k for w, k in udp if w[:2] in got and not _check_mix(got[w[:2]][0], k)]
    assert not lost and not dup and not wrong, (len(lost), len(dup), wrong[:5])
    for ws, out in sessions:
        assert len(out) == len(ws) and all(isinstance(x, bytes) for x in out), out[-1:]
        for (w, k), r in zip(ws, out):
            assert r[:2] == w[:2] and _check_mix(r, k)  # in order, on one connection
    assert a.proc.poll() is None


@pytest.mark.concurrency
def test_stop_with_queries_in_flight(agent, cloud_http, fb):
    """A stop while many slow queries are in flight still answers each of
    them, then ends with status 0; nothing is accepted after it began."""
    a = agent(cloud_http.url, fallback=fb.addr)
    wires = []
    for i in range(60):
        q = dns.message.make_query(name_for("delay-1500", "stop"), "A")
        q.id = 1000 + i
        wires.append(q.to_wire())
    tcp_out = [[] for _ in range(8)]
    threads = [threading.Thread(target=_tcp_session,
                                args=(a.port, [dns.message.make_query(name_for("delay-1500", "stop"),
                                                                      "A").to_wire()], out, 15))
               for out in tcp_out]
    result = {}
    udp_t = threading.Thread(target=lambda: result.update(_udp_burst(a.port, wires, 10)))
    for t in threads:
        t.start()
    udp_t.start()
    cloud_http.wait_requests(dns.message.from_wire(wires[-1]).question[0].name.to_text(), 1, 5)
    time.sleep(0.3)
    a.interrupt()
    t0 = time.monotonic()
    assert a.wait_exit(10) == 0
    stop_s = time.monotonic() - t0
    udp_t.join(15)
    for t in threads:
        t.join(15)
    assert sorted(result) == sorted(w[:2] for w in wires), "%d of %d answered" % (len(result), len(wires))
    assert all(len(v) == 1 and source(v[0]) == "cloud" for v in result.values())
    for out in tcp_out:
        assert len(out) == 1 and isinstance(out[0], bytes) and source(out[0]) == "cloud", out
    assert stop_s <= 1.5 + faults.SLACK_S
    a.expect_log("[INFO] Encerrando Brelvane Agent...")


# -- pressure from local clients -----------------------------------------------


def _udp_latencies(port, n, tag):
    out = []
    for _ in range(n):
        wire = dns.message.make_query(name_for("plain", tag), "A").to_wire()
        got, first = faults.udp_count(wire, port, timeout=5, quiet=0)
        assert len(got) == 1
        out.append(first)
    return sorted(out)


@wine_fault(WINE_DESCRIPTORS)
@pytest.mark.pressure
def test_idle_tcp_connections_do_not_slow_udp(agent, cloud_http, fb):
    n = 2000
    if faults.raise_own_nofile(n + 200) < n + 200:
        pytest.skip("cannot open %d descriptors here" % n)
    a = agent(cloud_http.url, fallback=fb.addr)
    base = _udp_latencies(a.port, 20, "base")
    fds0 = faults.open_fds(a.proc.pid)
    conns = []
    try:
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", a.port))
            conns.append(s)
        opened = time.monotonic()
        held = faults.wait_for(lambda: faults.open_fds(a.proc.pid) >= fds0 + n, 1.5, 0.05)
        assert held, "agent holds %d descriptors" % faults.open_fds(a.proc.pid)
        under = _udp_latencies(a.port, 20, "under")
        # Measured while every connection was still open (closed at 2 s).
        assert time.monotonic() - opened < 2.0 or faults.open_fds(a.proc.pid) >= fds0 + n
        med_base, med_under = base[len(base) // 2], under[len(under) // 2]
        print("udp latency median %.1f ms alone, %.1f ms with %d idle TCP connections; max %.1f ms"
              % (med_base * 1e3, med_under * 1e3, n, under[-1] * 1e3))
        assert med_under <= max(5 * med_base, med_base + 0.05), (base, under)
        assert under[-1] < 1.0
    finally:
        for s in conns:
            s.close()
    # The agent closed them at the 2 s first-query deadline anyway.
    assert faults.wait_for(lambda: faults.open_fds(a.proc.pid) <= fds0 + 5, 6), \
        "%d descriptors left, %d before" % (faults.open_fds(a.proc.pid), fds0)


@wine_fault(WINE_DESCRIPTORS)
@pytest.mark.pressure
@pytest.mark.skipif(SANITIZER_CHECK, reason="UBSan's vptr check probes memory through pipe(2): "
                    "out of descriptors, it reports objects as invalid that are not")
def test_burst_past_descriptor_limit_keeps_tcp_service(agent, cloud_http, fb):
    a = agent(cloud_http.url, fallback=fb.addr)
    one_reply(a, "tcp", name_for("plain", "emfile"), "cloud", 3)
    limit = faults.open_fds(a.proc.pid) + 24
    # As `prlimit --nofile=N:N` would, on the running agent.
    resource.prlimit(a.proc.pid, resource.RLIMIT_NOFILE, (limit, limit))
    conns = []
    try:
        for _ in range(120):
            s = socket.create_connection(("127.0.0.1", a.port), timeout=3)
            conns.append(s)
        assert faults.wait_for(lambda: faults.open_fds(a.proc.pid) >= limit - 1, 3), "limit not reached"
        # Out of descriptors, the agent answers what it can: one reply each.
        got, _ = faults.udp_count(dns.message.make_query(name_for("plain", "emfile"), "A").to_wire(),
                                  a.port, timeout=ONE_REPLY_S)
        assert len(got) == 1
    finally:
        for s in conns:
            s.close()
    # Once the burst is over, TCP is served as before, under the same limit.
    t = one_reply(a, "tcp", name_for("plain", "emfile"), "cloud", 8)
    print("first TCP answer after the burst in %.2f s" % t)
    assert "[AVISO] TCP local" not in a.stderr


BIG_TXT = None


def _big_reply(req, query):
    """A reply of about 60 KB (one TXT record of many strings)."""
    global BIG_TXT
    kind = query.question[0].name.labels[0].decode().lower() if query.question else ""
    if kind != "huge":
        return None
    if BIG_TXT is None:
        r = dns.message.make_response(query)
        strings = " ".join('"%s"' % ("x" * 250) for _ in range(235))
        r.answer.append(dns.rrset.from_text(query.question[0].name, 60, "IN", "TXT", strings))
        BIG_TXT = r.to_wire()
    return Reply(body=BIG_TXT)


@pytest.mark.pressure
@pytest.mark.slow
def test_clients_that_never_read_hold_no_memory_or_stop(agent, cloud_http, fb):
    cloud_http.override = _big_reply
    a = agent(cloud_http.url, fallback=fb.addr)
    one_reply(a, "udp", name_for("plain", "stuck"), "cloud", 3)
    rss0 = faults.rss_kb(a.proc.pid)
    frames = b"".join(struct.pack("!H", len(w)) + w for w in
                      (dns.message.make_query(name_for("huge", "stuck"), "TXT").to_wire()
                       for _ in range(128)))
    clients = []
    try:
        for _ in range(16):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", a.port))
            s.sendall(frames)
            clients.append(s)
        # Let the agent fill what the kernel will buffer and block.
        time.sleep(3)
        rss1 = faults.rss_kb(a.proc.pid)
        print("RSS %d kB before, %d kB with 16 stuck clients" % (rss0, rss1))
        if not SANITIZER_CHECK:  # ASan's quarantine keeps freed memory on purpose
            assert rss1 - rss0 < 64 * 1024, "agent grew by %d kB" % (rss1 - rss0)
        # UDP clients are still served.
        one_reply(a, "udp", name_for("plain", "stuck"), "cloud", 3)
        a.interrupt()
        t0 = time.monotonic()
        assert a.wait_exit(10 + 5 + faults.SLACK_S) == 0
        print("stopped %.1f s after SIGINT" % (time.monotonic() - t0))
    finally:
        for s in clients:
            s.close()
