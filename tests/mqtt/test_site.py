"""The site bridge end to end: daemons with simulated readers publish through a real mosquitto broker
to the Python site consumer; faults of the broker and of a daemon; the link's security."""

import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import ROOT, WAIT
from tolvabadge.site import Gap, HostStatus, NewBoot, ReaderState, Site, SiteError, SiteEvent, wait_until

SITE = "campus"


def card(host_index, i):
    """A card number per host and swipe: the masked form keeps its first 6 and last 4 digits."""
    return "4000%02d%06d%04d" % (host_index, 0, i)


def answering(records, hosts, rid="door1"):
    """Whether every host's reader was reported answering (ready for swipes)."""
    ready = {(r.host, r.reader) for r in records if isinstance(r, ReaderState) and r.state and r.state.get("answering")}
    return all((h, rid) in ready for h in hosts)


def cards(records):
    return [r for r in records if isinstance(r, SiteEvent) and r.kind == "card"]


def start_site(daemons, broker, hosts, consumer, **kw):
    made = [daemons(h, broker.url, SITE, **kw).start() for h in hosts]
    seen = wait_until(lambda rs: answering(rs, hosts), consumer, WAIT)
    assert answering(seen, hosts), seen
    return made, seen


def test_every_card_of_three_hosts_once_in_each_hosts_order(broker, daemons):
    hosts = ["alpha", "beta", "gamma"]
    with Site(broker.url, SITE, client_id="consumer-1") as consumer:
        made, seen = start_site(daemons, broker, hosts, consumer)
        assert {r.host for r in seen if isinstance(r, HostStatus) and r.status == "online"} == set(hosts)
        assert {r.host for r in seen if isinstance(r, NewBoot)} == set(hosts)
        burst = 15
        for i in range(burst):
            for n, d in enumerate(made):
                d.swipe("door1", card(n, i))
        got = wait_until(lambda rs: len(cards(rs)) >= 3 * burst, consumer, WAIT)
        for n, h in enumerate(hosts):
            mine = [r for r in cards(got) if r.host == h]
            assert [r.masked[-4:] for r in mine] == ["%04d" % i for i in range(burst)], h
            assert [r.seq for r in mine] == sorted(r.seq for r in mine)
            assert all(r.masked.startswith("4000%02d" % n) and "*" in r.masked and r.token for r in mine)
            assert all("tracks" not in r.fields for r in mine)
        keys = [(r.host, r.boot, r.seq) for r in got if isinstance(r, SiteEvent)]
        assert len(keys) == len(set(keys))


def test_broker_restarted_mid_burst_every_seq_arrives_once(broker, daemons):
    hosts = ["alpha", "beta"]
    with Site(broker.url, SITE, client_id="consumer-2") as consumer:
        made, _ = start_site(daemons, broker, hosts, consumer)
        for i in range(10):
            for n, d in enumerate(made):
                d.swipe("door1", card(n, i))
        broker.stop()  # mid-burst: some of these are in flight, the rest queue in the daemons
        for i in range(10, 25):
            for n, d in enumerate(made):
                d.swipe("door1", card(n, i))
        broker.start()
        got = wait_until(lambda rs: len(cards(rs)) >= 2 * 25, consumer, 2 * WAIT)
        for h in hosts:
            mine = [r for r in cards(got) if r.host == h]
            assert [r.masked[-4:] for r in mine] == ["%04d" % i for i in range(25)], h
        assert not [r for r in got if isinstance(r, Gap)]
        # Seqs of each host without a hole, each once.
        for h in hosts:
            seqs = [r.seq for r in got if isinstance(r, SiteEvent) and r.host == h]
            assert len(seqs) == len(set(seqs))
            assert sorted(seqs) == list(range(min(seqs), max(seqs) + 1))


