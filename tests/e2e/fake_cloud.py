"""A scriptable fake DoH cloud for the e2e suite.

Runs an asyncio loop in a thread of the pytest process. One listener serves
plain HTTP/1.1 (http://127.0.0.1:PORT) or TLS with ALPN ["h2", "http/1.1"]
(https://localhost:PORT); HTTP/2 is spoken with python3-h2. Every request
is recorded (method, target, path, query string, lower-cased headers, body,
protocol, connection id) so tests can assert on what the agent sent.

What the cloud does is picked from the first label of the query name, lower
cased (the rest of the name is free, so tests can make names unique):

  answers (HTTP 200, application/dns-message)
    anything else       A 192.0.2.1
    sink                A 0.0.0.0
    sink-second         A 192.0.2.1, A 0.0.0.0
    sink-one            A 0.0.0.1
    cname-then-sink     CNAME target.test., target.test. A 0.0.0.0
    aaaa-zero           AAAA ::
    a-empty             A with RDLENGTH 0
    nxdomain, servfail  that RCODE, no answer
    upcase              question and names upper-cased, CNAME + A (names
                        compressed by dnspython, so the agent must expand)
    wrong-id            reply ID = query ID ^ 0x5a5a
    wrong-question      question other.test.
    no-question         empty question section
    no-ctype            no Content-Type header
  bodies
    empty               empty body
    header-only         12-byte body (QDCOUNT 1, nothing after the header)
    trailing            answer followed by 4 stray bytes
    qd2                 QDCOUNT 2 with one question
    an3                 ANCOUNT 3 with two answers
    gzip, gzip-upper, gzip-mixed
                        gzip body, Content-Encoding gzip / GZIP / gZiP
    deflate             zlib body, Content-Encoding deflate
  status and redirects
    status-NNN          HTTP status NNN (with a valid DNS body unless 204/3xx)
    redirect-NNN        NNN with an absolute Location to /hop/0/ok/<hex query>
    redirect-rel        307 with the relative Location ../hop/0/ok/<hex>
    redirect-noloc-NNN  NNN without Location
    redirects-N         a chain of N 307 redirects, then the answer
    slow-redirects      3 redirects of 1.5 s each (4.5 s in all)
  time and faults (HTTP/1.1 unless noted)
    delay-MS            answer after MS milliseconds (HTTP/1.1 and HTTP/2)
    slow-headers        headers after 6 s
    drip                headers at once, then one body byte every 0.4 s
    garbage             bytes that are not HTTP, then close
    reset               TCP reset instead of a reply
    reset-body          headers and half the body, then a TCP reset
    stall-body          headers and half the body, then nothing for 10 s
    close-idle          answer, then close the connection 0.2 s later
                        (a pooled connection the server drops while idle;
                        HTTP/1.1 and HTTP/2)
  HTTP/2 faults
    refuse-stream       RST_STREAM REFUSED_STREAM (RFC 9113 8.7) every time
    refuse-once         REFUSED_STREAM for the first request of this name,
                        then the answer
    goaway              GOAWAY naming an earlier stream (this one was not
                        processed), then close; every time
    goaway-once         the same for the first request of this name

`cloud.override = fn(request, query)` returning a Reply (or None for the
default) scripts a single test.

`FakeCloud(retire_after=N)` retires every HTTP/2 connection after N streams
as nginx's keepalive_requests does: on the N-th request it sends GOAWAY
(NO_ERROR, last-stream-id = that stream), answers the N and closes; streams
above it are never processed (counted in `refused`).
"""

import asyncio
import dataclasses
import gzip
import http
import itertools
import socket
import ssl
import struct
import threading
import time
import warnings
import zlib
from typing import Optional

import dns.flags
import dns.message
import dns.name
import dns.rcode
import dns.rdatatype
import dns.rrset

import h2.config
import h2.errors
import h2.connection
import h2.events
import h2.exceptions
import h2.settings
import hyperframe.frame

DNS_MESSAGE = "application/dns-message"
_REDIRECTS = {300, 301, 302, 303, 304, 305, 306, 307, 308}


