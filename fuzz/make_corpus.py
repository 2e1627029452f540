#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Seeds are small real messages: the DNS replies of tests/data, queries as
dnspython writes them (EDNS, DNSSEC OK, compressed names, NOTIFY, TSIG), a
few command lines, and cloud replies (plain, gzip, redirects). Run from
anywhere: /usr/bin/python3 fuzz/make_corpus.py
"""

import gzip
import hashlib
import os
import shutil
import struct
import sys

import dns.flags
import dns.message
import dns.opcode
import dns.rrset
import dns.tsigkeyring
import hpack

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "tests", "data")


def replies():
    out = []
    for f in ("dns_replies_uncompressed.hex", "dns_replies_compressed.hex"):
        with open(os.path.join(DATA, f)) as fh:
            for line in fh:
                if line.startswith("#") or not line.strip():
                    continue
                out.append(bytes.fromhex(line.split()[1]))
    return out


def queries():
    out = []
    q = dns.message.make_query("www.example.com.", "A")
    out.append(q.to_wire())
    out.append(dns.message.make_query("example.org.", "AAAA", use_edns=0, payload=4096,
                                      want_dnssec=True).to_wire())
    q = dns.message.make_query("Mixed.Case.Test.", "DS")
    q.authority.append(dns.rrset.from_text("sub.case.test.", 60, "IN", "NS", "ns.case.test."))
    out.append(q.to_wire())  # compressed names
    n = dns.message.make_query("zone.test.", "SOA")
    n.set_opcode(dns.opcode.NOTIFY)
    n.answer.append(dns.rrset.from_text("zone.test.", 60, "IN", "SOA",
                                        "ns.zone.test. host.zone.test. 1 2 3 4 5"))
    out.append(n.to_wire())
    t = dns.message.make_query("signed.test.", "A")
    t.use_tsig(dns.tsigkeyring.from_text({"k.": "c2VjcmV0c2VjcmV0"}), keyname="k.")
    out.append(t.to_wire())
    head = struct.pack("!HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0)
    out.append(head)  # header only: REFUSED
    out.append(head + b"\x03abc\x00")  # question cut after its name
    out.append(head + b"\x03abc\x00\x00")  # one byte into its type: FORMERR
    out.append(head[:4] + struct.pack("!H", 2) + head[6:] + b"\x00\x00\x01\x00\x01")
    out.append(struct.pack("!HHHHHH", 1, 0x2800, 0, 0, 0, 0))  # UPDATE: NOTIMP
    out.append(head + b"\xc0\x0c\x00\x01\x00\x01")  # pointer loop
    return out


def h1_response():
    """HTTP/1.1 replies and what a server may send behind them: pieces byte
    (size in the low 5 bits, 0x20 cut where the reply ends, 0x40 varying
    sizes), close byte, the reply's length (2 bytes), then the wire bytes."""
    reply = replies()[0]
    ok = b"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n" + reply[:12]
    chunked = (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"5;ext=1\r\nhello\r\n0\r\nTrailer: x\r\n\r\n")
    to_close = b"HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + gzip.compress(reply, mtime=0)
    redirect = b"HTTP/1.1 307 Temporary Redirect\r\nLocation: /hop\r\nContent-Length: 0\r\n\r\n"
    closing = b"HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\nConnection: close\r\n\r\nabc"
    no_body = b"HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n"
    timeout = b"HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n"

    def case(shape, close, first, behind=b""):
        return bytes([shape, close]) + struct.pack("!H", len(first)) + first + behind

    return [
        case(0x00, 0, ok),
        case(0x00, 0, chunked),
        case(0x00, 1, to_close),  # to the close: what follows is body
        case(0x00, 0, closing),
        case(0x03, 1, no_body),
        # A second copy right behind, in one piece or cut where the first ends.
        case(0x00, 0, ok, ok),
        case(0x20, 0, ok, ok),
        case(0x47, 0, chunked, chunked),
        case(0x25, 0, redirect, timeout),
        case(0x61, 0, no_body, b"garbage\r\n\r\n"),
        case(0x2D, 0, ok[:-5], ok[-5:] + ok),  # the reply part cut short
        case(0x00, 0, chunked[:40], b"\x00" * 100),
    ]


