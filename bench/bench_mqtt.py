#!/usr/bin/python3
"""The site bridge's figures: a swipe to the site consumer through the broker beside the same swipe
to a Unix socket client of the daemon (same run); 1000 events a second from one daemon to the
broker and a consumer (every event once, the daemon's CPU); the daemon's memory and CPU while the
broker is away (events queued at 100 a second), and the drain when it is back.

    TB_TOLVABADGED=build/service/tolvabadged TB_TOLVASIM=build/tools/tolvasim \\
    PYTHONPATH=python /usr/bin/python3 bench/bench_mqtt.py [--swipes 200] [--rate 1000] [--away 60]

Uses Debian's mosquitto and python3-paho-mqtt, and the test fixtures of tests/mqtt (broker on a free
loopback port, daemon with simulated LSR-73 readers). Prints a Markdown table.
"""

import argparse
import importlib.util
import json
import os
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "python"))
_spec = importlib.util.spec_from_file_location("tb_mqtt_fixtures", os.path.join(ROOT, "tests", "mqtt", "conftest.py"))
fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(fixtures)

from tolvabadge.site import Site, SiteEvent  # noqa: E402

SITE = "bench"
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def card(i):
    return "4000000000%06d" % i  # masked: 400000******NNNN (the last four digits name the swipe)


class Arrivals:
    """When each card (by its number's last six digits) reached a listener."""

    def __init__(self):
        self.when = {}
        self.count = 0
        self.cond = threading.Condition()

    def add(self, key):
        now = time.perf_counter()
        with self.cond:
            self.count += 1
            self.when.setdefault(key, now)
            self.cond.notify_all()

    def wait_for(self, key, timeout=30):
        with self.cond:
            return self.cond.wait_for(lambda: key in self.when, timeout)

    def wait_count(self, n, timeout):
        with self.cond:
            return self.cond.wait_for(lambda: len(self.when) >= n, timeout)


def socket_listener(path, arrivals, stop):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(b'{"op":"hello","v":1}\n')
    pending = b""
    s.settimeout(0.5)
    while not stop.is_set():
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            m = json.loads(line)
            if m.get("type") == "event" and m.get("kind") == "card":
                arrivals.add(m["masked"][-4:] + ":" + m["reader"])
    s.close()


def site_listener(consumer, arrivals, stop, seen):
    while not stop.is_set():
        r = consumer.next_record(timeout=0.5)
        if isinstance(r, SiteEvent) and r.kind == "card":
            seen.append(r.seq)
            arrivals.add(r.masked[-4:] + ":" + r.reader)


def percentiles(values):
    values = sorted(values)
    pick = lambda q: values[min(len(values) - 1, int(q * len(values)))]  # noqa: E731
    return "%.2f / %.2f / %.2f" % (statistics.median(values) * 1e3, pick(0.9) * 1e3, pick(0.99) * 1e3)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--swipes", type=int, default=200)
    parser.add_argument("--rate", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--away", type=float, default=60)
    parser.add_argument("--away-rate", type=int, default=100)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tb-bench-mqtt-")
    os.chmod(work, 0o755)
    os.mkdir(os.path.join(work, "broker"), 0o700)
    broker = fixtures.Broker(os.path.join(work, "broker"))
    readers = ["r%d" % i for i in range(4)]
    daemon = fixtures.Daemon(work, "benchhost", broker.url, SITE, readers=readers, mqtt={"queue": "100000"})
    rows = []
    stop = threading.Event()
    try:
        with Site(broker.url, SITE, client_id="bench-consumer") as consumer:
            daemon.start()
            fixtures_wait = lambda rs: sum(1 for r in rs if getattr(r, "state", None) and r.state.get("answering")) >= len(readers)  # noqa: E731
            from tolvabadge.site import wait_until

            wait_until(fixtures_wait, consumer, 30)
            local, site = Arrivals(), Arrivals()
            seqs = []
            threads = [
                threading.Thread(target=socket_listener, args=(os.path.join(daemon.dir, "sock"), local, stop)),
                threading.Thread(target=site_listener, args=(consumer, site, stop, seqs)),
            ]
            for t in threads:
                t.start()
            pid = daemon.process.pid

            # 1. One swipe at a time: to the socket client and to the site consumer.
            to_local, to_site = [], []
            for i in range(args.swipes):
                key = "%04d:r0" % (i % 10000)
                t0 = time.perf_counter()
                daemon.swipe("r0", card(i))
                if not (local.wait_for(key) and site.wait_for(key)):
                    raise SystemExit("swipe %d lost" % i)
                to_local.append(local.when[key] - t0)
                to_site.append(site.when[key] - t0)
                local.when.pop(key)
                site.when.pop(key)
            rows.append(("swipe to a Unix socket client (ms, median / p90 / p99)", percentiles(to_local)))
            rows.append(("swipe to the site consumer through the broker (ms, median / p90 / p99)", percentiles(to_site)))

            # 2. A paced burst over the readers: every event once at the consumer, the daemon's CPU.
            def burst(rate, seconds, base):
                n = int(rate * seconds)
                start = time.perf_counter()
                for i in range(n):
                    due = start + i / rate
                    delay = due - time.perf_counter()
                    if delay > 0:
                        time.sleep(delay)  # pacing of the load, not synchronisation
                    daemon.swipe(readers[i % len(readers)], card(base + i))
                return n, time.perf_counter() - start

            local.when.clear()
            site.when.clear()
            del seqs[:]
            cpu0 = cpu_seconds(pid)
            n, took = burst(args.rate, args.seconds, 10000)
            got = site.wait_count(n, 60)
            cpu = cpu_seconds(pid) - cpu0
            dupes = len(seqs) - len(set(seqs))
            rows.append(("%d events/s for %.0f s, offered (events/s achieved)" % (args.rate, args.seconds), "%d (%.0f)" % (n, n / took)))
            rows.append(("  at the site consumer, once each after dedupe", "%d%s (%d duplicates dropped)" % (len(site.when), "" if got else " INCOMPLETE", dupes)))
            rows.append(("  daemon CPU during the burst (% of one core)", "%.1f" % (100 * cpu / took)))

            # 3. The broker away: events queue in the daemon.
            local.when.clear()
            site.when.clear()
            rss0 = rss_kib(pid)
            broker.stop()
            cpu0 = cpu_seconds(pid)
            n, took = burst(args.away_rate, args.away, 20000)
            cpu = cpu_seconds(pid) - cpu0
            rss1 = rss_kib(pid)
            t0 = time.perf_counter()
            broker.start()
            got = site.wait_count(n, 120)
            drained = time.perf_counter() - t0
            rows.append(("broker away %.0f s at %d events/s: events queued" % (args.away, args.away_rate), "%d" % n))
            rows.append(("  daemon resident memory before / after (KiB)", "%d / %d (+%d, %.0f B per event)" % (rss0, rss1, rss1 - rss0, 1024.0 * (rss1 - rss0) / max(n, 1))))
            rows.append(("  daemon CPU while away (% of one core)", "%.1f" % (100 * cpu / took)))
            rows.append(("  broker back: all at the consumer after (s; from broker start)", "%.2f%s" % (drained, "" if got else " INCOMPLETE")))
    finally:
        stop.set()
        daemon.close()
        broker.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("| Measure | Value |")
    print("|---|---|")
    for name, value in rows:
        print("| %s | %s |" % (name, value))
    return 0


if __name__ == "__main__":
    sys.exit(main())
