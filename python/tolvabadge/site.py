"""A whole site's readers through its MQTT broker: every card event once, from every machine.

    from tolvabadge.site import Site, SiteEvent

    with Site("mqtt://broker.example:1883", "campus") as site:
        for record in site:
            if isinstance(record, SiteEvent) and record.kind == "card":
                print(record.host, record.reader, record.masked, record.token)

Each machine's daemon (tolvabadged with an [mqtt] section) publishes under
tolvabadge/<site>/<host>/: `status` (online/offline, retained), `reader/<id>/state` (retained),
`reader/<id>/event` (at least once) and `gap` (events its queue had to drop). An event can arrive
twice (it is resent when an acknowledgement was lost); this consumer drops the duplicates by
(host, boot, seq): `boot` changes at each start of a daemon and `seq` counts its events.

Records yielded, in arrival order: SiteEvent (each event once), NewBoot (a host's daemon started
again: its seqs begin anew), Gap (seqs of a host that will never come), HostStatus and ReaderState
(when they change). Needs Debian's python3-paho-mqtt (1.6 API).
"""

import bisect
import json
import queue
import ssl
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Dict, Iterator, List, Optional, Tuple, Union
from urllib.parse import urlsplit

import paho.mqtt.client as mqtt

__all__ = ["Gap", "HostStatus", "NewBoot", "ReaderState", "Site", "SiteError", "SiteEvent", "SeqTracker"]


class SiteError(Exception):
    """The broker refused this consumer (bad credentials, not authorised) or the URL is wrong."""


@dataclass(frozen=True)
class SiteEvent:
    """One reader event of one host, delivered once. `fields` holds the kind's other fields."""

    host: str
    reader: str
    boot: str
    seq: int
    kind: str
    time: str
    masked: Optional[str] = None
    token: Optional[str] = None
    fields: Dict[str, Any] = field(default_factory=dict)


@dataclass(frozen=True)
class NewBoot:
    """A host's daemon started (again): its events now carry `boot`; `previous` is None the first time."""

    host: str
    boot: str
    previous: Optional[str]


@dataclass(frozen=True)
class Gap:
    """Events first..last of a host's boot will never arrive: `reason` "dropped" when the daemon's
    queue dropped them while the broker was away, "missed" when they did not reach this consumer."""

    host: str
    boot: str
    first: int
    last: int
    reason: str


@dataclass(frozen=True)
class HostStatus:
    """A host's daemon is "online" or "offline" (clean stop or lost link)."""

    host: str
    status: str


@dataclass(frozen=True)
class ReaderState:
    """A reader's state on a host (model, port, answering, card_status, track, ...); None: removed."""

    host: str
    reader: str
    state: Optional[Dict[str, Any]]


Record = Union[SiteEvent, NewBoot, Gap, HostStatus, ReaderState]


class SeqTracker:
    """The seqs of one (host, boot) seen so far, as sorted disjoint ranges: tells a duplicate, takes
    whole ranges (a gap) at once, and finds what is missing before a new seq."""

    def __init__(self) -> None:
        self._starts: List[int] = []
        self._ends: List[int] = []

    def seen(self, seq: int) -> bool:
        """Whether `seq` was added before."""
        i = bisect.bisect_right(self._starts, seq) - 1
        return i >= 0 and seq <= self._ends[i]

    def highest(self) -> Optional[int]:
        """The highest seq added, None if none."""
        return self._ends[-1] if self._ends else None

    def add(self, first: int, last: Optional[int] = None) -> None:
        """Adds the seqs first..last (one seq when last is None)."""
        last = first if last is None else last
        if last < first:
            return
        i = bisect.bisect_left(self._ends, first - 1)
        j = i
        while j < len(self._starts) and self._starts[j] <= last + 1:
            first, last = min(first, self._starts[j]), max(last, self._ends[j])
            j += 1
        self._starts[i:j] = [first]
        self._ends[i:j] = [last]


