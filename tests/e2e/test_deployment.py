"""The agent where its users run it: the computer's DNS set to the agent
(127.0.0.1), the cloud named by its host, which has IPv4 and IPv6 addresses
that only the fallback resolver knows, a dead first address, a cloud that
stops and comes back. Each case builds its own machine (field.py) and checks
which path answered every query (the reply's address and the agent's "[OK]"
or "[FALLBACK]" line) and how fast, and that the agent never asked the
computer's DNS, itself, for the cloud's name.

The case with a 65 s pause runs beside the others: its machine starts with
the module and its last query is checked by the module's last test.
"""

import re
import threading
import time

import pytest

import field
from conftest import WINE
from field import CLOUD, DEAD4, DEAD6, FALLBACK_ADDR, V4, V6, Field, summary

pytestmark = pytest.mark.field

BY_NAME_S = 1.0  # a query answered by the cloud named by its host
# wine sets up crypt32 and SChannel in a process at its first handshake:
# 0.19 s on an idle machine, up to 0.72 s at a load of 12 on 8 cores (the
# next handshakes take a few ms). The first queries of an agent are given
# that; the Linux run keeps the bounds bare.
FIRST_TLS_S = 1.0 if WINE else 0.0
FIRST_S = BY_NAME_S + FIRST_TLS_S
DEAD_FIRST_S = 0.6 + FIRST_TLS_S  # the first query when the first address is dead
LATER_S = 0.1  # every query once a connection is open, or the cloud is known to be down
# A new connection to the address that worked: below the 250 ms that an
# attempt at the dead address would cost before the next one starts (a
# TLS handshake under ASan on a loaded machine takes up to 0.15 s).
REOPEN_S = 0.2
BACK_S = 1.0  # from the cloud's return to its first answer
IDLE_S = 65.0  # past the agent's 60 s idle close and the name's TTL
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
        try:
            problems += f.close()
        except Exception as e:  # the next field is still taken apart
            problems.append("taking %s apart: %r" % (f.tmp, e))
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


# -- the long case, beside the others --------------------------------------------


class IdleRun:
    """One machine with the DNS set to the agent: its first query, 20 one
    every 100 ms, then after 65 s without a query one more. Started by
    the fixture, run on a thread of its own while other tests go on."""

    def __init__(self, f):
        self.f = f
        self.first = self.steady = self.after = None
        self.idle_from = self.after_mark = None
        self.error = None
        self.steady_done = threading.Event()
        self.done = threading.Event()
        self.cancel = threading.Event()

    def run(self):
        try:
            self.first = self.f.ask(names("first", 1))
            self.steady = self.f.ask(names("steady", 20), interval=0.1)
            self.steady_done.set()
            self.idle_from = time.monotonic()
            if self.cancel.wait(IDLE_S):
                return
            self.after_mark = time.monotonic()
            self.after = self.f.ask(names("idle", 1))
        except BaseException as e:  # checked by the tests
            self.error = e
        finally:
            self.steady_done.set()
            self.done.set()

    def wait(self, event, timeout):
        assert event.wait(timeout), "the idle run did not get there in %.0f s" % timeout
        if self.error is not None:
            raise self.error


@pytest.fixture(scope="module")
def idle_run(need_field, certs, tmp_path_factory):
    f = Field(tmp_path_factory.mktemp("field-idle"), certs, ttl=TTL)
    run, t = IdleRun(f), None
    try:
        f.start()
        f.start_agent()
        t = threading.Thread(target=run.run, daemon=True)
        t.start()
        yield run
    finally:
        run.cancel.set()
        if t is not None:
            t.join(2 * field.REPLY_S)
        problems = f.close()
    if problems:
        pytest.fail("\n".join(problems), pytrace=False)


def test_by_name_first_and_steady(idle_run):
    """The first query after the start and 20 more, one every 100 ms."""
    idle_run.wait(idle_run.steady_done, 30 * field.REPLY_S)
    f = idle_run.f
    print("first: %s; steady: %s" % (summary(idle_run.first), summary(idle_run.steady)))
    assert_answered(f, idle_run.first, "cloud", FIRST_S)
    assert_answered(f, idle_run.steady, "cloud", BY_NAME_S)
    assert_no_self_lookup(f)


def test_by_name_burst_at_start(machine):
    """50 queries at once, right after the start."""
    f = machine()
    burst = f.ask(names("burst", 50))
    print("burst: " + summary(burst))
    assert_answered(f, burst, "cloud", FIRST_S)
    assert_no_self_lookup(f)