def test_killed_daemon_goes_offline_and_a_late_subscriber_gets_states_but_no_old_card(broker, daemons):
    hosts = ["alpha", "beta"]
    with Site(broker.url, SITE) as consumer:
        (alpha, beta), _ = start_site(daemons, broker, hosts, consumer)
        alpha.swipe("door1", card(0, 1))
        assert cards(wait_until(lambda rs: cards(rs), consumer, WAIT))
        alpha.stop(signal.SIGKILL)
        got = wait_until(lambda rs: HostStatus("alpha", "offline") in rs, consumer, WAIT)
        assert HostStatus("alpha", "offline") in got
        beta.stop()  # a clean stop says offline too
        got = wait_until(lambda rs: HostStatus("beta", "offline") in rs, consumer, WAIT)
        assert HostStatus("beta", "offline") in got
    # A daemon comes back; a late subscriber gets the retained statuses and states, then only new cards.
    gamma = daemons("gamma", broker.url, SITE).start()
    with Site(broker.url, SITE) as late:
        got = wait_until(lambda rs: answering(rs, ["gamma"]) and len([r for r in rs if isinstance(r, HostStatus)]) >= 3, late, WAIT)
        statuses = {r.host: r.status for r in got if isinstance(r, HostStatus)}
        assert statuses == {"alpha": "offline", "beta": "offline", "gamma": "online"}
        assert {r.host for r in got if isinstance(r, ReaderState)} >= {"alpha", "beta", "gamma"}
        gamma.swipe("door1", card(2, 7))
        got += wait_until(lambda rs: cards(rs), late, WAIT)
        assert [(r.host, r.masked[-4:]) for r in cards(got)] == [("gamma", "0007")]


def test_queue_bound_while_the_broker_is_away_and_the_gap_it_reports(broker, daemons):
    with Site(broker.url, SITE, client_id="consumer-3") as consumer:
        (alpha,), _ = start_site(daemons, broker, ["alpha"], consumer, mqtt={"queue": "4"})
        alpha.swipe("door1", card(0, 0))
        first = cards(wait_until(lambda rs: cards(rs), consumer, WAIT))[0]
        broker.stop()
        for i in range(1, 11):
            alpha.swipe("door1", card(0, i))
        broker.start()
        got = wait_until(lambda rs: any(isinstance(r, SiteEvent) and r.masked == "400000******0010" for r in rs), consumer, WAIT)
        gaps = [r for r in got if isinstance(r, Gap)]
        assert gaps and all(g.reason == "dropped" and g.boot == first.boot for g in gaps)
        # Events and gaps together name every seq after the first card once, in order; the newest are kept.
        named = []
        for r in got:
            if isinstance(r, SiteEvent):
                named.append(r.seq)
            elif isinstance(r, Gap):
                named += range(r.first, r.last + 1)
        assert named == list(range(first.seq + 1, first.seq + 1 + len(named)))
        assert [r.masked[-4:] for r in cards(got)][-4:] == ["0007", "0008", "0009", "0010"]


def test_raw_tracks_are_refused_without_tls_and_authentication(broker, daemons):
    d = daemons("alpha", broker.url, SITE, mqtt={"raw_tracks": "yes"}).start()
    status, err = d.output()
    assert status != 0
    assert "raw_tracks=yes refused" in err and "TLS" in err


def test_tls_broker_with_a_password_carries_raw_tracks(tls_broker, daemons):
    tls = tls_broker.tls
    auth = {"ca_file": tls["ca"], "username": "site", "password_file": tls["client_password"]}
    with pytest.raises(SiteError):  # a wrong password is refused, with the reason
        wrong = os.path.join(os.path.dirname(tls["client_password"]), "wrong")
        with open(wrong, "w") as f:
            f.write("not-it\n")
        with Site(tls_broker.url, SITE, ca_file=tls["ca"], username="site", password_file=wrong) as bad:
            bad.next_record(timeout=WAIT)
    with Site(tls_broker.url, SITE, ca_file=tls["ca"], username="site", password_file=tls["client_password"]) as consumer:
        (alpha,), _ = start_site(daemons, tls_broker, ["alpha"], consumer, mqtt=dict(auth, raw_tracks="yes"))
        alpha.swipe("door1", card(0, 3))
        got = cards(wait_until(lambda rs: cards(rs), consumer, WAIT))
        assert got[0].masked.endswith("0003")
        assert card(0, 3) in got[0].fields.get("tracks", "")
    alpha.stop()
    with open(alpha.log) as f:
        log = f.read()
    with open(tls["client_password"]) as f:
        assert f.read().strip() not in log


