"""Local clients flooding the agent while the cloud holds every exchange to
the agent's deadline: eight of them with the largest queries TCP can carry,
one with small UDP queries. The memory the agent holds stays bounded (under
an address-space limit that makes an unbounded agent fail loudly), every
query it reads gets exactly one reply, a TCP client whose frame waits for
room is not timed out for it, an ordinary client beside the flood is still
answered promptly, and the stop is prompt."""

import json
import pathlib
import re
import resource
import socket
import struct
import subprocess
import sys
import time

import dns.message
import dns.query
import dns.rcode
import pytest

import faults
import flood_client
from conftest import SANITIZER_CHECK, wine_fault
from fake_cloud import Reply

FLOOD_CLIENTS = 8
FLOOD_RATE = 1500  # new connections a second, all clients together, one query each
FLOOD_S = 4.0
AFTER_S = 5.0  # the flood's queries still being worked through, before the stop
AS_LIMIT = 2 << 30  # as `prlimit --as=2147483648` on the agent
PEAK_RSS_KB = 128 * 1024
# Small queries over UDP, far more than the budget holds at once. The stop
# comes while they still arrive and before any held exchange has ended, so
# the listener is waiting for room then.
UDP_FLOOD = 18000
UDP_FLOOD_S = 4.5
UDP_STOP_AT_S = 3.5
# The budget's figures (dnsfront/budget.hpp): so many small queries at most
# are in flight at once.
UDP_IN_FLIGHT_MAX = (32 << 20) // (8192 + 12)
UDP_PEAK_GROWTH_KB = 48 * 1024
FIRST_QUERY_S = 2.0  # the agent's deadline for the first query of a connection
STOP_CLOSES_WAITING_S = 1.0
SHED_WITHIN_S = 1.0  # a connection whose frame finds the line full
# How soon the ordinary client beside the flood is answered. Over UDP by
# the listener itself: the agent's own delay (measured: under 15 ms). Over
# TCP, the connection's setup and the client's turn among the busy
# processes here too (under 0.5 s on a loaded machine). Through the cloud,
# also the wait behind the flood's bodies on the one connection to it, at
# the pace of the fake cloud in this test's interpreter (under 1.2 s on a
# loaded machine). Without the budget: 2 to 3 s, and queries lost.
ORDINARY_WITHIN_S = {"udp listener": 0.25, "tcp listener": 1.0, "udp cloud": 2.0, "tcp cloud": 2.0}

HERE = pathlib.Path(__file__).resolve().parent
WINE_MEMORY = ("the agent's process under wine is the wine loader's: its address-space limit and "
               "peak RSS are not the .exe's own")


def hold(req, query):
    """Flood queries are held past the agent's 4 s deadline."""
    if query.question and query.question[0].name.labels[0].lower() == b"hold":
        return Reply(delay=faults.CLOUD_S + 1.5)
    return None


def client(*args, stdin=subprocess.DEVNULL):
    return subprocess.Popen([sys.executable, str(HERE / "flood_client.py"), *map(str, args)],
                            stdout=subprocess.PIPE, stdin=stdin)


