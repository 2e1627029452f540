#!/usr/bin/python3
"""Bursts through the agent to nginx (Debian) as an HTTPS HTTP/2 front end
that retires every connection after a few streams (keepalive_requests: a
GOAWAY after N requests), proxying to the e2e fake cloud over HTTP/1.1. All
on loopback; every process started here is ended by its PID.

For each run a fresh agent gets two bursts of concurrent UDP queries: the
first on no connection at all, the second 2 s later. Counted from the
agent's log: answered by the cloud ("[OK]") and sent to the fallback
("[FALLBACK]"), with the connections nginx accepted.

  bench/goaway.py [--runs 5] [--queries 300] [--requests 20] [--client dnss]

--client dnss runs Debian's dnss (a Go DoH client) in the agent's place;
its column "fallback" counts the queries the cloud did not answer.

Environment: BRELVANE_AGENT (default <repo>/build/cmd/agent/brelvane-agent).
Needs root (the bench CA is trusted in a private mount namespace), nginx,
python3-h2 and python3-dnspython (and dnss for --client dnss).
"""

import argparse
import os
import pathlib
import re
import socket
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests/e2e"))

import dns.message  # noqa: E402

from fake_cloud import FakeCloud  # noqa: E402
from fake_fallback import FakeFallback  # noqa: E402

AGENT = os.environ.get("BRELVANE_AGENT") or str(REPO / "build/cmd/agent/brelvane-agent")
BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
CLOUD_ANSWER = "192.0.2.1"  # the fake cloud's answer; the fallback's differs
TOKEN = "bench-goaway-token-0123456789"

NGINX_CONF = """
daemon off;
master_process off;
user root;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log {d}/access.log;
  log_format conns '$connection $connection_requests';
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  upstream cloud {{ server 127.0.0.1:{backend}; keepalive 64; }}
  server {{
    listen 127.0.0.1:{port} ssl http2;
    ssl_certificate {d}/localhost.crt;
    ssl_certificate_key {d}/localhost.key;
    keepalive_requests {requests};
    access_log {d}/conns.log conns;
    location / {{
      proxy_pass http://cloud;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }}
  }}
}}
"""


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=30)


def make_certs(d):
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", d / "ca.key", "-out", d / "ca.crt", "-days", "2",
            "-subj", "/CN=Brelvane Bench CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    (d / "ext").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                           "extendedKeyUsage=serverAuth\n")
    openssl("req", *ec, "-keyout", d / "localhost.key", "-out", d / "localhost.csr", "-subj", "/CN=localhost")
    openssl("x509", "-req", "-in", d / "localhost.csr", "-CA", d / "ca.crt", "-CAkey", d / "ca.key",
            "-CAcreateserial", "-out", d / "localhost.crt", "-days", "2", "-extfile", d / "ext")
    (d / "bundle.crt").write_bytes(pathlib.Path(BUNDLE).read_bytes() + b"\n" + (d / "ca.crt").read_bytes())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_tcp(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


def burst(port, n, tag, wait=10):
    """n UDP queries at once; the number of replies and of cloud answers."""
    got = set()
    cloud = 0
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        for i in range(n):
            q = dns.message.make_query("ok.%s%d.goaway.test." % (tag, i), "A")
            q.id = i
            s.sendto(q.to_wire(), ("127.0.0.1", port))
        deadline = time.monotonic() + wait
        while len(got) < n and time.monotonic() < deadline:
            s.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                data, _ = s.recvfrom(4096)
            except socket.timeout:
                break
            r = dns.message.from_wire(data)
            got.add(r.id)
            cloud += bool(r.answer) and r.answer[0][0].address == CLOUD_ANSWER
    return len(got), cloud


def one_run(d, nginx_port, fallback, queries, conns_log, client):
    port = free_port()
    if client == "dnss":
        # A Go DoH client (Debian's dnss) on the same burst, for comparison:
        # no fallback of its own, so what the cloud did not answer fails.
        cmd = ["dnss", "-enable_dns_to_https", "-enable_cache=false", "-logtostderr",
               "-dns_listen_addr", "127.0.0.1:%d" % port,
               "-https_upstream", "https://localhost:%d/dns-query/%s" % (nginx_port, TOKEN),
               "-https_client_cafile", str(d / "ca.crt"), "-fallback_upstream", fallback.addr]
    else:
        cmd = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
               'mount --bind "$0" %s && exec "$@"' % BUNDLE, str(d / "bundle.crt"),
               AGENT, "-server", "https://localhost:%d" % nginx_port, "-token", TOKEN,
               "-listen", "127.0.0.1:%d" % port, "-fallback", fallback.addr]
    log = open(d / "agent.log", "w+b")
    agent = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    rows = []
    try:
        wait_tcp(port)
        for tag in ("cold", "warm"):
            before_conns = conns_log.stat().st_size if conns_log.exists() else 0
            mark = os.path.getsize(d / "agent.log")
            t0 = time.monotonic()
            replies, cloud = burst(port, queries, tag)
            took = time.monotonic() - t0
            time.sleep(0.3)
            text = (d / "agent.log").read_bytes()[mark:].decode("utf-8", "replace")
            seen = conns_log.read_bytes()[before_conns:].decode().split() if conns_log.exists() else []
            conns = len(set(seen[0::2]))
            causes = {}
            for m in re.finditer(r"\[FALLBACK\] Falha na nuvem \((.*?)\)\. Consultando", text):
                cause = re.sub(r"\d+", "N", m.group(1))[-90:]
                causes[cause] = causes.get(cause, 0) + 1
            if client == "dnss":
                rows.append((tag, cloud, queries - cloud, replies, conns, took, causes))
            else:
                rows.append((tag, text.count("[OK]"), text.count("[FALLBACK]"), replies, conns, took, causes))
            time.sleep(2)
    finally:
        agent.send_signal(2)
        try:
            agent.wait(10)
        except subprocess.TimeoutExpired:
            agent.kill()
            agent.wait()
        log.close()
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--requests", type=int, default=20)
    ap.add_argument("--client", choices=["agent", "dnss"], default="agent")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="goaway-") as tmp:
        d = pathlib.Path(tmp)
        for sub in ("body", "proxy", "fcgi", "uwsgi", "scgi"):
            (d / sub).mkdir()
        make_certs(d)
        backend = FakeCloud().start()
        fallback = FakeFallback().start()
        nginx_port = free_port()
        (d / "nginx.conf").write_text(NGINX_CONF.format(d=d, backend=backend.port, port=nginx_port,
                                                        requests=args.requests))
        nginx = subprocess.Popen(["nginx", "-c", str(d / "nginx.conf"), "-p", str(d)],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=open(d / "nginx.stderr", "wb"))
        try:
            wait_tcp(nginx_port)
            print("%s, nginx keepalive_requests %d, %d queries a burst" %
                  (AGENT if args.client == "agent" else "dnss", args.requests, args.queries))
            print("%-4s %-5s %6s %10s %8s %6s %7s" % ("run", "burst", "cloud", "fallback", "replies", "conns", "secs"))
            for run in range(1, args.runs + 1):
                for tag, ok, fb, replies, conns, took, causes in one_run(d, nginx_port, fallback, args.queries,
                                                                  d / "conns.log", args.client):
                    print("%-4d %-5s %6d %10d %8d %6d %7.2f" % (run, tag, ok, fb, replies, conns, took),
                          flush=True)
                    for cause, n in sorted(causes.items()):
                        print("       %4d x %s" % (n, cause), flush=True)
        finally:
            nginx.terminate()
            nginx.wait(10)
            backend.stop()
            fallback.stop()


if __name__ == "__main__":
    main()
