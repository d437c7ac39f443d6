#!/usr/bin/python3
"""Load on the transaction server: N clients asking one step again and again.

    httpload.py BASE --step step1|step2|step4 (--clients N [--new-connections] | --rate R)
                [--seconds S] [--slow K] [--cafile PEM]

Each client sends its request, waits for the whole answer (10 s at most:
later counts as unanswered), and sends the next; with --new-connections
every request comes on a connection of its own, otherwise one kept-alive
connection per client. With --rate R there are no clients: R requests a
second start on time, each on a connection of its own, whether or not the
earlier ones were answered (as many customers do). --slow K first opens K connections that send a
request header one byte a second, and keeps them so while the clients run.
Prints one line: requests per second, p50/p99/max latency, errors (an
answer other than 200) and unanswered requests.
"""

import argparse
import asyncio
import base64
import os
import resource
import ssl
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "../../tools/demo-server"))

from dlmdemo.cipher import escape_url_text, protect_query  # noqa: E402

ORDER = "QKT7VBX2MWP9HCRD4FJZ6LNS8GUE3PBB"
ANSWER_SECONDS = 10


def request_bytes(base, step, host, keep_alive):
    parts = urllib.parse.urlsplit(base)
    url = protect_query(f"{base}dlmgr_{step}.php?id={ORDER}&machine_id=LOAD-1&productlanguage=EN&use_enc=1")
    target = url[len(f"{parts.scheme}://{parts.netloc}"):]
    connection = "keep-alive" if keep_alive else "close"
    if step == "step4":
        document = "<downloadlog><downloadfiles><file><id>1</id><sessions/></file></downloadfiles></downloadlog>"
        body = b"Log=" + escape_url_text(base64.b64encode(document.encode("cp1252")).decode()).encode() + b"\0"
        head = (f"POST {target} HTTP/1.1\r\nHost: {host}\r\nConnection: {connection}\r\n"
                f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(body)}\r\n\r\n")
        return head.encode() + body
    return f"GET {target} HTTP/1.1\r\nHost: {host}\r\nConnection: {connection}\r\n\r\n".encode()


async def read_answer(reader):
    """Status of one answer, its body read to the end."""
    status_line = await reader.readline()
    if not status_line:
        raise ConnectionError("closed")
    length = 0
    while True:
        line = await reader.readline()
        if line in (b"\r\n", b"\n", b""):
            break
        name, _, value = line.decode("latin-1").partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
    await reader.readexactly(length)
    return int(status_line.split()[1])


class Tally:
    def __init__(self):
        self.latencies, self.errors, self.unanswered = [], 0, 0


async def client(address, context, server_name, request, keep_alive, seconds, tally):
    reader = writer = None
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        began = time.monotonic()
        try:
            async with asyncio.timeout(ANSWER_SECONDS):
                if writer is None:
                    reader, writer = await asyncio.open_connection(*address, ssl=context,
                                                                   server_hostname=server_name)
                writer.write(request)
                status = await read_answer(reader)
        except (OSError, ConnectionError, asyncio.IncompleteReadError, TimeoutError, ValueError):
            tally.unanswered += 1
            status = None
        if status is not None:
            tally.latencies.append(time.monotonic() - began)
            tally.errors += status != 200
        if status is None or not keep_alive:
            if writer is not None:
                writer.close()
            reader = writer = None
    if writer is not None:
        writer.close()


async def one_request(address, context, server_name, request, tally):
    began = time.monotonic()
    writer = None
    try:
        async with asyncio.timeout(ANSWER_SECONDS):
            reader, writer = await asyncio.open_connection(*address, ssl=context, server_hostname=server_name)
            writer.write(request)
            status = await read_answer(reader)
        tally.latencies.append(time.monotonic() - began)
        tally.errors += status != 200
    except (OSError, ConnectionError, asyncio.IncompleteReadError, TimeoutError, ValueError):
        tally.unanswered += 1
    finally:
        if writer is not None:
            writer.close()


async def at_rate(address, context, server_name, request, rate, seconds, tally):
    """`rate` requests a second for `seconds`, each started on time."""
    began, tasks = time.monotonic(), []
    for number in range(int(rate * seconds)):
        delay = began + number / rate - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
        tasks.append(asyncio.create_task(one_request(address, context, server_name, request, tally)))
    await asyncio.gather(*tasks)


async def slow_connection(address, context, server_name, header, stop, opened):
    """Sends `header` a byte a second until stop is set, or the server drops it; then opens another."""
    first = True
    while not stop.is_set():
        try:
            _, writer = await asyncio.open_connection(*address, ssl=context, server_hostname=server_name)
            if first:
                opened.append(True)
                first = False
            for byte in header:
                writer.write(bytes([byte]))
                await writer.drain()
                try:
                    await asyncio.wait_for(stop.wait(), 1)
                    break
                except TimeoutError:
                    pass
            writer.close()
        except OSError:
            await asyncio.sleep(0.1)


async def run(args):
    parts = urllib.parse.urlsplit(args.base)
    https = parts.scheme == "https"
    address = (parts.hostname, parts.port or (443 if https else 80))
    context = ssl.create_default_context(cafile=args.cafile) if https else None
    server_name = parts.hostname if https else None
    request = request_bytes(args.base, args.step, parts.netloc, not (args.new_connections or args.rate))
    stop = asyncio.Event()
    opened = []
    slow = [asyncio.create_task(slow_connection(address, context, server_name,
                                                f"GET / HTTP/1.1\r\nHost: {parts.netloc}\r\nX-Slow: "
                                                .encode() + b"s" * 3600, stop, opened))
            for _ in range(args.slow)]
    # The slow connections are open before the measurement (those the server takes within 30 s).
    deadline = time.monotonic() + 30
    while len(opened) < args.slow and time.monotonic() < deadline:
        await asyncio.sleep(0.1)
    if slow:
        print(f"slow connections open: {len(opened)} of {args.slow}", file=sys.stderr)
    tally = Tally()
    began = time.monotonic()
    if args.rate:
        await at_rate(address, context, server_name, request, args.rate, args.seconds, tally)
        elapsed = args.seconds
        stop.set()
        await asyncio.gather(*slow)
        return tally, elapsed
    await asyncio.gather(*(client(address, context, server_name, request, not args.new_connections, args.seconds,
                                  tally) for _ in range(args.clients)))
    elapsed = time.monotonic() - began
    stop.set()
    await asyncio.gather(*slow)
    return tally, elapsed


def percentile(values, fraction):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("base")
    parser.add_argument("--step", choices=("step1", "step2", "step4"), default="step1")
    parser.add_argument("--clients", type=int, default=10)
    parser.add_argument("--new-connections", action="store_true")
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--rate", type=float, default=0)
    parser.add_argument("--slow", type=int, default=0)
    parser.add_argument("--cafile")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    tally, elapsed = asyncio.run(run(args))
    answered = len(tally.latencies)
    who = f"rate={args.rate:<5g}" if args.rate else f"clients={args.clients:<3}"
    mode = "new" if args.new_connections or args.rate else "keep-alive"
    print(f"{args.step} {who} {mode:<10} "
          f"slow={args.slow:<4} {answered / elapsed:8.1f} req/s  p50 {percentile(tally.latencies, 0.5) * 1000:7.1f} ms  "
          f"p99 {percentile(tally.latencies, 0.99) * 1000:7.1f} ms  max {max(tally.latencies, default=0) * 1000:7.1f} ms  "
          f"errors {tally.errors}  unanswered {tally.unanswered}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
