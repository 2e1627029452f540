"""The cloud DoH exchange as the cloud server sees it: the request on the
wire, redirects, content encodings, bodies, the 4 s deadline, TLS and
HTTP/2 connection sharing."""

import base64
import socket
import threading
import time

import dns.flags
import dns.message
import dns.rcode
import dns.rrset
import pytest

import dnswire
from conftest import TOKEN, WINE_IP_NAMES, burst, wine_fault
from fake_cloud import DNS_MESSAGE, FakeCloud
from fake_fallback import ANSWER

pytestmark = pytest.mark.cloud

CLOUD_ANSWER = "192.0.2.1"


def udp(agent, q, timeout=9):
    raw = dnswire.udp_raw(q.to_wire(), agent.port, timeout=timeout)
    return raw, dns.message.from_wire(raw)


@pytest.fixture(params=["http", "h2"])
def any_cloud(request):
    return request.getfixturevalue("cloud_http" if request.param == "http" else "cloud_h2")


def test_request_on_the_wire(agent, any_cloud):
    a = agent(any_cloud.url)
    name = "wire.request.test."
    q = dns.message.make_query(name, "A", use_edns=0, payload=4096, want_dnssec=True)
    q.id = 0x1234
    _, r = udp(a, q)
    assert r.id == 0x1234 and r.answer[0][0].address == CLOUD_ANSWER
    (req,) = any_cloud.requests_for(name)
    assert req.method == "POST"
    assert req.target == "/dns-query/" + TOKEN
    h = req.headers
    assert h["content-type"] == DNS_MESSAGE and h["accept"] == DNS_MESSAGE
    assert h["content-length"] == str(len(req.body))
    assert h["accept-encoding"] == "gzip"
    assert "referer" not in h and "transfer-encoding" not in h
    sent = dns.message.from_wire(req.body)
    assert sent.id == 0x1234 and sent.question == q.question
    assert sent.payload == 4096 and sent.ednsflags & dns.flags.DO
    if any_cloud.tls:
        assert req.protocol == "h2" and h[":scheme"] == "https"
        assert h[":authority"] == "localhost:%d" % any_cloud.port
    else:
        assert req.protocol == "HTTP/1.1" and not req.tls
        assert h["host"] == "127.0.0.1:%d" % any_cloud.port


def _has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("tls", [False, pytest.param(True, marks=wine_fault(WINE_IP_NAMES))],
                         ids=["http", "h2"])
def test_ipv6_literal_host_keeps_its_brackets(agent, certs, tls):
    """RFC 9110 7.2 and RFC 9113 8.3.1: an IPv6 literal goes in Host and
    :authority as it stands in the URL, in brackets, with the port."""
    if not _has_ipv6_loopback():
        pytest.skip("no IPv6 loopback on this machine")
    c = FakeCloud(host="::1", tls=tls, certfile=str(certs.cert), keyfile=str(certs.key)).start()
    try:
        a = agent(c.url)
        name = "v6.request.test."
        _, r = udp(a, dns.message.make_query(name, "A"))
        assert r.answer[0][0].address == CLOUD_ANSWER
        (req,) = c.requests_for(name)
        want = "[::1]:%d" % c.port
        if tls:
            assert req.protocol == "h2" and req.headers[":authority"] == want
        else:
            assert req.protocol == "HTTP/1.1" and req.headers["host"] == want
    finally:
        c.stop()


def test_client_names_reach_the_cloud_uncompressed(shared, cloud_http):
    name = "comp.names.test."
    q = dns.message.make_query(name, "A")
    q.authority.append(dns.rrset.from_text("sub." + name, 60, "IN", "NS", "ns." + name))
    wire = q.to_wire()
    assert b"\xc0\x0c" in wire  # dnspython compressed the client's query
    dnswire.udp_raw(wire, shared.port)
    (req,) = cloud_http.requests_for(name)
    dnswire.assert_uncompressed(req.body)
    assert dns.message.from_wire(req.body).authority == q.authority


def test_userinfo_sent_as_basic_auth(agent, any_cloud):
    scheme, rest = any_cloud.url.split("://")
    a = agent("%s://user:pw-Secret-77@%s" % (scheme, rest))
    name = "auth.user.test."
    _, r = udp(a, dns.message.make_query(name, "A"))
    (req,) = any_cloud.requests_for(name)
    assert req.headers["authorization"] == "Basic " + base64.b64encode(b"user:pw-Secret-77").decode()
    assert "pw-Secret" not in req.target


