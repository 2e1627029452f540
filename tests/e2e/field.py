"""The field: a user's machine built in a private network and mount
namespace (as root), for the tests of how the agent is deployed.

Inside it: `lo` up with the addresses below; a resolv.conf that names the
agent (it listens on 127.0.0.1:53 there), as the README tells users to set
the computer's DNS; a hosts file without the cloud's name; the suite's test
CA trusted through the system bundle; a fake fallback resolver, the only one
that knows the cloud's name; Debian's dnsdist as the cloud, DoH on port 443
of the addresses a case gives it; and nft rules that silently drop every
packet to a dead address.

The pytest process stays outside. It reaches the field through sockets made
inside its network namespace (a thread of their own calls setns: a network
namespace belongs to a thread, and a socket keeps the one it was made in);
the agent, dnsdist and the setup commands run in it through nsenter. One
process (`unshare ... cat`) holds the namespaces open; close() ends every
process in them by its id, then the holder.
"""

import ctypes
import dataclasses
import os
import pathlib
import select
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time

import dns.message
import dns.rcode
import dns.rdatatype

import conftest
from conftest import TOKEN, WINE, Agent, secret_forms
from fake_fallback import ANSWER as FALLBACK_REPLY
from fake_fallback import FakeFallback, _question_end, _qname

CLOUD = "cloud.test"
CLOUD_URL = "https://cloud.test"  # port 443, as a real cloud's
CLOUD_REPLY = "192.0.2.1"  # dnsdist's answer to every A query
FALLBACK_HOST = "10.53.0.53"
FALLBACK_ADDR = FALLBACK_HOST + ":53"
# The cloud's addresses: live ones (dnsdist listens there) and dead ones
# (nft drops every packet to them). All are on lo, so that a dead one is
# dead only by its nft rule, and the harness checks that rule.
V4, V6 = "10.53.0.1", "2001:db8:53::1"
DEAD4, DEAD6 = "10.53.0.99", "2001:db8:53::99"
ADDRESSES = (V4, V6, DEAD4, DEAD6, FALLBACK_HOST)

# The bounds of every wait of the harness.
SETUP_S = 60.0 if WINE else 20.0
REPLY_S = 9.0  # the cloud's 4 s, the fallback's 2 s, and slack

NEEDS = ("unshare", "nsenter", "ip", "nft", "dnsdist", "openssl")
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def missing():
    """Why the field cannot be built here, or None."""
    if os.geteuid() != 0:
        return "the field needs root (unshare --net --mount, nft, port 53)"
    lack = [t for t in NEEDS if not shutil.which(t)]
    if lack:
        return "the field needs %s (not installed)" % ", ".join(lack)
    if not os.path.exists("/proc/net/if_inet6"):
        return "the field needs IPv6 (the cloud has an IPv6 address)"
    for f in ("/etc/resolv.conf", "/etc/hosts", conftest.SYSTEM_BUNDLE):
        if not os.path.isfile(f):
            return "the field binds its own files over %s, which this machine lacks" % f
    return None


def _fail(what, p):
    raise RuntimeError("%s failed (status %s): %s" % (what, p.returncode,
                                                      (p.stderr or b"").decode("utf-8", "replace").strip()))


# -- the namespace ----------------------------------------------------------------


