#!/usr/bin/python3
"""The reader service under load and at rest, one tolvabadged with LSR-73 readers on pseudo-terminals
that this process opens and plays (a swipe is the reader's track text written on the pty's far side;
an LSR-7x reader only sends, so a pty nobody writes to is an idle reader).

fanout: CLIENTS WebSocket clients (pages of the daemon's own origin) on one daemon with READERS
readers, each swiped RATE times a second for SECONDS seconds. Checks that every client got every
card event exactly once with no hole in its seqs; reports the daemon's CPU per event (utime+stime
from /proc over the run, from the first swipe to the last event at the last client, over the
events) and its memory per client (VmRSS with the clients connected, and after the run, minus VmRSS
with none, over CLIENTS). Exits 1 unless every client got every event once.

idle: the daemon with READERS idle readers for SECONDS seconds: its CPU as % of one core, its
wake-ups (context switches of all its threads) per second, threads, descriptors and memory.

    TB_TOLVABADGED=build/service/tolvabadged nice -n 19 /usr/bin/python3 bench/bench_service_load.py \\
        fanout [--clients 100] [--readers 64] [--rate 10] [--seconds 30]
    TB_TOLVABADGED=build/service/tolvabadged nice -n 19 /usr/bin/python3 bench/bench_service_load.py \\
        idle [--readers 1000] [--seconds 30]

Standard library only (the WebSocket client is the few lines below). Each prints a Markdown table
row and the load average. Card numbers are made up and never printed.
"""

import argparse
import asyncio
import base64
import json
import os
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time
import tty

TICK = os.sysconf("SC_CLK_TCK")
SEQ = re.compile(rb'"seq":(\d+)')


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def status_field(pid, name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def context_switches(pid):
    """Voluntary and involuntary switches of every thread: each is a wake-up or a preemption."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def swipe(i):
    return b"%%B%d^BENCH/CARD?;%d=4912?\r" % (i, i)


class Pty:
    """A pseudo-terminal in raw mode: the bench writes on the master, the daemon opens the slave."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave, termios.TCSANOW)
        self.path = os.ttyname(self.slave)
        os.set_blocking(self.master, False)

    def write(self, data):
        os.write(self.master, data)

    def close(self):
        os.close(self.master)
        os.close(self.slave)


class Daemon:
    """tolvabadged on a Unix socket and a free loopback port, ready once it says so on NOTIFY_SOCKET."""

    def __init__(self, path, readers, tmp, log):
        self.tmp = tmp
        self.sock = os.path.join(tmp, "s.sock")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.listen = "127.0.0.1:%d" % self.port
        notify_path = os.path.join(tmp, "notify")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        args = [path, "--config", "/dev/null", "--socket", self.sock, "--listen", self.listen,
                "--key-file", os.path.join(tmp, "key")]
        for rid, pty in readers:
            args += ["--reader", "%s=LSR-73:%s" % (rid, pty.path)]
        env = {k: v for k, v in os.environ.items() if k not in ("NOTIFY_SOCKET", "TOLVABADGE_DEBUG")}
        env["NOTIFY_SOCKET"] = notify_path
        # The daemon holds a descriptor per reader and per client: give it the hard limit.
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL,
                                     stderr=None if log else subprocess.DEVNULL, preexec_fn=raise_nofile)
        notify.settimeout(60)
        try:
            notify.recv(256)
        except socket.timeout:
            self.stop()
            sys.exit("bench_service_load: the daemon did not get ready")
        finally:
            notify.close()
        self.pid = self.proc.pid

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(30)


async def unix_session(path):
    """A Unix socket client past its hello: (reader, writer, welcome)."""
    r, w = await asyncio.open_unix_connection(path, limit=16 << 20)
    w.write(b'{"op":"hello","v":1}\n')
    welcome = json.loads(await r.readline())
    if welcome.get("type") != "welcome":
        sys.exit("bench_service_load: no welcome on the Unix socket")
    return r, w, welcome


async def wait_running(path, count, timeout=120):
    """Waits until the daemon reports COUNT readers running (reader messages after the welcome)."""
    r, w, welcome = await unix_session(path)
    running = {x["id"]: x["running"] for x in welcome["readers"]}

    async def follow():
        while sum(running.values()) < count:
            msg = json.loads(await r.readline())
            if msg.get("type") == "reader":
                running[msg["reader"]["id"]] = msg["reader"]["running"]

    try:
        await asyncio.wait_for(follow(), timeout)
    except asyncio.TimeoutError:
        sys.exit("bench_service_load: %d of %d readers running" % (sum(running.values()), count))
    return r, w


