"""tolvabadge.Client and AsyncClient against the reader service tolvabadged of this build
(TB_TOLVABADGED), its readers played by tolvasim: events, commands and their errors, resumption
after a dropped connection and after a restart of the daemon, the WebSocket, and the C example
client of the socket."""

import asyncio
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading

import pytest

import tolvabadge
from tolvabadge import ClientError, Gap, ReaderChange, ServiceEvent

from conftest import EVENT_TIMEOUT

DAEMON = os.environ.get("TB_TOLVABADGED") or shutil.which("tolvabadged")
SOCKET_CLIENT = os.environ.get("TB_SOCKET_CLIENT")

pytestmark = pytest.mark.skipif(not DAEMON, reason="tolvabadged is not built (TB_TOLVABADGED)")


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Daemon:
    """tolvabadged with its own socket, listener, key and (empty) configuration file; its log
    lines are kept."""

    def __init__(self, readers, journal=None):
        self.dir = tempfile.mkdtemp(prefix="tbd-")  # short: a socket path has a length limit
        self.socket = os.path.join(self.dir, "tb.sock")
        self.port = _free_port()
        self.url = "ws://127.0.0.1:%d/ws" % self.port
        config = os.path.join(self.dir, "tolvabadged.conf")
        open(config, "w").close()
        self.args = [DAEMON, "--config", config, "--socket", self.socket, "--listen", "127.0.0.1:%d" % self.port,
                     "--key-file", os.path.join(self.dir, "key")]
        for reader_id, model, port in readers:
            self.args += ["--reader", "%s=%s:%s" % (reader_id, model, port)]
        if journal is not None:
            self.args += ["--journal", str(journal)]
        self.log = []
        self.process = None
        self.start()

    def start(self):
        self.log = []
        self.process = subprocess.Popen(self.args, stderr=subprocess.PIPE, text=True)
        changed = threading.Condition()
        self._changed = changed
        threading.Thread(target=self._read_log, args=(self.process, changed), daemon=True).start()
        self.wait_log("listening on %s" % self.socket)

    def _read_log(self, process, changed):
        for line in process.stderr:
            with changed:
                self.log.append(line.rstrip("\n"))
                changed.notify_all()
        with changed:
            self.log.append(None)  # the daemon ended
            changed.notify_all()

    def wait_log(self, text):
        with self._changed:
            found = self._changed.wait_for(
                lambda: any(line is None or text in line for line in self.log), EVENT_TIMEOUT
            )
            assert found and None not in self.log, "tolvabadged: no %r in %s" % (text, self.log)

    def kill(self):
        self.process.kill()
        self.process.wait()
        self.process.stderr.close()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                assert self.process.wait(EVENT_TIMEOUT) == 0
            finally:
                if self.process.poll() is None:
                    self.process.kill()
                    self.process.wait()
        self.process.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def service(simulator):
    """service(readers={"door1": "LSR-73"}, journal=None): tolvabadged with a simulated device
    for each reader; returns (daemon, {id: simulator})."""
    started = []

    def start(readers=None, journal=None):
        sims = {reader_id: simulator(model) for reader_id, model in (readers or {"door1": "LSR-73"}).items()}
        daemon = Daemon([(r, sim.process.args[2], sim.port) for r, sim in sims.items()], journal)
        started.append(daemon)
        return daemon, sims

    yield start
    for daemon in started:
        daemon.stop()


def next_of(client, wanted, timeout=EVENT_TIMEOUT):
    """The messages up to and including the first for which wanted(message) is true."""
    seen = []
    for message in client.events(timeout=timeout):
        seen.append(message)
        if wanted(message):
            return seen
    pytest.fail("not among %s" % [str(m) for m in seen])


def is_event(kind, reader=None):
    return lambda m: isinstance(m, ServiceEvent) and m.kind == kind and reader in (None, m.reader)


def wait_answering(client, reader):
    """Waits until the daemon reports the reader's device answering (a client made with
    reader_changes=True)."""
    if not client.readers[reader].answering:
        next_of(client, lambda m: isinstance(m, ReaderChange) and m.reader.id == reader and m.reader.answering)


def cards(messages):
    return [m for m in messages if isinstance(m, ServiceEvent) and m.kind == "card"]


def swipe(sim, number):
    sim.command("swipe t2=%s" % number)


