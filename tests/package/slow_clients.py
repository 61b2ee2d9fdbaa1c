#!/usr/bin/env python3
"""Holds many TLS connections to the front that each send a request header
one byte a second, the way a slow or hostile client does, and checks that
the front absorbs them:

- every connection is accepted, and the front closes each one itself once
  its header timeout has passed (no connection outlives that by much);
- meanwhile (with at least 95% of them still held: on a machine of two
  cores the TLS handshakes of 5,000 take most of the header timeout, so the
  first few may time out while the probes run) a normal request through the
  front is answered in under 100 ms;
- the server behind it never sees them: its access log has a line for each
  normal request only.

Beside them, uploads from a second address (127.0.0.2) whose body comes one
byte a second: the front passes a body on as it arrives, so these do reach
the server, one thread each. The per-address limit holds them: exactly that
many pass, the rest are answered 429, and the server's thread count stays
within what the limit allows for the two addresses in use.

The run is bounded: every connection gives up after --give-up seconds, so
the driver ends by itself even if the front never closes anything.
"""

import argparse
import asyncio
import json
import os
import resource
import ssl
import subprocess
import sys
import time

# Never complete: no blank line, so only the front's timeout ends it.
HEADER = b"GET /api/sheets/list HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + b"z" * 200


def threads_of(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise RuntimeError(f"no Threads line for process {pid}")


def raise_file_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = need if hard == resource.RLIM_INFINITY else min(need, hard)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def closed(tally, start):
    now = time.monotonic()
    tally.closed_after.append(now - start)
    tally.closes.append(now)
    tally.first_close = now if tally.first_close is None else min(tally.first_close, now)


class Tally:
    def __init__(self):
        self.connected = 0
        self.refused = []
        self.closed_after = []  # seconds from connect to the front's close
        self.first_close = None  # the earliest close, on the machine's monotonic clock
        self.closes = []  # when each was closed, on that clock
        self.still_open = 0


async def slow_client(args, context, tally, handshakes):
    async with handshakes:
        # The front's clock starts at its accept, before the handshake.
        start = time.monotonic()
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", args.port, ssl=context, server_hostname="localhost"),
                timeout=30)
        except (OSError, asyncio.TimeoutError, ssl.SSLError) as err:
            tally.refused.append(repr(err))
            return
    tally.connected += 1
    try:
        for i in range(len(HEADER)):
            if time.monotonic() - start > args.give_up:
                tally.still_open += 1
                return
            try:
                writer.write(HEADER[i:i + 1])
                await writer.drain()
                # Whatever comes back (an error page, or nothing at the close)
                # means the front has ended this request.
                await asyncio.wait_for(reader.read(4096), timeout=1.0)
                closed(tally, start)
                return
            except asyncio.TimeoutError:
                continue
            except (OSError, ssl.SSLError):
                closed(tally, start)
                return
        tally.still_open += 1
    finally:
        writer.transport.abort()


class Uploads:
    def __init__(self):
        self.held = 0      # passed on to the server, body still trickling
        self.refused = 0   # answered 429 by the front
        self.other = []    # anything else


async def slow_upload(args, context, uploads, stop):
    reader, writer = await asyncio.open_connection(
        "127.0.0.1", args.port, ssl=context, server_hostname="localhost", local_addr=("127.0.0.2", 0))
    try:
        writer.write(b"POST /api/sheets/upload HTTP/1.1\r\nHost: localhost\r\n"
                     b"Authorization: Bearer " + args.token.encode() + b"\r\n"
                     b"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 100000\r\n\r\n")
        await writer.drain()
        try:
            answer = await asyncio.wait_for(reader.read(64), timeout=3)
        except asyncio.TimeoutError:
            uploads.held += 1
            while not stop.is_set():
                writer.write(b"-")
                await writer.drain()
                try:
                    await asyncio.wait_for(stop.wait(), timeout=1)
                except asyncio.TimeoutError:
                    pass
            return
        if answer.startswith(b"HTTP/1.1 429 "):
            uploads.refused += 1
        else:
            uploads.other.append(answer)
    finally:
        writer.transport.abort()


def probe(args):
    """One normal request through the front: its status and its time in s."""
    out = subprocess.run(
        ["curl", "-sS", "--max-time", "10", "--cacert", args.cafile, "-o", "/dev/null",
         "-w", "%{http_code} %{time_total}", "-H", f"Authorization: Bearer {args.token}",
         f"https://localhost:{args.port}/api/sheets/list"],
        capture_output=True, text=True)
    status, seconds = (out.stdout.split() + ["", ""])[:2]
    return status, float(seconds or "nan"), out.stderr.strip()


