"""Smoke test of brelvane-agent.exe under wine, over loopback only.

    WINEPREFIX=... /usr/bin/python3 tests/win/smoke.py BUILD_DIR

BUILD_DIR is the Windows build tree (it holds cmd/agent/brelvane-agent.exe
and add_root_ca.exe). The fake cloud and the fake fallback are the e2e
suite's own (tests/e2e/fake_cloud.py, fake_fallback.py). Every wait is
bounded and every process started here is ended by its PID. Exit status 0
when every check passed, 1 otherwise.
"""

import os
import pathlib
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))

import dns.message  # noqa: E402

import dnswire  # noqa: E402
from fake_cloud import FakeCloud  # noqa: E402
from fake_fallback import ANSWER as FALLBACK_ANSWER, FakeFallback  # noqa: E402

WINE = "/usr/lib/wine/wine64"  # not /usr/bin/wine: no "wine32 is missing" notice
CLOUD_ANSWER = "192.0.2.1"
TOKEN = "tok-0123456789abcdef-XYZ"
PREFIX = re.compile(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
STOP = "[INFO] Encerrando Brelvane Agent..."
RULE = "=" * 70
SHIELD = "\U0001F6E1\uFE0F"
START_LIMIT = 60.0  # wine starts slowly on a loaded machine


def wine_env():
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
           "WINEPREFIX": os.environ["WINEPREFIX"], "WINEDEBUG": "-all",
           "WINEDLLOVERRIDES": "mscoree,mshtml="}
    if "HOME" in os.environ:
        env["HOME"] = os.environ["HOME"]
    return env


