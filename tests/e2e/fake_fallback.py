"""A scriptable fake fallback resolver: plain DNS over UDP on 127.0.0.1, in a
thread of the pytest process. It records every datagram it receives.

Modes (set `mode` before the query; reset() puts back "answer"):
  "answer"         A 192.0.2.53 for the question
  "silent"         never replies
  "wrong-id-first" a well-formed reply with another ID (A 198.51.100.66),
                   then 0.2 s later the right one (A 192.0.2.53)
  "short"          an 11-byte datagram
  "garbage"        a datagram that does not decode (reserved label type)
  "tc"             a reply with TC set and no answer
  ("size", N)      a well-formed reply of exactly N bytes (TXT padding)

Names in `names` (a name with its final dot -> a list of addresses) are
answered in every mode but "silent" as a name server would: the addresses
of the asked type (A or AAAA), none for a type it has none of, NXDOMAIN
when the list is None. reset() empties it.
"""

import select
import socket
import struct
import threading
import time


ANSWER = "192.0.2.53"
WRONG_ID_ANSWER = "198.51.100.66"


def _question_end(wire):
    off = 12
    while wire[off] != 0:
        off += 1 + wire[off]
    return off + 5


def _raw_reply(query_wire, address, tc=False):
    """A reply built from the query's bytes (a query carrying TSIG cannot be
    parsed by dnspython without its key): its ID, RD and question, one A
    answer unless address is None."""
    qend = _question_end(query_wire)
    rd = query_wire[2] & 0x01
    flags = 0x8000 | (0x0200 if tc else 0) | (rd << 8) | 0x0080
    ancount = 0 if address is None else 1
    wire = query_wire[:2] + struct.pack("!HHHHH", flags, 1, ancount, 0, 0) + query_wire[12:qend]
    if address is not None:
        wire += b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 30, 4) + socket.inet_aton(address)
    return wire


def _name_reply(query_wire, addresses, ttl=300):
    """A name server's reply to an A or AAAA query from its bytes."""
    qend = _question_end(query_wire)
    qtype = struct.unpack_from("!H", query_wire, qend - 4)[0]
    rd = query_wire[2] & 0x01
    rcode = 3 if addresses is None else 0
    family = {1: socket.AF_INET, 28: socket.AF_INET6}.get(qtype)
    picked = [a for a in (addresses or []) if family and (":" in a) == (family == socket.AF_INET6)]
    flags = 0x8000 | (rd << 8) | 0x0080 | rcode
    wire = query_wire[:2] + struct.pack("!HHHHH", flags, 1, len(picked), 0, 0) + query_wire[12:qend]
    for a in picked:
        data = socket.inet_pton(family, a)
        wire += b"\xc0\x0c" + struct.pack("!HHIH", qtype, 1, ttl, len(data)) + data
    return wire


def parse_tsig(wire):
    """(time signed, MAC length, error) of the last additional record when it
    is a TSIG record (RFC 8945 4.2), else None."""
    def skip_name(off):
        while True:
            n = wire[off]
            if n & 0xC0 == 0xC0:
                return off + 2
            off += 1
            if n == 0:
                return off
            off += n
    _, _, qd, an, ns, ar = struct.unpack_from("!HHHHHH", wire)
    off = 12
    for _ in range(qd):
        off = skip_name(off) + 4
    last = None
    for _ in range(an + ns + ar):
        off = skip_name(off)
        rtype, _, _, rdlen = struct.unpack_from("!HHIH", wire, off)
        last = (rtype, off + 10, rdlen)
        off += 10 + rdlen
    if last is None or last[0] != 250:
        return None
    p = skip_name(last[1])
    hi, lo = struct.unpack_from("!HI", wire, p)
    mac_len = struct.unpack_from("!H", wire, p + 8)[0]
    err = struct.unpack_from("!H", wire, p + 10 + mac_len + 2)[0]
    return ((hi << 32) | lo, mac_len, err)