def test_events_commands_and_their_errors_over_the_socket(service):
    daemon, sims = service({"door1": "LSR-73", "desk": "EN-20"})
    with tolvabadge.Client(daemon.socket, reader_changes=True) as client, tolvabadge.Client(daemon.socket) as other:
        assert set(client.readers) == {"door1", "desk"}
        assert client.readers["desk"].writer and not client.readers["door1"].writer
        assert set(client.readers["door1"].rights) == {"read", "card_data", "control", "admin"}  # root
        wait_answering(client, "door1")
        wait_answering(client, "desk")

        swipe(sims["door1"], "4000123456789012")
        card = cards(next_of(client, is_event("card", "door1")))[0]
        assert card.boot == client.boot and card.seq <= client.last
        assert card.masked == "400012******9012"
        assert len(card.token) == 64 and int(card.token, 16) >= 0
        assert "4000123456789012" in card.tracks  # root has the card-data right
        assert "4000123456789012" not in "\n".join(daemon.log)  # never in the log

        # The lease: exclusive while held, and the other client's commands refused meanwhile.
        client.claim("desk")
        assert client.claims == {"desk"}
        for command in (lambda: other.claim("desk"), lambda: other.eject("desk", "front")):
            with pytest.raises(ClientError) as refused:
                command()
            assert refused.value.code == "claimed", refused.value
        client.set_track("desk", 3)
        client.set_coercivity("desk", tolvabadge.Coercivity.LOW)
        desk = {r.id: r for r in client.list()}["desk"]
        assert (desk.track, desk.coercivity, desk.claimed) == (3, "low", True)
        client.set_track("desk", 2)

        # A write armed before the card comes; the card holds what was written.
        client.write("desk", "98765")
        sims["desk"].command("insert")
        next_of(client, is_event("written", "desk"))
        assert sims["desk"].command("card") == "ok card inserted t2=98765"
        client.eject("desk", "back")
        client.release("desk")
        other.claim("desk")  # free again

        # Errors: the daemon's code, and the library's own text for what it refuses.
        for command, code in [
            (lambda: client.claim("nowhere"), "no_such_reader"),
            (lambda: client.set_track("door1", 9), "bad_field"),
            (lambda: client.eject("door1", "sideways"), "bad_field"),
            (lambda: client.set_coercivity("desk", "medium"), "bad_field"),
            (lambda: client.release("door1"), "not_claimed"),
            (lambda: client.write("door1", "123"), "library"),
        ]:
            with pytest.raises(ClientError) as refused:
                command()
            assert refused.value.code == code, refused.value
            assert refused.value.text, refused.value
        with pytest.raises(ValueError):
            client.write("desk", "1" * 70000)  # longer than the daemon takes: never sent
        client.ping()  # the session is intact

    # A claim ends with its client's connection.
    with tolvabadge.Client(daemon.socket) as third:
        third.claim("desk")


def test_a_dropped_connection_resumes_with_every_card_once(service):
    daemon, sims = service()
    with tolvabadge.Client(daemon.socket) as client:
        numbers = ["40001234567890%02d" % i for i in range(12)]
        for number in numbers[:6]:
            swipe(sims["door1"], number)
        # The connection breaks while the cards are on their way: what was in flight is lost
        # with it and must come again, once, after the reconnection.
        client._client._transport._writer.transport.abort()
        for number in numbers[6:]:
            swipe(sims["door1"], number)
        got = []
        for message in client.events(timeout=EVENT_TIMEOUT):
            assert not isinstance(message, Gap), message
            got.append(message)
            if len(cards(got)) == len(numbers):
                break
        assert [c.masked[-4:] for c in cards(got)] == [n[-4:] for n in numbers]
        seqs = [m.seq for m in got]
        assert seqs == list(range(seqs[0], seqs[0] + len(seqs))), seqs  # nothing lost, nothing twice
        assert client.connected


def test_a_new_client_resumes_after_a_given_event_or_learns_of_the_gap(service):
    daemon, sims = service(journal=4)
    with tolvabadge.Client(daemon.socket) as first:
        swipe(sims["door1"], "4111111111111111")
        seen = cards(next_of(first, is_event("card")))[0]
        boot, after = first.boot, first.last
    swipe(sims["door1"], "4222222222222222")
    with tolvabadge.Client(daemon.socket, resume=(boot, after)) as again:
        assert cards(next_of(again, is_event("card")))[0].masked.endswith("2222")
        after = again.last
    assert seen.seq < after

    # One event more than the journal holds: a gap of one, then the four it still has.
    with tolvabadge.Client(daemon.socket) as watcher:
        for digit in "34567":
            swipe(sims["door1"], digit * 16)
        next_of(watcher, lambda m: isinstance(m, ServiceEvent) and m.masked and m.masked.endswith("7777"))
    with tolvabadge.Client(daemon.socket, resume=(boot, after)) as late:
        got = next_of(late, lambda m: isinstance(m, ServiceEvent) and m.masked and m.masked.endswith("7777"))
    assert isinstance(got[0], Gap) and (got[0].reason, got[0].first, got[0].last) == ("journal", after + 1, after + 1), got
    assert [m.seq for m in got[1:]] == [after + 2, after + 3, after + 4, after + 5], got


