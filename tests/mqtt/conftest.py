"""Fixtures of the site bridge's tests: Debian's mosquitto broker on a free loopback port with a
temporary configuration (persistence on), daemons (tolvabadged) with simulated readers (tolvasim)
publishing to it, and the Python site consumer."""

import importlib.util
import os
import pwd
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# The binding's fixtures: tolvasim on pseudo-terminals entered in a port map that the daemons
# started here read (the module sets TOLVABADGE_PORTMAP for this process and its children).
_spec = importlib.util.spec_from_file_location("tb_binding_fixtures", os.path.join(ROOT, "python", "tests", "conftest.py"))
binding = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(binding)
Simulator = binding.Simulator

# Generous bounds for what must happen: never reached unless something is broken.
WAIT = 30

MOSQUITTO = shutil.which("mosquitto") or ("/usr/sbin/mosquitto" if os.path.exists("/usr/sbin/mosquitto") else None)

try:
    import paho.mqtt.client  # noqa: F401
except ImportError:  # pragma: no cover
    paho_missing = True
else:
    paho_missing = False


def pytest_collection_modifyitems(config, items):
    reason = None
    if not MOSQUITTO:
        reason = "mosquitto is not installed (Debian package mosquitto, scripts/setup-packages.sh)"
    elif paho_missing:
        reason = "python3-paho-mqtt is not installed (scripts/setup-packages.sh)"
    elif not os.environ.get("TB_TOLVABADGED"):
        reason = "TB_TOLVABADGED (the daemon built) is not set: run through ctest"
    if reason:
        for item in items:
            item.add_marker(pytest.mark.skip(reason=reason))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_until(stream, marker, what, timeout=WAIT):
    """Reads a process's output until a line holds `marker`; fails with what it read otherwise."""
    seen = []
    deadline = time.monotonic() + timeout
    fd = stream.fileno()
    pending = b""
    with selectors.DefaultSelector() as selector:
        selector.register(fd, selectors.EVENT_READ)
        while True:
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                text = line.decode("utf-8", "replace")
                seen.append(text)
                if marker in text:
                    return seen
            left = deadline - time.monotonic()
            if left <= 0 or not selector.select(left):
                pytest.fail("%s: no %r in %r" % (what, marker, seen))
            chunk = os.read(fd, 4096)
            if not chunk:
                pytest.fail("%s ended: %r" % (what, seen + [pending.decode("utf-8", "replace")]))
            pending += chunk


