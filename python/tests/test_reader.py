"""The Python binding against simulated devices: readers, events, settings, errors, threads."""

import errno
import fcntl
import os
import subprocess
import sys
import termios
import threading

import pytest

import tolvabadge
from tolvabadge import CardStatus, Notification

from conftest import EVENT_TIMEOUT, wait_for


def test_library_queries():
    assert tolvabadge.version() > 0
    assert {"LSR-73", "EN-20"} <= set(tolvabadge.models())
    assert isinstance(tolvabadge.ports(), list)


def test_swiped_cards_arrive_as_events_with_their_tracks(simulator):
    sim = simulator("LSR-73")
    with tolvabadge.Reader("LSR-73", sim.port) as reader:
        wait_for(reader, Notification.RESTORED)
        sim.command("swipe t2=4000123456")
        read = wait_for(reader, Notification.CARD_READ)[-1]
        assert read.data == "4000123456"
        assert read.param == reader.handle
        assert reader.last_card_data == "4000123456"

        reader.track = 4
        assert reader.track == 4
        sim.command("swipe t1=B4000^ROSSI/ANNA^29 t2=4000123")
        read = wait_for(reader, Notification.CARD_READ)[-1]
        assert read.tracks == ["B4000^ROSSI/ANNA^29", "4000123"]
    assert reader.closed


@pytest.mark.parametrize(
    "model, port, error_class, number, reason",
    [
        ("NO-SUCH-MODEL", "COM5", tolvabadge.UnknownModelError, None, "Invalid Model"),
        ("LSR-73", "COM9999", FileNotFoundError, errno.ENOENT, "COM9999 Comm port busy or not available"),
        ("LSR-73", "/dev/no-such-tty", FileNotFoundError, errno.ENOENT, "No such file or directory"),
        ("LSR-73", "/dev/null", OSError, errno.ENOTTY, "Inappropriate ioctl for device"),
    ],
)
def test_a_failed_start_carries_the_librarys_reason_and_the_system_error(model, port, error_class, number, reason):
    with pytest.raises(error_class) as caught:
        tolvabadge.Reader(model, port)
    error = caught.value
    assert reason in error.text and error.text in str(error)
    if number is None:
        assert isinstance(error, ValueError) and error.code == -3
        assert "LSR-73" in str(error)  # the models there are
    else:
        assert isinstance(error, tolvabadge.ReaderStartError) and error.code == -2
        assert (error.errno, error.filename, error.reason) == (number, port, error.text)


# Run as another user (nobody): a reader started on a pseudo-terminal that user may not open, or
# that this process holds exclusively. Prints the error's class names, errno and reason.
_OTHER_USER_START = """
import sys, tolvabadge
try:
    tolvabadge.Reader("LSR-73", sys.argv[1])
except tolvabadge.ReaderStartError as e:
    print(",".join(c.__name__ for c in type(e).__mro__), e.errno, e.reason, sep="|")
"""


@pytest.mark.parametrize("case", ["not readable", "busy"])
def test_a_port_the_system_refuses_names_the_reason(case):
    if os.geteuid() != 0:
        pytest.skip("needs root, to run the start as another user")
    master, slave = os.openpty()
    try:
        path = os.ttyname(slave)
        if case == "not readable":
            os.chmod(path, 0o600)  # root's alone
            expected = ("PermissionError", errno.EACCES, "Permission denied")
        else:
            os.chmod(path, 0o666)
            fcntl.ioctl(slave, termios.TIOCEXCL)  # held exclusively: another opener gets EBUSY
            expected = ("OSError", errno.EBUSY, "Device or resource busy")
        environment = {k: v for k, v in os.environ.items() if not k.startswith("TOLVABADGE_")}
        out = subprocess.run(
            [sys.executable, "-c", _OTHER_USER_START, path],
            env=environment,
            user=65534,
            group=65534,
            extra_groups=[],
            capture_output=True,
            text=True,
            timeout=EVENT_TIMEOUT,
        )
    finally:
        os.close(slave)
        os.close(master)
    classes, number, reason = out.stdout.strip().split("|")
    assert expected[0] in classes.split(",") and "ReaderStartError" in classes, out
    assert int(number) == expected[1] and reason.endswith(expected[2]), out


_NO_INOTIFY_START = """
import sys, tolvabadge
try:
    tolvabadge.Reader("LSR-73", sys.argv[1])
except tolvabadge.ReaderStartError as e:
    print(e.errno, e.reason, sep="|")
"""


def test_a_start_without_a_change_watch_carries_the_system_error(simulator):
    shim = os.environ.get("TB_NO_INOTIFY_SHIM")
    if not shim:
        pytest.skip("TB_NO_INOTIFY_SHIM names no library that takes inotify instances away")
    sim = simulator()
    out = subprocess.run(
        [sys.executable, "-c", _NO_INOTIFY_START, sim.port],
        env=dict(os.environ, LD_PRELOAD=shim),
        capture_output=True,
        text=True,
        timeout=EVENT_TIMEOUT,
    )
    number, reason = out.stdout.strip().split("|")
    assert int(number) == errno.EMFILE and "no inotify instance" in reason, out


