"""Against a real DoH server: Debian's dnsdist with a DoH frontend, answering
the test names itself (no backend, nothing leaves loopback)."""

import shutil

import dns.message
import dns.query
import dns.rcode
import pytest

from conftest import free_port, running

pytestmark = pytest.mark.dnsdist

CONF = """\
setSecurityPollSuffix("")
addDOHLocal("127.0.0.1:{port}", "{cert}", "{key}", "/dns-query", {{exactPathMatching=false}})
addAction(QNameRule("allowed.test."), SpoofAction("192.0.2.1"))
addAction(QNameRule("blocked.test."), SpoofAction("0.0.0.0"))
addAction(AllRule(), RCodeAction(DNSRCode.NXDOMAIN))
"""


@pytest.fixture(scope="module")
def dnsdist(certs, tmp_path_factory):
    if not shutil.which("dnsdist"):
        pytest.skip("dnsdist is not installed")
    port = free_port()
    d = tmp_path_factory.mktemp("dnsdist")
    conf = d / "dnsdist.conf"
    conf.write_text(CONF.format(port=port, cert=certs.cert, key=certs.key))
    with running(["dnsdist", "--supervised", "--disable-syslog", "-C", str(conf)], port, d / "dnsdist.log", "dnsdist"):
        yield "https://localhost:%d" % port


@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_dnsdist_allowed_and_blocked(agent, dnsdist, transport):
    a = agent(dnsdist)
    send = dns.query.udp if transport == "udp" else dns.query.tcp
    q = dns.message.make_query("Allowed.Test.", "A")
    r = send(q, "127.0.0.1", port=a.port, timeout=6)
    assert r.id == q.id and r.answer[0][0].address == "192.0.2.1"
    a.expect_log("[OK] allowed.test. (Nuvem DoH)")
    q = dns.message.make_query("blocked.test.", "A")
    r = send(q, "127.0.0.1", port=a.port, timeout=6)
    assert r.id == q.id and r.answer[0][0].address == "0.0.0.0"
    a.expect_log("[BLOQUEADO] blocked.test. -> 0.0.0.0 (Sinkhole)")
    q = dns.message.make_query("other.test.", "A")
    r = send(q, "127.0.0.1", port=a.port, timeout=6)
    assert r.rcode() == dns.rcode.NXDOMAIN
    a.expect_log("[OK] other.test. (Nuvem DoH)")
