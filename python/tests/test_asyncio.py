"""The binding under asyncio: the loop dispatches the thread's messages when the message queue
descriptor is readable (loop.add_reader), so other tasks run while a reader waits for cards."""

import asyncio

import tolvabadge
from tolvabadge import Notification

from conftest import EVENT_TIMEOUT


def test_events_in_an_asyncio_loop(simulator):
    sim = simulator("LSR-73")

    async def main():
        loop = asyncio.get_running_loop()
        async with tolvabadge.Reader("LSR-73", sim.port) as reader:
            kinds = []
            async for event in reader.aevents(timeout=EVENT_TIMEOUT):
                kinds.append(event.kind)
                if event.kind == Notification.RESTORED:
                    # Another task swipes while this one waits in the loop.
                    swipe = loop.create_task(asyncio.to_thread(sim.command, "swipe t2=5555"))
                elif event.kind == Notification.CARD_READ:
                    await swipe
                    return kinds, event.data, reader
        return kinds, None, reader

    kinds, data, reader = asyncio.run(main())
    assert data == "5555", kinds
    assert reader.closed


def test_asyncio_events_end_on_timeout_and_on_close(simulator):
    sim = simulator("LSR-73")

    async def main():
        with tolvabadge.Reader("LSR-73", sim.port) as reader:
            async for event in reader.aevents(timeout=EVENT_TIMEOUT):
                if event.kind == Notification.RESTORED:
                    break
            quiet = [event async for event in reader.aevents(timeout=0.2)]
            asyncio.get_running_loop().call_soon(reader.close)
            after_close = [event async for event in reader.aevents(timeout=EVENT_TIMEOUT)]
            return quiet, after_close, reader.closed

    quiet, after_close, closed = asyncio.run(main())
    assert quiet == [] and after_close == [] and closed
