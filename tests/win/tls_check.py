"""The SChannel TLS session (httpc/tls_schannel.cpp) under wine, through
tls_check.exe, against Python TLS servers on 127.0.0.1.

    WINEPREFIX=... /usr/bin/python3 tests/win/tls_check.py BUILD_DIR

A fresh test CA is trusted the way wine trusts it: wine's crypt32 reads the
Linux bundle, so the run that trusts it bind-mounts a copy of the bundle with
the CA added, in a private mount namespace for the wine process only
(unshare, as root). Every wait is bounded. Exit status 0 when every case
passed, 1 otherwise.
"""

import os
import pathlib
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import warnings

WINE = "/usr/lib/wine/wine64"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
RUN_LIMIT = 60  # wine starts slowly on a loaded machine


def fnv1a(data):
    h = 1469598103934665603
    for b in data:
        h ^= b
        h = (h * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def pattern_in(n):
    return bytes((i * 7) % 251 for i in range(n))


def pattern_out(n):
    return bytes((i * 13 + 5) % 256 for i in range(n))


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=30)


class Pki:
    def __init__(self, d):
        self.dir = d
        self.ca, ca_key = d / "ca.crt", d / "ca.key"
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        openssl("req", "-x509", *ec, "-keyout", str(ca_key), "-out", str(self.ca), "-days", "2",
                "-subj", "/CN=Brelvane TLS Check CA",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        # A second CA that no bundle ever holds: wine keeps the roots it has
        # seen in the prefix while its wineserver runs, so the untrusted case
        # needs a CA that was never trusted.
        stranger, stranger_key = d / "stranger-ca.crt", d / "stranger-ca.key"
        openssl("req", "-x509", *ec, "-keyout", str(stranger_key), "-out", str(stranger), "-days", "2",
                "-subj", "/CN=Brelvane TLS Check Stranger CA",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self.certs = {}
        for name, san, (ca, cakey) in (("localhost", "DNS:localhost,IP:127.0.0.1", (self.ca, ca_key)),
                                       ("wrong", "DNS:wrong-host.invalid", (self.ca, ca_key)),
                                       ("stranger", "DNS:localhost", (stranger, stranger_key))):
            crt, key, csr, ext = (d / (name + s) for s in (".crt", ".key", ".csr", ".ext"))
            ext.write_text("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                           "extendedKeyUsage=serverAuth\n" % san)
            openssl("req", *ec, "-keyout", str(key), "-out", str(csr), "-subj", "/CN=" + name)
            openssl("x509", "-req", "-in", str(csr), "-CA", str(ca), "-CAkey", str(cakey),
                    "-CAcreateserial", "-out", str(crt), "-days", "2", "-extfile", str(ext))
            self.certs[name] = (str(crt), str(key))
        self.bundle = d / "bundle.crt"
        self.bundle.write_bytes(pathlib.Path(SYSTEM_BUNDLE).read_bytes() + b"\n" + self.ca.read_bytes())


class Server:
    """One connection on 127.0.0.1, served by `serve(sock)` on a thread."""

    def __init__(self, serve):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(RUN_LIMIT)
        self.port = self.listener.getsockname()[1]
        self.serve = serve
        self.result = None
        self.sni = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            conn, _ = self.listener.accept()
        except OSError as e:
            self.result = "accept: %s" % e
            return
        conn.settimeout(15)
        try:
            self.result = self.serve(conn)
        except Exception as e:  # the client's verdict is what the case checks
            self.result = "server: %s" % e
        finally:
            conn.close()

    def stop(self):
        self.listener.close()
        self.thread.join(5)


def tls_server(pki, cert="localhost", alpn=("h2", "http/1.1"), reply=0, chunk=16384, only=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    if only is not None:  # that version alone; TLS 1.0 and 1.1 need security level 0
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            ctx.set_ciphers("DEFAULT@SECLEVEL=0")
            ctx.minimum_version = ctx.maximum_version = only
    ctx.load_cert_chain(*pki.certs[cert])
    if alpn:
        ctx.set_alpn_protocols(list(alpn))
    server = None

    def sni(sock, name, _ctx):
        server.sni = name

    ctx.sni_callback = sni

    def serve(conn):
        s = ctx.wrap_socket(conn, server_side=True)
        got = s.selected_alpn_protocol()
        if reply:
            head = recv_exact(s, 4)
            n = struct.unpack("!I", head)[0]
            body = recv_exact(s, n)
            if body != pattern_in(n):
                return "payload of %d bytes corrupted" % n
            data = struct.pack("!I", reply) + pattern_out(reply)
            for i in range(0, len(data), chunk):
                s.write(data[i:i + chunk])  # one TLS record per write
            got = "%s, payload %d ok" % (got, n)
        try:
            s.settimeout(3)
            s.unwrap()  # close_notify; the client sends none back
        except (OSError, ssl.SSLError):
            pass
        return got

    server = Server(serve)
    return server


def recv_exact(s, n):
    buf = bytearray()
    while len(buf) < n:
        b = s.recv(min(65536, n - len(buf)))
        if not b:
            raise EOFError("client closed after %d of %d bytes" % (len(buf), n))
        buf += b
    return bytes(buf)


def h2_server(pki, reply):
    """python3-h2 over TLS with ALPN h2: answers one POST with `reply`
    pattern bytes in DATA frames within the client's flow-control window."""
    import h2.config
    import h2.connection
    import h2.events
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(*pki.certs["localhost"])
    ctx.set_alpn_protocols(["h2"])

    def serve(conn):
        s = ctx.wrap_socket(conn, server_side=True)
        c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        c.initiate_connection()
        s.sendall(c.data_to_send())
        body, pending, seen = pattern_out(reply), None, None
        req, got = {}, b""
        while True:
            data = s.recv(65536)
            if not data:
                return seen or "client closed before the reply"
            for ev in c.receive_data(data):
                if isinstance(ev, h2.events.RequestReceived):
                    req = {k.decode(): v.decode() for k, v in ev.headers}
                elif isinstance(ev, h2.events.DataReceived):
                    got += ev.data
                    c.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    c.send_headers(ev.stream_id, [(":status", "200"), ("content-type", "application/dns-message"),
                                                  ("content-length", str(len(body)))])
                    pending = (ev.stream_id, 0)
            while pending:
                sid, off = pending
                n = min(c.local_flow_control_window(sid), c.max_outbound_frame_size, len(body) - off)
                if n <= 0:
                    break
                c.send_data(sid, body[off:off + n], end_stream=off + n == len(body))
                pending = None if off + n == len(body) else (sid, off + n)
                if pending is None:
                    seen = "%s %s %s, %d-byte body" % (req.get(":method"), req.get(":authority"),
                                                       req.get(":path"), len(got))
            s.sendall(c.data_to_send())
    return Server(serve)


def plain_http_server():
    def serve(conn):
        conn.recv(4096)  # the ClientHello
        conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        time.sleep(1)
        return "answered in plain HTTP"
    return Server(serve)


def oversized_record_server():
    """A record header announcing 65535 bytes (more than any TLS record may
    hold), then 400 KB of filler, and the connection kept open."""
    def serve(conn):
        conn.recv(4096)
        conn.sendall(b"\x16\x03\x03\xff\xff" + b"\x00" * 400_000)
        time.sleep(12)  # longer than the client's read time-out
        return "sent an oversized record"
    return Server(serve)


def run(build, pki, args, trusted=True):
    exe = str(pathlib.Path(build) / "tls_check.exe")
    cmd = [WINE, exe, *map(str, args)]
    if trusted:
        cmd = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
               'mount --bind "$0" %s && exec "$@"' % SYSTEM_BUNDLE, str(pki.bundle), *cmd]
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
           "WINEPREFIX": os.environ["WINEPREFIX"], "WINEDEBUG": "-all",
           "WINEDLLOVERRIDES": "mscoree,mshtml="}
    t0 = time.monotonic()
    p = subprocess.run(cmd, capture_output=True, timeout=RUN_LIMIT, env=env)
    return p.stdout.decode("utf-8", "replace").splitlines(), time.monotonic() - t0


def opened(out, versions=("0x0303", "0x0304")):
    """The client's lines with the version taken off the "open" line, which
    must name one of `versions` (TLS 1.2 or 1.3 unless told)."""
    lines = []
    for line in out:
        if line.startswith("open alpn="):
            line, _, version = line.partition(" version=")
            assert version in versions, "the session reports version %r, want one of %s" % (version, versions)
        lines.append(line)
    return lines


def main():
    build = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory(prefix="tls-check-") as d:
        pki = Pki(pathlib.Path(d))
        big = 65536

        def echo(alpn, offer_h2, want_alpn, chunk, read_chunk, send=70000):
            srv = tls_server(pki, alpn=alpn, reply=big, chunk=chunk)
            out, _ = run(build, pki, ["localhost", srv.port, offer_h2, send, read_chunk])
            srv.stop()
            out = opened(out)
            want = ["open alpn=" + want_alpn, "reply %d fnv=%s" % (big, fnv1a(pattern_out(big))), "closed"]
            assert out == want, "client printed %r, want %r (server: %s)" % (out, want, srv.result)
            assert srv.result == "%s, payload %d ok" % (want_alpn or None, send), srv.result

        def h2_exchange(reply):
            srv = h2_server(pki, reply)
            out, _ = run(build, pki, ["localhost", srv.port, 1, "h2", 16384])
            srv.stop()
            out = opened(out)
            want = ["open alpn=h2", "h2 status=200 body=%d fnv=%s code=0" % (reply, fnv1a(pattern_out(reply)))]
            assert out == want, "client printed %r, want %r (server: %s)" % (out, want, srv.result)
            assert srv.result == "POST localhost /dns-query/probe-token, 29-byte body", srv.result

        def server_name(host, want_sni, outcomes):
            srv = tls_server(pki)
            out, _ = run(build, pki, [host, srv.port, 1, 0, 16384])
            srv.stop()
            out = opened(out)
            assert srv.sni == want_sni, "server saw SNI %r, want %r" % (srv.sni, want_sni)
            assert len(out) == 1 and out[0] in outcomes, out
            return out[0]

        def expect_failure(srv, host, trusted, text):
            out, took = run(build, pki, [host, srv.port, 1, 0, 16384], trusted=trusted)
            srv.stop()
            assert len(out) == 1 and out[0].startswith("handshake failed: "), out
            assert text in out[0], out
            return out[0]

        def old_version(only, want):
            # Offered are TLS 1.3 and 1.2 only. Windows refuses the
            # handshake; wine's SChannel completes it, and the session must
            # then report the version truly, for the engine to refuse it.
            srv = tls_server(pki, alpn=("http/1.1",), only=only)
            out, _ = run(build, pki, ["localhost", srv.port, 1, 0, 16384])
            srv.stop()
            assert len(out) == 1, out
            assert out[0].startswith("handshake failed: ") or opened(out, (want,)) == ["open alpn=http/1.1"], out
            return out[0]

        def not_hanging(srv, what):
            out, took = run(build, pki, ["localhost", srv.port, 1, 0, 16384])
            srv.stop()
            assert len(out) == 1 and (out[0].startswith("handshake failed: ") or out[0] == "handshake eof"), out
            assert "timeout" not in out[0], out
            return "%s -> %s (%.1f s)" % (what, out[0], took)

        cases = [
            ("h2 chosen; 70,000 bytes out in several records; 64 KiB back in 16 KiB records, "
             "read 1,000 bytes at a time (records split over feeds)",
             lambda: echo(("h2", "http/1.1"), 1, "h2", 16384, 1000)),
            ("http/1.1 chosen by a server without h2; 64 KiB back in 500-byte records, "
             "read 256 KiB at a time (several records in one feed)",
             lambda: echo(("http/1.1",), 1, "http/1.1", 500, 262144)),
            ("h2 not offered: the server picks http/1.1",
             lambda: echo(("h2", "http/1.1"), 0, "http/1.1", 16384, 16384, send=10)),
            ("a server without ALPN: no protocol",
             lambda: echo(None, 1, "", 16384, 65536, send=1)),
            ("HTTP/2 by nghttp2 on the session: a POST and a 65,000-byte reply in DATA frames",
             lambda: h2_exchange(65000)),
            ("the host name goes out as SNI",
             lambda: server_name("localhost", "localhost", ("open alpn=h2",))),
            # wine matches no IP-address names; Windows takes the IP SAN.
            ("an IP address is checked but never sent as SNI",
             lambda: server_name("127.0.0.1", None, (
                 "open alpn=h2", "handshake failed: tls: failed to verify certificate: "
                 "x509: certificate is not valid for 127.0.0.1"))),
            ("a CA the system does not trust fails",
             lambda: expect_failure(tls_server(pki, cert="stranger"), "localhost", True,
                                    "tls: failed to verify certificate: x509: certificate signed by unknown authority")),
            ("certificate for another host fails",
             lambda: expect_failure(tls_server(pki, cert="wrong"), "localhost", True,
                                    "tls: failed to verify certificate: x509: certificate is not valid for localhost")),
            ("a TLS 1.1-only server: refused, or the session reports 0x0302",
             lambda: old_version(ssl.TLSVersion.TLSv1_1, "0x0302")),
            ("a TLS 1.0-only server: refused, or the session reports 0x0301",
             lambda: old_version(ssl.TLSVersion.TLSv1, "0x0301")),
            ("plain HTTP answer to the ClientHello: handshaking or failed, never a hang",
             lambda: not_hanging(plain_http_server(), "plain HTTP")),
            ("an oversized record: failed at once, not after the read time-out",
             lambda: not_hanging(oversized_record_server(), "oversized record")),
        ]
        for name, case in cases:
            t0 = time.monotonic()
            try:
                note = case()
                print("ok   %s (%.1f s)%s" % (name, time.monotonic() - t0, ": " + note if note else ""))
            except Exception:
                failures += 1
                print("FAIL %s\n%s" % (name, traceback.format_exc()))
    print("tls_check: %d of %d cases failed" % (failures, len(cases)) if failures else
          "tls_check: all %d cases passed" % len(cases))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
