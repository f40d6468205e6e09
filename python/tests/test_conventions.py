"""What a Python user expects of the package: docstrings and type hints on its public members, a
version, ports as objects, a reader to iterate over, `python3 -m tolvabadge`, and `pip install`."""

import inspect
import os
import re
import shutil
import subprocess
import sys
import typing

import pytest

import tolvabadge
from tolvabadge import Notification

from conftest import EVENT_TIMEOUT, run_reading_program, wait_for

PYTHON_DIR = os.path.join(os.path.dirname(__file__), "..")


def _public_members():
    for name in tolvabadge.__all__:
        member = getattr(tolvabadge, name)
        if inspect.isclass(member):
            yield name, member
            for attribute, value in vars(member).items():
                if not attribute.startswith("_") and (inspect.isfunction(value) or isinstance(value, property)):
                    yield "%s.%s" % (name, attribute), value
        elif callable(member):
            yield name, member


def test_public_members_have_docstrings_and_type_hints():
    undocumented = [name for name, member in _public_members() if not inspect.getdoc(member)]
    assert undocumented == []
    unhinted = []
    for name, member in _public_members():
        function = member.fget if isinstance(member, property) else member
        if inspect.isfunction(function) and "return" not in typing.get_type_hints(function):
            unhinted.append(name)
    assert unhinted == []
    assert os.path.isfile(os.path.join(os.path.dirname(tolvabadge.__file__), "py.typed"))
    # Serial ports hand their bytes to the reader's own thread, not to the loading one.
    assert "loaded the library (the first to call into it), which must" not in tolvabadge.__doc__