class Broker:
    """mosquitto on 127.0.0.1:port, its persistence in a folder of its own (owned by the user
    mosquitto when the tests run as root: the broker drops to that user)."""

    def __init__(self, directory, tls=None):
        self.dir = directory
        self.port = free_port()
        self.tls = tls
        self.process = None
        lines = [
            "listener %d 127.0.0.1" % self.port,
            "persistence true",
            "persistence_location %s/" % self.dir,
            "log_dest stderr",
            "log_type error",
            "log_type warning",
            "log_type notice",
            "log_type information",
            "max_queued_messages 100000",
        ]
        if tls:
            lines += [
                "allow_anonymous false",
                "password_file %s" % tls["password_file"],
                "cafile %s" % tls["ca"],
                "certfile %s" % tls["cert"],
                "keyfile %s" % tls["key"],
            ]
        else:
            lines.append("allow_anonymous true")
        self.config = os.path.join(self.dir, "mosquitto.conf")
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")
        if os.geteuid() == 0:
            user = pwd.getpwnam("mosquitto")
            for name in [self.dir] + [os.path.join(self.dir, n) for n in os.listdir(self.dir)]:
                os.chown(name, user.pw_uid, user.pw_gid)
        self.url = ("mqtts://127.0.0.1:%d" if tls else "mqtt://127.0.0.1:%d") % self.port
        self.start()

    def start(self):
        self.process = subprocess.Popen([MOSQUITTO, "-c", self.config], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # Listening once it says it is running.
        read_until(self.process.stderr, "running", "mosquitto")

    def stop(self, sig=signal.SIGTERM):
        """Stops the broker (SIGTERM: it saves its persistence first, as on a restart of its service)."""
        if self.process and self.process.poll() is None:
            self.process.send_signal(sig)
            self.process.wait(WAIT)
        if self.process:
            self.process.stderr.close()
        self.process = None


@pytest.fixture
def workdir():
    directory = tempfile.mkdtemp(prefix="tb-mqtt-")
    os.chmod(directory, 0o755)
    yield directory
    shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture
def broker(workdir):
    path = os.path.join(workdir, "broker")
    os.mkdir(path, 0o700)
    b = Broker(path)
    yield b
    b.stop()


def make_test_ca(directory):
    """A CA made now, a server certificate it signs for 127.0.0.1, a password file for user
    "site" (mosquitto_passwd) and the password in a file of the client's."""
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ca_key, ca = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.crt")
    key, csr, cert = (os.path.join(directory, n) for n in ("server.key", "server.csr", "server.crt"))
    ext = os.path.join(directory, "san.ext")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key,
            "-out", ca, "-days", "2", "-subj", "/CN=tolvabadge test CA")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", csr,
            "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
            "-extfile", ext)
    password = "pw-" + os.urandom(8).hex()
    passwords = os.path.join(directory, "passwords")
    subprocess.run(["mosquitto_passwd", "-b", "-c", passwords, "site", password], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(passwords, 0o600)
    client_password = os.path.join(directory, "..", "client-password")
    with open(client_password, "w") as f:
        f.write(password + "\n")
    os.chmod(client_password, 0o600)
    os.chmod(key, 0o600)
    return {"ca": ca, "cert": cert, "key": key, "password_file": passwords, "client_password": os.path.abspath(client_password)}


@pytest.fixture
def tls_broker(workdir):
    path = os.path.join(workdir, "broker")
    os.mkdir(path, 0o700)
    b = Broker(path, tls=make_test_ca(path))
    yield b
    b.stop()


class Daemon:
    """tolvabadged with one simulated LSR-73 per reader id, its [mqtt] section from `mqtt`."""

    def __init__(self, workdir, host, broker_url, site, readers=("door1",), mqtt=None, listen=None):
        self.host = host
        self.dir = os.path.join(workdir, "daemon-" + host)
        os.mkdir(self.dir, 0o700)
        self.sims = {rid: Simulator("LSR-73") for rid in readers}
        self.listen = listen
        lines = ["[service]", "socket=%s/sock" % self.dir, "listen=%s" % (listen or "none"), "key_file=%s/key" % self.dir, ""]
        for rid, sim in self.sims.items():
            lines += ["[reader.%s]" % rid, "model=LSR-73", "port=%s" % sim.port, ""]
        section = {"url": broker_url, "site": site, "host": host}
        section.update(mqtt or {})
        lines.append("[mqtt]")
        lines += ["%s=%s" % kv for kv in section.items()]
        self.config = os.path.join(self.dir, "tolvabadged.conf")
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.process = None

    def start(self):
        self.log = os.path.join(self.dir, "stderr")
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen([os.environ["TB_TOLVABADGED"], "--config", self.config],
                                            stdout=subprocess.DEVNULL, stderr=log)
        return self

    def output(self):
        """Waits for the daemon's end; returns its exit status and what it wrote."""
        try:
            self.process.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        with open(self.log, encoding="utf-8", errors="replace") as log:
            return self.process.returncode, log.read()

    def swipe(self, rid, number):
        self.sims[rid].command("swipe t2=%s" % number)

    def stop(self, sig=signal.SIGTERM):
        if self.process and self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def close(self):
        self.stop()
        for sim in self.sims.values():
            sim.stop()
        # A sanitizer build's daemon reports what it found on stderr.
        if self.process:
            with open(self.log, encoding="utf-8", errors="replace") as log:
                text = log.read()
            for marker in ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:", "ERROR: LeakSanitizer"):
                assert marker not in text, "%s: %s" % (self.host, text)


@pytest.fixture
def daemons(workdir):
    """daemons(host, broker_url, site, **kw) makes a daemon (not started); all end at the test's end."""
    made = []

    def make(host, url, site, **kw):
        d = Daemon(workdir, host, url, site, **kw)
        made.append(d)
        return d

    yield make
    for d in made:
        d.close()