class Namespace:
    """A private network and mount namespace, held open by one process
    that ends when its stdin closes. Owned by one Field."""

    def __init__(self):
        self.holder = subprocess.Popen(
            ["unshare", "--net", "--mount", "--propagation", "private", "--",
             "sh", "-c", "echo up && exec cat >/dev/null"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pid = self.holder.pid
        self._netfd = None
        r, _, _ = select.select([self.holder.stdout], [], [], SETUP_S)
        if not r or self.holder.stdout.readline() != b"up\n":
            self.holder.kill()
            self.holder.wait(5)
            raise RuntimeError("unshare --net --mount did not start: %s" %
                               self.holder.stderr.read().decode("utf-8", "replace"))
        self._netfd = os.open("/proc/%d/ns/net" % self.pid, os.O_RDONLY)
        self.inode = os.fstat(self._netfd).st_ino

    def enter(self):
        """The command line prefix that runs a program inside. --root and
        --wd: the holder's root and directory, since entering a mount
        namespace otherwise puts a program at that namespace's own root, which
        inside a chroot (CI's fresh machine) is the host's."""
        return ["nsenter", "--target", str(self.pid), "--net", "--mount", "--root", "--wd", "--"]

    def run(self, *cmd, input=None, detached=False):
        """Runs a command inside and waits for it; `detached`: one that
        leaves a daemon behind holding its standard files (no output kept)."""
        out = subprocess.DEVNULL if detached else subprocess.PIPE
        p = subprocess.run(self.enter() + list(cmd), input=input, timeout=SETUP_S,
                           stdin=None if input is not None else subprocess.DEVNULL,
                           stdout=out, stderr=out)
        if p.returncode != 0:
            _fail(" ".join(cmd), p)
        return (p.stdout or b"").decode()

    def bind_over(self, path, source):
        self.run("mount", "--bind", str(source), path)

    def sockets(self, count, family=socket.AF_INET, kind=socket.SOCK_DGRAM):
        """`count` sockets of the namespace's network."""
        made, err = [], []

        def inside():
            try:
                if _libc.setns(self._netfd, CLONE_NEWNET) != 0:
                    e = ctypes.get_errno()
                    raise OSError(e, "setns: " + os.strerror(e))
                for _ in range(count):
                    made.append(socket.socket(family, kind))
            except BaseException as e:  # handed to the caller
                err.append(e)
        # The thread ends inside the namespace; nothing else runs on it.
        t = threading.Thread(target=inside)
        t.start()
        t.join()
        if err:
            for s in made:
                s.close()
            raise err[0]
        return made

    def socket(self, family=socket.AF_INET, kind=socket.SOCK_DGRAM):
        return self.sockets(1, family, kind)[0]

    def pids(self):
        """The processes inside, but for the holder."""
        found = []
        for d in pathlib.Path("/proc").iterdir():
            if not d.name.isdigit() or int(d.name) == self.pid:
                continue
            try:
                if os.stat(d / "ns/net").st_ino == self.inode:
                    found.append(int(d.name))
            except OSError:
                continue
        return found

    def close(self):
        """Ends what is left inside by its id, then the holder."""
        for _ in range(3):
            left = self.pids()
            if not left:
                break
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)
        if self.holder.poll() is None:
            self.holder.stdin.close()
            try:
                self.holder.wait(5)
            except subprocess.TimeoutExpired:
                self.holder.kill()
                self.holder.wait(5)
        if self._netfd is not None:
            os.close(self._netfd)
            self._netfd = None


# -- the fallback ---------------------------------------------------------------


def _rr(rtype, ttl, rdata):
    return b"\xc0\x0c" + struct.pack("!HHIH", rtype, 1, ttl, len(rdata)) + rdata


class FieldFallback(FakeFallback):
    """The field's fallback resolver, the one that knows the cloud's name:
    `cloud.test` A and AAAA with the case's addresses in their order and TTL
    (NXDOMAIN when `cloud_known` is False); every other name A 192.0.2.53,
    which is not the cloud's answer, so a reply shows which path gave it."""

    def __init__(self, sock, a=(), aaaa=(), ttl=20, cloud_known=True):
        super().__init__(sock=sock)
        self.cloud_a, self.cloud_aaaa, self.ttl = list(a), list(aaaa), ttl
        self.cloud_known = cloud_known

    def lookups(self, since=0.0):
        """The queries for the cloud's name that arrived after `since`."""
        return [(t, w) for t, w in list(self.received) if t >= since and _qname(w) == CLOUD + "."]

    def _answer(self, mode, wire, peer):
        if mode != "answer":
            return super()._answer(mode, wire, peer)
        qend = _question_end(wire)
        qtype = struct.unpack_from("!H", wire, qend - 4)[0]
        rcode, answers = 0, []
        if _qname(wire) == CLOUD + ".":
            if not self.cloud_known:
                rcode = 3
            elif qtype == 1:
                answers = [_rr(1, self.ttl, socket.inet_pton(socket.AF_INET, a)) for a in self.cloud_a]
            elif qtype == 28:
                answers = [_rr(28, self.ttl, socket.inet_pton(socket.AF_INET6, a)) for a in self.cloud_aaaa]
        elif qtype == 1:
            answers = [_rr(1, 30, socket.inet_aton(FALLBACK_REPLY))]
        flags = 0x8080 | (wire[2] & 0x01) << 8 | rcode  # QR, RD as asked, RA
        self.sock.sendto(wire[:2] + struct.pack("!HHHHH", flags, 1, len(answers), 0, 0) +
                         wire[12:qend] + b"".join(answers), peer)


# -- the cloud ----------------------------------------------------------------


DNSDIST_CONF = """\
setSecurityPollSuffix("")
setACL({{"0.0.0.0/0", "::/0"}})
{listen}
addAction(AllRule(), SpoofAction("%s"))
""" % CLOUD_REPLY


def cloud_cert(certs):
    """A certificate for the cloud's name from the suite's test CA (made once)."""
    crt, key = certs.dir / "cloud.crt", certs.dir / "cloud.key"
    if not crt.exists():
        csr, ext = certs.dir / "cloud.csr", certs.dir / "cloud.ext"
        ext.write_text("subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n"
                       "extendedKeyUsage=serverAuth\n" % CLOUD)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        for args in (["req", *ec, "-keyout", str(key), "-out", str(csr), "-subj", "/CN=" + CLOUD],
                     ["x509", "-req", "-in", str(csr), "-CA", str(certs.ca), "-CAkey",
                      str(certs.dir / "ca.key"), "-CAcreateserial", "-out", str(crt) + ".new",
                      "-days", "2", "-extfile", str(ext)]):
            subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=30)
        os.rename(str(crt) + ".new", crt)
    return crt, key


