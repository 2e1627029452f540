"""The agent where its users run it: the computer's DNS set to the agent
(127.0.0.1), the cloud named by its host, which has IPv4 and IPv6 addresses
that only the fallback resolver knows, a dead first address, a cloud that
stops and comes back. Each case builds its own machine (field.py) and checks
which path answered every query (the reply's address and the agent's "[OK]"
or "[FALLBACK]" line) and how fast, and that the agent never asked the
computer's DNS, itself, for the cloud's name.
"""

import re

import pytest

import field
from field import CLOUD, FALLBACK_ADDR, V4, V6, Field, summary

pytestmark = pytest.mark.field

BY_NAME_S = 1.0  # a query answered by the cloud named by its host
TTL = 20  # of the fallback's answer for the cloud's name, below the 60 s


@pytest.fixture(scope="module")
def need_field():
    why = field.missing()
    if why:
        pytest.skip(why)


@pytest.fixture
def machine(need_field, tmp_path, certs):
    """Builds a field with its agent started; every one is taken apart after
    the test, even when it failed."""
    made = []

    def make(**kw):
        f = Field(tmp_path / ("field%d" % len(made)), certs, ttl=TTL, **kw)
        made.append(f)
        f.start()
        f.start_agent()
        return f
    yield make
    problems = []
    for f in made:
        problems += f.close()
    if problems:
        pytest.fail("\n".join(problems), pytrace=False)


def names(tag, n):
    return ["%s%02d.%s.example." % (tag, i, tag) for i in range(n)]


def assert_answered(f, replies, path, within):
    """Every reply came by `path` ("cloud" or "fallback") within `within`
    seconds, and the agent logged it so."""
    bad = [r for r in replies if r.path != path or r.seconds > within]
    assert not bad, "%s; want all by the %s within %.2f s, %d not: %s" % (
        summary(replies), path, within, len(bad), ", ".join(map(str, bad[:12])))
    for r in replies:
        if path == "cloud":
            f.agent.expect_log("[OK] %s (Nuvem DoH)" % r.name, timeout=2)
            assert f.agent.log_count("para " + r.name) == 0, f.agent.stderr
        else:
            f.agent.expect_log(r"^.*\[FALLBACK\] Falha na nuvem \(.*\)\. Consultando fallback %s para %s$"
                               % (re.escape(FALLBACK_ADDR), re.escape(r.name)), timeout=2, regex=True)


def assert_no_self_lookup(f):
    lines = f.self_lookups()
    assert not lines, "the agent asked the computer's DNS (itself) for %s:\n%s" % (
        CLOUD, "\n".join(lines[:10]))


def test_cloud_in_hosts_file(machine):
    """A hosts file that names the cloud is taken as it stands: the
    fallback, which does not know the name, is never asked for it."""
    f = machine(hosts=(V4, V6), cloud_known=False)
    first = f.ask(names("first", 1))
    steady = f.ask(names("steady", 10), interval=0.1)
    print("first: %s; steady: %s" % (summary(first), summary(steady)))
    assert_answered(f, first, "cloud", BY_NAME_S)
    assert_answered(f, steady, "cloud", BY_NAME_S)
    assert not f.fallback.lookups(), "the fallback was asked for %s" % CLOUD
    assert_no_self_lookup(f)