def _parse_url(url: str) -> Tuple[str, int, bool]:
    parts = urlsplit(url)
    if parts.scheme not in ("mqtt", "mqtts") or not parts.hostname:
        raise SiteError("broker URL %r: expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]" % url)
    if parts.username or parts.password:
        raise SiteError("broker URL: user and password do not go in the URL (username, password_file)")
    tls = parts.scheme == "mqtts"
    try:
        port = parts.port or (8883 if tls else 1883)
    except ValueError as error:
        raise SiteError("broker URL %r: %s" % (url, error)) from None
    return parts.hostname, port, tls


class Site:
    """A consumer of a site's events through the broker at `url` (mqtt://HOST[:PORT], mqtts://).

    client_id: given, the broker keeps this consumer's session (MQTT clean session off) and holds
    its events while it is away; a consumer that must see every event names itself. Without it, a
    consumer sees what happens while it is connected, and the retained states and statuses.
    root: the topic above the hosts (default tolvabadge/<site>). ca_file: the CA of an mqtts://
    broker; cert_file/key_file: a client certificate; username with password_file: a password read
    from a file (never given on a command line).
    """

    def __init__(
        self,
        url: str,
        site: str,
        *,
        client_id: Optional[str] = None,
        root: Optional[str] = None,
        ca_file: Optional[str] = None,
        cert_file: Optional[str] = None,
        key_file: Optional[str] = None,
        username: Optional[str] = None,
        password_file: Optional[str] = None,
    ) -> None:
        host, port, tls = _parse_url(url)
        if not site or any(c in site for c in "+#/\0"):
            raise SiteError("site name %r: not a topic level" % site)
        self.root = root.rstrip("/") if root else "tolvabadge/" + site
        self._records: "queue.Queue[Union[Record, SiteError]]" = queue.Queue()
        self._lock = threading.Lock()
        # State kept by the network thread (under the lock for the properties below).
        self._seqs: Dict[Tuple[str, str], SeqTracker] = {}
        self._boots: Dict[str, str] = {}
        self._status: Dict[str, str] = {}
        self._readers: Dict[str, Dict[str, Dict[str, Any]]] = {}
        self._client = mqtt.Client(client_id=client_id or "", clean_session=not client_id)
        if tls:
            self._client.tls_set(ca_certs=ca_file, certfile=cert_file, keyfile=key_file, cert_reqs=ssl.CERT_REQUIRED,
                                 tls_version=ssl.PROTOCOL_TLS_CLIENT)
        elif ca_file or cert_file:
            raise SiteError("ca_file/cert_file need an mqtts:// URL")
        if username:
            password = None
            if password_file:
                with open(password_file, encoding="utf-8") as file:
                    password = file.read().rstrip("\r\n")
            self._client.username_pw_set(username, password)
        self._client.on_connect = self._on_connect
        self._client.on_message = self._on_message
        self._client.reconnect_delay_set(1, 30)
        self._client.connect_async(host, port, keepalive=30)
        self._client.loop_start()

    # ---- the network thread ----

    def _on_connect(self, client: mqtt.Client, userdata: Any, flags: Dict[str, Any], rc: int) -> None:
        if rc != 0:
            if rc in (4, 5):  # bad user name or password, not authorised: retrying will not help
                self._records.put(SiteError("the broker refused the connection: %s" % mqtt.connack_string(rc)))
            return
        # One SUBSCRIBE for every topic: by the first retained status, events are subscribed too.
        leaves = ("+/status", "+/gap", "+/reader/+/state", "+/reader/+/event")
        client.subscribe([("%s/%s" % (self.root, leaf), 1) for leaf in leaves])

    def _on_message(self, client: mqtt.Client, userdata: Any, message: mqtt.MQTTMessage) -> None:
        topic = message.topic
        if not topic.startswith(self.root + "/"):
            return
        levels = topic[len(self.root) + 1 :].split("/")
        try:
            for record in self._handle(levels, message.payload):
                self._records.put(record)
        except (ValueError, TypeError, KeyError, AttributeError):
            pass  # not a message of the bridge's form: ignored

    def _handle(self, levels: List[str], payload: bytes) -> List[Record]:
        host = levels[0]
        if levels[1:] == ["status"]:
            status = payload.decode("utf-8")
            if status not in ("online", "offline"):
                return []
            with self._lock:
                if self._status.get(host) == status:
                    return []
                self._status[host] = status
            return [HostStatus(host, status)]
        if len(levels) == 4 and levels[1] == "reader" and levels[3] == "state":
            reader = levels[2]
            state = _json_object(payload) if payload else None
            with self._lock:
                readers = self._readers.setdefault(host, {})
                if readers.get(reader) == state:
                    return []
                if state is None:
                    del readers[reader]
                else:
                    readers[reader] = state
            return [ReaderState(host, reader, state)]
        if levels[1:] == ["gap"]:
            gap = _json_object(payload)
            boot, first, last = str(gap["boot"]), int(gap["from"]), int(gap["to"])
            records: List[Record] = self._boot(host, boot)
            self._tracker(host, boot).add(first, last)
            return records + [Gap(host, boot, first, last, "dropped")]
        if len(levels) == 4 and levels[1] == "reader" and levels[3] == "event":
            event = _json_object(payload)
            boot, seq = str(event["boot"]), int(event["seq"])
            tracker = self._tracker(host, boot)
            if tracker.seen(seq):
                return []
            records = self._boot(host, boot)
            highest = tracker.highest()
            if highest is not None and seq > highest + 1:
                records.append(Gap(host, boot, highest + 1, seq - 1, "missed"))
            tracker.add(seq)
            others = {k: v for k, v in event.items() if k not in _EVENT_KEYS}
            records.append(
                SiteEvent(
                    host=host,
                    reader=str(event.get("reader", levels[2])),
                    boot=boot,
                    seq=seq,
                    kind=str(event.get("kind", "")),
                    time=str(event.get("time", "")),
                    masked=event.get("masked"),
                    token=event.get("token"),
                    fields=others,
                )
            )
            return records
        return []

    def _tracker(self, host: str, boot: str) -> SeqTracker:
        return self._seqs.setdefault((host, boot), SeqTracker())

    def _boot(self, host: str, boot: str) -> List[Record]:
        with self._lock:
            previous = self._boots.get(host)
            if previous == boot or (host, boot) in self._seqs and self._seqs[(host, boot)].highest() is not None:
                return []
            self._boots[host] = boot
        return [NewBoot(host, boot, previous)]

    # ---- the caller's thread ----

    def records(self, timeout: Optional[float] = None) -> Iterator[Record]:
        """The site's records as they come; ends after `timeout` seconds without one (None: never).
        Raises SiteError when the broker refuses this consumer."""
        while True:
            try:
                record = self._records.get(timeout=timeout)
            except queue.Empty:
                return
            if isinstance(record, SiteError):
                raise record
            yield record

    def __iter__(self) -> Iterator[Record]:
        return self.records()

    def next_record(self, timeout: Optional[float] = None) -> Optional[Record]:
        """The next record, or None after `timeout` seconds without one."""
        for record in self.records(timeout):
            return record
        return None

    def hosts(self) -> Dict[str, Dict[str, Any]]:
        """What is known of each host now: {"status", "boot", "readers": {id: state}}."""
        with self._lock:
            names = set(self._status) | set(self._readers) | set(self._boots)
            return {
                name: {
                    "status": self._status.get(name, "unknown"),
                    "boot": self._boots.get(name),
                    "readers": dict(self._readers.get(name, {})),
                }
                for name in sorted(names)
            }

    def close(self) -> None:
        """Disconnects from the broker."""
        self._client.disconnect()
        self._client.loop_stop()

    def __enter__(self) -> "Site":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


_EVENT_KEYS = {"type", "host", "reader", "boot", "seq", "kind", "time", "masked", "token"}


def _json_object(payload: bytes) -> Dict[str, Any]:
    value = json.loads(payload.decode("utf-8"))
    if not isinstance(value, dict):
        raise ValueError("not a JSON object")
    return value


def wait_until(condition: Any, site: Site, timeout: float) -> List[Record]:
    """Collects the site's records until condition(records) is true or `timeout` seconds pass
    (helper for scripts and tests); returns the records."""
    seen: List[Record] = []
    deadline = time.monotonic() + timeout
    while not condition(seen):
        left = deadline - time.monotonic()
        if left <= 0:
            break
        record = site.next_record(timeout=left)
        if record is None:
            break
        seen.append(record)
    return seen
