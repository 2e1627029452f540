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

import dns.flags
import dns.message
import dns.opcode
import dns.rrset
import dns.tsigkeyring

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


def main():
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
    # HTTP/1.1 responses: piece-size byte, close byte, then the wire bytes.
    write("h1_response", [b"\x00\x00" + w for w in (
        b"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n" + reply[:12],
        b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        b"5;ext=1\r\nhello\r\n0\r\nTrailer: x\r\n\r\n",
        b"HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + gzip.compress(reply),
        b"HTTP/1.1 307 Temporary Redirect\r\nLocation: /hop\r\nContent-Length: 0\r\n\r\nHTTP/1.1 408 X\r\n",
        b"HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\nConnection: close\r\n\r\nabc",
    )] + [b"\x03\x01HTTP/1.1 204 No Content\r\n\r\n"])


if __name__ == "__main__":
    main()
