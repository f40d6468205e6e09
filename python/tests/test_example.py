"""examples/read_cards.py, run as a program against a simulated reader, blocking and asyncio."""

import os
import signal
import subprocess
import sys

import pytest

from conftest import EVENT_TIMEOUT, run_reading_program

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "read_cards.py")


@pytest.mark.parametrize("mode", [[], ["--asyncio"]])
def test_read_cards_prints_a_swiped_card(simulator, mode):
    sim = simulator("LSR-73")
    lines = run_reading_program(
        [sys.executable, EXAMPLE, "LSR-73", sim.port, "--cards", "1", "--idle", str(EVENT_TIMEOUT)] + mode,
        sim,
        "t1=B4000^ROSSI/ANNA^29 t2=4000123",
    )
    assert lines[0].startswith("started LSR-73 on %s" % sim.port), lines
    assert lines[-1] == "card: 4000123", lines


@pytest.mark.parametrize("mode", [[], ["--asyncio"]])
def test_read_cards_without_a_card_count_reads_on_past_other_notifications(simulator, mode):
    # The default --cards 0 reads until the program is ended: past RESTORED, and past a card.
    sim = simulator("LSR-73")
    program = subprocess.Popen(
        [sys.executable, EXAMPLE, "LSR-73", sim.port] + mode, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
    )
    try:
        lines = []
        for line in program.stdout:
            lines.append(line.rstrip("\n"))
            if line.startswith("RESTORED"):
                sim.command("swipe t2=111")
            elif line == "card: 111\n":
                sim.command("swipe t2=222")
            elif line == "card: 222\n":
                program.send_signal(signal.SIGINT)
        assert program.wait(EVENT_TIMEOUT) == 0, lines
        assert lines[-2:] == ["card: 111", "card: 222"], lines
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
        program.stdout.close()
