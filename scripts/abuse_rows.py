#!/usr/bin/env python3
"""The attacks of scripts/bench-abuse.sh, one row each, against one relay build.

    abuse_rows.py RELAY AGENT SAMPLE_SERVER WORK_DIR

Run inside a network namespace of its own (bench-abuse.sh makes it): sources
are loopback addresses 127.0.0.x and, for the IPv6 row, addresses of
2001:db8:1:2::/64 routed to the loopback. Every row is bounded in count and
time and prints one markdown line: the row, what the attacker did, and what
honest agents and players saw.
"""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

relay_bin, agent_bin, server_bin, work = sys.argv[1:5]
procs = []


def start(args, err_path, out=subprocess.DEVNULL):
    p = subprocess.Popen(args, stdout=out, stderr=open(err_path, "w"), text=True)
    procs.append(p)
    return p


def wait_for(path, pattern, bound=20):
    end = time.time() + bound
    while time.time() < end:
        try:
            text = open(path, errors="replace").read()
            m = re.search(pattern, text)
            if m:
                return m
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    raise SystemExit(f"abuse: {pattern!r} never showed in {path}")


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"Threads:\s+(\d+)", f.read()).group(1))


def start_server():
    p = subprocess.Popen([server_bin, "127.0.0.1:0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    procs.append(p)
    return re.search(r"listening on (\S+)", p.stdout.readline()).group(1)


# Older builds count players by connection and know no --max-conns-per-player.
counts_sources = "max-conns-per-player" in subprocess.run([relay_bin, "--help"], capture_output=True,
                                                             text=True).stderr


def many_players(n):
    return ["--max-players", str(n)] + (["--max-conns-per-player", str(n)] if counts_sources else [])


def start_relay(name, *extra, listen="127.0.0.1:0", public_host="127.0.0.1", slow_stderr=False):
    """A relay and its address; with slow_stderr its standard error is a pipe the caller drains."""
    args = [relay_bin, "--listen", listen, "--heartbeat", "2", "--public-host", public_host, *extra]
    if not slow_stderr:
        err = f"{work}/{name}.err"
        p = start(args, err)
        return p, wait_for(err, r'msg="relay listening" addr=(\S+)').group(1)
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    procs.append(p)
    text = b""
    while b"relay listening" not in text:
        chunk = os.read(p.stderr.fileno(), 4096)
        if not chunk:
            raise SystemExit("abuse: the relay ended before it listened")
        text += chunk
    p.read_so_far = len(text)
    return p, re.search(rb'msg="relay listening" addr=(\S+)', text).group(1).decode()


def start_agent(name, relay, local):
    out = open(f"{work}/{name}.out", "w")
    p = start([agent_bin, "-server", relay, "-local", local, "-token-file", f"{work}/{name}.token"],
              f"{work}/{name}.err", out=out)
    m = wait_for(f"{work}/{name}.out", r"Tunnel online: (\S+)")
    return p, m.group(1)


def dial(address, source="127.0.0.1", timeout=5):
    host, port = address.rsplit(":", 1)
    family = socket.AF_INET6 if ":" in source else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(timeout)
    if family == socket.AF_INET6:  # any address of the /64 routed to the loopback
        s.setsockopt(socket.IPPROTO_IPV6, 78, 1)  # IPV6_FREEBIND
    s.bind((source, 0))
    s.connect((host.strip("[]"), int(port)))
    return s


def hello(relay, source="127.0.0.1", token="", keep=False):
    s = dial(relay, source)
    s.sendall((json.dumps({"type": "hello", "version": 1, "token": token}) + "\n").encode())
    f = s.makefile("rb")
    try:
        reply = json.loads(f.readline() or b"{}")
    except (OSError, ValueError):
        reply = {}
    if not keep:
        s.close()
        return reply
    return reply, s


def kind(reply):
    return reply.get("code") or reply.get("type") or "EOF"


def echo_ok(address, source, body=b"ping\n", timeout=5):
    try:
        s = dial(address, source, timeout)
        s.sendall(body)
        got = b""
        while len(got) < len(body):
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        s.close()
        return got == body
    except OSError:
        return False


def row(name, attack, result):
    print(f"| {name} | {attack} | {result} |", flush=True)


def counts(items):
    out = {}
    for i in items:
        out[i] = out.get(i, 0) + 1
    return ", ".join(f"{k} {v}" for k, v in sorted(out.items()))


def hello_flood():
    relay, addr = start_relay("flood")
    t0 = time.time()
    replies = [kind(hello(addr, "127.0.0.2")) for _ in range(1100)]
    secs = time.time() - t0
    time.sleep(0.5)
    threads = threads_of(relay.pid)
    other = kind(hello(addr, "127.0.0.3"))
    row("1,100 hello-then-close from one address", f"{secs:.1f} s: {counts(replies)}",
        f"another address then: {other}; relay threads {threads}")
    relay.kill()


def idle_players(local):
    relay, addr = start_relay("idle")
    agent, public = start_agent("idle-agent", addr, local)
    idle = []
    for _ in range(8):
        try:
            idle.append(dial(public, "127.0.0.2"))
        except OSError:
            pass
    time.sleep(0.5)
    ok = sum(echo_ok(public, f"127.0.1.{i}") for i in range(1, 76))
    row("8 idle connections from one host to a public port", "then 75 players from 75 other addresses",
        f"{ok} of 75 got their echo")
    for s in idle:
        s.close()
    agent.kill()
    relay.kill()


def reject_flood(slow_reader):
    """A tunnel whose every player is rejected (its local server is gone), 5 s of players."""
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    dead_local = "127.0.0.1:%d" % closed.getsockname()[1]
    closed.close()
    good_local = start_server()
    if slow_reader:
        relay, addr = start_relay("reject-slow", *many_players(1000), slow_stderr=True)
        log_bytes = [relay.read_so_far]

        def drain():  # about 20 KB/s
            while True:
                chunk = os.read(relay.stderr.fileno(), 2000)
                if not chunk:
                    return
                log_bytes[0] += len(chunk)
                time.sleep(0.1)

        threading.Thread(target=drain, daemon=True).start()
    else:
        relay, addr = start_relay("reject", *many_players(1000))
    victim, victim_public = start_agent("reject-victim", addr, dead_local)
    honest, honest_public = start_agent("reject-honest", addr, good_local)
    # An established player streams 20 kB/s through the honest tunnel.
    stream = dial(honest_public, "127.0.0.5", timeout=10)
    received = [0]
    stop = threading.Event()

    def stream_loop():
        chunk = b"x" * 2000
        while not stop.is_set():
            try:
                stream.sendall(chunk)
                got = 0
                while got < len(chunk):
                    n = len(stream.recv(65536))
                    if n == 0:
                        return
                    got += n
                received[0] += got
            except OSError:
                return
            time.sleep(0.1)

    streamer = threading.Thread(target=stream_loop, daemon=True)
    streamer.start()
    time.sleep(1)
    base = received[0]
    t0 = time.time()
    rejected = 0
    end = t0 + 12  # past one log interval: its summaries count
    setups, failed = [], 0
    while time.time() < end:
        for i in range(20):
            try:
                s = dial(victim_public, f"127.0.2.{1 + rejected % 250}", timeout=2)
                s.close()
            except OSError:
                pass
            rejected += 1
        s0 = time.time()
        if echo_ok(honest_public, "127.0.0.6", timeout=5):
            setups.append(time.time() - s0)
        else:
            failed += 1
    flood_secs = time.time() - t0
    rate = (received[0] - base) / flood_secs
    stop.set()
    time.sleep(0.5)
    if slow_reader:
        log = f"{log_bytes[0] // 1000} kB read so far"
    else:
        size = os.path.getsize(f"{work}/reject.err")
        log = f"{size / 1000:.0f} kB of log, {size / flood_secs * 60 / 1000:.0f} kB a minute"
    setups.sort()
    worst = f"{setups[-1] * 1000:.0f} ms" if setups else "-"
    row("every player of a tunnel rejected" + (", standard error read at 20 KB/s" if slow_reader else ""),
        f"{rejected} players in {flood_secs:.0f} s",
        f"{log}; an established stream at {rate / 1000:.1f} kB/s (20 sent); "
        f"{len(setups)} new players set up, worst {worst}, {failed} failed")
    for p in (victim, honest, relay):
        p.kill()


def silent_from_agent_address(local):
    relay, addr = start_relay("silent")
    agent, public = start_agent("silent-agent", addr, local)
    silent = [dial(addr, "127.0.0.1") for _ in range(40)]
    ok = sum(echo_ok(public, f"127.0.3.{i}") for i in range(1, 51))
    row("40 silent connections from the agent's own address", "then 50 players", f"{ok} of 50 got their echo")
    for s in silent:
        s.close()
    agent.kill()
    relay.kill()


def one_slash64():
    relay, addr = start_relay("v6", listen="[2001:db8:1:2::1]:0", public_host="relay.example.org")
    conns = []
    for i in range(300):
        try:
            conns.append(dial(addr, f"2001:db8:1:2::{i + 16:x}"))
        except OSError:
            pass
    time.sleep(1)
    held = 0
    for s in conns:
        s.setblocking(False)
        try:
            held += s.recv(1) != b""
        except BlockingIOError:
            held += 1  # still open, nothing to read
        except OSError:
            pass
        s.close()
    row("300 silent connections from 300 addresses of one IPv6 /64", f"{len(conns)} connected",
        f"{held} still held by the door after 1 s")
    relay.kill()


def stopped_relay():
    relay, addr = start_relay("stopped")
    first = hello(addr)
    stale = dial(addr)
    live_reply, live = hello(addr, token=first["token"], keep=True)
    os.kill(relay.pid, signal.SIGSTOP)
    stale.sendall((json.dumps({"type": "hello", "version": 1, "token": first["token"]}) + "\n").encode())
    time.sleep(2)
    os.kill(relay.pid, signal.SIGCONT)
    stale.settimeout(5)
    stale_reply = json.loads(stale.makefile("rb").readline() or b"{}")
    live.settimeout(5)
    f = live.makefile("rb")
    live_lines = []
    for _ in range(3):
        try:
            line = f.readline()
        except OSError:
            break
        if not line:
            break
        live_lines.append(json.loads(line).get("code") or json.loads(line)["type"])
    row("a stale hello read after SIGSTOP and SIGCONT", "a hello on a connection older than the live one",
        f"stale connection: {kind(stale_reply)}; live one then read: {', '.join(live_lines) or 'EOF'}")
    relay.kill()


def hold_agents(relay_addr, count, source_base):
    """count control sessions, each from its own loopback address, held open."""
    held, replies = [], []
    for i in range(count):
        source = f"{source_base}.{i // 250}.{1 + i % 250}"
        try:
            reply, s = hello(relay_addr, source, keep=True)
            replies.append(kind(reply))
            held.append(s)
        except OSError as e:
            replies.append(type(e).__name__)
    return held, replies


def agents_held():
    relay, addr = start_relay("held")
    idle = threads_of(relay.pid)
    held, replies = hold_agents(addr, 1000, "127.10")
    time.sleep(1)
    row("1,000 agents held, each from its own address", counts(replies),
        f"relay threads {idle} idle, {threads_of(relay.pid)} with them held")
    for s in held:
        s.close()
    relay.kill()


def task_limit():
    """The relay in a control group of 400 tasks (systemd's TasksMax), 130 agents held."""
    group = f"/sys/fs/cgroup/pids/korvale-abuse-{os.getpid()}"
    try:
        os.mkdir(group)
    except OSError as e:
        row("130 agents under a 400-task limit", "-", f"skipped: no pids control group here ({e.strerror})")
        return
    try:
        with open(f"{group}/pids.max", "w") as f:
            f.write("400")
        err = f"{work}/tasks.err"
        # The relay joins the group before it starts a thread.
        relay = start(["sh", "-c", f'echo $$ > {group}/cgroup.procs && exec "$@"', "sh", relay_bin, "--listen",
                       "127.0.0.1:0", "--heartbeat", "2"], err)
        addr = wait_for(err, r'msg="relay listening" addr=(\S+)').group(1)
        held, replies = hold_agents(addr, 130, "127.11")
        time.sleep(1)
        row("130 agents under a 400-task limit", counts(replies), f"relay threads {threads_of(relay.pid)}")
        for s in held:
            s.close()
        relay.kill()
        relay.wait()
    finally:
        time.sleep(0.2)
        try:
            os.rmdir(group)
        except OSError:
            pass


def cbc_suites():
    cert_dir = f"{work}/certs"
    subprocess.run(["bash", "tests/support/make_certs.sh", cert_dir], check=True)
    relay, addr = start_relay("tls", "--tls-cert", f"{cert_dir}/server.pem", "--tls-key", f"{cert_dir}/server.key")
    offered = []
    for suite in ["AES128-SHA", "AES256-SHA", "AES128-SHA256", "AES256-SHA384", "ECDHE-RSA-AES128-SHA",
                  "ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"]:
        r = subprocess.run(["openssl", "s_client", "-connect", addr, "-tls1_2", "-cipher", suite],
                           input="", capture_output=True, text=True, timeout=10)
        if re.search(r"Cipher is (?!\(NONE\))\S+", r.stdout):
            offered.append(suite)
    row("TLS 1.2 cipher suites", "openssl s_client -tls1_2 -cipher each", "accepted: " + (", ".join(offered) or "none"))
    relay.kill()


try:
    local = start_server()
    for step in (hello_flood, lambda: idle_players(local), lambda: reject_flood(False), lambda: reject_flood(True),
                 lambda: silent_from_agent_address(local), one_slash64, agents_held, task_limit, stopped_relay,
                 cbc_suites):
        step()
finally:
    for p in procs:
        try:
            os.kill(p.pid, signal.SIGCONT)
            p.kill()
        except ProcessLookupError:
            pass