def test_command_line_consumer_prints_the_site(broker, daemons):
    with Site(broker.url, SITE) as consumer:
        (alpha,), _ = start_site(daemons, broker, ["alpha"], consumer)
    printer = subprocess.Popen([sys.executable, "-m", "tolvabadge", "site", broker.url, SITE],
                               stdout=subprocess.PIPE, text=True, cwd=os.path.join(ROOT, "python"))
    try:
        lines = []
        for line in printer.stdout:
            lines.append(line.strip())
            if line.startswith("reader alpha door1") and " answering " in line:
                alpha.swipe("door1", card(0, 5))
            if line.startswith("event alpha door1") and " card " in line:
                break
        assert "status alpha online" in lines
        assert lines[-1].endswith("400000******0005")
    finally:
        printer.kill()
        printer.wait()
        printer.stdout.close()


class RawClient:
    """A plain paho client (MQTT 5) of the TLS broker: subscribes, publishes with properties, and
    hands over what it receives."""

    def __init__(self, broker, topics):
        import json
        import queue
        import ssl
        import threading

        import paho.mqtt.client as mqtt

        self.json = json
        self.messages = queue.Queue()
        subscribed = threading.Event()
        self.client = mqtt.Client(client_id="raw-%d" % os.getpid(), protocol=mqtt.MQTTv5)
        self.client.tls_set(ca_certs=broker.tls["ca"], tls_version=ssl.PROTOCOL_TLS_CLIENT)
        with open(broker.tls["client_password"]) as f:
            self.client.username_pw_set("site", f.read().strip())
        self.client.on_message = lambda c, u, m: self.messages.put((m.topic, bytes(m.payload), m.retain))
        self.client.on_subscribe = lambda *a: subscribed.set()
        self.client.connect("127.0.0.1", broker.port)
        self.client.loop_start()
        self.client.subscribe([(t, 1) for t in topics])
        assert subscribed.wait(WAIT)

    def publish(self, topic, payload, expiry=None):
        from paho.mqtt.packettypes import PacketTypes
        from paho.mqtt.properties import Properties

        props = None
        if expiry is not None:
            props = Properties(PacketTypes.PUBLISH)
            props.MessageExpiryInterval = expiry
        self.client.publish(topic, self.json.dumps(payload), qos=1, properties=props).wait_for_publish(WAIT)

    def next(self, topic_end):
        """The next message whose topic ends with `topic_end` (others are skipped)."""
        import queue

        while True:
            try:
                topic, payload, retain = self.messages.get(timeout=WAIT)
            except queue.Empty:
                pytest.fail("no message on ...%s" % topic_end)
            if topic.endswith(topic_end):
                return topic, payload, retain

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