def test_refused_setting_raises_with_the_librarys_text(simulator):
    sim = simulator("LSR-71")
    with tolvabadge.Reader("LSR-71", sim.port) as reader:
        assert not reader.supports_track(3)
        with pytest.raises(tolvabadge.TolvaBadgeError) as error:
            reader.track = 3
        assert error.value.code == -1
        assert error.value.text and error.value.text == reader.last_error
        assert error.value.text in str(error.value)
        assert reader.track == 2
    with pytest.raises(tolvabadge.ReaderClosedError):
        reader.track = 2


def test_line_errors_arrive_with_their_text_and_the_reader_comes_back(simulator):
    sim = simulator("LSR-73")
    with tolvabadge.Reader("LSR-73", sim.port) as reader:
        wait_for(reader, Notification.RESTORED)
        sim.command("hangup")
        error = wait_for(reader, Notification.ERROR)[-1]
        assert error.error and error.error == reader.last_error
        sim.command("back")
        wait_for(reader, Notification.RESTORED)
        sim.command("swipe t2=987")
        assert wait_for(reader, Notification.CARD_READ)[-1].data == "987"


def test_encoder_card_status_and_write(simulator):
    sim = simulator("EN-20")
    with tolvabadge.Reader("EN-20", sim.port) as reader:
        wait_for(reader, Notification.CARD_STATUS, CardStatus.ABSENT)
        assert reader.is_writer
        reader.write_card("98765")
        sim.command("insert")
        wait_for(reader, Notification.WRITTEN)
        assert sim.command("card") == "ok card inserted t2=98765"
        reader.eject_back()
        wait_for(reader, Notification.CARD_STATUS, CardStatus.ABSENT)
        assert reader.card_status == CardStatus.ABSENT


def test_usb_hid_reader(simulator):
    sim = simulator("LSU-20")
    with tolvabadge.Reader("LSU-20", "") as reader:
        wait_for(reader, Notification.RESTORED)
        assert reader.supports_track(2) and not reader.supports_track(1)
        sim.command("insert t2=4711")
        events = wait_for(reader, Notification.CARD_READ)
        assert events[-1].data == "4711"
        assert CardStatus.INSERTED in [e.status for e in events]
        sim.command("remove")
        wait_for(reader, Notification.CARD_STATUS, CardStatus.ABSENT)


def test_events_end_after_the_timeout_without_an_event(simulator):
    sim = simulator("LSR-73")
    with tolvabadge.Reader("LSR-73", sim.port) as reader:
        wait_for(reader, Notification.RESTORED)
        assert list(reader.events(timeout=0.2)) == []
        assert reader.next_event(timeout=0) is None


def test_a_reader_is_used_on_its_own_thread_and_closed_from_any(simulator):
    sim = simulator("LSR-73")
    reader = tolvabadge.Reader("LSR-73", sim.port)
    wait_for(reader, Notification.RESTORED)
    failures = []

    def use_elsewhere():
        for attempt in (lambda: reader.next_event(0), lambda: reader.track):
            try:
                attempt()
            except RuntimeError as error:
                failures.append(str(error))
        reader.close()  # a request to the reader's thread

    other = threading.Thread(target=use_elsewhere)
    other.start()
    other.join()
    assert len(failures) == 2 and "thread that started it" in failures[0]
    # The close request stops the reader at this thread's next dispatch, which ends the events.
    events = list(reader.events(timeout=EVENT_TIMEOUT))
    assert reader.closed, events


def test_readers_on_threads_of_their_own(simulator):
    # Each reader runs on the messages of its own thread, the bytes of its port included: the
    # thread that loaded the library (this one) dispatches nothing meanwhile.
    tolvabadge.version()  # loaded here, whichever test runs first
    sims = [simulator("LSR-73") for _ in range(2)]
    results = {}

    def run(sim):
        with tolvabadge.Reader("LSR-73", sim.port) as reader:
            wait_for(reader, Notification.RESTORED)
            sim.command("swipe t2=%s" % sim.port[3:])
            results[sim.port] = wait_for(reader, Notification.CARD_READ)[-1].data

    threads = [threading.Thread(target=run, args=(sim,)) for sim in sims]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == {sim.port: sim.port[3:] for sim in sims}


def test_import_needs_no_library_and_starting_names_the_missing_one():
    # Libraries looked for where none can be, whether or not the packages are installed.
    environment = dict(os.environ, TOLVABADGE_LIBRARY_DIR="/nonexistent/tolvabadge-test/lib")
    script = (
        "import tolvabadge\n"
        "try:\n"
        "    tolvabadge.Reader('LSR-73', 'COM5')\n"
        "except tolvabadge.LibraryNotFoundError as e:\n"
        "    print('missing:', e)\n"
        "else:\n"
        "    print('loaded')\n"
    )
    out = subprocess.run([sys.executable, "-c", script], env=environment, capture_output=True, text=True, check=True)
    assert out.stdout.startswith("missing: cannot load libtbplatform.so.1"), out
    assert "/nonexistent/tolvabadge-test/lib/libtbplatform.so.1" in out.stdout, out
    assert "LD_LIBRARY_PATH" in out.stdout and "libtolvabadge1" in out.stdout