class Cloud:
    """Debian's dnsdist as the cloud, inside the field: DoH on port 443 of
    `addrs`, answering every A query itself with CLOUD_REPLY. Stopped, its
    ports refuse connections, as a cloud's do while it restarts. It keeps an
    idle connection 300 s (its own default, 30 s, would close one before
    the agent's 60 s do)."""

    def __init__(self, ns, d, cert, key, addrs):
        self.ns, self.addrs, self.proc = ns, list(addrs), None
        self.conf, self.log = d / "dnsdist.conf", d / "dnsdist.log"
        listen = "\n".join('addDOHLocal("%s:443", "%s", "%s", "/dns-query", '
                           '{exactPathMatching=false, idleTimeout=300})'
                           % ("[%s]" % a if ":" in a else a, cert, key) for a in self.addrs)
        self.conf.write_text(DNSDIST_CONF.format(listen=listen))

    def start(self):
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen(
                self.ns.enter() + ["dnsdist", "--supervised", "--disable-syslog", "-C", str(self.conf)],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + SETUP_S
        for a in self.addrs:
            while not self.accepts(a):
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("dnsdist did not listen on %s: %s" % (a, self.log.read_text()))
                time.sleep(0.02)
        return time.monotonic()

    def accepts(self, addr):
        fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
        with self.ns.socket(fam, socket.SOCK_STREAM) as s:
            s.settimeout(1.0)
            return s.connect_ex((addr, 443)) == 0

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.proc = None


# -- one machine ----------------------------------------------------------------


@dataclasses.dataclass
class Reply:
    name: str
    sent: float  # time.monotonic()
    seconds: float | None  # None: no reply within REPLY_S
    address: str | None = None  # the first A record's
    rcode: int | None = None

    @property
    def path(self):
        if self.seconds is None:
            return "none"
        if self.address == CLOUD_REPLY:
            return "cloud"
        if self.address == FALLBACK_REPLY:
            return "fallback"
        return dns.rcode.to_text(self.rcode) if self.address is None else self.address

    def __str__(self):
        return "%s %s %s" % (self.name, self.path,
                             "-" if self.seconds is None else "%.3f s" % self.seconds)


def summary(replies):
    """"cloud 20/20 (0.003-0.011 s)"-like figures of a series of replies."""
    paths = {}
    for r in replies:
        paths.setdefault(r.path, []).append(r.seconds)
    parts = []
    for p, secs in sorted(paths.items()):
        s = [x for x in secs if x is not None]
        parts.append("%s %d/%d%s" % (p, len(secs), len(replies),
                                     " (%.3f-%.3f s)" % (min(s), max(s)) if s else ""))
    return ", ".join(parts)


class Field:
    """One user's machine: the namespace, its files and addresses, the
    fallback, the cloud and (after start_agent) the agent. Built by start(),
    taken apart by close(), which returns the problems found."""

    def __init__(self, tmp, certs, *, a=(V4,), aaaa=(V6,), cloud_addrs=(V4, V6), hosts=(),
                 ttl=20, cloud_known=True):
        self.tmp, self.certs = pathlib.Path(tmp), certs
        self.a, self.aaaa, self.cloud_addrs = a, aaaa, cloud_addrs
        self.hosts, self.ttl, self.cloud_known = hosts, ttl, cloud_known
        self.ns = self.fallback = self.cloud = self.agent = None

    def start(self):
        self.tmp.mkdir(parents=True, exist_ok=True)
        self.ns = ns = Namespace()
        ns.run("ip", "link", "set", "lo", "up")
        for addr in ADDRESSES:
            if ":" in addr:
                ns.run("ip", "-6", "addr", "add", addr + "/128", "dev", "lo", "nodad")
            else:
                ns.run("ip", "addr", "add", addr + "/32", "dev", "lo")
        ns.run("nft", "-f", "-", input=(
            "table inet field {\n chain out {\n  type filter hook output priority 0;\n"
            "  ip daddr %s drop\n  ip6 daddr %s drop\n }\n}\n" % (DEAD4, DEAD6)).encode())
        for dead in (DEAD4, DEAD6):  # silently dropped, not refused
            fam = socket.AF_INET6 if ":" in dead else socket.AF_INET
            with ns.socket(fam, socket.SOCK_STREAM) as s:
                s.settimeout(0.3)
                try:
                    s.connect((dead, 443))
                    raise RuntimeError("the nft rule for %s drops nothing" % dead)
                except socket.timeout:
                    pass
        # The computer's DNS is the agent; the cloud's name is not in the
        # hosts file unless the case puts it there.
        (self.tmp / "resolv.conf").write_text("nameserver 127.0.0.1\n")
        hosts = "127.0.0.1 localhost\n::1 localhost\n" + "".join("%s %s\n" % (a, CLOUD) for a in self.hosts)
        (self.tmp / "hosts").write_text(hosts)
        ns.bind_over("/etc/resolv.conf", self.tmp / "resolv.conf")
        ns.bind_over("/etc/hosts", self.tmp / "hosts")
        ns.bind_over(conftest.SYSTEM_BUNDLE, self.certs.bundle)
        if WINE:
            self._wine_setup(hosts)
        sock = ns.socket()
        try:
            sock.bind((FALLBACK_HOST, 53))
        except OSError:
            sock.close()
            raise
        self.fallback = FieldFallback(sock, self.a, self.aaaa, self.ttl, self.cloud_known).start()
        cert, key = cloud_cert(self.certs)
        self.cloud = Cloud(ns, self.tmp, cert, key, self.cloud_addrs)
        self.cloud.start()
        return self

    def _wine_setup(self, hosts):
        """wineserver makes the .exe's sockets, so the field needs one of its
        own started inside: the prefix is mounted as an overlay (the test
        prefix stays as it is, and its dev/inode, by which wine finds a
        server, differ), the folder of its server's socket is a tmpfs of the
        field's, and the Windows hosts file is the field's."""
        prefix = os.environ["WINEPREFIX"]
        up, work = self.tmp / "wine-upper", self.tmp / "wine-work"
        etc = up / "drive_c/windows/system32/drivers/etc"
        etc.mkdir(parents=True)
        work.mkdir()
        (etc / "hosts").write_text(hosts)
        # Debian's wine names the server's folder in the prefix (a mkdtemp
        # name under the temporary folder); a server's socket stays there
        # after it ends.
        try:
            tmpdir = pathlib.Path(os.environ.get("TMPDIR", "/tmp")) / (
                pathlib.Path(prefix, "wineserver").read_text().strip())
        except OSError:
            tmpdir = None
        if tmpdir is not None and tmpdir.is_dir():
            self.ns.run("mount", "-t", "tmpfs", "-o", "mode=0700,size=1m", "tmpfs", str(tmpdir))
        self.ns.run("mount", "-t", "overlay", "overlay", "-o",
                    "lowerdir=%s,upperdir=%s,workdir=%s" % (prefix, up, work), prefix)
        env = ["env", "WINEPREFIX=" + prefix, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="]
        self.ns.run(*env, "wineserver", "-p", detached=True)
        # wine's services start with the first program and keep its
        # standard handles: that one is not the agent.
        self.ns.run(*env, "/usr/lib/wine/wine64", "cmd.exe", "/c", "exit", detached=True)
        self._wine_env = env

    def start_agent(self):
        """The agent as the README runs it: on 127.0.0.1:53, the cloud by its
        name, the fallback. Returns once its TCP port accepts."""
        args = ["-server", CLOUD_URL, "-token", TOKEN, "-listen", "127.0.0.1:53",
                "-fallback", FALLBACK_ADDR]
        self.agent = Agent(args, 53, TOKEN, [s for s in secret_forms(TOKEN) if s], None,
                           False, None, wrap=self.ns.enter())
        deadline = time.monotonic() + SETUP_S
        while True:
            with self.ns.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                s.settimeout(0.5)
                if s.connect_ex(("127.0.0.1", 53)) == 0:
                    return self.agent
            if self.agent.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the agent did not open port 53:\n" + self.agent.stderr)
            time.sleep(0.05)

    def ask(self, names, interval=0.0, timeout=REPLY_S):
        """Sends an A query for each name, one every `interval` seconds (all
        at once for 0), each from a socket of its own, without waiting for
        replies; returns a Reply for each, timed from its own send."""
        socks = self.ns.sockets(len(names))
        try:
            wires = [dns.message.make_query(n, "A").to_wire() for n in names]
            index = {s.fileno(): k for k, s in enumerate(socks)}
            sent, got = [None] * len(names), [None] * len(names)
            t0, nxt = time.monotonic(), 0
            while True:
                now = time.monotonic()
                while nxt < len(names) and now >= t0 + nxt * interval:
                    socks[nxt].sendto(wires[nxt], ("127.0.0.1", 53))
                    sent[nxt] = time.monotonic()
                    nxt += 1
                waiting = [k for k in range(nxt) if got[k] is None and now - sent[k] < timeout]
                if nxt == len(names) and not waiting:
                    break
                until = [sent[k] + timeout for k in waiting]
                if nxt < len(names):
                    until.append(t0 + nxt * interval)
                r, _, _ = select.select([socks[k] for k in waiting], [], [], max(0.0, min(until) - now))
                for s in r:
                    k = index[s.fileno()]
                    data = s.recv(65535)
                    if data[:2] != wires[k][:2]:
                        continue
                    got[k] = (time.monotonic() - sent[k], data)
        finally:
            for s in socks:
                s.close()
        replies = []
        for n, t, g in zip(names, sent, got):
            if g is None:
                replies.append(Reply(n, t, None))
                continue
            m = dns.message.from_wire(g[1])
            addr = next((rd.address for rrset in m.answer if rrset.rdtype == dns.rdatatype.A
                         for rd in rrset), None)
            replies.append(Reply(n, t, g[0], addr, m.rcode()))
        return replies

    def self_lookups(self):
        """The agent's log lines for a query of the cloud's own name: the
        agent asking the computer's DNS, which is itself."""
        name = CLOUD + "."
        return [l for l in self.agent.lines()
                if "] %s " % name in l or l.endswith("para " + name)] if self.agent else []

    def close(self):
        """Stops everything inside; returns the problems found (the agent's
        exit, its log)."""
        problems = []
        try:
            if self.agent is not None:
                problems += self.agent.finish()
        finally:
            try:
                if self.cloud is not None:
                    self.cloud.stop()
                if WINE and self.ns is not None and getattr(self, "_wine_env", None):
                    subprocess.run(self.ns.enter() + self._wine_env + ["wineserver", "-k"],
                                   capture_output=True, timeout=SETUP_S)
            finally:
                if self.fallback is not None:
                    self.fallback.stop()
                if self.ns is not None:
                    self.ns.close()
        return problems
