"""Fixtures of the e2e suite: a session test CA with server certificates, the
fake cloud and fallback, and the `agent` factory that runs the real binary.

Run with Debian's interpreter: /usr/bin/python3 -m pytest tests/e2e
"""

import contextlib
import os
import pathlib
import re
import signal
import socket
import subprocess
import threading
import time
import urllib.parse

import dns.message
import pytest

from fake_cloud import FakeCloud
from fake_fallback import FakeFallback, roomy_rcvbuf

REPO = pathlib.Path(__file__).resolve().parents[2]
AGENT_BIN = os.environ.get("BRELVANE_AGENT") or str(REPO / "build/cmd/agent/brelvane-agent")
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

TOKEN = "tok-0123456789abcdef-XYZ"
MASKED = "tok-01...-XYZ"

PREFIX = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
PREFIX_RE = re.compile(PREFIX)
# Set by scripts/sanitize.sh: a sanitizer report in the agent's stderr fails
# the test even when the agent's exit status hid it.
SANITIZER_CHECK = os.environ.get("BRELVANE_SANITIZER_CHECK") == "1"
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "WARNING: ThreadSanitizer")

SANITIZER_ENV = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")
# Set by scripts/windows.sh: BRELVANE_AGENT is tests/win/agent-wine, which
# runs the Windows .exe under wine; its settings go to the agent with it.
WINE = os.environ.get("BRELVANE_WINE") == "1"
WINE_ENV = ("BRELVANE_WINE_EXE", "WINEPREFIX", "BRELVANE_WINEPREFIX_UNTRUSTED")
# The program's name as the first word of its command line gives it: under
# wine, the DOS form of the .exe's path that wine builds that line with.
AGENT_NAME = ("Z:" + os.path.abspath(os.environ["BRELVANE_WINE_EXE"]).replace("/", "\\")
              if WINE else AGENT_BIN)
# The system's text for a bind to an address in use (wine has no message
# table entry for WSAEADDRINUSE; Windows' own text names the socket address).
ADDR_IN_USE = (r"(?:error 10048|Only one usage of each socket address[^()]*)" if WINE
               else r"Address already in use")


# What the descriptor tests count and limit (/proc/PID/fd, RLIMIT_NOFILE) is
# the POSIX process's; under wine a Winsock socket's descriptor lives in
# wineserver and the process holds one only while a call runs on it.
WINE_DESCRIPTORS = ("socket descriptors live in wineserver, so /proc/PID/fd and RLIMIT_NOFILE of "
                    "the process do not count or limit the agent's sockets")
# wine's crypt32 matches no IP-address names of a certificate (Windows does).
WINE_IP_NAMES = "the certificate check matches no IP-address names, so a TLS cloud named by an IP fails"


def wine_fault(reason):
    """Skips a test that wine cannot run: a fault of wine's, never ours."""
    return pytest.mark.skipif(WINE, reason="wine: " + reason)

READY = "[INFO] Pronto! Aponte o DNS do seu computador para 127.0.0.1 para navegar protegido."
STOP = "[INFO] Encerrando Brelvane Agent..."


def pytest_configure(config):
    for m in ("console: command line, banner, lifecycle",
              "handler: query handler answers and log lines",
              "fallback: cloud failures and the fallback exchange",
              "cloud: the DoH request on the wire",
              "dnsdist: against Debian's dnsdist as the cloud",
              "slow: waits out a 2 s or 4 s deadline",
              "faults: fault injection against the cloud and the fallback",
              "pressure: descriptor and memory pressure from local clients",
              "concurrency: many queries at once, shut-down with queries in flight",
              "soak: minutes of steady load (run by scripts/soak.sh only)",
              "field: the agent on a machine built as its users have it, in a namespace (root)"):
        config.addinivalue_line("markers", m)


def mask(token):
    return token[:6] + "..." + token[-4:]


