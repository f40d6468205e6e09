"""A host that forks while a reader runs (multiprocessing's fork start method): the child finds the
parent's reader closed and takes none of its cards; the parent reads on."""

import multiprocessing

import tolvabadge
from tolvabadge import Notification

from conftest import EVENT_TIMEOUT, wait_for


def _in_child(reader, answers):
    try:
        reader.card_status
        answers.put("answered")
    except tolvabadge.ReaderClosedError:
        answers.put("closed")
    # Waiting for its events takes nothing from the parent's port.
    answers.put(repr(reader.next_event(timeout=0.5)))


def test_a_forked_child_leaves_the_parents_reader_alone(simulator):
    sim = simulator()
    with tolvabadge.Reader("LSR-73", sim.port) as reader:
        wait_for(reader, Notification.RESTORED)
        sim.command("swipe t2=4711")  # waits on the port while the child runs
        context = multiprocessing.get_context("fork")
        answers = context.Queue()
        child = context.Process(target=_in_child, args=(reader, answers))
        child.start()
        got = [answers.get(timeout=EVENT_TIMEOUT), answers.get(timeout=EVENT_TIMEOUT)]
        child.join(EVENT_TIMEOUT)
        assert child.exitcode == 0
        assert got == ["closed", "None"]
        assert wait_for(reader, Notification.CARD_READ)[-1].data == "4711"
        assert not reader.closed
