"""Servers that take one incomplete HTTP/2 request at a time: Debian's Knot
Resolver (kresd 5.6) as a DoH server, and the fake cloud with the same
habit, which sees the order of the frames exactly.

Knot refuses (RST_STREAM REFUSED_STREAM) any stream whose HEADERS arrive
while another request is still incomplete, so a client that sends the
HEADERS of several requests before their DATA gets one answer a batch.
Knot answers the test names itself (policy ANSWER for every name) and
never recurses: its modules that would ask the root servers are unloaded.
Nothing leaves loopback."""

import shutil

import dns.message
import dns.query
import pytest

from conftest import burst, free_port, running
from fake_cloud import FakeCloud

pytestmark = pytest.mark.cloud

KNOT_ANSWER = "192.0.2.1"  # what kresd answers for every name but blocked.test.
CLOUD_ANSWER = "192.0.2.1"  # the fake cloud's answer; the fake fallback's differs

# Knot's DoH paths are fixed ("/doh", "/dns-query"): the agent's
# "<server>/dns-query/<token>" with the server below makes the request path
# "/doh?dns=/dns-query/<token>", which it takes.
KRESD_CONF = """\
net.ipv6 = false
net.listen('127.0.0.1', {port}, {{ kind = 'doh2' }})
net.tls('{cert}', '{key}')
-- Nothing from outside: no root priming, no trust anchor updates or
-- signalling, no clock checks against the root, no validation.
for _, m in ipairs({{'priming', 'ta_update', 'ta_signal_query', 'detect_time_skew',
                    'detect_time_jump', 'watchdog'}}) do modules.unload(m) end
trust_anchors.remove('.')
cache.size = 10 * MB
-- Every name answered here: A 0.0.0.0 under blocked.test., A 192.0.2.1
-- for the rest, no data for other types.
policy.add(policy.suffix(policy.ANSWER({{[kres.type.A] = {{rdata = kres.str2ip('0.0.0.0'), ttl = 60}}}}),
                         {{todname('blocked.test.')}}))
policy.add(policy.all(policy.ANSWER({{[kres.type.A] = {{rdata = kres.str2ip('{answer}'), ttl = 60}}}}, true)))
"""


@pytest.fixture(scope="module")
def knot(certs, tmp_path_factory):
    if not shutil.which("kresd"):
        pytest.skip("kresd (Debian's knot-resolver) is not installed")
    port = free_port()
    d = tmp_path_factory.mktemp("kresd")
    conf = d / "kresd.conf"
    conf.write_text(KRESD_CONF.format(port=port, cert=certs.cert, key=certs.key, answer=KNOT_ANSWER))
    with running(["kresd", "-n", "-c", str(conf), str(d)], port, d / "kresd.log", "kresd"):
        yield "https://localhost:%d/doh?dns=" % port


def not_answered(names, got, want):
    """The names whose reply is missing or not the server's answer."""
    return [n for n in names
            if n not in got or not got[n].answer or got[n].answer[0][0].address != want]


@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_knot_answers_single_queries(agent, knot, fallback, transport):
    a = agent(knot, fallback=fallback.addr)
    send = dns.query.udp if transport == "udp" else dns.query.tcp
    q = dns.message.make_query("Allowed.Test.", "A")
    r = send(q, "127.0.0.1", port=a.port, timeout=6)
    assert r.id == q.id and r.answer[0][0].address == KNOT_ANSWER
    a.expect_log("[OK] allowed.test. (Nuvem DoH)")
    q = dns.message.make_query("www.blocked.test.", "A")
    r = send(q, "127.0.0.1", port=a.port, timeout=6)
    assert r.id == q.id and r.answer[0][0].address == "0.0.0.0"
    a.expect_log("[BLOQUEADO] www.blocked.test. -> 0.0.0.0 (Sinkhole)")
    assert a.log_count("[FALLBACK]") == 0 and fallback.received == []


def test_knot_answers_a_burst_of_500(agent, knot, fallback):
    a = agent(knot, fallback=fallback.addr)
    for round_no in range(2):  # on no connection yet, then on the open one
        names = ["q%d.r%d.burst.test." % (i, round_no) for i in range(500)]
        got = burst(a, names, first_id=1000 * (round_no + 1))
        lost = not_answered(names, got, KNOT_ANSWER)
        assert len(lost) <= 5, (round_no, len(lost), a.stderr[-1500:])
    assert a.log_count("[FALLBACK]") <= 5


@pytest.fixture
def one_at_a_time(certs):
    c = FakeCloud(tls=True, certfile=str(certs.cert), keyfile=str(certs.key), one_incomplete=True).start()
    yield c
    c.stop()


def test_each_request_whole_before_the_next(agent, one_at_a_time, fallback):
    """500 at once, then 10 at a time: the server sees every request's
    HEADERS followed by its DATA before the next HEADERS, and refuses none."""
    cloud = one_at_a_time
    a = agent(cloud.url, fallback=fallback.addr)
    names = ["q%d.whole.test." % i for i in range(500)]
    got = burst(a, names)
    assert not_answered(names, got, CLOUD_ANSWER) == []
    for k in range(5):
        names = ["q%d.k%d.whole.test." % (i, k) for i in range(10)]
        assert not_answered(names, burst(a, names, first_id=5000 + 10 * k), CLOUD_ANSWER) == []
    assert cloud.interleaved == 0 and cloud.h2_errors == []
    assert a.log_count("[FALLBACK]") == 0


@pytest.mark.parametrize("habit", ["refused-once", "retired-after-20"])
def test_repeats_go_whole_too(agent, certs, fallback, habit):
    """The requests sent again go out whole as well: after REFUSED_STREAM
    (each name refused once, repeated at once on the same connection) and
    after GOAWAY (a server that retires each connection after 20 streams:
    the streams above it go again on new connections, together)."""
    cloud = FakeCloud(tls=True, certfile=str(certs.cert), keyfile=str(certs.key), one_incomplete=True,
                      retire_after=20 if habit == "retired-after-20" else None).start()
    try:
        a = agent(cloud.url, fallback=fallback.addr)
        label = "refuse-once" if habit == "refused-once" else "ok"
        names = ["%s.q%d.repeat.test." % (label, i) for i in range(200)]
        got = burst(a, names)
        assert not_answered(names, got, CLOUD_ANSWER) == [], a.stderr[-1500:]
        repeated = len(cloud.requests) - len(names) if habit == "refused-once" else cloud.refused
        assert repeated >= (len(names) if habit == "refused-once" else 1)
        assert cloud.interleaved == 0 and cloud.h2_errors == []
        assert a.log_count("[FALLBACK]") == 0
    finally:
        cloud.stop()
