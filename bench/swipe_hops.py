#!/usr/bin/env python3
"""Where the time of a serial read goes, hop by hop, from a scheduler and system-call trace of
bench_swipe. Record and read it with:

  perf record -k CLOCK_MONOTONIC -o hops.data -e sched:sched_wakeup,sched:sched_switch \
      -e syscalls:sys_enter_write,syscalls:sys_exit_epoll_wait,syscalls:sys_enter_futex \
      -e syscalls:sys_exit_futex,syscalls:sys_enter_read build/bench/bench_swipe 200 1 1 1
  perf script -i hops.data -F tid,time,event,trace | bench/swipe_hops.py

For every frame a device thread of the bench writes, it follows the chain: the port's event thread
returns from epoll_wait, wakes the host thread (a futex wake), the host thread returns from its
sleep, read()s the port, and goes back to sleep once the frame has been parsed and the host called
back. Chains are grouped by event thread (one per reader the bench starts, in order: LSR-73,
LSW-71, PRX-30, EN-20, DKW-46); medians in microseconds."""
import collections
import re
import statistics
import sys

events = []
for line in sys.stdin:
    m = re.match(r'\s*(\d+)\s+([\d.]+):\s+(\S+):\s*(.*)', line)
    if m:
        events.append((int(m[1]), float(m[2]) * 1e6, m[3], m[4]))
if not events:
    sys.exit("swipe_hops: no events on standard input")
host = min(tid for tid, _, _, _ in events)  # the process's first thread runs the host's loop

# (thread, event) of each step after the device's write; None: the event thread of the chain.
steps = [(None, 'syscalls:sys_exit_epoll_wait'), (None, 'syscalls:sys_enter_futex'),
         (host, 'syscalls:sys_exit_futex'), (host, 'syscalls:sys_enter_read'),
         (host, 'syscalls:sys_enter_futex')]
names = ['device write -> event thread out of epoll_wait', '-> event thread wakes the host thread',
         '-> host thread running', '-> host thread read()s the port',
         '-> host thread asleep again (parsed, host called back)']
chains = collections.defaultdict(list)
for i, (tid, t, name, _) in enumerate(events):
    if name != 'syscalls:sys_enter_write' or tid == host:
        continue
    times, evthread, stage = [t], None, 0
    for tid2, t2, name2, _ in events[i + 1:]:
        if t2 - t > 5000 or stage == len(steps):
            break
        want_tid, want_name = steps[stage]
        if name2 != want_name:
            continue
        if stage == 0 and tid2 != host:
            evthread = tid2
        elif (want_tid is None and tid2 != evthread) or (want_tid is not None and tid2 != want_tid):
            continue
        times.append(t2)
        stage += 1
    if stage == len(steps):
        chains[evthread].append([b - a for a, b in zip(times, times[1:])])
for n, (evthread, hops) in enumerate((k, v) for k, v in chains.items() if len(v) >= 10):
    print(f"event thread {n + 1} ({len(hops)} frames):")
    for k, name in enumerate(names):
        print(f"  {name:58s} {statistics.median(h[k] for h in hops):7.1f} us")
    print(f"  {'write to asleep again':58s} {statistics.median(sum(h) for h in hops):7.1f} us")
