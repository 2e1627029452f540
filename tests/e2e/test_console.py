"""The console: command line, usage screen, help, banner, ready and stop
lines, exit statuses, listener start failures."""

import re
import socket
import subprocess
import threading
import time

import dns.message
import dns.query
import pytest

from conftest import AGENT_BIN, AGENT_NAME, MASKED, PREFIX, READY, STOP, closed_port, free_port, wine_fault

pytestmark = pytest.mark.console

RULE = "=" * 70
SHIELD = "\U0001F6E1\uFE0F"

LISTING = [
    re.escape("  -fallback string"),
    re.escape('    \tServidor DNS de contingência caso a nuvem esteja inatingível (default "1.1.1.1:53")'),
    re.escape("  -listen string"),
    re.escape('    \tEndereço local para escutar consultas DNS (default "127.0.0.1:53")'),
    re.escape("  -server string"),
    re.escape("    \tURL do servidor Brelvane na nuvem (ex: ") + r"https://\S+\)",
    re.escape("  -token string"),
    re.escape("    \tToken de autenticação do endpoint corporativo cadastrado no painel"),
]


def run(*args, timeout=10):
    p = subprocess.run([AGENT_BIN, *args], capture_output=True, timeout=timeout,
                       stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout, p.stderr


def assert_listing(lines):
    assert len(lines) == len(LISTING), lines
    for pat, line in zip(LISTING, lines):
        assert re.fullmatch(pat, line), (pat, line)


def assert_help(stderr_bytes):
    text = stderr_bytes.decode("utf-8")
    assert text.endswith("\n") and "\r" not in text
    lines = text.split("\n")[:-1]
    assert lines[0] == "Usage of %s:" % AGENT_NAME
    assert_listing(lines[1:])


@pytest.mark.parametrize("args", [
    pytest.param([], id="no_args"),
    pytest.param(["-server", "https://x.example"], id="token_missing"),
    pytest.param(["-token", "t"], id="server_missing"),
    pytest.param(["-server=", "-token", "t"], id="server_empty"),
    pytest.param(["-server", "s", "-token="], id="token_empty"),
    pytest.param(["-server", "-token", "abc"], id="server_swallows_token_word"),
    pytest.param(["x", "-server", "s", "-token", "t"], id="non_flag_ends_options"),
    pytest.param(["--", "-server", "s", "-token", "t"], id="double_dash_ends_options"),
])
def test_usage_screen(args):
    rc, out, err = run(*args)
    assert rc == 1
    want_head = (RULE + "\n"
                 "  " + SHIELD + "  Brelvane Client Agent - Proteção e Auditoria Corporativa Remota\n"
                 + RULE + "\n"
                 "Uso obrigatório:\n").encode("utf-8")
    assert out.startswith(want_head)
    assert b"\xf0\x9f\x9b\xa1\xef\xb8\x8f" in out
    rest = out[len(want_head):].decode("utf-8")
    example, tail = rest.split("\n", 1)
    assert re.fullmatch(r"  brelvane-agent -server https://\S+ -token \S+", example), example
    assert tail == "\nOpções adicionais:\n"
    assert_listing(err.decode("utf-8").split("\n")[:-1])


def test_blank_token_passes_the_check(agent, cloud_http):
    """Only an empty token fails the check; the banner around it stays whole."""
    a = agent(cloud_http.url, token="   ")
    a.expect_log(READY)
    a.expect_log("  Escuta Local   : 127.0.0.1:%d (UDP/TCP)" % a.port)
    a.expect_log("  Servidor Nuvem : " + cloud_http.url)


@pytest.mark.parametrize("args", [
    pytest.param(["-h"], id="h"),
    pytest.param(["-help"], id="help"),
    pytest.param(["--help"], id="dashdash_help"),
    pytest.param(["-help=yes"], id="help_with_value"),
    pytest.param(["-server", "s", "-token", "t", "-h"], id="after_valid_options"),
])
def test_help(args):
    rc, out, err = run(*args)
    assert (rc, out) == (0, b"")
    assert_help(err)


@pytest.mark.parametrize("args,message", [
    pytest.param(["-x"], "flag provided but not defined: -x", id="undefined"),
    pytest.param(["-Server", "s"], "flag provided but not defined: -Server", id="case_matters"),
    pytest.param(["-server", "s", "-token"], "flag needs an argument: -token", id="missing_value"),
    pytest.param(["---server=x"], "bad flag syntax: ---server=x", id="three_dashes"),
    pytest.param(["-=x"], "bad flag syntax: -=x", id="empty_name"),
    # The word as typed, but the console gets no control characters.
    pytest.param(["-x\x1b[2K\x07"], "flag provided but not defined: -x\\x1b[2K\\a", id="control_characters_escaped"),
])
def test_bad_syntax(args, message):
    rc, out, err = run(*args)
    assert (rc, out) == (2, b"")
    first, rest = err.split(b"\n", 1)
    assert first.decode() == message
    assert_help(rest)


def _after_prefix(line):
    m = re.match(PREFIX, line)
    assert m, "no date/time prefix: %r" % line
    return line[m.end():]


def test_banner_ready_and_stop(agent):
    """Trailing slashes go, the password becomes ***, the token is masked."""
    port = closed_port()
    server = "http://user:s3cret-pw@127.0.0.1:%d///" % port
    a = agent(server)
    a.expect_log(READY)
    a.interrupt()
    assert a.wait_exit() == 0
    lines = a.lines()
    body = [_after_prefix(l) for l in lines[:6]]
    assert body == [
        RULE,
        "  " + SHIELD + "  Brelvane Endpoint Agent Iniciado",
        "  Servidor Nuvem : http://user:***@127.0.0.1:%d" % port,
        "  Token Dispositivo: " + MASKED,
        "  Escuta Local   : 127.0.0.1:%d (UDP/TCP)" % a.port,
        RULE,
    ]
    assert _after_prefix(lines[6]) == READY
    # The stop line begins with a line break: the prefix stands alone.
    assert re.fullmatch(PREFIX, lines[-2]), lines[-2]
    assert lines[-1] == STOP
    assert "1.1.1.1" not in a.stderr and "127.0.0.1:9" not in a.stderr  # no fallback shown
    assert a.stdout == ""


def test_password_typed_without_slashes_is_masked(agent, fallback):
    """"user:pw@host" parses as the scheme "user": the one who typed it meant
    a password, and neither the banner nor the fallback line shows it."""
    port = closed_port()
    a = agent("user:s3cret-pw@127.0.0.1:%d" % port, fallback=fallback.addr, secrets=["s3cret-pw"])
    a.expect_log("  Servidor Nuvem : user:***@127.0.0.1:%d" % port)
    r = dns.query.udp(dns.message.make_query("noslash.test.", "A"), "127.0.0.1", port=a.port, timeout=5)
    assert r.answer[0][0].address == "192.0.2.53"
    line = a.expect_log("[FALLBACK]")
    assert ('(Post "user:***@127.0.0.1:%d/dns-query/%s": unsupported protocol scheme "user")' % (port, MASKED)
            in line), line


def test_second_interrupt_has_no_effect(agent, cloud_http, fallback):
    """A query in flight at the stop is still answered; a second SIGINT
    during the stop neither kills the agent nor logs a second stop line."""
    a = agent(cloud_http.url, fallback=fallback.addr)
    q = dns.message.make_query("delay-1500.stop.test.", "A")
    got = {}
    t = threading.Thread(target=lambda: got.update(r=dns.query.udp(q, "127.0.0.1", port=a.port, timeout=6)))
    t.start()
    cloud_http.wait_requests("delay-1500.stop.test.", 1, timeout=3)
    a.interrupt()
    time.sleep(0.3)
    a.interrupt()
    t.join(8)
    assert a.wait_exit() == 0
    assert got["r"].id == q.id and got["r"].answer[0][0].address == "192.0.2.1"
    assert a.log_count(STOP) == 1


def test_udp_port_taken(agent, cloud_http):
    port = free_port()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        u.bind(("127.0.0.1", port))
        a = agent(cloud_http.url, port=port, wait=None)
        a.expect_status = 1
        assert a.wait_exit() == 1
    line = a.expect_log("[ERRO] Falha ao iniciar UDP local: ")
    assert line.endswith(" (Dica: execute como Administrador/root para usar a porta 53)")
    assert STOP not in a.stderr


def test_only_tcp_port_taken(agent, cloud_http):
    port = free_port()
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
        t.bind(("127.0.0.1", port))
        t.listen(1)
        a = agent(cloud_http.url, port=port, wait="udp")
        a.expect_log("[AVISO] TCP local não disponível: ")
        q = dns.message.make_query("tcp-taken.test.", "A")
        r = dns.query.udp(q, "127.0.0.1", port=port, timeout=5)
        assert r.id == q.id and r.answer[0][0].address == "192.0.2.1"
        a.interrupt()
        assert a.wait_exit() == 0


@wine_fault("/proc/PID/cmdline holds the Unix arguments of wine's loader, a copy apart from the Windows "
            "command line (GetCommandLineW) that the agent blanks and that Windows' process listings read")
def test_token_leaves_the_process_list(agent, cloud_http, fallback):
    """Once the ready line is out, /proc/PID/cmdline (what ps shows to every
    local user) holds the token in neither form, while the agent still
    sends the token it was given (the last one) to the cloud."""
    first, last = "first-secret-token-0001", "last-secret-token-0002"
    a = agent(cloud_http.url, token=first, fallback=fallback.addr, extra=["-token=" + last])
    a.secrets += [first, last]
    a.expect_log(READY)
    words = open("/proc/%d/cmdline" % a.proc.pid, "rb").read().split(b"\0")[:-1]
    assert words[0] == AGENT_BIN.encode()
    for s in (first, last):
        assert s.encode() not in b"\0".join(words)
    assert words[words.index(b"-token") + 1] == b"*" * len(first)
    assert b"-token=" + b"*" * len(last) in words
    assert words[words.index(b"-listen") + 1] == ("127.0.0.1:%d" % a.port).encode()  # the rest as typed
    r = dns.query.udp(dns.message.make_query("cmdline.test.", "A"), "127.0.0.1", port=a.port, timeout=5)
    assert r.answer[0][0].address == "192.0.2.1"
    assert cloud_http.requests_for("cmdline.test.")[0].path == "/dns-query/" + last