def write(target, seeds):
    d = os.path.join(HERE, "corpus", target)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    for s in seeds:
        with open(os.path.join(d, hashlib.sha1(s).hexdigest()[:16]), "wb") as fh:
            fh.write(s)


def chunked(body, size=64):
    out = b""
    for i in range(0, len(body), size):
        piece = body[i:i + size]
        out += bytes([len(piece)]) + piece
    return out


def cloud(status, body, location=b"", encoding=b""):
    return (struct.pack("!H", status) + bytes([len(location)]) + location
            + bytes([len(encoding)]) + encoding + chunked(body))


# HTTP/2 (RFC 9113 4.1): frames as a server writes them.
F_DATA, F_HEADERS, F_RST_STREAM, F_SETTINGS, F_PUSH_PROMISE, F_PING, F_GOAWAY, F_WINDOW_UPDATE, F_CONTINUATION = 0, 1, 3, 4, 5, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4


def frame(kind, flags, stream, payload=b""):
    return struct.pack("!I", len(payload))[1:] + bytes([kind, flags]) + struct.pack("!I", stream) + payload


def settings(*pairs):
    return frame(F_SETTINGS, 0, 0, b"".join(struct.pack("!HI", k, v) for k, v in pairs))


def head(stream, status, *fields, end=False):
    block = hpack.Encoder().encode([(":status", str(status))] + list(fields))
    return frame(F_HEADERS, END_HEADERS | (END_STREAM if end else 0), stream, block)


def reply(stream, body, *fields):
    fields = [("content-type", "application/dns-message"), ("content-length", str(len(body)))] + list(fields)
    return head(stream, 200, *fields) + frame(F_DATA, END_STREAM, stream, body)


def goaway(last, code=0):
    return frame(F_GOAWAY, 0, 0, struct.pack("!II", last, code))


def h2case(shape, learned, *steps):
    """shape and learned bytes, then steps: bytes (one piece), or a tuple
    (piece, repeat byte) fed (repeat + 1) * 64 times, or (None, piece): the
    oldest exchange is given up before the piece."""
    out = bytes([shape, learned])
    for s in steps:
        flags, rep = 0, b""
        if isinstance(s, tuple) and s[0] is None:
            flags, s = 0x8000, s[1]
        elif isinstance(s, tuple):
            flags, rep, s = 0x4000, bytes([s[1]]), s[0]
        assert len(s) < 0x4000
        out += struct.pack("!H", flags | len(s)) + rep + s
    return out


