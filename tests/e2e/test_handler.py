"""The query handler on the cloud path: the reply the client gets, the
[OK]/[BLOQUEADO] verdict and the log name."""

import dns.exception
import dns.message
import dns.name
import dns.rcode
import pytest

import dnswire

pytestmark = pytest.mark.handler

TRANSPORTS = ["udp", "tcp"]


def ask(agent, transport, qname, rdtype="A", **kw):
    """The query, the raw reply and the reply as dnspython reads it (None
    when dnspython refuses it, as for an A record without data)."""
    q = dns.message.make_query(qname, rdtype, **kw)
    raw = dnswire.exchange(transport, q.to_wire(), agent.port)
    try:
        r = dns.message.from_wire(raw)
    except dns.exception.DNSException:
        r = None
    return q, raw, r


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("kind,blocked,rcode", [
    pytest.param("sink", True, dns.rcode.NOERROR, id="first_a_zero"),
    pytest.param("cname-then-sink", False, dns.rcode.NOERROR, id="cname_then_a_zero"),
    pytest.param("sink-second", False, dns.rcode.NOERROR, id="a_zero_second"),
    pytest.param("aaaa-zero", False, dns.rcode.NOERROR, id="aaaa_all_zero"),
    pytest.param("sink-one", False, dns.rcode.NOERROR, id="a_0001"),
    pytest.param("a-empty", False, dns.rcode.NOERROR, id="a_empty_rdata"),
    pytest.param("nxdomain", False, dns.rcode.NXDOMAIN, id="nxdomain"),
    pytest.param("servfail", False, dns.rcode.SERVFAIL, id="cloud_servfail"),
])
def test_verdict(shared, transport, kind, blocked, rcode):
    name = "%s.verdict-%s.test." % (kind, transport)
    mark = shared.mark()
    q, raw, r = ask(shared, transport, name)
    assert dnswire.msg_id(raw) == q.id and raw[3] & 0x0F == rcode
    dnswire.assert_uncompressed(raw)
    if blocked:
        assert r.answer[0][0].address == "0.0.0.0"
        shared.expect_log("[BLOQUEADO] %s -> 0.0.0.0 (Sinkhole)" % name, since=mark)
    else:
        shared.expect_log("[OK] %s (Nuvem DoH)" % name, since=mark)
    assert shared.log_count(name, since=mark) == 1


@pytest.mark.parametrize("labels,log_name,blocked", [
    pytest.param([b"Sink", b"MiXeD", b"TEST"], "sink.mixed.test.", True, id="capitals"),
    pytest.param([b"Ok", b"A\x07B", b"D.T", b"\xc3X", b"Test"],
                 r"ok.a\007b.d\.t.\195x.test.", False, id="escapes_kept"),
    pytest.param([], ".", False, id="root"),
])
def test_log_name(shared, labels, log_name, blocked):
    name = dns.name.Name(labels + [b""])
    mark = shared.mark()
    q, raw, r = ask(shared, "udp", name)
    assert r.id == q.id
    if blocked:
        shared.expect_log("[BLOQUEADO] %s -> 0.0.0.0 (Sinkhole)" % log_name, since=mark)
    else:
        shared.expect_log("[OK] %s (Nuvem DoH)" % log_name, since=mark)
    # The reply keeps the name exactly as the upstream sent it.
    assert raw[12:12 + len(name.to_wire())] == name.to_wire()


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_reply_names_keep_upstream_case_uncompressed(shared, transport):
    q, raw, r = ask(shared, transport, "upcase.names-%s.test." % transport)
    dnswire.assert_uncompressed(raw)
    up = dns.name.from_text("UPCASE.NAMES-%s.TEST." % transport.upper())
    target = dns.name.from_text("TARGET." + up.to_text())
    # Question, CNAME owner, CNAME target and A owner, each in full.
    assert raw.count(up.to_wire()) == 4
    assert raw.count(target.to_wire()) == 2
    assert r.id == q.id and [rr.rdtype for rr in r.answer] == [5, 1]


@pytest.mark.parametrize("kind,check", [
    pytest.param("wrong-id", lambda q, r: r.question[0].name == q.question[0].name, id="other_id"),
    pytest.param("wrong-question", lambda q, r: r.question[0].name.to_text() == "other.test.",
                 id="other_question"),
    pytest.param("no-question", lambda q, r: r.question == [], id="no_question"),
])
def test_cloud_reply_passed_with_client_id(shared, kind, check):
    q = dns.message.make_query("%s.passed.test." % kind, "A")
    raw = dnswire.udp_raw(q.to_wire(), shared.port)
    r = dns.message.from_wire(raw)
    assert r.id == q.id
    assert check(q, r)
    assert r.answer[0][0].address == "192.0.2.1"