def test_commands_need_expiry_and_a_client_id_and_discovery_announces_tag_scanners(tls_broker, daemons):
    tls = tls_broker.tls
    auth = {"ca_file": tls["ca"], "username": "site", "password_file": tls["client_password"]}
    prefix = "tolvabadge/%s/alpha" % SITE
    with Site(tls_broker.url, SITE, ca_file=tls["ca"], username="site", password_file=tls["client_password"]) as consumer:
        (alpha,), _ = start_site(daemons, tls_broker, ["alpha"], consumer,
                                 mqtt=dict(auth, commands="yes", homeassistant="yes"))
    raw = RawClient(tls_broker, [prefix + "/reader/+/result", "homeassistant/tag/#", prefix + "/reader/+/tag"])
    try:
        _, config, retained = raw.next("/alpha_door1/config")
        config = raw.json.loads(config)
        assert retained and config["topic"] == prefix + "/reader/door1/tag"
        cmd = prefix + "/reader/door1/cmd"
        cases = [  # (command, expiry, what the result says)
            ({"op": "claim", "id": "c1", "client": "desk"}, None, "message expiry"),
            ({"op": "claim", "id": "c2"}, 30, "client"),
            ({"op": "claim", "id": "c3", "client": "desk"}, 3600, "at most 60"),
            ("not json", 30, "JSON"),
            ({"op": "claim", "id": "c5", "client": "desk"}, 30, None),
            ({"op": "start", "id": "c6", "client": "desk"}, 30, "forbidden"),  # admin is not given to the broker
        ]
        for command, expiry, error in cases:
            raw.publish(cmd, command, expiry)
            _, payload, _ = raw.next("/reader/door1/result")
            result = raw.json.loads(payload)
            if error is None:
                assert result["ok"] is True and result["id"] == "c5" and result["client"] == "desk", result
            else:
                assert result["ok"] is False and error in raw.json.dumps(result), (command, result)
        alpha.swipe("door1", card(0, 9))
        _, token, _ = raw.next("/reader/door1/tag")
        assert len(token) == 64 and b"4000" not in token
    finally:
        raw.close()


def test_reload_that_removes_a_reader_clears_its_retained_state(broker, daemons):
    with Site(broker.url, SITE) as consumer:
        made = daemons("alpha", broker.url, SITE, readers=("door1", "door2")).start()
        got = wait_until(lambda rs: answering(rs, ["alpha"], "door1") and answering(rs, ["alpha"], "door2"), consumer, WAIT)
        assert answering(got, ["alpha"], "door2"), got
        with open(made.config) as f:
            text = f.read()
        start = text.index("[reader.door2]")
        with open(made.config, "w") as f:
            f.write(text[:start] + text[text.index("[mqtt]"):])
        made.process.send_signal(signal.SIGHUP)
        got = wait_until(lambda rs: ReaderState("alpha", "door2", None) in rs, consumer, WAIT)
        assert ReaderState("alpha", "door2", None) in got
    with Site(broker.url, SITE) as late:
        got = wait_until(lambda rs: any(isinstance(r, ReaderState) and r.reader == "door1" for r in rs), late, WAIT)
        assert not [r for r in got if isinstance(r, ReaderState) and r.reader == "door2"]


def test_reload_that_adds_the_broker_starts_the_bridge(broker, daemons):
    import socket as sockets

    made = daemons("alpha", broker.url, SITE)
    with open(made.config) as f:
        text = f.read()
    with open(made.config, "w") as f:
        f.write(text[: text.index("[mqtt]")])
    made.start()
    # Serving (its signals handled) once a client gets its welcome.
    deadline = time.monotonic() + WAIT
    while True:
        try:
            with sockets.socket(sockets.AF_UNIX) as s:
                s.settimeout(WAIT)
                s.connect(os.path.join(made.dir, "sock"))
                s.sendall(b'{"op":"hello","v":1}\n')
                assert b"welcome" in s.recv(65536)
            break
        except (FileNotFoundError, ConnectionRefusedError):
            assert time.monotonic() < deadline, "the daemon did not serve"
            time.sleep(0.1)
    with Site(broker.url, SITE) as consumer:
        with open(made.config, "w") as f:
            f.write(text)
        made.process.send_signal(signal.SIGHUP)
        got = wait_until(lambda rs: answering(rs, ["alpha"]), consumer, WAIT)
        assert answering(got, ["alpha"]), got