def h2_frames():
    dns_reply = replies()[0]
    zipped = gzip.compress(dns_reply, mtime=0)
    bomb = gzip.compress(b"\0" * (1 << 20), mtime=0)
    settings_first = 0x04
    big_value = 1 << 20  # a 1 MB header value over 1,024 F_CONTINUATION frames
    big_start = (hpack.Encoder().encode([(":status", "200")]) + b"\x00\x05x-big" + b"\x7f"
                 + bytes([0x80 | ((big_value - 127) & 0x7f), 0x80 | (((big_value - 127) >> 7) & 0x7f),
                          ((big_value - 127) >> 14)]))
    return [
        # A DNS reply, the server's F_SETTINGS first.
        h2case(settings_first, 0, reply(1, dns_reply)),
        # Its own F_SETTINGS, an ACK, two exchanges answered in the other order.
        h2case(0x01, 0, settings((3, 100), (4, 65535)) + frame(F_SETTINGS, ACK, 0),
               reply(3, dns_reply) + reply(1, dns_reply[:12])),
        # gzip, asked for and announced.
        h2case(settings_first | 0x08, 0, reply(1, zipped, ("content-encoding", "gzip"))),
        # A gzip body that inflates past kMaxBodyInflated.
        h2case(settings_first | 0x08, 0, reply(1, bomb[:4000], ("content-encoding", "GZIP"))),
        # Refused, repeated on the same connection (stream 3), then answered.
        h2case(settings_first, 0, frame(F_RST_STREAM, 0, 1, struct.pack("!I", 7)), reply(3, dns_reply)),
        # F_RST_STREAM after the headers: a failure while reading the body.
        h2case(settings_first, 0, head(1, 200) + frame(F_DATA, 0, 1, dns_reply[:5]) +
               frame(F_RST_STREAM, 0, 1, struct.pack("!I", 2))),
        # F_GOAWAY that retires the connection after one stream: the second
        # exchange goes again on a new connection.
        h2case(settings_first | 0x01, 0, reply(1, dns_reply) + goaway(1), reply(1, dns_reply)),
        # The same number twice: the limit (one stream) is learned, the third
        # connection carries one.
        h2case(settings_first | 0x03, 0, goaway(1) + reply(1, dns_reply), goaway(1) + reply(1, dns_reply),
               reply(1, dns_reply)),
        # A limit learned before, and a connection that outlives it.
        h2case(settings_first | 0x02, 2, reply(1, dns_reply) + reply(3, dns_reply), reply(5, dns_reply)),
        # F_GOAWAY with an error.
        h2case(settings_first | 0x01, 0, goaway(0, 2)),
        # A 1 MB header value.
        h2case(settings_first, 0, frame(F_HEADERS, 0, 1, big_start), (frame(F_CONTINUATION, 0, 1, b"a" * 1024), 15),
               frame(F_CONTINUATION, END_HEADERS, 1) + frame(F_DATA, END_STREAM, 1, dns_reply)),
        # A body of 1 MB in 16,000-byte F_DATA frames: kMaxBodyKept kept.
        h2case(settings_first, 0, head(1, 200), (frame(F_DATA, 0, 1, b"b" * 1000), 15),
               frame(F_DATA, END_STREAM, 1)),
        # F_WINDOW_UPDATE past 2^31-1, on the stream, then on the connection.
        h2case(settings_first, 0, frame(F_WINDOW_UPDATE, 0, 1, struct.pack("!I", 0x7fffffff)),
               frame(F_WINDOW_UPDATE, 0, 0, struct.pack("!I", 0x7fffffff))),
        # A small window: the 64 KB POST body waits for F_WINDOW_UPDATE.
        h2case(0x30, 0, settings((4, 100)), frame(F_WINDOW_UPDATE, 0, 1, struct.pack("!I", 70000)) +
               frame(F_WINDOW_UPDATE, 0, 0, struct.pack("!I", 70000)), reply(1, dns_reply)),
        # MAX_CONCURRENT_STREAMS 0: the exchanges wait; then 1 is allowed.
        h2case(0x01, 0, settings((3, 0)), settings((3, 1)), reply(1, dns_reply), reply(3, dns_reply)),
        # Interim 103, then the reply with trailers.
        h2case(settings_first, 0, head(1, 103, ("link", "</x>")), head(1, 200) + frame(F_DATA, 0, 1, dns_reply) +
               frame(F_HEADERS, END_HEADERS | END_STREAM, 1, hpack.Encoder().encode([("x-trailer", "1")]))),
        # Statuses whose body is not read, a redirect, Basic credentials.
        h2case(settings_first | 0x42, 0, head(1, 500, ("content-length", "3")) + frame(F_DATA, END_STREAM, 1, b"err"),
               head(3, 301, ("location", "/elsewhere")) + frame(F_DATA, END_STREAM, 3, b"moved"),
               head(5, 204, end=True)),
        # The deadline of the first exchange while its body comes.
        h2case(settings_first | 0x01, 0, head(1, 200) + frame(F_DATA, 0, 1, dns_reply[:4]),
               (None, frame(F_DATA, END_STREAM, 1, dns_reply[4:]) + reply(3, dns_reply))),
        # F_PING, F_PUSH_PROMISE with push disabled, an unknown frame type.
        h2case(settings_first, 0, frame(F_PING, 0, 0, b"12345678") + frame(0x21, 0, 0, b"?"),
               frame(F_PUSH_PROMISE, END_HEADERS, 1, struct.pack("!I", 2) + hpack.Encoder().encode([(":method", "GET")]))),
        # F_DATA before any headers, on a stream never opened.
        h2case(settings_first, 0, frame(F_DATA, 0, 1, b"x") + frame(F_DATA, 0, 9, b"y")),
    ]


