"""Soak: minutes of steady UDP and TCP load while the cloud flaps between
up, slow and down. Every query must get exactly one reply, and the agent's
memory and descriptors must come back to where they started.

Not part of the default run: scripts/soak.sh sets BRELVANE_SOAK_SECONDS.
Figures go to stdout and, when BRELVANE_SOAK_REPORT names a file, there as
JSON."""

import json
import os
import socket
import struct
import threading
import time

import dns.message
import pytest

import faults
from fake_cloud import Reply, _answer
from fake_fallback import roomy_rcvbuf

SECONDS = float(os.environ.get("BRELVANE_SOAK_SECONDS", "0") or 0)
pytestmark = [pytest.mark.soak,
              pytest.mark.skipif(SECONDS <= 0, reason="soak runs from scripts/soak.sh only")]

UDP_RATE = 40  # queries per second
TCP_RATE = 20  # queries per second, over connections of up to 100 queries
PHASE_S = 3.0  # the cloud's state changes this often
PHASES = ("up", "slow", "down")
SETTLE_S = 62.0  # idle HTTP connections close after 60 s


class Flapper:
    """Drives the fake cloud through up (answers), slow (answers after
    1.5 s) and down (resets the connection) in turn."""

    def __init__(self, cloud):
        self.cloud = cloud
        self.state = "up"
        self.counts = {p: 0 for p in PHASES}
        cloud.override = self._decide

    def _decide(self, req, query):
        state = self.state
        self.counts[state] += 1
        if state == "slow":
            return Reply(body=_answer(query, "ok"), delay=1.5)
        if state == "down":
            return Reply(reset=True)
        return None


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.sent = 0
        self.received = 0
        self.duplicates = 0
        self.wrong = 0
        self.late = 0
        self.worst = 0.0

    def add(self, n=1):
        with self.lock:
            self.sent += n

    def got(self, elapsed):
        with self.lock:
            self.received += 1
            self.worst = max(self.worst, elapsed)
            if elapsed > faults.ONE_REPLY_S:
                self.late += 1


def _udp_load(port, stop, tally):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    roomy_rcvbuf(s, 1 << 20)
    s.setblocking(False)
    pending = {}  # id -> send time
    seen = set()
    next_id, t_next = 1, time.monotonic()
    drain_until = None
    while True:
        now = time.monotonic()
        if stop.is_set() and drain_until is None:
            drain_until = now + faults.ONE_REPLY_S + 1
        if drain_until is None and now >= t_next:
            q = dns.message.make_query("soak-%d.udp.soak.test." % next_id, "A")
            q.id = next_id & 0xFFFF
            s.sendto(q.to_wire(), ("127.0.0.1", port))
            pending[q.id] = now
            tally.add()
            next_id = next_id % 0xFFFF + 1
            t_next += 1.0 / UDP_RATE
        if drain_until is not None and (now >= drain_until or not pending):
            break
        try:
            data = s.recv(65535)
        except BlockingIOError:
            time.sleep(0.002)
            continue
        qid = struct.unpack_from("!H", data)[0]
        if qid in pending:
            tally.got(time.monotonic() - pending.pop(qid))
            seen.add(qid)
        elif qid in seen:
            with tally.lock:
                tally.duplicates += 1
        else:
            with tally.lock:
                tally.wrong += 1
    s.close()


def _tcp_load(port, stop, tally):
    n = 0
    while not stop.is_set():
        with socket.create_connection(("127.0.0.1", port), timeout=faults.ONE_REPLY_S + 2) as s:
            for _ in range(100):
                if stop.is_set():
                    break
                t0 = time.monotonic()
                q = dns.message.make_query("soak-%d.tcp.soak.test." % n, "A")
                n += 1
                w = q.to_wire()
                s.sendall(struct.pack("!H", len(w)) + w)
                tally.add()
                (ln,) = struct.unpack("!H", faults._recv_exact(s, 2))
                r = faults._recv_exact(s, ln)
                if r[:2] != w[:2]:
                    with tally.lock:
                        tally.wrong += 1
                else:
                    tally.got(time.monotonic() - t0)
                # The agent closes a connection idle for 8 s: never wait that long.
                time.sleep(max(0.0, 1.0 / TCP_RATE - (time.monotonic() - t0)))


