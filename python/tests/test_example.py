"""examples/read_cards.py, run as a program against a simulated reader, blocking and asyncio."""

import os
import subprocess
import sys

import pytest

from conftest import EVENT_TIMEOUT

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "read_cards.py")


@pytest.mark.parametrize("mode", [[], ["--asyncio"]])
def test_read_cards_prints_a_swiped_card(simulator, mode):
    sim = simulator("LSR-73")
    program = subprocess.Popen(
        [sys.executable, EXAMPLE, "LSR-73", sim.port, "--cards", "1", "--idle", str(EVENT_TIMEOUT)] + mode,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )
    try:
        lines = []
        for line in program.stdout:
            lines.append(line.rstrip("\n"))
            if line.startswith("RESTORED"):
                sim.command("swipe t1=B4000^ROSSI/ANNA^29 t2=4000123")
        assert program.wait(EVENT_TIMEOUT) == 0, lines
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
        program.stdout.close()
    assert lines[0].startswith("started LSR-73 on %s" % sim.port), lines
    assert lines[-1] == "card: 4000123", lines