def _sized_reply(query_wire, size):
    """A reply of exactly `size` bytes: the query's header and question with
    one TXT answer whose strings fill the rest (RFC 1035 3.3.14)."""
    qend = _question_end(query_wire)
    head = bytearray(query_wire[:qend])
    head[2] |= 0x80  # QR
    head[3] = 0x80  # RA, RCODE 0
    head[4:12] = struct.pack("!HHHH", 1, 1, 0, 0)
    rr_fixed = 12  # pointer, type, class, TTL, RDLENGTH
    rdlen = size - len(head) - rr_fixed
    assert rdlen >= 1, "size too small for a padded reply"
    rdata = bytearray()
    left = rdlen
    while left > 0:
        n = min(255, left - 1)
        rdata += bytes([n]) + b"x" * n
        left -= 1 + n
    wire = bytes(head) + b"\xc0\x0c" + struct.pack("!HHIH", 16, 1, 30, rdlen) + bytes(rdata)
    assert len(wire) == size
    return wire


SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)  # Linux


def roomy_rcvbuf(sock, size):
    """Asks for a receive buffer of `size` bytes. SO_RCVBUF is capped at
    net.core.rmem_max, 208 KiB on a stock Debian machine, so as root (CI,
    the fresh root) the cap is passed by SO_RCVBUFFORCE."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, size)
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, size)


class FakeFallback:
    def __init__(self, sock=None):
        """On 127.0.0.1, a port of its own; or on `sock`, a bound UDP socket
        (one made inside another network namespace, say)."""
        if sock is None:
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind(("127.0.0.1", 0))
        self.sock = sock
        # Room for a burst of a few thousand queries while this thread waits
        # for the interpreter: what the fake drops, the test would blame on
        # the agent.
        roomy_rcvbuf(self.sock, 4 << 20)
        host, self.port = self.sock.getsockname()[:2]
        self.addr = "%s:%d" % (host, self.port)
        self.mode = "answer"
        self.names = {}
        self.received = []  # (monotonic time, wire)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        self.sock.close()

    def reset(self):
        self.mode = "answer"
        self.names = {}
        self.received.clear()

    def received_for(self, qname):
        qname = qname.lower().rstrip(".") + "."
        return [w for _, w in list(self.received) if _qname(w) == qname]

    def _run(self):
        while not self._stop.is_set():
            r, _, _ = select.select([self.sock], [], [], 0.1)
            if not r:
                continue
            # Everything queued, before the next select.
            while not self._stop.is_set():
                try:
                    wire, peer = self.sock.recvfrom(65535, socket.MSG_DONTWAIT)
                except OSError:  # BlockingIOError: the queue is empty
                    break
                self.received.append((time.monotonic(), wire))
                mode = self.mode
                try:
                    self._answer(mode, wire, peer)
                except Exception:
                    pass  # an undecodable query just gets nothing

    def _answer(self, mode, wire, peer):
        send = lambda b: self.sock.sendto(b, peer)
        if mode == "silent":
            return
        names = self.names
        if names and _qname(wire) in names:
            send(_name_reply(wire, names[_qname(wire)]))
            return
        if mode == "short":
            send(wire[:2] + b"\x81\x80\x00\x00\x00\x00\x00\x00\x00")
            return
        if mode == "garbage":
            send(wire[:2] + b"\x81\x80\x00\x01\x00\x00\x00\x00\x00\x00\x40abc\x00\x00\x01\x00\x01")
            return
        if isinstance(mode, tuple) and mode[0] == "size":
            send(_sized_reply(wire, mode[1]))
            return
        if mode == "tc":
            send(_raw_reply(wire, None, tc=True))
            return
        if mode == "wrong-id-first":
            other = bytearray(_raw_reply(wire, WRONG_ID_ANSWER))
            other[0:2] = struct.pack("!H", struct.unpack_from("!H", wire)[0] ^ 0x0101)
            send(bytes(other))
            time.sleep(0.2)
        send(_raw_reply(wire, ANSWER))


def _qname(wire):
    """The first question's name, lower-cased, or "" (no dnspython: a query
    carrying TSIG cannot be parsed without its key)."""
    try:
        labels = []
        off = 12
        while wire[off]:
            n = wire[off]
            labels.append(wire[off + 1:off + 1 + n].decode("latin-1").lower())
            off += 1 + n
        return ".".join(labels) + "."
    except IndexError:
        return ""