def secret_forms(s):
    """A credential as typed and in the escaped forms a URL may write it:
    RFC 3986 percent-encoding with upper- and lower-case hex digits, with
    and without the sub-delimiters and "/" left alone."""
    forms = {s}
    for safe in ("/:@!$&'()*+,;=", ""):
        q = urllib.parse.quote(s, safe=safe)
        forms |= {q, re.sub(r"%[0-9A-F]{2}", lambda m: m.group(0).lower(), q)}
    return forms


def free_port():
    """A port free for both UDP and TCP on 127.0.0.1."""
    for _ in range(50):
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            t.bind(("127.0.0.1", 0))
            port = t.getsockname()[1]
            u.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            t.close()
            u.close()
    raise RuntimeError("no free port")


def closed_port():
    """A TCP port on which nothing listens (connections are refused)."""
    return free_port()


@contextlib.contextmanager
def running(argv, port, log_path, what):
    """A server started from `argv` that listens on TCP `port` within 10 s
    (its output in `log_path`), ended when the block ends."""
    log = open(log_path, "wb")
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                break
            except OSError:
                if p.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("%s did not start: %s" % (what, pathlib.Path(log_path).read_text()))
                time.sleep(0.1)
        yield p
    finally:
        p.terminate()
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(5)
        log.close()


def burst(a, names, first_id=2000, wait=12):
    """One UDP query per name to the agent `a`, all at once; the replies by
    name."""
    got, ids = {}, {}
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        roomy_rcvbuf(s, 1 << 20)
        for i, name in enumerate(names):
            q = dns.message.make_query(name, "A")
            q.id = (first_id + i) & 0xFFFF
            ids[q.id] = name
            s.sendto(q.to_wire(), ("127.0.0.1", a.port))
        deadline = time.monotonic() + wait
        while len(got) < len(names) and time.monotonic() < deadline:
            s.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                data, _ = s.recvfrom(4096)
            except socket.timeout:
                break
            r = dns.message.from_wire(data)
            got[ids[r.id]] = r
    return got


# -- certificates ---------------------------------------------------------------


