"""Cloud failures: the [FALLBACK] line, the fallback exchange over UDP and
the SERVFAIL reply skeleton when both fail; the cloud's own host name,
looked up at the fallback resolver, and the line when that lookup fails."""

import re
import time

import dns.edns
import dns.flags
import dns.message
import dns.opcode
import dns.rcode
import dns.rdatatype
import dns.tsigkeyring
import pytest

import dnswire
from conftest import MASKED, PREFIX, closed_port
from fake_fallback import ANSWER, parse_tsig

pytestmark = pytest.mark.fallback

TRANSPORTS = ["udp", "tcp"]


def fallback_line(agent, fallback, name, since):
    agent.expect_log(" para " + name, since=since)
    lines = [l for l in agent.lines()[since:] if l.endswith(" para " + name)]
    assert len(lines) == 1, agent.lines()[since:]
    m = re.fullmatch(PREFIX + r"\[FALLBACK\] Falha na nuvem \((.*)\)\. Consultando fallback (\S+) para (\S+)",
                     lines[0])
    assert m, lines[0]
    assert m.group(2) == fallback.addr and m.group(3) == name
    return m.group(1)


def ask_raw(agent, transport, q):
    raw = dnswire.exchange(transport, q.to_wire(), agent.port, timeout=9)
    return raw, dns.message.from_wire(raw)


def assert_fallback_answer(q, r):
    assert r.id == q.id and r.rcode() == dns.rcode.NOERROR
    assert r.answer[0][0].address == ANSWER


# Failures the cloud itself causes, with the agent on the plain-HTTP fake.
@pytest.mark.parametrize("kind,text", [
    pytest.param("status-503", "HTTP status 503", id="503"),
    pytest.param("status-500", "HTTP status 500", id="500"),
    pytest.param("status-201", "HTTP status 201", id="201"),
    pytest.param("status-204", "HTTP status 204", id="204"),
    pytest.param("redirect-300", "HTTP status 300", id="300_with_location_not_followed"),
    pytest.param("redirect-noloc-301", "HTTP status 301", id="301_without_location"),
    pytest.param("redirects-10", "stopped after 10 redirects", id="ten_redirects"),
    pytest.param("empty", "dns: overflow unpacking uint16", id="empty_body"),
    pytest.param("qd2", "dns: buffer size too small", id="qdcount2_one_question"),
    pytest.param("deflate", "dns: ", id="deflate_not_decoded"),
    pytest.param("garbage", "", id="not_http"),
    pytest.param("reset", "", id="reset"),
])
def test_cloud_failure_text(shared, cloud_http, fallback, kind, text):
    name = "%s.fail.test." % kind
    mark = shared.mark()
    q = dns.message.make_query(name, "A")
    _, r = ask_raw(shared, "udp", q)
    assert_fallback_answer(q, r)
    err = fallback_line(shared, fallback, name, mark)
    assert text in err
    if text.startswith("dns: ") or text.startswith("HTTP status"):
        assert err.startswith(text)
    assert len(fallback.received_for(name)) == 1
    # Over HTTP/1.1 a POST once written is never sent again (the reset row
    # runs on a pooled connection left by the rows before it).
    assert len(cloud_http.requests_for(name)) == (10 if kind == "redirects-10" else 1)


