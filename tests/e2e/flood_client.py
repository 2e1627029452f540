"""The local clients of the flood tests, each run as a process of its own
(so that neither the fakes nor the other clients wait for its interpreter).

    /usr/bin/python3 flood_client.py flood PORT INDEX RATE SECONDS GIVE_UP_S

Opens RATE connections a second to 127.0.0.1:PORT for SECONDS, each sending
one query of exactly 65,535 bytes (the longest a TCP frame can carry) and
waiting for its reply for as long as the agent keeps the connection open;
closes each connection once its reply is in, as a stub resolver does. Ends
when every connection has ended, or GIVE_UP_S after its start, and writes
what happened as one JSON object on standard output:

    {"sent": {name: id}, "replies": {name: [reply id, seconds since the connect]},
     "closed_unanswered": [[connected, closed], ...] (time.monotonic(), the
     system's clock), "failed_connects": {errno name: n}}

"connected" is when the connection was seen established, not when the
connect began: a SYN that a full accept queue dropped is sent again 1, 3
and 7 s later, and that wait is the kernel's, before the agent has the
connection.

    /usr/bin/python3 flood_client.py udp PORT COUNT SECONDS GIVE_UP_S

Sends COUNT small queries from one UDP socket, evenly over SECONDS, query i
for "hold.u<i>.flood.test." with ID i, and takes the replies until its
standard input ends or GIVE_UP_S after its start:
{"sent": COUNT, "replies": {id: how many}}.

    /usr/bin/python3 flood_client.py ordinary PORT SECONDS

An ordinary client beside the flood: every EVERY_S one query, in turn over
UDP and over TCP (a new connection each), for a name the cloud answers
("cloud") or as a header alone, which the listener answers itself with
REFUSED ("listener": the agent's own delay, without the cloud's). Writes
{"udp cloud": [[seconds, who answered], ...], "tcp cloud": [...], ...}, with
null for a query that got no reply within 3 s.
"""

import errno
import json
import selectors
import socket
import struct
import sys
import time

import dns.message
import dns.rcode

QUERY_SIZE = 65535


def name_for(k, n):
    """Of one length for every query, so that one padding fits them all."""
    return "hold.c%d-q%06d.flood.test." % (k, n)


def wire_name(name):
    return b"".join(bytes([len(l)]) + l for l in name.rstrip(".").encode().split(b".")) + b"\0"


def query_parts(qid, name, size=QUERY_SIZE):
    """(head, padding length) of a TCP frame that carries a query of `size`
    bytes: the length, the header, the question and the OPT record's fixed
    part, then as many zero bytes as the padding option (RFC 7830) that
    fills the rest holds, the same for every query of this name length."""
    qname = wire_name(name)
    head = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 1) + qname + struct.pack("!HH", 1, 1)
    pad = size - (len(head) + 11 + 4)
    head += b"\0" + struct.pack("!HHIH", 41, 1232, 0, 4 + pad) + struct.pack("!HH", 12, pad)
    return struct.pack("!H", size) + head, pad


EVERY_S = 0.1


def ask(transport, wire, port, timeout=3.0):
    """(seconds, reply) for the reply with the query's ID, or (None, None)."""
    t0 = time.monotonic()
    try:
        if transport == "udp":
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(timeout)
                s.sendto(wire, ("127.0.0.1", port))
                while True:
                    got = s.recv(65535)
                    if got[:2] == wire[:2]:
                        break
        else:
            with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
                s.sendall(struct.pack("!H", len(wire)) + wire)
                got = b""
                while len(got) < 2 or len(got) < 2 + struct.unpack_from("!H", got)[0]:
                    chunk = s.recv(4096)
                    if not chunk:
                        return None, None
                    got += chunk
                got = got[2:]
                if got[:2] != wire[:2]:
                    return None, None
    except OSError:
        return None, None
    return time.monotonic() - t0, got


def who(reply):
    """"cloud" for the fake cloud's answer, else the response code."""
    r = dns.message.from_wire(reply)
    addrs = [rd.address for rrset in r.answer for rd in rrset if hasattr(rd, "address")]
    return "cloud" if addrs[:1] == ["192.0.2.1"] else dns.rcode.to_text(r.rcode())