# The cloud's addresses in the order the lookup gives them, the first one
# dead (nft drops its packets, so a connection to it neither opens nor
# fails). The agent may begin with either family: the first two rows give
# the dead address to one family each.
DEAD_FIRST = [
    pytest.param({"aaaa": (DEAD6,), "a": (V4,)}, id="ipv6-dropped-then-ipv4"),
    pytest.param({"a": (DEAD4,), "aaaa": (V6,)}, id="ipv4-dropped-then-ipv6"),
    pytest.param({"a": (DEAD4, V4), "aaaa": ()}, id="ipv4-dropped-then-ipv4"),
]


@pytest.mark.parametrize("addrs", DEAD_FIRST)
def test_dead_first_address(machine, addrs):
    """The first query waits out one attempt at the dead address at most;
    later ones take the connection that opened, and once the cloud has
    closed it (a restart), the next connection goes first to the address
    that worked."""
    f = machine(**addrs)
    first = f.ask(names("first", 1))
    later = f.ask(names("later", 10), interval=0.1)
    f.cloud.stop()
    f.cloud.start()
    reopened = f.ask(names("reopened", 5), interval=0.1)
    print("first: %s; later: %s; after the cloud's restart: %s" % (
        summary(first), summary(later), summary(reopened)))
    assert_answered(f, first, "cloud", DEAD_FIRST_S)
    assert_answered(f, later, "cloud", LATER_S)
    assert_answered(f, reopened[:1], "cloud", REOPEN_S)
    assert_answered(f, reopened[1:], "cloud", LATER_S)
    assert_no_self_lookup(f)


def test_cloud_stopped_and_back(machine):
    """While the cloud refuses connections every query goes to the fallback
    at once, whatever pause the openings are in; once it is back, the cloud
    answers again within a second."""
    f = machine()
    up = f.ask(names("up", 1))
    f.cloud.stop()
    down = f.ask(names("down", 30), interval=0.1)
    back_at = f.cloud.start()
    back = f.ask(names("back", 20), interval=0.1)
    print("up: %s; stopped: %s; back: %s" % (summary(up), summary(down), summary(back)))
    assert_answered(f, up, "cloud", FIRST_S)
    assert_answered(f, down, "fallback", LATER_S)
    slow = [r for r in back if r.seconds is None or r.seconds > LATER_S]
    assert not slow, "after the return: %s; slow: %s" % (summary(back), ", ".join(map(str, slow)))
    late = [r for r in back if r.sent >= back_at + BACK_S]
    assert late, "no query was sent %.1f s after the return" % BACK_S
    assert_answered(f, late, "cloud", LATER_S)
    assert_no_self_lookup(f)


def test_cloud_name_unknown(machine):
    """The cloud's name does not resolve: the query goes to the fallback at
    once, and the line says which lookup failed."""
    f = machine(cloud_known=False)
    r = f.ask(names("unknown", 3), interval=0.1)
    print("unknown name: " + summary(r))
    assert_answered(f, r, "fallback", BY_NAME_S)
    line = f.agent.expect_log("para " + r[0].name)
    assert "lookup %s via %s: " % (CLOUD, FALLBACK_ADDR) in line
    assert_no_self_lookup(f)


def test_cloud_in_hosts_file(machine):
    """A hosts file that names the cloud is taken as it stands: the
    fallback, which does not know the name, is never asked for it."""
    f = machine(hosts=(V4, V6), cloud_known=False)
    first = f.ask(names("first", 1))
    steady = f.ask(names("steady", 10), interval=0.1)
    print("first: %s; steady: %s" % (summary(first), summary(steady)))
    assert_answered(f, first, "cloud", FIRST_S)
    assert_answered(f, steady, "cloud", BY_NAME_S)
    assert not f.fallback.lookups(), "the fallback was asked for %s" % CLOUD
    assert_no_self_lookup(f)


def test_by_name_after_idle(idle_run):
    """65 s after the last query: the connection is closed and the name's
    TTL has run out, so it is looked up again."""
    idle_run.wait(idle_run.done, IDLE_S + 30 * field.REPLY_S)
    f = idle_run.f
    print("after %.0f s idle: %s" % (idle_run.after_mark - idle_run.idle_from, summary(idle_run.after)))
    assert_answered(f, idle_run.after, "cloud", BY_NAME_S)
    assert f.fallback.lookups(since=idle_run.after_mark), "%s was not looked up again" % CLOUD
    assert_no_self_lookup(f)