class WsClient(asyncio.Protocol):
    """A WebSocket client of the daemon's own origin: counts card events and checks seq continuity."""

    def __init__(self, host, on_event):
        self.host = host
        self.on_event = on_event
        self.buf = bytearray()
        self.frag = bytearray()
        self.upgraded = False
        self.welcomed = asyncio.get_running_loop().create_future()
        self.closed = False
        self.cards = 0
        self.last_seq = None
        self.seq_faults = 0  # a seq not one more than the one before (a hole or a repeat)
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport
        key = base64.b64encode(os.urandom(16)).decode()
        transport.write(("GET /ws HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nOrigin: http://%s\r\n\r\n"
                         % (self.host, key, self.host)).encode())

    def send(self, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", n)
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.transport.write(head + mask + body)

    def data_received(self, data):
        self.buf += data
        if not self.upgraded:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return
            if not self.buf.startswith(b"HTTP/1.1 101"):
                self.fail("handshake refused: " + self.buf[:end].decode(errors="replace").splitlines()[0])
                return
            del self.buf[:end + 4]
            self.upgraded = True
            self.send(1, b'{"op":"hello","v":1}')
        buf = self.buf
        pos = 0
        size = len(buf)
        while size - pos >= 2:
            b0, b1 = buf[pos], buf[pos + 1]
            n = b1 & 0x7F
            head = 2
            if n == 126:
                if size - pos < 4:
                    break
                n = struct.unpack_from("!H", buf, pos + 2)[0]
                head = 4
            elif n == 127:
                if size - pos < 10:
                    break
                n = struct.unpack_from("!Q", buf, pos + 2)[0]
                head = 10
            if size - pos < head + n:
                break
            payload = bytes(buf[pos + head:pos + head + n])
            pos += head + n
            opcode = b0 & 0x0F
            if opcode == 0:
                self.frag += payload
                if b0 & 0x80:
                    payload, self.frag = bytes(self.frag), bytearray()
                    self.message(payload)
            elif opcode in (1, 2):
                if b0 & 0x80:
                    self.message(payload)
                else:
                    self.frag = bytearray(payload)
            elif opcode == 9:
                self.send(10, payload)
            elif opcode == 8:
                self.closed = True
        del buf[:pos]

    def message(self, payload):
        if payload.startswith(b'{"type":"event"') or b'"type":"event"' in payload:
            seq = int(SEQ.search(payload).group(1))
            if self.last_seq is not None and seq != self.last_seq + 1:
                self.seq_faults += 1
            self.last_seq = seq
            if b'"kind":"card"' in payload:
                self.cards += 1
                self.on_event()
        elif not self.welcomed.done() and b'"type":"welcome"' in payload:
            self.welcomed.set_result(True)

    def fail(self, why):
        if not self.welcomed.done():
            self.welcomed.set_exception(RuntimeError(why))
        self.closed = True

    def connection_lost(self, exc):
        self.closed = True
        self.fail("connection lost")
        self.on_event()


async def fanout(args, daemon_path):
    loop = asyncio.get_running_loop()
    ptys = [Pty() for _ in range(args.readers)]
    tmp = tempfile.mkdtemp(prefix="bench-load-")
    daemon = Daemon(daemon_path, [("r%d" % i, p) for i, p in enumerate(ptys)], tmp, args.daemon_log)
    clients = []
    try:
        ur, uw = await wait_running(daemon.sock, args.readers)
        # One swipe per reader before the run, seen on the Unix socket: every reader has read a card.
        for i, p in enumerate(ptys):
            p.write(swipe(900000000 + i))
        seen = 0
        while seen < args.readers:
            msg = await asyncio.wait_for(ur.readline(), 30)
            if b'"kind":"card"' in msg:
                seen += 1
        uw.close()
        await uw.wait_closed()
        rss0 = status_field(daemon.pid, "VmRSS")

        expected = args.readers * args.rate * args.seconds
        progress = asyncio.Event()
        for _ in range(args.clients):
            _, c = await loop.create_connection(lambda: WsClient(daemon.listen, progress.set),
                                                "127.0.0.1", daemon.port)
            clients.append(c)
        await asyncio.wait_for(asyncio.gather(*(c.welcomed for c in clients)), 60)
        rss_connected = status_field(daemon.pid, "VmRSS")

        # The swipes, spread evenly: reader k of each round at k/(readers*rate) s into it.
        cpu0 = cpu_seconds(daemon.pid)
        t0 = time.monotonic()
        step = 1.0 / (args.readers * args.rate)
        for n in range(expected):
            due = t0 + n * step
            # Pacing of the offered load; a late swipe still yields, so the clients keep reading.
            await asyncio.sleep(max(0.0, due - time.monotonic()))
            ptys[n % args.readers].write(swipe(n))
        offered_s = time.monotonic() - t0

        # Until every client holds every event, or none has moved for 10 s.
        def done():
            return all(c.cards >= expected or c.closed for c in clients)

        while not done():
            progress.clear()
            try:
                await asyncio.wait_for(progress.wait(), 10)
            except asyncio.TimeoutError:
                break
        elapsed = time.monotonic() - t0
        cpu = cpu_seconds(daemon.pid) - cpu0
        rss_run = status_field(daemon.pid, "VmRSS")
        load = loadavg()
        closed_early = sum(1 for c in clients if c.closed)  # before the bench closes them below
        exact = sum(1 for c in clients if c.cards == expected and c.seq_faults == 0 and not c.closed)
    finally:
        for c in clients:
            if c.transport:
                c.transport.close()
        daemon.stop()
        for p in ptys:
            p.close()
        shutil.rmtree(tmp, ignore_errors=True)

    counts = sorted(c.cards for c in clients)
    ok = exact == args.clients
    print("| clients | readers × swipes/s × s | events | every client every event once | "
          "per client min / max | seq faults | closed early | daemon CPU per event (µs) | "
          "daemon CPU (% of one core) | memory per client, connected / after run (KiB) | "
          "VmRSS 0 / connected / after (KiB) | last event after last swipe (s) | load average |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    print("| %d | %d × %d × %d | %d | %s (%d of %d) | %d / %d | %d | %d | %.1f | %.1f | %.1f / %.1f | %d / %d / %d | %.2f | %s |"
          % (args.clients, args.readers, args.rate, args.seconds, expected, "yes" if ok else "NO",
             exact, args.clients, counts[0], counts[-1], sum(c.seq_faults for c in clients),
             closed_early, cpu / expected * 1e6, cpu / elapsed * 100,
             (rss_connected - rss0) / args.clients, (rss_run - rss0) / args.clients,
             rss0, rss_connected, rss_run, elapsed - offered_s, load))
    return 0 if ok else 1


async def idle(args, daemon_path):
    ptys = [Pty() for _ in range(args.readers)]
    tmp = tempfile.mkdtemp(prefix="bench-idle-")
    started = time.monotonic()
    daemon = Daemon(daemon_path, [("r%d" % i, p) for i, p in enumerate(ptys)], tmp, args.daemon_log)
    try:
        r, w = await wait_running(daemon.sock, args.readers)
        start_s = time.monotonic() - started
        w.close()
        await w.wait_closed()
        await asyncio.sleep(args.settle)  # let start-up work finish before measuring
        cpu0, cs0, t0 = cpu_seconds(daemon.pid), context_switches(daemon.pid), time.monotonic()
        await asyncio.sleep(args.seconds)  # the measured idle interval
        cpu, cs, elapsed = cpu_seconds(daemon.pid) - cpu0, context_switches(daemon.pid) - cs0, time.monotonic() - t0
        threads = len(os.listdir("/proc/%d/task" % daemon.pid))
        fds = len(os.listdir("/proc/%d/fd" % daemon.pid))
        rss = status_field(daemon.pid, "VmRSS")
        load = loadavg()
    finally:
        daemon.stop()
        for p in ptys:
            p.close()
        shutil.rmtree(tmp, ignore_errors=True)
    print("| readers | idle (s) | daemon CPU (% of one core) | wake-ups/s (all threads) | threads | "
          "descriptors | VmRSS (KiB) | start to all running (s) | load average |")
    print("|---|---|---|---|---|---|---|---|---|")
    print("| %d | %.0f | %.3f | %.1f | %d | %d | %d | %.1f | %s |"
          % (args.readers, elapsed, cpu / elapsed * 100, cs / elapsed, threads, fds, rss, start_s, load))
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = p.add_subparsers(dest="what", required=True)
    f = sub.add_parser("fanout")
    f.add_argument("--clients", type=int, default=100)
    f.add_argument("--readers", type=int, default=64)
    f.add_argument("--rate", type=int, default=10, help="swipes a second per reader")
    f.add_argument("--seconds", type=int, default=30)
    i = sub.add_parser("idle")
    i.add_argument("--readers", type=int, default=1000)
    i.add_argument("--seconds", type=float, default=30)
    i.add_argument("--settle", type=float, default=3, help="seconds after start before measuring")
    for sp in (f, i):
        sp.add_argument("--daemon-log", action="store_true", help="pass the daemon's log through")
    args = p.parse_args()
    daemon_path = os.environ.get("TB_TOLVABADGED", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                 "..", "build", "service", "tolvabadged"))
    # This process holds a pty pair per reader and a socket per client.
    raise_nofile()
    run = fanout if args.what == "fanout" else idle
    return asyncio.run(run(args, daemon_path))


if __name__ == "__main__":
    sys.exit(main())