class Certs:
    def __init__(self, d):
        self.dir = d
        self.ca = d / "ca.crt"
        self.cert, self.key = d / "localhost.crt", d / "localhost.key"
        self.wrong_cert, self.wrong_key = d / "wrong.crt", d / "wrong.key"
        self.bundle = d / "bundle.crt"


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=30)


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    c = Certs(d)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", *ec, "-keyout", str(d / "ca.key"), "-out", str(c.ca), "-days", "2",
             "-subj", "/CN=Brelvane E2E Test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for crt, key, san in ((c.cert, c.key, "DNS:localhost,IP:127.0.0.1,IP:::1"),
                          (c.wrong_cert, c.wrong_key, "DNS:wrong-host.invalid")):
        csr, ext = d / (crt.stem + ".csr"), d / (crt.stem + ".ext")
        ext.write_text("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                       "extendedKeyUsage=serverAuth\n" % san)
        _openssl("req", *ec, "-keyout", str(key), "-out", str(csr), "-subj", "/CN=" + crt.stem)
        _openssl("x509", "-req", "-in", str(csr), "-CA", str(c.ca), "-CAkey", str(d / "ca.key"),
                 "-CAcreateserial", "-out", str(crt), "-days", "2", "-extfile", str(ext))
    c.bundle.write_bytes(pathlib.Path(SYSTEM_BUNDLE).read_bytes() + b"\n" + c.ca.read_bytes())
    return c


# -- fakes ------------------------------------------------------------------------


@pytest.fixture(scope="session")
def cloud_http():
    c = FakeCloud().start()
    yield c
    c.stop()


@pytest.fixture(scope="session")
def cloud_h2(certs):
    c = FakeCloud(tls=True, certfile=str(certs.cert), keyfile=str(certs.key)).start()
    yield c
    c.stop()


@pytest.fixture(scope="session")
def cloud_wrong_host(certs):
    c = FakeCloud(tls=True, certfile=str(certs.wrong_cert), keyfile=str(certs.wrong_key)).start()
    yield c
    c.stop()


@pytest.fixture(scope="session")
def _fallback_session():
    f = FakeFallback().start()
    yield f
    f.stop()


@pytest.fixture
def fallback(_fallback_session):
    _fallback_session.reset()
    yield _fallback_session
    _fallback_session.reset()


@pytest.fixture(autouse=True)
def _fresh_clouds(request):
    """Scripting of the session clouds never leaks from one test to the next."""
    yield
    for name in ("cloud_http", "cloud_h2", "cloud_wrong_host"):
        if name in request.fixturenames:
            request.getfixturevalue(name).reset()


# -- the agent --------------------------------------------------------------------


class Agent:
    """One running brelvane-agent with its stderr captured."""

    def __init__(self, args, port, token, secrets, env, with_ca, bundle, wrap=()):
        self.port = port
        self.token = token
        self.secrets = secrets
        self.expect_status = 0
        cmd = [AGENT_BIN, *args]
        if with_ca:
            cmd = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                   'mount --bind "$0" %s && exec "$@"' % SYSTEM_BUNDLE, str(bundle), *cmd]
        # What runs the agent somewhere else (nsenter into a namespace the test made).
        cmd = [*wrap, *cmd]
        full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
        # A sanitizer build's settings (report format, suppressions) go with it.
        full_env.update({k: v for k, v in os.environ.items() if k in SANITIZER_ENV + WINE_ENV})
        full_env.update(env or {})
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env)
        self._err = bytearray()
        self._out = bytearray()
        self._cv = threading.Condition()
        self._readers = [threading.Thread(target=self._pump, args=(self.proc.stderr, self._err), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stdout, self._out), daemon=True)]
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
            return self._err.decode("utf-8", "replace")

    @property
    def stdout(self):
        with self._cv:
            return self._out.decode("utf-8", "replace")

    def lines(self):
        return self.stderr.splitlines()

    def mark(self):
        """A position in the log; pass to expect_log(since=) to look only later."""
        return len(self.lines())

    def expect_log(self, text, timeout=8.0, since=0, regex=False):
        """Wait (bounded) for a log line containing text; return the line."""
        deadline = time.monotonic() + timeout
        pat = re.compile(text) if regex else None
        with self._cv:
            while True:
                for line in self._err.decode("utf-8", "replace").splitlines()[since:]:
                    if (pat.search(line) if pat else text in line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("log line %r not seen in:\n%s" % (
                        text, self._err.decode("utf-8", "replace")))
                self._cv.wait(min(left, 0.2))

    def log_count(self, text, since=0):
        return sum(text in line for line in self.lines()[since:])

    def wait_ready(self, how="tcp", timeout=10.0):
        """The ready line comes before the sockets open: poll the port."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                if how == "tcp":
                    socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                    return True
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                    # An 11-byte datagram is dropped unread; a closed port
                    # answers with ICMP, seen as ECONNREFUSED on a connected socket.
                    s.connect(("127.0.0.1", self.port))
                    s.settimeout(0.2)
                    s.send(b"\x00" * 11)
                    try:
                        s.recv(1)
                    except socket.timeout:
                        return True
            except OSError:
                pass
            time.sleep(0.05)
        raise AssertionError("agent did not open port %d:\n%s" % (self.port, self.stderr))

    def wait_exit(self, timeout=10.0):
        """The exit status, once the agent has ended and its output is all read."""
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("agent did not end within %.0f s:\n%s" % (timeout, self.stderr))
        self._read_to_end()
        return rc

    def _read_to_end(self):
        """Once the agent has ended: its output read to the last byte."""
        for t in self._readers:
            t.join(5)

    def interrupt(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)

    def finish(self):
        """SIGINT, wait, return the problems found (empty when all is well)."""
        problems = []
        if self.proc.poll() is None:
            self.interrupt()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
                problems.append("agent did not stop on SIGINT")
        self._read_to_end()
        rc = self.proc.returncode
        if self.expect_status is not None and rc != self.expect_status:
            problems.append("exit status %s, want %s" % (rc, self.expect_status))
        err = self.stderr
        for s in self.secrets:
            if len(s.strip()) >= 8 and s in err:  # short ones match by chance
                problems.append("secret %r written to stderr" % s)
        if SANITIZER_CHECK:
            for m in SANITIZER_MARKS:
                if m in err:
                    problems.append("sanitizer report (%s) in stderr" % m)
        if problems:
            problems.append("stderr was:\n" + err)
        return problems


class AgentFactory:
    def __init__(self, certs):
        self.certs = certs
        self.started = []

    def __call__(self, server, token=TOKEN, fallback="127.0.0.1:9", listen=None, port=None,
                 with_ca=True, env=None, extra=(), wait="tcp", secrets=()):
        """Start the agent; by default on a fresh port, with the test CA
        trusted. Returns the Agent once its port answers (wait=None: at once)."""
        if port is None:
            port = free_port()
        if listen is None:
            listen = "127.0.0.1:%d" % port
        args = ["-server", server, "-token", token, "-listen", listen, "-fallback", fallback, *extra]
        hidden = secret_forms(token)
        pw = urllib.parse.urlsplit(server).password if "://" in server else None
        if pw:
            hidden |= secret_forms(pw) | secret_forms(urllib.parse.unquote(pw))
        a = Agent(args, port, token, [s for s in hidden | set(secrets) if s],
                  env, with_ca, self.certs.bundle)
        self.started.append(a)
        if wait:
            a.wait_ready(wait)
        return a

    def finish_all(self):
        problems = []
        for a in self.started:
            problems += a.finish()
        return problems


def _agent_fixture(request, certs):
    f = AgentFactory(certs)
    yield f
    problems = f.finish_all()
    if problems:
        pytest.fail("\n".join(problems), pytrace=False)


@pytest.fixture
def agent(request, certs):
    yield from _agent_fixture(request, certs)


@pytest.fixture(scope="module")
def module_agent(request, certs):
    """The same factory for agents shared by a whole module."""
    yield from _agent_fixture(request, certs)


@pytest.fixture(scope="module")
def shared(module_agent, cloud_http, _fallback_session):
    """One agent on the plain-HTTP fake cloud, fallback at the fake fallback."""
    return module_agent(cloud_http.url, fallback=_fallback_session.addr)


def pytest_report_header(config):
    return "brelvane-agent: %s%s" % (AGENT_BIN, "" if os.path.exists(AGENT_BIN) else " (missing)")


@pytest.fixture(scope="session", autouse=True)
def _need_localhost():
    """The TLS fake clouds are addressed as localhost. Where /etc/hosts
    lacks it (a debootstrap root has no /etc/hosts) the name goes to the
    network's DNS server, and where none answers every look-up of the
    agent and of the tests waits 10 s: fail at once instead."""
    t0 = time.monotonic()
    try:
        addrs = {a[4][0] for a in socket.getaddrinfo("localhost", 443, type=socket.SOCK_STREAM)}
    except OSError as e:
        addrs = {"(%s)" % e}
    took = time.monotonic() - t0
    if not addrs <= {"127.0.0.1", "::1"} or took > 1.0:
        pytest.fail("localhost resolves to %s in %.1f s; the tests need it on loopback at once "
                    "(an /etc/hosts entry)" % (sorted(addrs), took), pytrace=False)


@pytest.fixture(scope="session", autouse=True)
def _need_binary():
    if not os.path.exists(AGENT_BIN):
        pytest.fail("agent binary not found at %s (set BRELVANE_AGENT)" % AGENT_BIN, pytrace=False)