async def hold(args):
    """A worker: holds its share of the slow connections. It prints "up" once
    each of them is connected (or has failed), and its tally at the end."""
    raise_file_limit(args.count + 100)
    context = ssl.create_default_context(cafile=args.cafile)
    tally = Tally()
    handshakes = asyncio.Semaphore(100)
    tasks = [asyncio.create_task(slow_client(args, context, tally, handshakes)) for _ in range(args.count)]
    while tally.connected + len(tally.refused) < args.count:
        await asyncio.sleep(0.1)
    print("up", flush=True)
    await asyncio.gather(*tasks)
    print(json.dumps({"connected": tally.connected, "refused": tally.refused, "closed_after": tally.closed_after,
                      "first_close": tally.first_close, "closes": tally.closes,
                      "still_open": tally.still_open}), flush=True)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cafile", required=True)
    parser.add_argument("--header-timeout", type=float, required=True)
    parser.add_argument("--count", type=int, default=5000)
    parser.add_argument("--worker", action="store_true", help="(internal) hold --count connections")
    parser.add_argument("--token")
    parser.add_argument("--server-pid", type=int)
    parser.add_argument("--server-log", help="the server's access log")
    parser.add_argument("--limit", type=int, help="the front's connections per address")
    parser.add_argument("--probes", type=int, default=5)
    parser.add_argument("--uploads", type=int, default=100, help="slow uploads from 127.0.0.2")
    args = parser.parse_args()
    # A connection the front has not closed well after its timeout is a
    # failure, not a reason to wait on.
    args.give_up = args.header_timeout + 15
    if args.worker:
        await hold(args)
        return 0

    # TLS handshakes cost the client more than the front: several processes
    # open the connections, so that all are up long before the first times out.
    workers = max(4, min(8, os.cpu_count() or 1))
    base_threads = threads_of(args.server_pid)
    with open(args.server_log, "rb") as log:
        log_lines_before = sum(1 for _ in log)
    max_threads = base_threads
    began = time.monotonic()
    procs = []
    for i in range(workers):
        share = args.count // workers + (1 if i < args.count % workers else 0)
        procs.append(await asyncio.create_subprocess_exec(
            sys.executable, __file__, "--worker", "--count", str(share), "--port", str(args.port),
            "--cafile", args.cafile, "--header-timeout", str(args.header_timeout),
            stdout=asyncio.subprocess.PIPE))

    context = ssl.create_default_context(cafile=args.cafile)
    uploads = Uploads()
    stop_uploads = asyncio.Event()
    upload_tasks = [asyncio.create_task(slow_upload(args, context, uploads, stop_uploads))
                    for _ in range(args.uploads)]

    # The probes go once every slow connection is up (or failed).
    ups = [asyncio.create_task(p.stdout.readline()) for p in procs]
    while not all(u.done() for u in ups):
        max_threads = max(max_threads, threads_of(args.server_pid))
        await asyncio.wait(ups, timeout=0.2)
    ramp = time.monotonic() - began
    probes = []
    for _ in range(args.probes):
        probes.append(await asyncio.to_thread(probe, args))
        max_threads = max(max_threads, threads_of(args.server_pid))
        await asyncio.sleep(0.05)
    probes_end = time.monotonic()
    probes_done = probes_end - began

    ends = [asyncio.create_task(p.communicate()) for p in procs]
    while not all(e.done() for e in ends):
        max_threads = max(max_threads, threads_of(args.server_pid))
        await asyncio.wait(ends, timeout=0.5)
    stop_uploads.set()
    await asyncio.gather(*upload_tasks)
    elapsed = time.monotonic() - began
    # The probes' lines; aborted uploads may leave lines of their own.
    with open(args.server_log, "rb") as log:
        log_lines = sum(1 for i, line in enumerate(log)
                        if i >= log_lines_before and b'GET      "/api/sheets/list"' in line)

    tally = Tally()
    for end in ends:
        part = json.loads(end.result()[0].decode().strip().splitlines()[-1])
        tally.connected += part["connected"]
        tally.refused += part["refused"]
        tally.closed_after += part["closed_after"]
        if part["first_close"] is not None:
            tally.first_close = min(tally.first_close or part["first_close"], part["first_close"])
        tally.still_open += part["still_open"]
        tally.closes += part["closes"]
    closed = sorted(tally.closed_after)
    held_during_probes = tally.connected - sum(1 for c in tally.closes if c < probes_end)
    report = {
        "connections": args.count, "connected": tally.connected, "refused": len(tally.refused),
        "ramp_s": round(ramp, 1), "probes_done_s": round(probes_done, 1),
        "first_close_s": round(tally.first_close - began, 1) if tally.first_close is not None else None,
        "held_during_probes": held_during_probes,
        "closed_by_front": len(closed), "still_open_at_give_up": tally.still_open,
        "closed_after_s": [round(closed[0], 1), round(closed[-1], 1)] if closed else [],
        "probes_ms": [round(p[1] * 1000, 1) for p in probes],
        "uploads": {"held": uploads.held, "refused_429": uploads.refused, "other": len(uploads.other)},
        "server_threads": [base_threads, max_threads], "server_log_lines": log_lines,
        "total_s": round(elapsed, 1),
    }
    print(json.dumps(report))

    failures = []
    if tally.refused:
        failures.append(f"{len(tally.refused)} connections failed, first: {tally.refused[0]}")
    # The slow connections have to be held while the probes run: at most 5%
    # of them may have been closed before the last probe was answered.
    if held_during_probes < 0.95 * args.count:
        failures.append(f"the probes ended {probes_done:.1f} s in, with only {held_during_probes} slow connections "
                        f"still held (the first was closed {tally.first_close - began:.1f} s in); "
                        f"the ramp took {ramp:.1f} s")
    for status, seconds, err in probes:
        if status != "200" or not seconds < 0.1:
            failures.append(f"a normal request answered {status} after {seconds * 1000:.1f} ms {err}")
    if tally.still_open:
        failures.append(f"{tally.still_open} slow connections were still open {args.give_up:.0f} s in")
    if closed and closed[0] < args.header_timeout - 0.5:
        failures.append(f"a slow connection was closed after {closed[0]:.1f} s, before the header timeout")
    if uploads.other:
        failures.append(f"a slow upload was answered {uploads.other[0]!r}")
    if uploads.held != min(args.limit, args.uploads) or uploads.refused != args.uploads - uploads.held:
        failures.append(f"of {args.uploads} slow uploads from one address {uploads.held} reached the server "
                        f"and {uploads.refused} got 429; the limit is {args.limit}")
    # Two addresses: the uploads' and the probes'.
    if max_threads > base_threads + 2 * args.limit:
        failures.append(f"the server ran {max_threads} threads, more than {base_threads} + 2 x {args.limit}")
    if log_lines != len(probes):
        failures.append(f"the server logged {log_lines} requests, the probes were {len(probes)}")
    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