def test_page_gets_the_whole_site_live_and_masked(broker, daemons):
    import asyncio
    import json

    from conftest import free_port

    websockets = pytest.importorskip("websockets", reason="python3-websockets is not installed")
    address = "127.0.0.1:%d" % free_port()
    with Site(broker.url, SITE) as consumer:
        (alpha, beta), _ = start_site(daemons, broker, ["alpha", "beta"], consumer)
        # The daemon listens before it connects to the broker: online means its page is served.
        desk = daemons("desk", broker.url, SITE, listen=address).start()
        assert HostStatus("desk", "online") in wait_until(lambda rs: HostStatus("desk", "online") in rs, consumer, WAIT)

    async def page():
        async def next_of(ws, kind, check=lambda m: True):
            while True:
                m = json.loads(await asyncio.wait_for(ws.recv(), WAIT))
                if m.get("type") == kind and check(m):
                    return m

        async with websockets.connect("ws://%s/ws" % address, origin="http://%s" % address) as ws:
            await ws.send(json.dumps({"op": "hello", "v": 1}))
            await next_of(ws, "welcome")
            snapshot = await next_of(ws, "site")
            assert snapshot["site"] == SITE and snapshot["host"] == "desk"
            # The retained statuses of the others may come after the snapshot: updates then.
            online = {h["host"] for h in snapshot["hosts"] if h["status"] == "online"}
            while not {"alpha", "beta"} <= online:
                m = await next_of(ws, "site_update", lambda m: m.get("status") == "online")
                online.add(m["host"])
            await asyncio.get_running_loop().run_in_executor(None, beta.swipe, "door1", card(1, 4))
            m = await next_of(ws, "site_event", lambda m: m["event"].get("kind") == "card")
            assert m["host"] == "beta" and m["event"]["masked"] == "400001******0004"
            assert "tracks" not in m["event"] and card(1, 4) not in json.dumps(m)
            await asyncio.get_running_loop().run_in_executor(None, alpha.stop, signal.SIGKILL)
            await next_of(ws, "site_update", lambda m: m["host"] == "alpha" and m.get("status") == "offline")

    asyncio.run(page())
    desk.stop()


def test_consumer_yields_each_event_once_and_reports_boots_and_holes(broker):
    """The dedupe rule on crafted messages: duplicates dropped by (host, boot, seq), a gap counts as
    seen, a skipped seq is reported missed, a new boot of a host is reported."""
    import json

    import paho.mqtt.client as mqtt

    publisher = mqtt.Client(client_id="crafted")
    publisher.connect("127.0.0.1", broker.port)
    publisher.loop_start()
    root = "tolvabadge/%s/h1" % SITE

    def event(boot, seq):
        payload = {"type": "event", "boot": boot, "seq": seq, "reader": "r", "kind": "card", "time": "", "masked": "x%d" % seq}
        publisher.publish(root + "/reader/r/event", json.dumps(payload), qos=1).wait_for_publish(WAIT)

    with Site(broker.url, SITE) as consumer:
        publisher.publish(root + "/status", "online", qos=1, retain=True).wait_for_publish(WAIT)
        assert consumer.next_record(WAIT) == HostStatus("h1", "online")  # subscribed: what follows is seen
        for seq in (5, 6, 6, 5, 7):
            event("A", seq)
        publisher.publish(root + "/gap", json.dumps({"type": "gap", "boot": "A", "from": 8, "to": 9}), qos=1).wait_for_publish(WAIT)
        for seq in (8, 10, 12, 11, 12):
            event("A", seq)
        event("B", 1)
        event("A", 13)  # a late event of the old boot is still delivered once, without a new boot
        publisher.publish(root + "/reader/r/event", b"not json", qos=1).wait_for_publish(WAIT)
        event("B", 1)
        event("B", 2)
        got = wait_until(lambda rs: any(isinstance(r, SiteEvent) and (r.boot, r.seq) == ("B", 2) for r in rs), consumer, WAIT)
    publisher.disconnect()
    publisher.loop_stop()
    summary = []
    for r in got:
        if isinstance(r, SiteEvent):
            summary.append("%s%d" % (r.boot, r.seq))
        elif isinstance(r, Gap):
            summary.append("gap %s%d-%d %s" % (r.boot, r.first, r.last, r.reason))
        elif isinstance(r, NewBoot):
            summary.append("boot %s after %s" % (r.boot, r.previous))
    assert summary == ["boot A after None", "A5", "A6", "A7", "gap A8-9 dropped", "A10", "gap A11-11 missed", "A12", "A11",
                       "boot B after A", "B1", "A13", "B2"]