@dataclasses.dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    content_type: Optional[str] = DNS_MESSAGE
    headers: list = dataclasses.field(default_factory=list)  # extra (name, value), str or bytes
    reason: Optional[bytes] = None  # HTTP/1.1: the status line's text, instead of the standard one
    delay: float = 0.0  # seconds before the status line / HEADERS
    drip: float = 0.0  # HTTP/1.1: seconds between body bytes
    raw: Optional[bytes] = None  # HTTP/1.1: these bytes instead of a response, then close
    reset: bool = False  # HTTP/1.1: RST instead of a response
    cut: Optional[int] = None  # HTTP/1.1: body bytes sent before cut_mode
    cut_mode: str = "reset"  # "reset" (RST) or "stall" (silence for 10 s)
    close_after: Optional[float] = None  # close the connection this long after the reply
    h2_refuse: bool = False  # HTTP/2: RST_STREAM REFUSED_STREAM instead of a reply
    h2_goaway: bool = False  # HTTP/2: GOAWAY (stream not processed), then close
    h2_raw: Optional[bytes] = None  # HTTP/2: these frame bytes instead of a reply; the connection stays
    unsolicited: Optional[bytes] = None  # HTTP/1.1: written 0.1 s after the reply
    # After `body`, the pieces this callable yields, as fast as the agent
    # takes them (HTTP/1.1 and HTTP/2, within HTTP/2 flow control), for at
    # most 10 s; `length` is then the Content-Length announced (None: none
    # over HTTP/2, len(body) over HTTP/1.1).
    chunks: Optional[object] = None
    length: Optional[int] = None


@dataclasses.dataclass
class Request:
    method: str
    target: str  # request target as sent (path and query string)
    headers: dict  # lower-cased names; the last value of each
    body: bytes
    protocol: str  # "HTTP/1.1" or "h2"
    tls: bool
    conn_id: int
    time: float
    qname: str = ""  # lower-cased query name, "" when undecodable

    @property
    def path(self):
        return self.target.split("?", 1)[0]

    @property
    def query(self):
        return self.target.split("?", 1)[1] if "?" in self.target else None


def _latin1(text):
    """A header piece as it goes on the wire: bytes as they are (a hostile
    test's own), text in Latin-1."""
    return text if isinstance(text, bytes) else text.encode("latin-1")


def _answer(query, kind):
    """The DNS reply (wire) for an answering kind."""
    r = dns.message.make_response(query)
    r.flags |= dns.flags.RA
    name = query.question[0].name if query.question else dns.name.root

    def add(owner, rtype, *rdatas):
        r.answer.append(dns.rrset.from_text(owner, 60, "IN", rtype, *rdatas))

    if kind == "sink":
        add(name, "A", "0.0.0.0")
    elif kind == "sink-second":
        add(name, "A", "192.0.2.1", "0.0.0.0")
    elif kind == "sink-one":
        add(name, "A", "0.0.0.1")
    elif kind == "cname-then-sink":
        add(name, "CNAME", "target.test.")
        add("target.test.", "A", "0.0.0.0")
    elif kind == "aaaa-zero":
        add(name, "AAAA", "::")
    elif kind == "nxdomain":
        r.set_rcode(dns.rcode.NXDOMAIN)
    elif kind == "servfail":
        r.set_rcode(dns.rcode.SERVFAIL)
    elif kind == "upcase":
        up = dns.name.from_text(name.to_text().upper())
        r.question[0].name = up
        target = dns.name.from_text("TARGET." + up.to_text())
        add(up, "CNAME", target.to_text())
        add(target, "A", "192.0.2.7")
    elif kind == "wrong-question":
        r.question[0].name = dns.name.from_text("other.test.")
        add("other.test.", "A", "192.0.2.1")
    elif kind == "no-question":
        r.question = []
        add(name, "A", "192.0.2.1")
    elif kind == "an3":
        add(name, "A", "192.0.2.1", "192.0.2.2")
    else:
        add(name, "A", "192.0.2.1")
    wire = r.to_wire(want_shuffle=False)  # keep the record order scripted above
    if kind == "a-empty":
        # One A record with RDLENGTH 0, which dnspython cannot build.
        head = struct.pack("!HHHHHH", query.id, 0x8180, 1, 1, 0, 0)
        q = query.question[0]
        wire = head + q.name.to_wire() + struct.pack("!HH", q.rdtype, q.rdclass)
        wire += b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 0)
    elif kind == "wrong-id":
        wire = struct.pack("!H", query.id ^ 0x5A5A) + wire[2:]
    elif kind == "an3":
        wire = wire[:6] + struct.pack("!H", 3) + wire[8:]
    return wire


