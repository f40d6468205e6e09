"""examples/read_cards.py, run as a program against a simulated reader, blocking and asyncio."""

import os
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