class RecordingListener:
    """A TCP listener that only counts who connects (a would-be proxy)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                c, _ = self.sock.accept()
                self.accepted += 1
                c.close()
            except OSError:
                pass

    def close(self):
        self._stop.set()
        self._t.join(2)
        self.sock.close()


def test_no_proxy_is_consulted(agent, any_cloud):
    proxy = RecordingListener()
    try:
        url = "http://127.0.0.1:%d" % proxy.port
        env = {k: url for k in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                "ALL_PROXY", "all_proxy")}
        a = agent(any_cloud.url, env=env)
        name = "direct.proxy.test."
        _, r = udp(a, dns.message.make_query(name, "A"))
        assert r.answer[0][0].address == CLOUD_ANSWER
        assert len(any_cloud.requests_for(name)) == 1
        assert proxy.accepted == 0
    finally:
        proxy.close()


@pytest.mark.parametrize("kind,ok,n,method", [
    pytest.param("redirect-301", True, 2, "GET", id="301_get"),
    pytest.param("redirect-302", True, 2, "GET", id="302_get"),
    pytest.param("redirect-303", True, 2, "GET", id="303_get"),
    pytest.param("redirect-307", True, 2, "POST", id="307_post"),
    pytest.param("redirect-308", True, 2, "POST", id="308_post"),
    pytest.param("redirect-rel", True, 2, "POST", id="relative_location"),
    pytest.param("redirect-300", False, 1, None, id="300_not_followed"),
    pytest.param("redirect-noloc-301", False, 1, None, id="301_without_location"),
    pytest.param("redirects-9", True, 10, "POST", id="nine_then_200"),
    pytest.param("redirects-10", False, 10, "POST", id="ten_is_too_many"),
])
def test_redirects(shared, cloud_http, fallback, kind, ok, n, method):
    name = "%s.redir.test." % kind
    q = dns.message.make_query(name, "A")
    _, r = udp(shared, q)
    assert r.id == q.id
    assert r.answer[0][0].address == (CLOUD_ANSWER if ok else ANSWER)
    reqs = cloud_http.requests_for(name)
    assert len(reqs) == n
    first = reqs[0]
    for follow in reqs[1:]:
        assert follow.method == method and follow.path.startswith("/hop/")
        assert follow.headers["content-type"] == DNS_MESSAGE
        assert follow.headers["accept"] == DNS_MESSAGE
        assert "referer" not in follow.headers
        assert follow.body == (first.body if method == "POST" else b"")


@pytest.mark.parametrize("kind,check", [
    pytest.param("gzip", None, id="gzip"),
    pytest.param("gzip-upper", None, id="GZIP"),
    pytest.param("gzip-mixed", None, id="gZiP"),
    pytest.param("no-ctype", None, id="no_content_type"),
    pytest.param("trailing", None, id="trailing_bytes_dropped"),
    pytest.param("an3", lambda raw, r: dnswire.counts(raw)[1] == 2, id="ancount3_two_answers"),
    pytest.param("header-only", lambda raw, r: raw[2:] == b"\x81\x80" + bytes(8) and not r.question,
                 id="twelve_byte_body"),
])
def test_cloud_body_accepted(shared, kind, check):
    name = "%s.body.test." % kind
    mark = shared.mark()
    q = dns.message.make_query(name, "A")
    raw, r = udp(shared, q)
    assert r.id == q.id
    dnswire.assert_uncompressed(raw)  # also: nothing after the last record
    if check is None:
        assert r.answer[0][0].address == CLOUD_ANSWER
    else:
        assert check(raw, r)
    shared.expect_log("[OK] %s (Nuvem DoH)" % name, since=mark)


@pytest.mark.slow
def test_deadline_covers_headers_body_and_redirects(shared, fallback):
    """Three slow clouds at once: stalled headers, a dripping body and a
    redirect chain of 1.5 s per hop; each falls back after about 4 s."""
    kinds = ["slow-headers", "drip", "slow-redirects"]
    results = {}

    def one(kind):
        q = dns.message.make_query("%s.deadline.test." % kind, "A")
        t0 = time.monotonic()
        try:
            _, r = udp(shared, q, timeout=12)
            results[kind] = (time.monotonic() - t0, r)
        except Exception as e:  # reported below
            results[kind] = (time.monotonic() - t0, e)

    threads = [threading.Thread(target=one, args=(k,)) for k in kinds]
    for t in threads:
        t.start()
    for t in threads:
        t.join(15)
    for kind in kinds:
        took, r = results[kind]
        assert isinstance(r, dns.message.Message), (kind, r)
        assert r.answer[0][0].address == ANSWER, kind
        assert 3.8 <= took < 5.5, (kind, took)
        shared.expect_log("para %s.deadline.test." % kind)


@pytest.mark.parametrize("token", ["tok-%zz-0123456789", "tok-0123456789%4"])
def test_bad_percent_escape_in_token(agent, cloud_http, fallback, token):
    a = agent(cloud_http.url, token=token, fallback=fallback.addr)
    before = len(cloud_http.requests)
    name = "pct.token.test."
    _, r = udp(a, dns.message.make_query(name, "A"))
    assert r.answer[0][0].address == ANSWER
    a.expect_log("[FALLBACK] Falha na nuvem (")
    assert len(cloud_http.requests) == before  # nothing sent


def test_question_mark_in_token_sends_query_string(agent, cloud_http):
    a = agent(cloud_http.url, token="tok-0123?x=1-abcdef")
    name = "qs.token.test."
    _, r = udp(a, dns.message.make_query(name, "A"))
    assert r.answer[0][0].address == CLOUD_ANSWER
    (req,) = cloud_http.requests_for(name)
    assert (req.path, req.query) == ("/dns-query/tok-0123", "x=1-abcdef")


@pytest.mark.parametrize("which,with_ca", [
    pytest.param("cloud_h2", False, id="untrusted_ca"),
    pytest.param("cloud_wrong_host", True, id="wrong_host"),
])
def test_bad_certificate_falls_back(request, agent, fallback, which, with_ca):
    cloud = request.getfixturevalue(which)
    a = agent(cloud.url, with_ca=with_ca, fallback=fallback.addr)
    name = "cert.tls.test."
    _, r = udp(a, dns.message.make_query(name, "A"))
    assert r.answer[0][0].address == ANSWER
    a.expect_log("[FALLBACK] Falha na nuvem (")
    assert cloud.requests_for(name) == []


def test_h2_concurrent_queries_share_one_connection(agent, cloud_h2):
    a = agent(cloud_h2.url)
    cloud_h2.reset()
    n = 100
    got = burst(a, ["delay-400.c%d.many.test." % i for i in range(n)])
    assert len(got) == n
    assert all(r.answer[0][0].address == CLOUD_ANSWER for r in got.values())
    assert cloud_h2.connections == 1
    reqs = list(cloud_h2.requests)
    assert len(reqs) == n and {r.protocol for r in reqs} == {"h2"}
    assert cloud_h2.max_streams > 1  # they were in flight together


@pytest.fixture
def cloud_h2_10_streams(certs):
    c = FakeCloud(tls=True, certfile=str(certs.cert), keyfile=str(certs.key), stream_limit=10).start()
    yield c
    c.stop()


def test_h2_server_stream_limit_is_kept(agent, cloud_h2_10_streams):
    """A server that allows 10 streams per connection: 50 slow queries at
    once take 5 connections, none over its limit (the server would end a
    connection that broke it), and every query is answered by the cloud."""
    cloud = cloud_h2_10_streams
    a = agent(cloud.url)
    got = burst(a, ["delay-400.c%d.limit.test." % i for i in range(50)])
    assert len(got) == 50
    bad = [r for r in got.values() if not r.answer]
    assert not bad, (bad[:1], a.stderr[-3000:])
    assert all(r.answer[0][0].address == CLOUD_ANSWER for r in got.values())
    assert cloud.max_streams == 10
    assert cloud.connections == 5
    assert a.log_count("[FALLBACK]") == 0


def test_h2_refused_stream_repeats_at_once_then_after_1_and_2_s(agent, cloud_h2, fallback):
    """A stream the server refuses every time (RFC 9113 8.7: not processed,
    safe to send again) goes again at once, then after 1 s and 2 s; the next
    pause, 4 s, passes the 4 s deadline, so the fallback answers."""
    a = agent(cloud_h2.url, fallback=fallback.addr)
    name = "refuse-stream.schedule.test."
    _, r = udp(a, dns.message.make_query(name, "A"))
    assert r.answer[0][0].address == ANSWER
    times = [q.time for q in cloud_h2.requests_for(name)]
    assert len(times) == 4, times
    gaps = [b - t for t, b in zip(times, times[1:])]
    assert gaps[0] < 0.5 and 0.9 < gaps[1] < 1.5 and 1.9 < gaps[2] < 2.5, gaps
    a.expect_log("[FALLBACK] Falha na nuvem (")


@pytest.fixture(scope="module")
def cloud_h1_tls(certs):
    c = FakeCloud(tls=True, certfile=str(certs.cert), keyfile=str(certs.key), h2=False).start()
    yield c
    c.stop()


def test_tls_server_that_chooses_http11_is_served(agent, cloud_h1_tls, fallback):
    """A TLS cloud that picks "http/1.1" by ALPN answers the first query and
    every later one (the first connection is the one that found out)."""
    a = agent(cloud_h1_tls.url, fallback=fallback.addr)
    names = ["h1-%d.alpn.tls.test." % i for i in range(3)]
    for n in names:
        _, r = udp(a, dns.message.make_query(n, "A"))
        assert r.answer[0][0].address == CLOUD_ANSWER
    for n in names:
        (req,) = cloud_h1_tls.requests_for(n)
        assert req.protocol == "HTTP/1.1" and req.tls
        assert req.headers["host"] == "localhost:%d" % cloud_h1_tls.port
    assert a.log_count("[FALLBACK]") == 0


def test_plain_http_reply_to_tls_is_named(agent, fallback):
    """A server that answers the TLS ClientHello in plain HTTP: the query
    falls back and the log says what happened."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    srv.settimeout(0.2)
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                c, _ = srv.accept()
            except socket.timeout:
                continue
            with c:
                c.settimeout(2)
                try:
                    c.recv(4096)
                    c.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
                except OSError:
                    pass

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    try:
        a = agent("https://localhost:%d" % srv.getsockname()[1], fallback=fallback.addr)
        _, r = udp(a, dns.message.make_query("plain.tls.test.", "A"))
        assert r.answer[0][0].address == ANSWER
        a.expect_log("http: server gave HTTP response to HTTPS client")
    finally:
        stop.set()
        t.join()
        srv.close()