class FakeCloud:
    """The fake cloud server; start() before use, stop() at the end."""

    def __init__(self, tls=False, certfile=None, keyfile=None, h2=True, stream_limit=1000,
                 read_chunk=65535, rcvbuf=None, host="127.0.0.1", retire_after=None, tls_version=None,
                 port=0):
        self.tls = tls
        self.tls_version = tls_version  # an ssl.TLSVersion: that one only (older ones need SECLEVEL 0)
        self.host = host  # "::1": an IPv6 listener, named by its literal in the URL
        self.h2 = h2
        self.stream_limit = stream_limit  # SETTINGS_MAX_CONCURRENT_STREAMS
        self.retire_after = retire_after  # HTTP/2 streams a connection serves in all
        self.refused = 0  # streams above a retiring connection's last-stream-id
        self.streams_per_conn = {}  # HTTP/2 conn_id -> requests received on it
        # HTTP/2: bytes per read, with a pause between reads when small, and
        # the sockets' receive buffer: a slow reader fills the client's
        # socket, so that its writes go out in part.
        self.read_chunk = read_chunk
        self.rcvbuf = rcvbuf
        self.h2_errors = []  # what the strict HTTP/2 parser (python3-h2) rejected
        self.open_now = 0  # connections open right now
        self._certfile, self._keyfile = certfile, keyfile
        self.requests = []
        self.connections = 0  # TCP (and TLS) connections accepted
        self.max_streams = 0  # most HTTP/2 streams open at once on one connection
        self.override = None
        self.port = None
        self._bind_port = port  # 0: a free one; else that one (a cloud back on its port)
        self._ids = itertools.count(1)
        self._loop = None
        self._thread = None
        self._server = None

    # -- control, from the test thread --------------------------------------

    @property
    def url(self):
        if ":" in self.host:
            host = "[%s]" % self.host
        else:
            host = "localhost" if self.tls else self.host
        return "%s://%s:%d" % ("https" if self.tls else "http", host, self.port)

    def start(self):
        ready = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(ready,), daemon=True)
        self._thread.start()
        if not ready.wait(10):
            raise RuntimeError("fake cloud did not start")
        return self

    def stop(self):
        if self._loop is None:
            return
        fut = asyncio.run_coroutine_threadsafe(self._shutdown(), self._loop)
        try:
            fut.result(5)
        except Exception:
            pass
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(5)

    def reset(self):
        self.requests.clear()
        self.connections = 0
        self.refused = 0
        self.streams_per_conn.clear()
        self.max_streams = 0
        self.override = None

    def requests_for(self, qname):
        qname = qname.lower().rstrip(".") + "."
        return [r for r in list(self.requests) if r.qname == qname]

    def wait_requests(self, qname, n, timeout=6.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.requests_for(qname)
            if len(got) >= n:
                return got
            time.sleep(0.05)
        return self.requests_for(qname)

    # -- the loop thread -----------------------------------------------------

    def _run(self, ready):
        self._loop = asyncio.new_event_loop()
        self._loop.set_exception_handler(lambda loop, ctx: None)  # TLS failures are expected
        asyncio.set_event_loop(self._loop)
        ctx = None
        if self.tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(self._certfile, self._keyfile)
            ctx.set_alpn_protocols(["h2", "http/1.1"] if self.h2 else ["http/1.1"])
            if self.tls_version is not None:
                with warnings.catch_warnings():  # TLS 1.0 and 1.1 are deprecated in Python too
                    warnings.simplefilter("ignore", DeprecationWarning)
                    ctx.set_ciphers("DEFAULT@SECLEVEL=0")
                    ctx.minimum_version = ctx.maximum_version = self.tls_version
        sock = socket.socket(socket.AF_INET6 if ":" in self.host else socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if self.rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
        sock.bind((self.host, self._bind_port))
        self._server = self._loop.run_until_complete(
            asyncio.start_server(self._on_conn, sock=sock, ssl=ctx, backlog=1024))
        self.port = self._server.sockets[0].getsockname()[1]
        ready.set()
        self._loop.run_forever()
        self._loop.close()

    async def _shutdown(self):
        self._server.close()
        for t in asyncio.all_tasks():
            if t is not asyncio.current_task():
                t.cancel()

    async def _on_conn(self, reader, writer):
        self.connections += 1
        self.open_now += 1
        conn_id = next(self._ids)
        try:
            sslobj = writer.get_extra_info("ssl_object")
            if sslobj is not None and sslobj.selected_alpn_protocol() == "h2":
                await self._serve_h2(reader, writer, conn_id)
            else:
                await self._serve_h1(reader, writer, conn_id)
        except (ConnectionError, asyncio.IncompleteReadError, ssl.SSLError, OSError):
            pass
        finally:
            self.open_now -= 1
            try:
                writer.close()
            except Exception:
                pass

    def _record(self, req):
        body = req.body
        if req.path.startswith("/hop/"):
            try:
                body = bytes.fromhex(req.path.split("/")[4])
            except (IndexError, ValueError):
                body = b""
        query = None
        try:
            query = dns.message.from_wire(body)
            if query.question:
                req.qname = query.question[0].name.to_text().lower()
        except Exception:
            query = None
        self.requests.append(req)
        return query

    def _decide(self, req, query):
        if query is None:
            return Reply(status=400, body=b"", content_type=None)
        if self.override is not None:
            r = self.override(req, query)
            if r is not None:
                return r
        kind = query.question[0].name.labels[0].decode("latin-1").lower() if query.question else ""
        hexq = query.to_wire().hex()
        base = "%s://%s" % ("https" if req.tls else "http",
                            req.headers.get("host") or req.headers.get(":authority"))

        if req.path.startswith("/hop/"):
            _, _, remaining, hop_kind, _ = req.path.split("/", 4)
            remaining = int(remaining)
            if hop_kind == "ok" or remaining == 0:
                return Reply(body=_answer(query, "ok"), delay=1.5 if hop_kind == "slow" else 0)
            return Reply(status=307, content_type=None, delay=1.5 if hop_kind == "slow" else 0,
                         headers=[("Location", "/hop/%d/%s/%s" % (remaining - 1, hop_kind, hexq))])

        if kind.startswith("status-"):
            code = int(kind[7:])
            body = b"" if code == 204 or code in _REDIRECTS else _answer(query, "ok")
            return Reply(status=code, body=body)
        if kind.startswith("redirect-noloc-"):
            return Reply(status=int(kind[15:]), content_type=None)
        if kind == "redirect-rel":
            return Reply(status=307, content_type=None,
                         headers=[("Location", "../hop/0/ok/" + hexq)])
        if kind.startswith("redirect-"):
            return Reply(status=int(kind[9:]), content_type=None,
                         headers=[("Location", "%s/hop/0/ok/%s" % (base, hexq))])
        if kind.startswith("redirects-"):
            n = int(kind[10:])
            return Reply(status=307, content_type=None,
                         headers=[("Location", "/hop/%d/chain/%s" % (n - 1, hexq))])
        if kind == "slow-redirects":
            return Reply(status=307, content_type=None, delay=1.5,
                         headers=[("Location", "/hop/2/slow/%s" % hexq)])
        if kind.startswith("delay-"):
            return Reply(body=_answer(query, "ok"), delay=int(kind[6:]) / 1000.0)
        if kind == "slow-headers":
            return Reply(body=_answer(query, "ok"), delay=6.0)
        if kind == "drip":
            return Reply(body=_answer(query, "ok"), drip=0.4)
        if kind == "garbage":
            return Reply(raw=b"this is not HTTP at all\r\n\r\n")
        if kind == "reset":
            return Reply(reset=True)
        if kind in ("reset-body", "stall-body"):
            body = _answer(query, "ok")
            return Reply(body=body, cut=len(body) // 2, cut_mode=kind.split("-")[0])
        if kind == "close-idle":
            return Reply(body=_answer(query, "ok"), close_after=0.2)
        if kind == "refuse-stream":
            return Reply(h2_refuse=True)
        if kind == "goaway":
            return Reply(h2_goaway=True)
        if kind in ("refuse-once", "goaway-once"):
            if len(self.requests_for(req.qname)) > 1:
                return Reply(body=_answer(query, "ok"))
            return Reply(h2_refuse=True) if kind == "refuse-once" else Reply(h2_goaway=True)
        if kind == "empty":
            return Reply(body=b"")
        if kind == "header-only":
            return Reply(body=struct.pack("!HHHHHH", query.id, 0x8180, 1, 0, 0, 0))
        if kind == "trailing":
            return Reply(body=_answer(query, "ok") + b"\xde\xad\xbe\xef")
        if kind == "qd2":
            wire = _answer(query, "nxdomain")
            return Reply(body=wire[:4] + struct.pack("!H", 2) + wire[6:])
        if kind in ("gzip", "gzip-upper", "gzip-mixed"):
            ce = {"gzip": "gzip", "gzip-upper": "GZIP", "gzip-mixed": "gZiP"}[kind]
            return Reply(body=gzip.compress(_answer(query, "ok")),
                         headers=[("Content-Encoding", ce)])
        if kind == "deflate":
            return Reply(body=zlib.compress(_answer(query, "ok")),
                         headers=[("Content-Encoding", "deflate")])
        if kind == "no-ctype":
            return Reply(body=_answer(query, "ok"), content_type=None)
        return Reply(body=_answer(query, kind))

    # -- HTTP/1.1 ----------------------------------------------------------------

    async def _serve_h1(self, reader, writer, conn_id):
        tls = writer.get_extra_info("ssl_object") is not None
        while True:
            try:
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 70)
            except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError):
                return
            lines = head.decode("latin-1").split("\r\n")
            try:
                method, target, _ = lines[0].split(" ", 2)
            except ValueError:
                return
            headers = {}
            for line in lines[1:]:
                if ":" in line:
                    k, v = line.split(":", 1)
                    headers[k.strip().lower()] = v.strip()
            n = int(headers.get("content-length", "0") or 0)
            body = await reader.readexactly(n) if n else b""
            req = Request(method, target, headers, body, "HTTP/1.1", tls, conn_id, time.monotonic())
            reply = self._decide(req, self._record(req))
            if not await self._write_h1(writer, reply):
                return

    async def _write_h1(self, writer, reply):
        if reply.delay:
            await asyncio.sleep(reply.delay)
        if reply.reset:
            sock = writer.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            writer.transport.abort()
            return False
        if reply.raw is not None:
            writer.write(reply.raw)
            await writer.drain()
            return False
        try:
            phrase = http.HTTPStatus(reply.status).phrase
        except ValueError:
            phrase = "Whatever"
        if reply.reason is not None:
            phrase = reply.reason
        out = [b"HTTP/1.1 %d " % reply.status + _latin1(phrase)]
        if reply.content_type:
            out.append(b"Content-Type: " + _latin1(reply.content_type))
        if reply.status != 204:
            out.append(b"Content-Length: %d" % (len(reply.body) if reply.length is None else reply.length))
        out += [_latin1(k) + b": " + _latin1(v) for k, v in reply.headers]
        writer.write(b"\r\n".join(out) + b"\r\n\r\n")
        if reply.cut is not None:
            writer.write(reply.body[:reply.cut])
            await writer.drain()
            if reply.cut_mode == "stall":
                await asyncio.sleep(10)
            else:
                sock = writer.get_extra_info("socket")
                if sock is not None:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                writer.transport.abort()
            return False
        if reply.close_after is not None:
            writer.write(reply.body)
            await writer.drain()
            await asyncio.sleep(reply.close_after)
            return False
        if reply.chunks is not None:
            writer.write(reply.body)
            give_up = time.monotonic() + 10
            for piece in reply.chunks():
                if writer.is_closing() or time.monotonic() > give_up:
                    return False
                writer.write(piece)
                await writer.drain()
            return reply.length is None
        if not reply.drip:
            writer.write(reply.body)
            await writer.drain()
            if reply.unsolicited is not None:
                await asyncio.sleep(0.1)
                writer.write(reply.unsolicited)
                await writer.drain()
            return True
        await writer.drain()
        give_up = time.monotonic() + 10
        for i in range(len(reply.body)):
            if writer.is_closing() or time.monotonic() > give_up:
                return False
            writer.write(reply.body[i:i + 1])
            await writer.drain()
            await asyncio.sleep(reply.drip)
        return True

    # -- HTTP/2 ------------------------------------------------------------------

    async def _send_h2_pieces(self, conn, writer, sid, reply):
        """DATA frames of body + chunks() as the flow-control windows allow
        (the receive loop applies the agent's WINDOW_UPDATEs)."""
        give_up = time.monotonic() + 10

        def pieces():
            if reply.body:
                yield reply.body
            yield from reply.chunks()

        for piece in pieces():
            view = memoryview(piece)
            while view:
                if time.monotonic() > give_up or writer.is_closing():
                    return
                try:
                    room = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
                except (h2.exceptions.StreamClosedError, h2.exceptions.NoSuchStreamError, KeyError):
                    return  # the agent reset the stream
                if room <= 0:
                    await asyncio.sleep(0.002)
                    continue
                conn.send_data(sid, bytes(view[:room]))
                view = view[room:]
                writer.write(conn.data_to_send())
                await writer.drain()
        conn.end_stream(sid)
        writer.write(conn.data_to_send())

    async def _serve_h2(self, reader, writer, conn_id):
        conn = h2.connection.H2Connection(
            config=h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        conn.local_settings = h2.settings.Settings(
            client=False,
            initial_values={h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: self.stream_limit})
        conn.initiate_connection()
        writer.write(conn.data_to_send())
        streams = {}
        open_now = [0]
        tasks = set()
        last_sid = [None]  # set once the connection is retired
        self.streams_per_conn[conn_id] = 0

        def retired_and_done():
            return last_sid[0] is not None and not streams and open_now[0] == 0

        async def respond(sid, headers, body):
            req = Request(headers.get(":method", ""), headers.get(":path", ""), headers,
                          bytes(body), "h2", True, conn_id, time.monotonic())
            reply = self._decide(req, self._record(req))
            try:
                if reply.delay:
                    await asyncio.sleep(reply.delay)
                if reply.h2_refuse:
                    conn.reset_stream(sid, error_code=h2.errors.ErrorCodes.REFUSED_STREAM)
                    writer.write(conn.data_to_send())
                    return
                if reply.h2_raw is not None:
                    writer.write(reply.h2_raw)  # behind the h2 library's back
                    return
                if reply.h2_goaway:
                    conn.close_connection(error_code=h2.errors.ErrorCodes.NO_ERROR,
                                          last_stream_id=max(0, sid - 2))
                    writer.write(conn.data_to_send())
                    await writer.drain()
                    writer.close()
                    return
                out = [(":status", str(reply.status))]
                if reply.content_type:
                    out.append(("content-type", reply.content_type))
                if reply.chunks is None:
                    out.append(("content-length", str(len(reply.body))))
                elif reply.length is not None:
                    out.append(("content-length", str(reply.length)))
                out += [(k.lower(), v) for k, v in reply.headers]
                if reply.chunks is not None:
                    conn.send_headers(sid, out)
                    writer.write(conn.data_to_send())
                    await self._send_h2_pieces(conn, writer, sid, reply)
                    return
                conn.send_headers(sid, out, end_stream=not reply.body)
                if reply.body:
                    conn.send_data(sid, reply.body, end_stream=True)
                writer.write(conn.data_to_send())
                if reply.close_after is not None:
                    await asyncio.sleep(reply.close_after)
                    writer.close()
            except (h2.exceptions.H2Error, ConnectionError):
                pass
            finally:
                open_now[0] -= 1
                if retired_and_done():
                    writer.close()  # the last replies and close_notify together

        while True:
            data = await reader.read(self.read_chunk)
            if not data:
                return
            if self.read_chunk < 65535:
                await asyncio.sleep(0.001)
            try:
                events = conn.receive_data(data)
            except h2.exceptions.ProtocolError as e:
                self.h2_errors.append("%s: %r" % (type(e).__name__, e))
                writer.write(conn.data_to_send())
                return
            for ev in events:
                if last_sid[0] is not None and getattr(ev, "stream_id", 0) > last_sid[0]:
                    if isinstance(ev, h2.events.RequestReceived):
                        self.refused += 1
                    elif isinstance(ev, h2.events.DataReceived):
                        conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    continue  # RFC 9113 6.8: above last-stream-id, never processed
                if isinstance(ev, h2.events.RequestReceived):
                    streams[ev.stream_id] = (dict(ev.headers), bytearray())
                    open_now[0] += 1
                    self.max_streams = max(self.max_streams, open_now[0])
                    self.streams_per_conn[conn_id] += 1
                    if self.retire_after is not None and self.streams_per_conn[conn_id] == self.retire_after:
                        # h2 sends nothing on a stream once it has sent GOAWAY
                        # itself: the frame goes behind its back, after what
                        # it has queued.
                        last_sid[0] = ev.stream_id
                        writer.write(conn.data_to_send())
                        writer.write(hyperframe.frame.GoAwayFrame(
                            0, last_stream_id=ev.stream_id, error_code=0).serialize())
                elif isinstance(ev, h2.events.DataReceived):
                    if ev.stream_id in streams:
                        streams[ev.stream_id][1].extend(ev.data)
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    hdrs, body = streams.pop(ev.stream_id, ({}, b""))
                    t = asyncio.ensure_future(respond(ev.stream_id, hdrs, body))
                    tasks.add(t)
                    t.add_done_callback(tasks.discard)
                elif isinstance(ev, h2.events.StreamReset):
                    if streams.pop(ev.stream_id, None) is not None:
                        open_now[0] -= 1
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    writer.write(conn.data_to_send())
                    return
            writer.write(conn.data_to_send())
            await writer.drain()