def test_a_restarted_daemon_is_a_new_boot_after_a_gap(service):
    daemon, sims = service()
    with tolvabadge.Client(daemon.socket) as client:
        swipe(sims["door1"], "4000111122223333")
        next_of(client, is_event("card"))
        old_boot = client.boot
        daemon.kill()
        daemon.start()  # the same socket: the client finds it again
        gap = next_of(client, lambda m: isinstance(m, Gap))[-1]
        assert gap.reason == "boot" and gap.boot != old_boot and client.boot == gap.boot
        swipe(sims["door1"], "4000444455556666")
        after = next_of(client, is_event("card"))
        assert all(m.boot == gap.boot for m in after if isinstance(m, ServiceEvent))
        assert [m.seq for m in after if isinstance(m, ServiceEvent)][0] == gap.last + 1  # from this boot's start


def test_websocket_client_gets_masked_cards_and_no_control(service):
    daemon, sims = service()
    with tolvabadge.Client(daemon.url, reader_changes=True) as client:
        assert client.readers["door1"].rights == ("read",)  # the daemon's own page's rights
        wait_answering(client, "door1")
        swipe(sims["door1"], "4000123456789012")
        card = cards(next_of(client, is_event("card")))[0]
        assert card.masked == "400012******9012" and card.tracks is None and len(card.token) == 64
        with pytest.raises(ClientError) as refused:
            client.claim("door1")
        assert refused.value.code == "forbidden"
    with pytest.raises(ClientError) as refused:
        tolvabadge.Client(daemon.url, origin="http://elsewhere.example")
    assert refused.value.code == "refused"


def test_async_client_iterates_and_commands(service):
    daemon, sims = service()

    async def run():
        async with tolvabadge.AsyncClient(daemon.socket) as client:
            assert [r.id for r in await client.list()] == ["door1"]
            await client.claim("door1")
            await asyncio.get_running_loop().run_in_executor(None, swipe, sims["door1"], "4000123456789012")
            async for message in client.messages(timeout=EVENT_TIMEOUT):
                if isinstance(message, ServiceEvent) and message.kind == "card":
                    return message.masked
        return None

    assert asyncio.run(run()) == "400012******9012"


def test_connecting_where_no_daemon_is():
    with pytest.raises(FileNotFoundError):
        tolvabadge.Client(os.path.join(tempfile.gettempdir(), "no-such-dir", "tb.sock"))


@pytest.mark.skipif(not SOCKET_CLIENT, reason="examples/socket_client is not built (TB_SOCKET_CLIENT)")
def test_the_c_socket_client_claims_ejects_and_prints_events(service):
    daemon, sims = service({"door1": "LSR-73", "desk": "EN-20"})
    with tolvabadge.Client(daemon.socket, reader_changes=True) as watcher:
        wait_answering(watcher, "door1")
        wait_answering(watcher, "desk")
        sims["desk"].command("insert t2=12345")
        next_of(watcher, is_event("card", "desk"))
        program = subprocess.Popen(
            [SOCKET_CLIENT, "-s", daemon.socket, "-c", "desk", "-e", "back"], stdout=subprocess.PIPE, text=True
        )
        try:
            lines = []
            for line in program.stdout:
                lines.append(line.rstrip("\n"))
                if line.startswith("result eject"):
                    swipe(sims["door1"], "4000123456789012")
                if " door1 card " in line:
                    break
            program.terminate()
            program.wait(EVENT_TIMEOUT)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
            program.stdout.close()
    assert lines[0].startswith("welcome %s last " % watcher.boot), lines
    assert "reader desk EN-20 %s running" % sims["desk"].port in lines, lines
    assert lines[lines.index("result claim ok") + 1] == "result eject ok", lines
    assert lines[-1].endswith(" door1 card 400012******9012"), lines
    assert sims["desk"].command("card") == "ok card none"