def host_names():
    def chunk(b):
        return bytes([len(b)]) + b

    def answer(qname, rdtype, qid, *rrs, rcode=dns.rcode.NOERROR, flags=0):
        q = dns.message.make_query(qname, rdtype)
        q.id = qid
        r = dns.message.make_response(q)
        r.set_rcode(rcode)
        r.flags |= flags
        for owner, kind, *data in rrs:
            r.answer.append(dns.rrset.from_text(owner, 300, "IN", kind, *data))
        w = r.to_wire()
        return struct.pack("!H", len(w)) + w

    def replies(host, *datagrams):
        return b"\x00" + chunk(host) + struct.pack("!HH", 0x1234, 0x4321) + b"".join(datagrams)

    def hosts(name, piece, text, copies=1):
        return b"\x01" + chunk(name) + bytes([piece, copies - 1]) + text

    return [
        replies(b"cloud.test", answer("cloud.test.", "A", 0x1234, ("cloud.test.", "A", "10.53.0.1", "10.53.0.2")),
                answer("cloud.test.", "AAAA", 0x4321, ("cloud.test.", "AAAA", "2001:db8:53::1"))),
        replies(b"Cloud.Test.", answer("cloud.test.", "A", 0x1234, ("cloud.test.", "CNAME", "edge.cdn.test."),
                                       ("edge.cdn.test.", "CNAME", "e1.cdn.test."), ("e1.cdn.test.", "A", "192.0.2.7")),
                answer("cloud.test.", "AAAA", 0x4321, rcode=dns.rcode.NXDOMAIN)),
        replies(b"cloud.test", answer("cloud.test.", "A", 0x1234, flags=dns.flags.TC),
                answer("cloud.test.", "AAAA", 0x4321, rcode=dns.rcode.SERVFAIL)),
        hosts(b"cloud.test", 7, b"\xef\xbb\xbf# hosts\r\n127.0.0.1 localhost\r\n10.53.0.1\tCLOUD.test. alias # x\r\n"
                               b"::ffff:10.53.0.1 cloud.test\n2001:db8::1 cloud.test\n010.1.1.1 cloud.test\nfe80::1%eth0 cloud.test"),
        hosts(b"cloud.test", 1, b"1.2.3.4 " + b"x" * 1500 + b" cloud.test ", copies=4),
        hosts(b"h", 63, b"".join(b"10.0.0.%d h\n" % i for i in range(20)) + b"10.0.0.1 H.", copies=2),
    ]


def main(only):
    if only:
        for target in only:
            write(target, globals()[target]())
        return
    msgs = replies() + queries()
    write("dns_message", msgs)
    write("serve_message", [b"\x01" + m for m in queries()] + [b"\x00" + queries()[0]])
    write("flags", [b"\0".join(w) for w in (
        [b"-server", b"https://dns.example", b"-token", b"tok-0123456789abcdef"],
        [b"--server=https://u:p@h/", b"-token=t", b"-listen", b"[::1]:5353", b"--", b"x"],
        [b"-h"], [b"---server=x"], [b"-token"], [b"-server", b"-token", b"abc"],
        [b"x", b"-server", b"s"], [b"-Server", b"\xf0\x9f\x9b\xa1"],
    )])
    reply = replies()[0]
    write("cloud_reply", [
        cloud(200, reply),
        cloud(200, gzip.compress(reply), encoding=b"gzip"),
        cloud(200, gzip.compress(reply) + gzip.compress(reply[:12]), encoding=b"GZip"),
        cloud(200, reply, encoding=b"deflate"),
        cloud(200, b""),
        cloud(302, b"", location=b"https://other.example/dns-query/x?y=1"),
        cloud(307, b"", location=b"../hop/0/ok"),
        cloud(308, b"", location=b"//h2.example:99/p#frag"),
        cloud(301, b"", location=b"http://[::1"),
    ])
    write("h1_response", h1_response())
    write("h2_frames", h2_frames())
    write("host_names", host_names())


if __name__ == "__main__":
    main(sys.argv[1:])
