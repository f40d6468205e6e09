"""Fixtures: the simulator tolvasim playing devices on pseudo-terminals, entered in one port map
that the library of this test process reads (TOLVABADGE_PORTMAP, set once before any of the
library's threads run: the environment is not changed while they may read it)."""

import itertools
import os
import selectors
import shutil
import subprocess
import tempfile
import time

import pytest

_map_dir = tempfile.mkdtemp(prefix="tolvabadge-pytest-")
PORT_MAP = os.path.join(_map_dir, "portmap")
os.environ["TOLVABADGE_PORTMAP"] = PORT_MAP
# USB HID devices: the virtual ones in this directory.
HID_DIR = os.path.join(_map_dir, "hid")
os.mkdir(HID_DIR, 0o700)
os.environ["TOLVABADGE_HIDSIM"] = HID_DIR

# Models played as virtual USB HID devices (named by their device file, no port map).
HID_MODELS = {"LSU-20"}

# Generous bounds for what must happen: never reached unless something is broken.
REPLY_TIMEOUT = 20
EVENT_TIMEOUT = 20

_ports = itertools.count(11)


def pytest_sessionfinish(session, exitstatus):
    shutil.rmtree(_map_dir, ignore_errors=True)


def tolvasim_path():
    path = os.environ.get("TB_TOLVASIM") or shutil.which("tolvasim")
    if not path:
        pytest.fail("tolvasim not found: set TB_TOLVASIM or put it on PATH")
    return path


class Simulator:
    """tolvasim with one device on a new port of the shared port map (or a new virtual HID device);
    commands answered one line."""

    def __init__(self, model):
        number = next(_ports)
        if model in HID_MODELS:
            # Device instance ids are shared by every process of the user: made from the pid.
            self.port = "hid%d" % number
            where = ["--hid-dir", HID_DIR, "--hid-id", str((os.getpid() * 64 + number) & 0xFFFFFFFF or 1)]
        else:
            self.port = "COM%d" % number
            where = ["--map", PORT_MAP]
        self.process = subprocess.Popen(
            [tolvasim_path(), "--model", model, "--port", self.port, "--quiet"] + where,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
        )
        self._pending = b""
        ready = self._line()
        if not ready.startswith("ready %s " % self.port):
            self.stop()
            pytest.fail("tolvasim did not get ready: %r" % ready)

    def _line(self):
        """The next line of the simulator that is not information (#)."""
        fd = self.process.stdout.fileno()
        deadline = time.monotonic() + REPLY_TIMEOUT
        with selectors.DefaultSelector() as selector:
            selector.register(fd, selectors.EVENT_READ)
            while True:
                end = self._pending.find(b"\n")
                if end >= 0:
                    line, self._pending = self._pending[:end].decode("latin-1"), self._pending[end + 1 :]
                    if not line.startswith("#"):
                        return line
                    continue
                left = deadline - time.monotonic()
                if left <= 0:
                    pytest.fail("no answer from tolvasim")
                if selector.select(left):
                    chunk = os.read(fd, 4096)
                    if not chunk:
                        pytest.fail("tolvasim ended")
                    self._pending += chunk

    def command(self, text):
        """Sends one command and returns its reply, which must be 'ok ...'."""
        self.process.stdin.write(text.encode("latin-1") + b"\n")
        self.process.stdin.flush()
        reply = self._line()
        assert reply.startswith("ok"), "tolvasim %r: %s" % (text, reply)
        return reply

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(REPLY_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


@pytest.fixture
def simulator():
    """simulator(model) starts a simulated device; all are stopped at the test's end."""
    started = []

    def start(model="LSR-73"):
        sim = Simulator(model)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


def run_reading_program(command, sim, swipe):
    """Runs a program that prints a reader's events (one per line), has the simulator swipe the
    card `swipe` once the reader answers (its RESTORED line), and returns the program's lines
    after it ended with exit status 0."""
    program = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        lines = []
        for line in program.stdout:
            lines.append(line.rstrip("\n"))
            if line.startswith("RESTORED"):
                sim.command("swipe " + swipe)
        assert program.wait(EVENT_TIMEOUT) == 0, lines
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
        program.stdout.close()
    return lines


def wait_for(reader, kind, status=None, timeout=EVENT_TIMEOUT):
    """The reader's events up to and including the first of `kind` (with the card `status`, if
    given); fails without one."""
    seen = []
    for event in reader.events(timeout=timeout):
        seen.append(event)
        if event.kind == kind and (status is None or event.status == status):
            return seen
    pytest.fail("no %s among %s" % (kind.name, [str(e) for e in seen]))