def ordinary(port, seconds):
    results = {}
    end = time.monotonic() + seconds
    i = 0
    while time.monotonic() < end:
        t0 = time.monotonic()
        transport, kind = ("udp", "tcp")[i % 2], ("cloud", "listener")[i // 2 % 2]
        qid = i & 0xFFFF
        head = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0)
        wire = head + wire_name("plain.o%d.flood.test." % i) + struct.pack("!HH", 1, 1) if kind == "cloud" else head
        took, reply = ask(transport, wire, port)
        results.setdefault("%s %s" % (transport, kind), []).append([took, reply and who(reply)])
        i += 1
        time.sleep(max(0.0, EVERY_S - (time.monotonic() - t0)))
    json.dump(results, sys.stdout)


def udp_flood(port, count, seconds, give_up):
    replies = {}
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:  # room for every reply while this process is busy sending (root: past rmem_max)
        s.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", 33), 8 << 20)
    except OSError:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.setblocking(False)
    start = time.monotonic()

    def take():
        while True:
            try:
                got = s.recv(4096)
            except BlockingIOError:
                return
            if len(got) >= 12:
                qid = str(struct.unpack_from("!H", got)[0])
                replies[qid] = replies.get(qid, 0) + 1

    for i in range(count):
        wait = start + seconds * i / count - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        head = struct.pack("!HHHHHH", i, 0x0100, 1, 0, 0, 0)
        try:
            s.sendto(head + wire_name("hold.u%06d.flood.test." % i) + struct.pack("!HH", 1, 1),
                     ("127.0.0.1", port))
        except BlockingIOError:
            pass
        take()
    sel = selectors.DefaultSelector()
    sel.register(s, selectors.EVENT_READ)
    sel.register(sys.stdin, selectors.EVENT_READ)
    done = False
    while not done and time.monotonic() < start + give_up:
        for key, _ in sel.select(timeout=0.05):
            if key.fileobj is s:
                take()
            else:
                done = not sys.stdin.buffer.read1(512)
    take()
    s.close()
    json.dump({"sent": count, "replies": replies}, sys.stdout)


def flood(port, k, rate, seconds, give_up):
    sent, replies, closed_unanswered = {}, {}, []
    failed_connects = {}
    _, pad = query_parts(0, name_for(k, 0))
    padding = memoryview(bytes(pad))
    sel = selectors.DefaultSelector()

    def end(s, st):
        sel.unregister(s)
        s.close()
        if st["name"] not in replies:
            closed_unanswered.append([st.get("established", st["opened"]), time.monotonic()])

    start = time.monotonic()
    n = 0
    while time.monotonic() < start + give_up:
        now = time.monotonic()
        while now < start + seconds and n < (now - start) * rate:
            name = name_for(k, n)
            qid = (k * 7919 + n) & 0xFFFF
            head, _ = query_parts(qid, name)
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            sent[name] = qid
            sel.register(s, selectors.EVENT_WRITE,
                         {"name": name, "out": [memoryview(head), padding], "in": b"", "opened": now})
            n += 1
        if now >= start + seconds and not sel.get_map():
            break
        for key, events in sel.select(timeout=0.005):
            s, st = key.fileobj, key.data
            try:
                if events & selectors.EVENT_WRITE:
                    err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err:
                        failed_connects[errno.errorcode.get(err, str(err))] = failed_connects.get(errno.errorcode.get(err, str(err)), 0) + 1
                        sel.unregister(s)
                        s.close()
                        continue
                    st.setdefault("established", time.monotonic())
                    m = s.sendmsg(st["out"])
                    out = st["out"]
                    while out and m >= len(out[0]):
                        m -= len(out[0])
                        out.pop(0)
                    if out:
                        out[0] = out[0][m:]
                    else:
                        sel.modify(s, selectors.EVENT_READ, st)
                    continue
                data = s.recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                end(s, st)
                continue
            if not data:
                end(s, st)
                continue
            st["in"] += data
            got = st["in"]
            if len(got) >= 14 and len(got) >= 2 + struct.unpack_from("!H", got)[0]:
                replies[st["name"]] = [struct.unpack_from("!H", got, 2)[0], time.monotonic() - st["opened"]]
                end(s, st)
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    json.dump({"sent": sent, "replies": replies, "closed_unanswered": closed_unanswered,
               "failed_connects": failed_connects}, sys.stdout)


if __name__ == "__main__":
    if sys.argv[1] == "flood":
        flood(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6]))
    elif sys.argv[1] == "udp":
        udp_flood(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]))
    else:
        ordinary(int(sys.argv[2]), float(sys.argv[3]))