def _sockets(pid):
    """The agent's sockets as ss(8) shows them, to tell what was left open."""
    import subprocess
    out = subprocess.run(["ss", "-tuanp"], capture_output=True, text=True, timeout=10).stdout
    return [l for l in out.splitlines() if "pid=%d," % pid in l]


def test_soak(agent, cloud_http, _fallback_session):
    a = agent(cloud_http.url, fallback=_fallback_session.addr)
    flap = Flapper(cloud_http)
    pid = a.proc.pid
    # Warm up: the pool and the allocator reach their working size.
    stop = threading.Event()
    warm = Tally()
    t = threading.Thread(target=_udp_load, args=(a.port, stop, warm))
    t.start()
    time.sleep(3)
    stop.set()
    t.join(20)
    rss0, fds0 = faults.rss_kb(pid), faults.open_fds(pid)

    stop = threading.Event()
    udp, tcp = Tally(), Tally()
    threads = [threading.Thread(target=_udp_load, args=(a.port, stop, udp)),
               threading.Thread(target=_tcp_load, args=(a.port, stop, tcp))]
    for th in threads:
        th.start()
    t_end = time.monotonic() + SECONDS
    rss_peak, fds_peak, i = rss0, fds0, 0
    while time.monotonic() < t_end:
        flap.state = PHASES[i % len(PHASES)]
        i += 1
        phase_end = min(t_end, time.monotonic() + PHASE_S)
        while time.monotonic() < phase_end:
            rss_peak = max(rss_peak, faults.rss_kb(pid))
            fds_peak = max(fds_peak, faults.open_fds(pid))
            time.sleep(0.25)
    flap.state = "up"
    stop.set()
    for th in threads:
        th.join(faults.ONE_REPLY_S + 10)
    assert a.proc.poll() is None, "agent ended"

    # Back to rest: idle pooled connections are shut down after 60 s, and
    # the HTTP client lets go of their descriptors at its next exchange.
    time.sleep(SETTLE_S)
    for i in range(3):
        got, _ = faults.udp_count(dns.message.make_query("probe-%d.soak.test." % i, "A").to_wire(),
                                  a.port, quiet=0)
        assert len(got) == 1
    fds_end, rss_end = faults.open_fds(pid), faults.rss_kb(pid)
    report = {
        "seconds": SECONDS, "udp_rate": UDP_RATE, "tcp_rate": TCP_RATE, "phase_s": PHASE_S,
        "cloud_requests": flap.counts,
        "udp": {"sent": udp.sent, "received": udp.received, "duplicates": udp.duplicates,
                "wrong_id": udp.wrong, "late": udp.late, "worst_s": round(udp.worst, 3)},
        "tcp": {"sent": tcp.sent, "received": tcp.received, "wrong_id": tcp.wrong,
                "late": tcp.late, "worst_s": round(tcp.worst, 3)},
        "rss_kb": {"start": rss0, "peak": rss_peak, "end": rss_end},
        "fds": {"start": fds0, "peak": fds_peak, "end": fds_end},
    }
    print("\nsoak figures: " + json.dumps(report, indent=1))
    if os.environ.get("BRELVANE_SOAK_REPORT"):
        with open(os.environ["BRELVANE_SOAK_REPORT"], "w") as f:
            json.dump(report, f, indent=1)

    for name, t in (("udp", udp), ("tcp", tcp)):
        assert t.sent == t.received, "%s: %d sent, %d received" % (name, t.sent, t.received)
        assert t.wrong == 0 and t.late == 0, report[name]
    assert udp.duplicates == 0
    assert all(flap.counts[p] > 0 for p in PHASES), flap.counts
    assert fds_end <= fds0 + 2, (report["fds"], _sockets(pid))
    # The allocator keeps some of what it took at the peak: allow a little.
    assert rss_end <= rss0 + max(4096, rss0 // 4), report["rss_kb"]