def results_of(procs, timeout):
    out = []
    deadline = time.monotonic() + timeout
    for p in procs:
        try:
            data, _ = p.communicate(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            raise AssertionError("a flood client did not end")
        out.append(json.loads(data))
    return out


def peak_rss_kb(pid):
    """VmHWM: the most resident memory the process has had."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


@pytest.mark.pressure
@pytest.mark.slow
@wine_fault(WINE_MEMORY)
def test_flood_of_largest_tcp_queries_on_a_holding_cloud(agent, cloud_h2, fallback):
    n_max = int(FLOOD_RATE * FLOOD_S)
    if faults.raise_own_nofile(n_max + 500) < n_max + 500:
        pytest.skip("cannot open %d descriptors here" % n_max)
    cloud_h2.override = hold
    a = agent(cloud_h2.url, fallback=fallback.addr)
    if not SANITIZER_CHECK:  # ASan reserves terabytes of address space for its shadow
        resource.prlimit(a.proc.pid, resource.RLIMIT_AS, (AS_LIMIT, AS_LIMIT))
    # The connection to the cloud is open before the flood starts.
    assert dns.query.udp(dns.message.make_query("plain.warm.flood.test.", "A"), "127.0.0.1",
                         port=a.port, timeout=5).answer
    rss0 = faults.rss_kb(a.proc.pid)

    t0 = time.monotonic()
    give_up = FLOOD_S + AFTER_S + faults.ONE_REPLY_S + 10
    floods = [client("flood", a.port, k, FLOOD_RATE / FLOOD_CLIENTS, FLOOD_S, give_up)
              for k in range(FLOOD_CLIENTS)]
    ordinary = client("ordinary", a.port, FLOOD_S + AFTER_S - 1)
    peak = rss0
    while time.monotonic() < t0 + FLOOD_S + AFTER_S and a.proc.poll() is None:
        peak = peak_rss_kb(a.proc.pid) or peak
        time.sleep(0.2)
    (ords,) = results_of([ordinary], 5)

    a.interrupt()
    stop_at = time.monotonic()
    while a.proc.poll() is None and time.monotonic() < stop_at + faults.ONE_REPLY_S + 5:
        peak = peak_rss_kb(a.proc.pid) or peak
        time.sleep(0.05)
    stopped_in = time.monotonic() - stop_at
    results = results_of(floods, max(0.0, t0 + give_up - time.monotonic()) + 5)

    handled = set(re.findall(r"\[FALLBACK\] .* para (hold\.\S+)", a.stderr))
    sent = sum(len(r["sent"]) for r in results)
    answered = {name for r in results for name in r["replies"]}
    longest = max((t for r in results for _, t in r["replies"].values()), default=0)
    unanswered = [(o, c) for r in results for o, c in r["closed_unanswered"]]
    shed = [c - o for o, c in unanswered if c < stop_at]
    closes = sorted(c - stop_at for o, c in unanswered if c >= stop_at)
    failed = [r["failed_connects"] for r in results]
    slowest = {k: max((t for t, _ in v if t is not None), default=None) for k, v in ords.items()}
    print("flood of %d queries of 65,535 bytes from %d clients in %.1f s: RSS %d kB before, peak %d kB;"
          " %d read and handled, %d answered (the last %.1f s after its connect); %d closed unread at once"
          " (all in %.2f s), %d at the stop (all in %.2f s); stop took %.1f s; ordinary client's slowest"
          " replies: %s"
          % (sent, FLOOD_CLIENTS, FLOOD_S, rss0, peak, len(handled), len(answered), longest, len(shed),
             max(shed, default=0), len(closes), closes[-1] if closes else 0, stopped_in,
             ", ".join("%s %s ms" % (k, "-" if t is None else "%.0f" % (t * 1e3)) for k, t in sorted(slowest.items()))))

    log = a.stderr
    assert "out of memory" not in log and "[ERRO]" not in log, "the agent ran out of memory"
    assert a.proc.returncode == 0, "agent ended with %s" % a.proc.returncode
    # Each query the agent read was answered once, and the agent worked
    # through the flood.
    missing = handled - answered
    assert not missing, "%d queries read and never answered, e.g. %s" % (len(missing), sorted(missing)[:3])
    for r in results:
        for name, (qid, _) in r["replies"].items():
            assert qid == r["sent"][name], "reply with another ID"
    assert len(handled) >= 200, "only %d flood queries handled" % len(handled)
    assert not any(failed), "connections failed: %s" % failed
    # A client whose frame waited for room is not the slow one: many waited
    # past the 2 s first-query deadline and were still read. Those that
    # found the line full were closed unread at once, none later (none was
    # timed out while it waited), and at the stop those still waiting were
    # closed at once.
    assert longest > FIRST_QUERY_S + faults.CLOUD_S + 1, "no query waited: %.1f s" % longest
    # Timed from the client's side, so the median: when the kernel's accept
    # queue overflows, a few connections reach the agent seconds after the
    # client saw them established (the handshake's last ACK or the data
    # dropped and sent again), and those the agent closes at once too. That a
    # waiting frame is not timed out has its own test below.
    if not SANITIZER_CHECK:  # under ASan on one CPU the agent takes seconds to reach each one
        assert shed, "no connection found the line full"
        median = sorted(shed)[len(shed) // 2]
        assert median < SHED_WITHIN_S, "full-line connections closed %.1f s after their connect (median)" % median
    assert closes, "no query was still waiting at the stop"
    assert closes[-1] < STOP_CLOSES_WAITING_S, "waiting clients closed %.2f s after the stop" % closes[-1]
    for kind, got in sorted(ords.items()):
        want = "cloud" if kind.endswith("cloud") else "REFUSED"
        within = ORDINARY_WITHIN_S[kind]
        assert got and all(w == want for _, w in got), "%s: ordinary client not answered: %s" % (kind, got)
        if not SANITIZER_CHECK:  # a sanitizer's own slowness is not the agent's
            assert slowest[kind] < within, "%s: ordinary client answered after %.2f s" % (kind, slowest[kind])
    assert stopped_in < faults.CLOUD_S + faults.FALLBACK_S + faults.SLACK_S
    if not SANITIZER_CHECK:  # ASan's quarantine keeps freed memory on purpose
        assert peak < PEAK_RSS_KB, "peak RSS %d kB" % peak


@pytest.mark.slow
def test_frame_that_waits_for_room_keeps_its_deadline(agent, cloud_h2, fallback):
    """The deadline of a frame stands still while the frame waits for room:
    here the rest of the frame comes after the 2 s first-query deadline,
    which its wait pushed back."""
    cloud_h2.override = hold
    a = agent(cloud_h2.url, fallback=fallback.addr)
    assert dns.query.udp(dns.message.make_query("plain.warm.flood.test.", "A"), "127.0.0.1",
                         port=a.port, timeout=5).answer
    # 400 queries of 65,535 bytes, more than the budget holds; those it
    # holds are held by the cloud until the agent's 4 s deadline.
    flood = client("flood", a.port, 0, 2000, 0.2, 20)
    assert faults.wait_for(lambda: len(cloud_h2.requests) > 300, 5, 0.05), "the flood did not reach the cloud"
    first_held = min(r.time for r in cloud_h2.requests if r.qname.startswith("hold."))

    # Over 512 bytes, so in the line behind the flood's waiting queries.
    q = dns.message.make_query("plain.late.flood.test.", "A", use_edns=0, pad=1000)
    wire = q.to_wire()
    frame = struct.pack("!H", len(wire)) + wire
    with socket.create_connection(("127.0.0.1", a.port), timeout=15) as s:
        s.sendall(frame[:100])
        # The first held exchanges end at first_held + 4 s; the line moves
        # and reaches this frame at once, before the rest of it is sent.
        time.sleep(max(0.0, first_held + faults.CLOUD_S + 0.5 - time.monotonic()))
        s.sendall(frame[100:])
        got = b""
        while len(got) < 2 or len(got) < 2 + struct.unpack_from("!H", got)[0]:
            chunk = s.recv(4096)
            assert chunk, "closed without a reply"
            got += chunk
    r = dns.message.from_wire(got[2:])
    assert r.id == q.id and r.answer and r.answer[0][0].address == "192.0.2.1", r
    results_of([flood], 25)


@pytest.mark.pressure
@pytest.mark.slow
@wine_fault(WINE_MEMORY)
def test_flood_of_small_udp_queries_on_a_holding_cloud(agent, cloud_h2, fallback):
    """Small queries cost their tasks and streams more than their bytes: the
    budget bounds a UDP flood of them too, and the listener stops reading
    while it waits for room (the kernel holds or drops the rest), also when
    the stop comes during that wait."""
    cloud_h2.override = hold
    a = agent(cloud_h2.url, fallback=fallback.addr)
    if not SANITIZER_CHECK:
        resource.prlimit(a.proc.pid, resource.RLIMIT_AS, (AS_LIMIT, AS_LIMIT))
    assert dns.query.udp(dns.message.make_query("plain.warm.flood.test.", "A"), "127.0.0.1",
                         port=a.port, timeout=5).answer
    rss0 = faults.rss_kb(a.proc.pid)
    t0 = time.monotonic()
    flood = client("udp", a.port, UDP_FLOOD, UDP_FLOOD_S, UDP_FLOOD_S + AFTER_S + faults.ONE_REPLY_S + 10,
                   stdin=subprocess.PIPE)
    peak = rss0
    while time.monotonic() < t0 + UDP_STOP_AT_S and a.proc.poll() is None:
        peak = peak_rss_kb(a.proc.pid) or peak
        time.sleep(0.2)
    a.interrupt()
    stop_at = time.monotonic()
    while a.proc.poll() is None and time.monotonic() < stop_at + faults.ONE_REPLY_S + 5:
        peak = peak_rss_kb(a.proc.pid) or peak
        time.sleep(0.05)
    stopped_in = time.monotonic() - stop_at
    time.sleep(0.3)  # the last replies on their way
    (result,) = results_of([flood], 5)  # its input closed: it stops

    handled = {int(m) for m in re.findall(r"\[FALLBACK\] .* para hold\.u(\d+)\.flood\.test\.", a.stderr)}
    replies = {int(k): n for k, n in result["replies"].items()}
    print("udp flood of %d small queries in %.1f s, stop after %.1f s: RSS %d kB before, peak %d kB;"
          " %d read and handled, %d answered; stop took %.1f s"
          % (UDP_FLOOD, UDP_FLOOD_S, UDP_STOP_AT_S, rss0, peak, len(handled), len(replies), stopped_in))
    log = a.stderr
    assert "out of memory" not in log and "[ERRO]" not in log, "the agent ran out of memory"
    assert len(handled) <= UDP_IN_FLIGHT_MAX, "%d read at once: more than the budget holds" % len(handled)
    missing = handled - set(replies)
    assert not missing, "%d queries read and never answered" % len(missing)
    assert all(n == 1 for n in replies.values()), "a query answered twice"
    assert len(handled) >= 2000, "only %d queries handled" % len(handled)
    assert stopped_in < faults.CLOUD_S + faults.FALLBACK_S + faults.SLACK_S
    if not SANITIZER_CHECK:
        assert peak - rss0 < UDP_PEAK_GROWTH_KB, "grew by %d kB" % (peak - rss0)


def test_query_too_long_for_a_datagram_gets_servfail_from_the_fallback(agent, cloud_h2, fallback):
    """A TCP query longer than a UDP datagram may be (65,507 bytes over
    IPv4) that the cloud does not answer cannot go to the fallback: the
    send fails at once, the client gets SERVFAIL, and the agent goes on."""
    a = agent(cloud_h2.url, fallback=fallback.addr)
    for qid, size in ((1, 65535), (2, 65508)):
        head, pad = flood_client.query_parts(qid, "status-500.big%d.flood.test." % size, size)
        with socket.create_connection(("127.0.0.1", a.port), timeout=10) as s:
            s.sendall(head + bytes(pad))
            got = b""
            while len(got) < 2 or len(got) < 2 + struct.unpack_from("!H", got)[0]:
                chunk = s.recv(4096)
                assert chunk, "closed without a reply"
                got += chunk
        r = dns.message.from_wire(got[2:])
        assert r.id == qid and r.rcode() == dns.rcode.SERVFAIL, r
        assert not fallback.received_for("status-500.big%d.flood.test." % size)
    a.expect_log("[FALLBACK] Falha na nuvem (HTTP status 500)")
    time.sleep(0.5)
    assert dns.query.udp(dns.message.make_query("plain.after.flood.test.", "A"), "127.0.0.1",
                         port=a.port, timeout=5).answer
