"""Raw DNS wire helpers for the e2e suite: exchanges that keep the reply's
bytes (dnspython's own clients hide them), and checks on those bytes."""

import socket
import struct
import time

HEADER = struct.Struct("!HHHHHH")

# Record types whose RDATA is a single domain name (RFC 1035 3.3).
_NAME_RDATA = {2, 5, 12}  # NS, CNAME, PTR


def udp_raw(wire, port, timeout=6.0, host="127.0.0.1"):
    """Send one datagram, return the first reply datagram with the same ID."""
    want = wire[:2]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(wire, (host, port))
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no UDP reply")
            s.settimeout(left)
            data, _ = s.recvfrom(65535)
            if data[:2] == want:
                return data


def _recv_exact(s, n):
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise ConnectionError("stream ended after %d of %d bytes" % (len(buf), n))
        buf += chunk
    return buf


def tcp_raw(wire, port, timeout=6.0, host="127.0.0.1"):
    """One length-prefixed frame out, one back (RFC 1035 4.2.2)."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.settimeout(timeout)
        s.sendall(struct.pack("!H", len(wire)) + wire)
        (n,) = struct.unpack("!H", _recv_exact(s, 2))
        return _recv_exact(s, n)


def exchange(transport, wire, port, timeout=6.0):
    return (udp_raw if transport == "udp" else tcp_raw)(wire, port, timeout)


def _walk_name(wire, off):
    """Skip one name at off; fail on a compression pointer."""
    while True:
        n = wire[off]
        assert n & 0xC0 == 0, "compression pointer at offset %d" % off
        off += 1
        if n == 0:
            return off
        off += n


def assert_uncompressed(wire):
    """Every name in the message (owner names and single-name RDATA) is
    written in full."""
    _, _, qd, an, ns, ar = HEADER.unpack_from(wire)
    off = 12
    for _ in range(qd):
        off = _walk_name(wire, off) + 4
    for _ in range(an + ns + ar):
        off = _walk_name(wire, off)
        rtype, _, _, rdlen = struct.unpack_from("!HHIH", wire, off)
        off += 10
        if rtype in _NAME_RDATA:
            assert _walk_name(wire, off) == off + rdlen
        off += rdlen
    assert off == len(wire), "bytes after the last record"


def counts(wire):
    return HEADER.unpack_from(wire)[2:]


def msg_id(wire):
    return struct.unpack_from("!H", wire)[0]


def with_id(wire, new_id):
    return struct.pack("!H", new_id) + wire[2:]
