#!/usr/bin/python3
"""Writes the DNS message corpora that dns/message_test.cpp reads.

dns_replies_compressed.hex: real replies as dnspython renders them, with
name compression (owner names and the names inside NS, CNAME, SOA, PTR, MX
and the other RFC 1035 types point back into the message).
dns_replies_uncompressed.hex: the same replies rendered with every name in
full, which the codec must reproduce byte for byte.

Each line is "<name> <hex>". Run from anywhere:
    /usr/bin/python3 tests/data/make_dns_corpus.py
"""

import os

import dns.edns
import dns.flags
import dns.message
import dns.name
import dns.rcode
import dns.renderer
import dns.rrset
import dns.tsig
import dns.tsigkeyring

HERE = os.path.dirname(os.path.abspath(__file__))


def reply(qname, qtype, answers=(), authority=(), additional=(), rcode=0,
          edns=-1, payload=1232, qid=0x4A21, flags=dns.flags.RD | dns.flags.RA):
    q = dns.message.make_query(qname, qtype, use_edns=edns, payload=payload)
    q.id = qid
    r = dns.message.make_response(q, our_payload=payload)
    r.flags |= flags
    r.set_rcode(rcode)
    for section, rrs in ((r.answer, answers), (r.authority, authority),
                         (r.additional, additional)):
        for text in rrs:
            name, ttl, rdclass, rdtype, *rdata = text.split()
            section.append(dns.rrset.from_text(name, int(ttl), rdclass, rdtype,
                                               " ".join(rdata)))
    return r


def messages():
    yield "cname_chain_edns", reply(
        "www.Example.com.", "A",
        answers=["www.Example.com. 300 IN CNAME web.Example.com.",
                 "web.Example.com. 60 IN A 93.184.216.34"],
        edns=0)
    yield "nxdomain_soa", reply(
        "missing.example.org.", "AAAA", rcode=dns.rcode.NXDOMAIN,
        authority=["example.org. 900 IN SOA ns1.example.org. hostmaster.example.org. "
                   "2024010101 7200 3600 1209600 300"])
    yield "mx_with_glue", reply(
        "example.net.", "MX",
        answers=["example.net. 3600 IN MX 10 mail.example.net.",
                 "example.net. 3600 IN MX 20 backup.mail.example.net."],
        additional=["mail.example.net. 3600 IN A 192.0.2.25",
                    "mail.example.net. 3600 IN AAAA 2001:db8::25"])
    yield "referral_ns_glue", reply(
        "host.sub.example.com.", "A", flags=0,
        authority=["sub.example.com. 86400 IN NS ns1.sub.example.com.",
                   "sub.example.com. 86400 IN NS ns2.sub.example.com."],
        additional=["ns1.sub.example.com. 86400 IN A 198.51.100.1",
                    "ns2.sub.example.com. 86400 IN AAAA 2001:db8::53"])
    yield "ptr", reply(
        "34.216.184.93.in-addr.arpa.", "PTR",
        answers=["34.216.184.93.in-addr.arpa. 3600 IN PTR host.example.com."])
    yield "srv", reply(
        "_sip._tcp.example.com.", "SRV",
        answers=["_sip._tcp.example.com. 300 IN SRV 10 60 5060 sip.example.com."])
    yield "txt_mixed_case", reply(
        "Mixed.CASE.example.", "TXT",
        answers=['Mixed.CASE.example. 30 IN TXT "v=spf1 -all" "second string"'])
    yield "sinkhole", reply(
        "ads.tracker.test.", "A",
        answers=["ads.tracker.test. 10 IN A 0.0.0.0"], edns=0, payload=4096)
    yield "badvers_extended_rcode", reply(
        "example.com.", "A", rcode=dns.rcode.BADVERS, edns=0)
    yield "dnssec_rrsig_nsec_ds", reply(
        "example.com.", "DS", edns=0,
        answers=["example.com. 3600 IN DS 370 13 2 "
                 "BE74359954660069D5C63D200C39F5603827D7DD02B56F120EE9F3A86764247C",
                 "example.com. 3600 IN RRSIG DS 13 2 3600 20240201000000 20240101000000 "
                 "12345 com. AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="],
        authority=["example.com. 3600 IN NSEC www.example.com. A NS SOA RRSIG NSEC DNSKEY"])
    yield "https_svcb", reply(
        "svc.example.", "HTTPS",
        answers=['svc.example. 300 IN HTTPS 1 . alpn="h2,h3" ipv4hint=192.0.2.1'])
    yield "dname_cname", reply(
        "a.old.example.", "A",
        answers=["old.example. 600 IN DNAME new.example.",
                 "a.old.example. 600 IN CNAME a.new.example.",
                 "a.new.example. 600 IN A 203.0.113.7"])
    yield "naptr", reply(
        "example.com.", "NAPTR",
        answers=['example.com. 60 IN NAPTR 100 10 "S" "SIP+D2U" "" _sip._udp.example.com.'])
    yield "root_ns", reply(
        ".", "NS",
        answers=[". 518400 IN NS a.root-servers.net.", ". 518400 IN NS b.root-servers.net."])
    yield "escaped_labels", reply(
        r"a\.b.we\032ird\@.example.", "A",
        answers=[r"a\.b.we\032ird\@.example. 5 IN A 192.0.2.9"])


def signed():
    # A reply signed with TSIG (RFC 8945), the MAC made by dnspython.
    keyring = dns.tsigkeyring.from_text({"key.example.": "c2VjcmV0LXNlY3JldC1zZWNyZXQ="})
    r = reply("tsig.example.", "A", answers=["tsig.example. 60 IN A 192.0.2.80"])
    r.use_tsig(keyring, keyname="key.example.", algorithm=dns.tsig.HMAC_SHA256)
    return "tsig_signed", r


def uncompressed(msg):
    # The renderer keeps its compression table in `compress`; without one
    # every name goes out in full.
    original = dns.renderer.Renderer.__init__

    def init(self, *args, **kwargs):
        original(self, *args, **kwargs)
        self.compress = None

    dns.renderer.Renderer.__init__ = init
    try:
        return msg.to_wire()
    finally:
        dns.renderer.Renderer.__init__ = original


def main():
    all_msgs = list(messages()) + [signed()]
    header = "# {}: generated by make_dns_corpus.py; <name> <hex>\n"
    with open(os.path.join(HERE, "dns_replies_compressed.hex"), "w") as f:
        f.write(header.format("DNS replies with name compression"))
        for name, msg in all_msgs:
            f.write(f"{name} {msg.to_wire().hex()}\n")
    with open(os.path.join(HERE, "dns_replies_uncompressed.hex"), "w") as f:
        f.write(header.format("DNS replies with every name in full"))
        for name, msg in all_msgs:
            f.write(f"{name} {uncompressed(msg).hex()}\n")


if __name__ == "__main__":
    main()