# Failures of the server URL itself: each row needs its own agent.
@pytest.mark.parametrize("server,text", [
    pytest.param("ftp://127.0.0.1:1", 'unsupported protocol scheme "ftp"', id="ftp_scheme"),
    pytest.param("cloud.example/doh", "unsupported protocol scheme", id="no_scheme"),
    pytest.param("/", "unsupported protocol scheme", id="only_slash"),
    pytest.param("http://", "http: no Host in request URL", id="no_host"),
    pytest.param("http://127.0.0.1:{closed}", "127.0.0.1:{closed}/dns-query/" + MASKED,
                 id="refused_shows_masked_token"),
])
def test_server_url_failure_text(agent, fallback, server, text):
    port = closed_port()
    a = agent(server.format(closed=port), fallback=fallback.addr)
    name = "url.fail.test."
    q = dns.message.make_query(name, "A")
    _, r = ask_raw(a, "udp", q)
    assert_fallback_answer(q, r)
    assert text.format(closed=port) in fallback_line(a, fallback, name, 0)


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("opcode,flags,want_flags", [
    pytest.param(dns.opcode.QUERY, dns.flags.RD | dns.flags.CD, dns.flags.RD | dns.flags.CD, id="rd_cd"),
    pytest.param(dns.opcode.QUERY, 0, 0, id="no_flags"),
    pytest.param(dns.opcode.NOTIFY, dns.flags.RD | dns.flags.CD, 0, id="notify"),
])
def test_servfail_skeleton(shared, fallback, transport, opcode, flags, want_flags):
    fallback.mode = "garbage"
    q = dns.message.make_query("status-503.skeleton.test.", "MX", use_edns=0, payload=1232)
    q.flags = flags
    q.set_opcode(opcode)
    raw, r = ask_raw(shared, transport, q)
    assert r.id == q.id and r.rcode() == dns.rcode.SERVFAIL
    assert r.opcode() == opcode
    assert r.flags & ~0x780F == dns.flags.QR | want_flags  # opcode and RCODE masked out
    assert r.question == q.question
    assert dnswire.counts(raw) == (1, 0, 0, 0)  # no OPT


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_fallback_gets_the_whole_query(shared, fallback, transport):
    name = "status-503.whole-%s.test." % transport
    q = dns.message.make_query(name, "AAAA", use_edns=0, payload=1400, want_dnssec=True)
    q.id = 0xBEEF
    _, r = ask_raw(shared, transport, q)
    assert_fallback_answer(q, r)
    (got,) = fallback.received_for(name)
    dnswire.assert_uncompressed(got)
    sent = dns.message.from_wire(got)
    assert sent.id == 0xBEEF and sent.question == q.question
    assert sent.payload == 1400 and sent.ednsflags & dns.flags.DO


def test_wrong_id_reply_is_skipped(shared, fallback):
    fallback.mode = "wrong-id-first"
    q = dns.message.make_query("status-503.wrong-id.test.", "A")
    _, r = ask_raw(shared, "udp", q)
    assert_fallback_answer(q, r)


@pytest.mark.parametrize("mode", ["short", "garbage"])
def test_bad_fallback_datagram_fails_at_once(shared, fallback, mode):
    fallback.mode = mode
    q = dns.message.make_query("status-503.bad-%s.test." % mode, "A")
    t0 = time.monotonic()
    _, r = ask_raw(shared, "udp", q)
    assert r.rcode() == dns.rcode.SERVFAIL and r.id == q.id
    assert time.monotonic() - t0 < 1.5


@pytest.mark.slow
def test_silent_fallback_servfail_after_2s(shared, fallback):
    fallback.mode = "silent"
    name = "status-503.silent.test."
    mark = shared.mark()
    q = dns.message.make_query(name, "A")
    t0 = time.monotonic()
    _, r = ask_raw(shared, "udp", q)
    took = time.monotonic() - t0
    assert r.rcode() == dns.rcode.SERVFAIL and r.id == q.id
    assert 1.8 <= took < 4.5
    fallback_line(shared, fallback, name, mark)
    assert shared.log_count(name, since=mark) == 1  # nothing logged for the failure


@pytest.mark.parametrize("payload,size,ok", [
    pytest.param(None, 512, True, id="no_opt_512"),
    pytest.param(None, 513, False, id="no_opt_513"),
    pytest.param(511, 513, False, id="opt_511_means_512"),
    pytest.param(1232, 1232, True, id="opt_1232"),
    pytest.param(1232, 1233, False, id="opt_1232_plus_one"),
    pytest.param(4096, 4096, True, id="opt_4096"),
])
def test_receive_size(shared, fallback, payload, size, ok):
    fallback.mode = ("size", size)
    kw = {} if payload is None else {"use_edns": 0, "payload": payload}
    q = dns.message.make_query("status-503.size.test.", "TXT", **kw)
    t0 = time.monotonic()
    _, r = ask_raw(shared, "udp", q)
    assert r.id == q.id
    if ok:
        assert r.rcode() == dns.rcode.NOERROR and r.answer[0].rdtype == 16
    else:
        assert r.rcode() == dns.rcode.SERVFAIL
        assert time.monotonic() - t0 < 1.5