def free_port():
    """A port free for both UDP and TCP on 127.0.0.1."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.bind(("127.0.0.1", 0))
            port = u.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
                try:
                    t.bind(("127.0.0.1", port))
                except OSError:
                    continue
            return port
    raise RuntimeError("no free port")


class Agent:
    """One brelvane-agent.exe under wine, stdout and stderr captured as bytes."""

    def __init__(self, exe, args):
        self.proc = subprocess.Popen([WINE, str(exe), *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=wine_env())
        self.out, self.err = bytearray(), bytearray()
        self._cv = threading.Condition()
        self._readers = [threading.Thread(target=self._pump, args=(s, b), daemon=True)
                         for s, b in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for t in self._readers:
            t.start()

    def _pump(self, stream, buf):
        for chunk in iter(lambda: stream.read1(4096), b""):
            with self._cv:
                buf.extend(chunk)
                self._cv.notify_all()

    @property
    def stderr(self):
        with self._cv:
            return self.err.decode("utf-8", "replace")

    def expect_log(self, text, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for line in self.err.decode("utf-8", "replace").splitlines():
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._alive_readers()):
                    raise AssertionError("log line %r not seen in:\n%s" % (text, self.stderr))
                self._cv.wait(min(left, 0.2))

    def _alive_readers(self):
        return any(t.is_alive() for t in self._readers)

    def wait_udp(self, port, timeout=START_LIMIT):
        """The port answers a query (the ready line comes before the sockets)."""
        deadline = time.monotonic() + timeout
        q = dns.message.make_query("ready.smoke.test.", "A").to_wire()
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("agent ended early, status %s:\n%s" % (self.proc.returncode, self.stderr))
            try:
                dnswire.udp_raw(q, port, timeout=1.0)
                return
            except (OSError, TimeoutError):
                time.sleep(0.2)
        raise AssertionError("agent did not answer on %d:\n%s" % (port, self.stderr))

    def wait_exit(self, timeout=30.0):
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("agent did not end within %.0f s:\n%s" % (timeout, self.stderr))
        for t in self._readers:
            t.join(5)
        return rc

    def interrupt(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGINT)  # wine turns it into CTRL_C_EVENT

    def kill(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass


def check_clean_stderr(a):
    """UTF-8, no CR, every line whole and with its date and time; the stop
    line begins with a line break, so its prefix stands alone before it."""
    raw = bytes(a.err)
    assert b"\r" not in raw, raw
    assert raw.endswith(b"\n"), raw
    lines = raw.decode("utf-8").split("\n")[:-1]
    assert lines[-1] == STOP and PREFIX.fullmatch(lines[-2]), lines[-2:]
    for line in lines[:-2]:
        assert PREFIX.match(line), "line without date/time prefix: %r" % line


def header(flags=0x0100, qd=1, an=0, ns=0, ar=0, ident=0x1234):
    return struct.pack("!HHHHHH", ident, flags, qd, an, ns, ar)


def question(name, qtype=1):
    wire = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\x00"
    return wire + struct.pack("!HH", qtype, 1)


def query(port, name, tcp=False, timeout=12.0):
    q = dns.message.make_query(name, "A")
    wire = (dnswire.tcp_raw if tcp else dnswire.udp_raw)(q.to_wire(), port, timeout=timeout)
    r = dns.message.from_wire(wire)
    assert r.id == q.id
    return r


def first_address(r):
    assert r.answer, r.to_text()
    return r.answer[0][0].address


# -- checks -----------------------------------------------------------------


class Smoke:
    def __init__(self, build):
        self.build = pathlib.Path(build)
        self.exe = self.build / "cmd" / "agent" / "brelvane-agent.exe"
        self.failures = []
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="brelvane-win-smoke-"))
        self.started = []

    def agent(self, server, port, fallback):
        a = Agent(self.exe, ["-server", server, "-token", TOKEN, "-listen", "127.0.0.1:%d" % port,
                             "-fallback", fallback])
        self.started.append(a)
        return a

    def run(self, name, fn, *args):
        t0 = time.monotonic()
        try:
            fn(*args)
            print("ok    %-28s %5.1f s" % (name, time.monotonic() - t0), flush=True)
        except Exception as e:  # every check runs; the failures are listed at the end
            self.failures.append(name)
            print("FAIL  %-28s %s" % (name, e), flush=True)
            traceback.print_exc()

    def stop(self, a, want=0):
        a.interrupt()
        rc = a.wait_exit(20)
        assert rc == want, "exit status %s, want %s:\n%s" % (rc, want, a.stderr)
        return rc

    # The usage screen: exact bytes, UTF-8, no CR, status 1.
    def usage_screen(self):
        p = subprocess.run([WINE, str(self.exe)], capture_output=True, timeout=START_LIMIT,
                           stdin=subprocess.DEVNULL, env=wine_env())
        assert p.returncode == 1, p.returncode
        want = (RULE + "\n  " + SHIELD + "  Brelvane Client Agent - Proteção e Auditoria Corporativa Remota\n"
                + RULE + "\nUso obrigatório:\n").encode("utf-8")
        assert p.stdout.startswith(want), p.stdout
        example, tail = p.stdout[len(want):].decode("utf-8").split("\n", 1)
        assert re.fullmatch(r"  brelvane-agent -server https://\S+ -token \S+", example), example
        assert tail == "\nOpções adicionais:\n", tail
        assert b"\r" not in p.stdout and b"\r" not in p.stderr
        lines = p.stderr.decode("utf-8").split("\n")
        assert lines[-1] == "" and len(lines) == 9, lines
        assert lines[0] == "  -fallback string" and lines[6] == "  -token string", lines
        assert "contingência" in lines[1] and "autenticação" in lines[7], lines

    # One agent on the plain HTTP cloud: the listeners, the rejection
    # replies, and the exchange through the HTTP engine.
    def http_agent(self, cloud, fallback):
        port = free_port()
        a = self.agent(cloud.url, port, fallback.addr)
        a.wait_udp(port)

        def answered():
            assert first_address(query(port, "plain-udp.smoke.test.")) == CLOUD_ANSWER
            assert first_address(query(port, "plain-tcp.smoke.test.", tcp=True)) == CLOUD_ANSWER
            a.expect_log("[OK] plain-udp.smoke.test. (Nuvem DoH)")
            req = cloud.requests_for("plain-udp.smoke.test.")[0]
            assert (req.method, req.path) == ("POST", "/dns-query/" + TOKEN), req
            assert req.headers["content-type"] == "application/dns-message", req.headers
            assert req.headers["accept-encoding"] == "gzip", req.headers

        def rejections():
            # RFC 1035 4.1.1: no question is FORMERR; opcode STATUS is NOTIMP.
            for wire, want in ((header(0x0100, qd=0), "1234 8101 0000 0000 0000 0000"),
                               (header(0x1000) + question("st.test"), "1234 9004 0000 0000 0000 0000")):
                for tcp in (False, True):
                    got = (dnswire.tcp_raw if tcp else dnswire.udp_raw)(wire, port, timeout=10)
                    assert got == bytes.fromhex(want.replace(" ", "")), (tcp, got.hex())

        def non200_to_fallback():
            assert first_address(query(port, "status-500.smoke.test.")) == FALLBACK_ANSWER
            a.expect_log("[FALLBACK] Falha na nuvem (")

        def gzip():
            for kind in ("gzip", "gzip-upper"):
                name = "%s.smoke.test." % kind
                assert first_address(query(port, name)) == CLOUD_ANSWER, kind
                a.expect_log("[OK] %s (Nuvem DoH)" % name)

        def redirects():
            for kind, ok, n, method in (("redirect-302", True, 2, "GET"), ("redirect-307", True, 2, "POST"),
                                        ("redirects-9", True, 10, "POST"), ("redirects-10", False, 10, "POST")):
                name = "%s.smoke.test." % kind
                got = first_address(query(port, name))
                assert got == (CLOUD_ANSWER if ok else FALLBACK_ANSWER), (kind, got)
                reqs = cloud.requests_for(name)
                assert len(reqs) == n, (kind, len(reqs))
                for follow in reqs[1:]:
                    assert follow.method == method and follow.path.startswith("/hop/"), (kind, follow)
                    assert follow.body == (reqs[0].body if method == "POST" else b""), kind
                    assert "referer" not in follow.headers, kind

        def concurrent():
            # Many exchanges in flight on one loop; every reply must still
            # reach the query it belongs to.
            names = ["delay-300.c%02d.smoke.test." % i for i in range(20)]
            got = {}

            def one(n):
                try:
                    got[n] = first_address(query(port, n))
                except Exception as e:  # reported below
                    got[n] = e
            threads = [threading.Thread(target=one, args=(n,)) for n in names]
            for t in threads:
                t.start()
            for t in threads:
                t.join(20)
            assert all(got.get(n) == CLOUD_ANSWER for n in names), got

        def deadline():
            t0 = time.monotonic()
            assert first_address(query(port, "slow-headers.smoke.test.", timeout=15)) == FALLBACK_ANSWER
            took = time.monotonic() - t0
            assert 3.8 <= took < 7.0, took  # 4 s, and wine's slack

        try:
            self.run("udp and tcp answered", answered)
            self.run("formerr and notimp", rejections)
            self.run("non-200 to the fallback", non200_to_fallback)
            self.run("gzip", gzip)
            self.run("redirect rules", redirects)
            self.run("20 queries at once", concurrent)
            self.run("4 s deadline", deadline)

            def stop():
                self.stop(a, 0)
                a.expect_log(STOP)
                check_clean_stderr(a)
            self.run("sigint stops, status 0", stop)
        finally:
            a.kill()

    # HTTPS on the host name localhost, the test CA in the prefix's ROOT store.
    def https_agent(self, cloud, fallback):
        port = free_port()
        a = self.agent(cloud.url, port, fallback.addr)
        try:
            a.wait_udp(port)
            got = first_address(query(port, "tls.smoke.test."))
            assert got == CLOUD_ANSWER, (got, a.stderr)
            a.expect_log("[OK] tls.smoke.test. (Nuvem DoH)")
            assert cloud.requests_for("tls.smoke.test.")[0].tls
            self.stop(a, 0)
        finally:
            a.kill()

    # A certificate from the trusted CA for another host name: the system's
    # chain check with the host name refuses it, and the query goes to the
    # fallback.
    def https_wrong_host(self, cloud, fallback):
        port = free_port()
        a = self.agent(cloud.url, port, fallback.addr)
        try:
            a.wait_udp(port)
            assert first_address(query(port, "wrong-host.smoke.test.")) == FALLBACK_ANSWER
            a.expect_log("[FALLBACK] Falha na nuvem (")
            assert not cloud.requests_for("wrong-host.smoke.test.")
            self.stop(a, 0)
        finally:
            a.kill()

    def udp_taken(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as hold:
            hold.bind(("127.0.0.1", 0))
            port = hold.getsockname()[1]
            a = self.agent("http://127.0.0.1:9", port, "127.0.0.1:9")
            try:
                rc = a.wait_exit(START_LIMIT)
                assert rc == 1, (rc, a.stderr)
                a.expect_log("[ERRO] Falha ao iniciar UDP local: ")
                assert STOP not in a.stderr
            finally:
                a.kill()

    # TCP taken: UDP still serves. This agent's server URL also carries user
    # information, which goes as Basic credentials (RFC 9110 11) and is
    # masked in the banner.
    def tcp_taken(self, cloud, fallback):
        port = free_port()
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as hold:
            hold.bind(("127.0.0.1", port))
            hold.listen(1)
            server = cloud.url.replace("http://", "http://user:s3cret-pw@")
            a = self.agent(server, port, fallback.addr)
            try:
                a.expect_log("[AVISO] TCP local não disponível: ", timeout=START_LIMIT)
                a.wait_udp(port)
                assert first_address(query(port, "auth.smoke.test.")) == CLOUD_ANSWER
                req = cloud.requests_for("auth.smoke.test.")[0]
                assert req.headers["authorization"] == "Basic dXNlcjpzM2NyZXQtcHc=", req.headers
                self.stop(a, 0)
                assert "s3cret" not in a.stderr and "user:***@" in a.stderr, a.stderr
            finally:
                a.kill()

    # Non-ASCII command lines arrive as typed (read as UTF-16, passed on in
    # UTF-8): the banner, the request target and the escaping are those of
    # the Linux build for the same token.
    def utf8_tokens(self, cloud, fallback):
        for token, masked in (("abcdeéXYZWVU", "abcde...ZWVU"), ("αβγδεζηθ", "αβγ...ηθ")):
            port = free_port()
            a = Agent(self.exe, ["-server", cloud.url, "-token", token, "-listen", "127.0.0.1:%d" % port,
                                 "-fallback", fallback.addr])
            self.started.append(a)
            try:
                a.wait_udp(port)
                name = "utf8-%d.smoke.test." % port
                assert first_address(query(port, name)) == CLOUD_ANSWER
                assert a.expect_log("  Token Dispositivo: ").endswith(": " + masked), a.stderr
                req = cloud.requests_for(name)[0]
                assert req.path == "/dns-query/" + urllib.parse.quote(token), req.path
                self.stop(a, 0)
                bytes(a.err).decode("utf-8")  # strictly UTF-8
                assert token.encode() not in bytes(a.err)
            finally:
                a.kill()

    def utf8_listen_host(self):
        listen = "servidör-ção.invalid:%d" % free_port()
        a = Agent(self.exe, ["-server", "http://127.0.0.1:9", "-token", TOKEN, "-listen", listen,
                             "-fallback", "127.0.0.1:9"])
        self.started.append(a)
        try:
            assert a.wait_exit(START_LIMIT) == 1, a.stderr
            bytes(a.err).decode("utf-8")
            a.expect_log("  Escuta Local   : %s (UDP/TCP)" % listen)
            assert listen in a.expect_log("[ERRO] Falha ao iniciar UDP local: ")
        finally:
            a.kill()

    # The program's name in "Usage of %s:" is the first word as typed.
    def utf8_program_name(self):
        exe = self.tmp / "agente-ção.exe"
        exe.write_bytes(self.exe.read_bytes())
        p = subprocess.run([WINE, str(exe), "-h"], capture_output=True, timeout=START_LIMIT,
                           stdin=subprocess.DEVNULL, env=wine_env())
        assert p.returncode == 0, p.returncode
        first = p.stderr.decode("utf-8").split("\n")[0]
        assert first.startswith("Usage of ") and first.endswith("agente-ção.exe:"), first

    def certs(self):
        d = self.tmp
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

        def ossl(*args):
            subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=30)
        ossl("req", "-x509", *ec, "-keyout", str(d / "ca.key"), "-out", str(d / "ca.crt"), "-days", "2",
             "-subj", "/CN=Brelvane Wine Smoke CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        for leaf, host in (("localhost", "localhost"), ("wrong", "wrong-host.invalid")):
            (d / (leaf + ".ext")).write_text("subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n"
                                             "extendedKeyUsage=serverAuth\n" % host)
            ossl("req", *ec, "-keyout", str(d / (leaf + ".key")), "-out", str(d / (leaf + ".csr")),
                 "-subj", "/CN=" + host)
            ossl("x509", "-req", "-in", str(d / (leaf + ".csr")), "-CA", str(d / "ca.crt"),
                 "-CAkey", str(d / "ca.key"), "-CAcreateserial", "-out", str(d / (leaf + ".crt")),
                 "-days", "2", "-extfile", str(d / (leaf + ".ext")))
        ossl("x509", "-in", str(d / "ca.crt"), "-outform", "der", "-out", str(d / "ca.der"))
        p = subprocess.run([WINE, str(self.build / "add_root_ca.exe"), str(d / "ca.der")], capture_output=True,
                           timeout=START_LIMIT, env=wine_env())
        assert p.returncode == 0, p.stderr
        return d

    def main(self):
        self.run("usage screen bytes", self.usage_screen)
        fallback = FakeFallback().start()
        cloud = FakeCloud().start()
        tls_clouds = []
        try:
            self.http_agent(cloud, fallback)
            self.run("udp port taken", self.udp_taken)
            self.run("tcp taken; basic auth", self.tcp_taken, cloud, fallback)
            self.run("utf-8 tokens as on linux", self.utf8_tokens, cloud, fallback)
            self.run("utf-8 listen host", self.utf8_listen_host)
            self.run("utf-8 program name", self.utf8_program_name)
            pki = []
            self.run("test ca in the prefix", lambda: pki.append(self.certs()))
            if pki:
                d = pki[0]
                for leaf in ("localhost", "wrong"):
                    tls_clouds.append(FakeCloud(tls=True, certfile=str(d / (leaf + ".crt")),
                                                keyfile=str(d / (leaf + ".key"))).start())
                self.run("https on localhost", self.https_agent, tls_clouds[0], fallback)
                self.run("https, wrong host refused", self.https_wrong_host, tls_clouds[1], fallback)
        finally:
            for a in self.started:
                a.kill()
            for server in (cloud, *tls_clouds, fallback):
                server.stop()
        if self.failures:
            print("%d check(s) failed: %s" % (len(self.failures), ", ".join(self.failures)))
            return 1
        print("all checks passed")
        return 0


if __name__ == "__main__":
    if len(sys.argv) != 2 or "WINEPREFIX" not in os.environ:
        sys.exit("usage: WINEPREFIX=... smoke.py BUILD_DIR")
    sys.exit(Smoke(sys.argv[1]).main())