def test_version_and_errors_fit_the_built_in_ones():
    number = tolvabadge.version()
    assert tolvabadge.__version__ == "%d.%d.%d" % (number // 100, number // 10 % 10, number % 10)
    # The version's one home is the C header's macros; the package states the same.
    header = os.path.join(PYTHON_DIR, "..", "include", "TolvaBadge.h")
    if os.path.exists(header):
        with open(header) as f:
            macros = dict(re.findall(r"^#define TOLVABADGE_VERSION_(MAJOR|MINOR|PATCH) ([0-9]+)$", f.read(), re.M))
        assert tolvabadge.__version__ == "%s.%s.%s" % (macros["MAJOR"], macros["MINOR"], macros["PATCH"])
    assert issubclass(tolvabadge.UnknownModelError, ValueError)
    assert issubclass(tolvabadge.ReaderStartError, OSError)
    assert issubclass(tolvabadge.LibraryNotFoundError, OSError)


def test_ports_name_device_and_driver(simulator):
    sim = simulator("LSR-73")
    path = sim.command("status").split(" path=")[1].split()[0]
    port = next(p for p in tolvabadge.ports() if p.name == sim.port)
    assert port == (path, sim.port, "\\Device\\Silabser%s" % sim.port[3:])
    assert (port.device, port.driver) == (path, "\\Device\\Silabser%s" % sim.port[3:])


def test_ports_tell_the_usb_adapter_behind_a_port(simulator, tmp_path, monkeypatch):
    # The kernel's data faked for the simulator's pseudo-terminal: a sysfs-like tree in which its
    # device number leads to a PL2303 adapter.
    sim = simulator("LSR-73")
    path = sim.command("status").split(" path=")[1].split()[0]
    usb = tmp_path / "devices" / "pci0" / "usb1" / "1-4"
    tty = usb / "1-4:1.0" / "ttyUSB3"
    (tty / "tty" / "ttyUSB3").mkdir(parents=True)
    (tmp_path / "drivers" / "pl2303").mkdir(parents=True)
    (tty / "driver").symlink_to(tmp_path / "drivers" / "pl2303")
    for name, value in [("idVendor", "067b"), ("idProduct", "2303"), ("serial", "AB12"),
                        ("manufacturer", "Prolific Technology Inc."), ("product", "USB-Serial Controller")]:
        (usb / name).write_text(value + "\n")
    rdev = os.stat(path).st_rdev
    (tmp_path / "dev" / "char").mkdir(parents=True)
    (tmp_path / "dev" / "char" / ("%d:%d" % (os.major(rdev), os.minor(rdev)))).symlink_to(tty / "tty" / "ttyUSB3")
    monkeypatch.setenv("TOLVABADGE_TEST_SYSFS", str(tmp_path))
    port = next(p for p in tolvabadge.ports() if p.name == sim.port)
    assert port == (path, sim.port, "\\Device\\Silabser%s" % sim.port[3:])
    assert (port.kernel_driver, port.usb, port.vid, port.pid) == ("pl2303", True, 0x067B, 0x2303)
    assert (port.serial_number, port.manufacturer, port.product) == ("AB12", "Prolific Technology Inc.", "USB-Serial Controller")
    assert port.hwid == "USB VID:PID=067b:2303 SER=AB12"
    assert port.description == "Prolific Technology Inc. USB-Serial Controller"
    listing = subprocess.run([sys.executable, "-m", "tolvabadge"], capture_output=True, text=True, check=True)
    assert "USB VID:PID=067b:2303 SER=AB12 'Prolific Technology Inc. USB-Serial Controller'" in listing.stdout, listing


def test_a_refused_port_map_lists_no_ports_and_says_why(tmp_path, monkeypatch):
    refused = tmp_path / "map"
    refused.write_text("\\Device\\Silabser0 COM5 /dev/null\n")
    refused.chmod(0o666)
    monkeypatch.setenv("TOLVABADGE_PORTMAP", str(refused))
    found, problem = tolvabadge.list_ports()
    assert found == [] and "refused" in problem and str(refused) in problem, problem
    listing = subprocess.run([sys.executable, "-m", "tolvabadge"], capture_output=True, text=True, check=True)
    assert "ports: none (port map %s: refused" % refused in listing.stdout, listing


def test_the_machines_ports_are_named_as_the_library_names_them():
    # Without a map file the library names the kernel's ttys; the binding reads the devices and
    # drivers behind them by the same rules, so it finds every port the library lists.
    environment = {k: v for k, v in os.environ.items() if k != "TOLVABADGE_PORTMAP"}
    script = "import tolvabadge\nfor p in tolvabadge.ports(): print(p.name, p.device or '-', p.driver or '-')\n"
    out = subprocess.run([sys.executable, "-c", script], env=environment, capture_output=True, text=True, check=True)
    lines = [line.split() for line in out.stdout.splitlines()]
    if not lines:
        pytest.skip("this machine has no serial ports")
    assert all(device.startswith("/dev/") and driver.startswith("\\Device\\") for _, device, driver in lines), lines


def test_a_reader_iterates_over_its_events(simulator):
    sim = simulator("LSR-73")
    with tolvabadge.Reader("LSR-73", sim.port) as reader:
        wait_for(reader, Notification.RESTORED)
        sim.command("swipe t2=5550123")
        for event in reader:
            if event.kind == Notification.CARD_READ:
                assert event.data == "5550123"
                break


def test_module_lists_models_and_ports_and_reads_cards(simulator):
    sim = simulator("LSR-73")
    listing = subprocess.run(
        [sys.executable, "-m", "tolvabadge"], capture_output=True, text=True, check=True, timeout=EVENT_TIMEOUT
    )
    assert "LSR-73" in listing.stdout and sim.port in listing.stdout, listing

    lines = run_reading_program(
        [sys.executable, "-m", "tolvabadge", "read", "LSR-73", sim.port, "--cards", "1", "--idle", str(EVENT_TIMEOUT)],
        sim,
        "t2=4000123",
    )
    assert lines[-1] == "card: 4000123", lines

    failed = subprocess.run(
        [sys.executable, "-m", "tolvabadge", "read", "LSR-73", "COM9999"], capture_output=True, text=True
    )
    assert failed.returncode == 1 and "COM9999 is not in the port map" in failed.stderr, failed


def test_pip_installs_the_package_into_a_virtual_environment(tmp_path):
    # Offline: the venv sees Debian's setuptools and wheel, and the build uses them.
    venv = tmp_path / "venv"
    made = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], capture_output=True)
    python = venv / "bin" / "python"
    if made.returncode != 0 or subprocess.run([str(python), "-m", "pip", "--version"], capture_output=True).returncode:
        pytest.skip("no venv or pip for this Python (Debian packages python3-venv, python3-pip)")
    source = tmp_path / "source"  # pip builds in the tree it is given: a copy keeps the checkout clean
    shutil.copytree(
        PYTHON_DIR, source, ignore=shutil.ignore_patterns("tests", "__pycache__", "build", "*.egg-info")
    )
    install = subprocess.run(
        [str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps", str(source)],
        capture_output=True,
        text=True,
    )
    assert install.returncode == 0, install.stdout + install.stderr
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    libraries = environment.get("LD_LIBRARY_PATH", "")  # run from another directory: made absolute
    environment["LD_LIBRARY_PATH"] = ":".join(os.path.abspath(d) for d in libraries.split(":") if d)
    script = "import tolvabadge, os; print(tolvabadge.__file__); print(tolvabadge.__version__, tolvabadge.version())"
    out = subprocess.run(
        [str(python), "-c", script], env=environment, cwd=str(tmp_path), capture_output=True, text=True, check=True
    )
    location, versions = out.stdout.splitlines()
    assert location.startswith(str(venv)), out.stdout
    assert versions.split()[0] == tolvabadge.__version__
    # The command pip puts on the PATH, as the README describes it.
    listing = subprocess.run(
        [str(venv / "bin" / "tolvabadge")], env=environment, cwd=str(tmp_path), capture_output=True, text=True
    )
    assert listing.returncode == 0 and "models: " in listing.stdout and "LSR-73" in listing.stdout, listing
    with open(os.path.join(PYTHON_DIR, "..", "README.md")) as f:
        assert "`tolvabadge read MODEL [PORT]" in f.read()


def test_the_librarys_texts_go_to_logging_not_to_standard_error():
    # A message box ("TolvaDll: ...") and the diagnostic log's lines become records of the logger
    # "tolvabadge"; standard error stays empty, as the program gets the texts as errors already.
    script = """
import logging, sys, tolvabadge
from tolvabadge import _native
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append((record.levelname, record.getMessage()))
logging.getLogger("tolvabadge").addHandler(Keep())
logging.getLogger("tolvabadge").setLevel(logging.DEBUG)
platform = _native.libraries().platform
tolvabadge.set_log_level(1)
platform.MessageBoxA(None, b"No change watch of /tmp", b"TolvaDll", 0)
try:
    tolvabadge.Reader("LSR-73", "COM9999")
except tolvabadge.ReaderStartError as error:
    print("error:", error.reason)
for level, text in records:
    print(level, text)
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True, timeout=EVENT_TIMEOUT)
    assert out.stderr == "", out.stderr
    assert "ERROR TolvaDll: No change watch of /tmp" in out.stdout, out.stdout
    assert "INFO tolvabadge[" in out.stdout and "start LSR-73 on 'COM9999' failed (-2)" in out.stdout, out.stdout