KEYRING = dns.tsigkeyring.from_text({"e2e-key.": "c2VjcmV0LXNlY3JldC1zZWNyZXQ="})


@pytest.mark.parametrize("tsig_error,sent", [
    pytest.param(0, False, id="needs_signing"),
    pytest.param(16, True, id="badsig_sent_unsigned"),
])
def test_tsig_query(shared, fallback, tsig_error, sent):
    name = "status-503.tsig-%d.test." % tsig_error
    q = dns.message.make_query(name, "A")
    q.use_tsig(KEYRING, "e2e-key.", tsig_error=tsig_error)
    raw = dnswire.udp_raw(q.to_wire(), shared.port, timeout=9)
    r = dns.message.from_wire(raw)
    got = fallback.received_for(name)
    if not sent:
        assert r.rcode() == dns.rcode.SERVFAIL and r.id == q.id
        assert got == []
    else:
        assert r.rcode() == dns.rcode.NOERROR and r.answer[0][0].address == ANSWER
        (wire,) = got
        time_signed, mac_len, err = parse_tsig(wire)
        assert (time_signed, mac_len, err) == (0, 0, 16)


def test_truncated_fallback_reply_reaches_tcp_client(shared, fallback):
    fallback.mode = "tc"
    name = "status-503.tc.test."
    q = dns.message.make_query(name, "A")
    _, r = ask_raw(shared, "tcp", q)
    assert r.id == q.id and r.flags & dns.flags.TC
    assert len(fallback.received_for(name)) == 1  # went out over UDP


# -- the cloud's host name, looked up at the fallback resolver -------------------

CLOUD_NAME = "cloud-by-name.brelvane.test."


def lookup_types(fallback):
    return sorted(dns.message.from_wire(w).question[0].rdtype for w in fallback.received_for(CLOUD_NAME))


def test_cloud_host_name_is_looked_up_once_at_the_fallback(agent, cloud_http, fallback):
    """A cloud named by a host that is neither localhost nor in the hosts
    file: its A and AAAA records are asked of the fallback resolver (never
    of the system's resolver, which may be the agent itself), once; later
    queries use the answer kept."""
    fallback.names = {CLOUD_NAME: ["127.0.0.1"]}
    a = agent("http://%s:%d" % (CLOUD_NAME.rstrip("."), cloud_http.port), fallback=fallback.addr)
    for i in range(5):
        q = dns.message.make_query("q%d.by-name.test." % i, "A")
        _, r = ask_raw(a, "udp", q)
        assert r.answer[0][0].address == "192.0.2.1"  # the cloud's, not the fallback's
    assert lookup_types(fallback) == [dns.rdatatype.A, dns.rdatatype.AAAA]
    assert len(fallback.received) == 2
    assert a.log_count("[FALLBACK]") == 0


@pytest.mark.parametrize("names,mode,cause", [
    pytest.param({CLOUD_NAME: None}, "answer", "no such host", id="nxdomain"),
    pytest.param({CLOUD_NAME: []}, "answer", "no such host", id="no_address"),
    pytest.param({}, "silent", "i/o timeout", id="silent", marks=pytest.mark.slow),
])
def test_failed_cloud_lookup_is_named_in_the_fallback_line(agent, fallback, names, mode, cause):
    fallback.names = names
    fallback.mode = mode
    port = closed_port()
    a = agent("http://%s:%d" % (CLOUD_NAME.rstrip("."), port), fallback=fallback.addr)
    name = "lookup.fail.test."
    q = dns.message.make_query(name, "A")
    t0 = time.monotonic()
    _, r = ask_raw(a, "udp", q)
    took = time.monotonic() - t0
    if mode == "silent":
        # The lookup's 2 s, then the fallback's own 2 s.
        assert r.rcode() == dns.rcode.SERVFAIL
        assert 3.5 < took < 5.0, took
    else:
        assert_fallback_answer(q, r)
        assert took < 1.0, took
    assert fallback_line(a, fallback, name, 0) == (
        'Post "http://%s:%d/dns-query/%s": lookup %s via %s: %s'
        % (CLOUD_NAME.rstrip("."), port, MASKED, CLOUD_NAME.rstrip("."), fallback.addr, cause))
