#!/usr/bin/env python3
"""The console while the inbound queue is full, measured on a running `zuvolant start`.

A slow fake model (OpenAI-compatible, in this process, --model-delay seconds per answer, 6 by
default) and P pages (default 200) that connect to /ws and each send one question at once. While
they wait, a prober asks for `GET /` and `GET /api/status` one after the other. Once every page has
its answer (or its busy reply), the pages close and the program is watched for 30 s more.

Reported:
  console   p50 and max of `GET /` and `GET /api/status` while the pages wait (and before them);
  replies   how many questions were acknowledged, answered and answered busy, and the time of the
            busy replies after their question was sent (min, p50, max);
  memory    resident memory and thread count before the burst, at its peak, and 30 s after the
            last page closed (also the lowest seen in those 30 s).

    bench/console_queue_bench.py [--binary build/release/zuvolant] [--pages 200] [--model-delay 6]
                                 [--rounds 1] [--stalled 0]

--stalled adds pages that send their question and never read until the others are done.
--rounds repeats the burst against the same program (memory should come back each time).
"""
import argparse
import asyncio
import json
import os
import statistics
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_load_bench import Sampler, proc_status, stop_program, ws_frame, ws_open, ws_read  # noqa: E402
from kill_loop_bench import prepare_home, serve_slow_model, start_program  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUSY = "系统繁忙".encode()
WATCH_AFTER = 30.0


def percentile(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def ms(seconds):
    return f"{seconds * 1000:.0f} ms"


class Prober:
    """Asks for the console's page and status, one request after the other, until stopped."""

    def __init__(self, port):
        self.port = port
        self.times = {"/": [], "/api/status": []}
        self.failures = 0
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop:
            for path in self.times:
                started = time.monotonic()
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=60) as r:
                        r.read()
                    self.times[path].append(time.monotonic() - started)
                except Exception:
                    self.failures += 1
            time.sleep(0.05)

    def start(self):
        self.thread.start()

    def finish(self):
        self.stop = True
        self.thread.join()


async def asking_page(port, index, go, counts, busy_after, writers):
    try:
        reader, writer = await ws_open(port)
        writers.append(writer)
        while True:  # the connect frames: "connected", then the history
            op, payload = await asyncio.wait_for(ws_read(reader), 60)
            if b'"type":"chat_history"' in payload:
                break
    except Exception:
        counts["failed"] += 1
        return
    counts["ready"] += 1
    await go.wait()
    sent = time.monotonic()
    writer.write(ws_frame('{"type":"chat","text":"question %d: what is the weather like?"}' % index))
    await writer.drain()
    mine = None  # the id of this page's message, from its acknowledgement
    try:
        while True:
            op, payload = await asyncio.wait_for(ws_read(reader), 180)
            if op == 8:
                counts["cut"] += 1
                return
            if op != 1:
                continue
            frame = json.loads(payload)
            kind, about = frame.get("type"), frame.get("message_id")
            if kind == "thinking" and mine is None and frame.get("text") == "Received, processing...":
                mine = about
                counts["acknowledged"] += 1
            elif kind == "chat_response" and BUSY in payload and about in (mine, None):
                counts["busy"] += 1
                busy_after.append(time.monotonic() - sent)
                return
            elif mine and about == mine and kind in ("chat_stream_end", "chat_response"):
                counts["answered"] += 1
                return
    except Exception:
        counts["no answer"] += 1


async def stalled_page(port, index, go, until, counts, writers):
    """A page that sends its question and never reads: the console must cut it off or keep its
    frames bounded, and give the memory back once it is gone."""
    try:
        _, writer = await ws_open(port)
        writers.append(writer)
    except Exception:
        counts["failed"] += 1
        return
    counts["ready"] += 1
    await go.wait()
    writer.write(ws_frame('{"type":"chat","text":"stalled question %d"}' % index))
    await writer.drain()
    await until.wait()


async def burst(port, pages, stalled):
    counts = {"ready": 0, "failed": 0, "acknowledged": 0, "answered": 0, "busy": 0, "cut": 0, "no answer": 0}
    busy_after, writers = [], []
    go = asyncio.Event()
    until = asyncio.Event()
    tasks = [asyncio.create_task(asking_page(port, i, go, counts, busy_after, writers)) for i in range(pages)]
    stalls = [asyncio.create_task(stalled_page(port, i, go, until, counts, writers)) for i in range(stalled)]
    while counts["ready"] + counts["failed"] < pages + stalled:
        await asyncio.sleep(0.05)
    prober = Prober(port)
    prober.start()
    go.set()
    await asyncio.gather(*tasks)
    prober.finish()
    until.set()
    await asyncio.gather(*stalls)
    for w in writers:
        w.close()
    return counts, busy_after, prober


def idle_probe(port, n=20):
    prober = Prober(port)
    prober.start()
    while min(len(t) for t in prober.times.values()) < n:
        time.sleep(0.05)
    prober.finish()
    return prober


def show_times(name, prober):
    for path, times in prober.times.items():
        print(f"  {name} GET {path}: {len(times)} requests, p50 {ms(percentile(times, 50))}, "
              f"max {ms(max(times) if times else float('nan'))}")
    if prober.failures:
        print(f"  {name}: {prober.failures} requests failed")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "zuvolant"))
    ap.add_argument("--pages", type=int, default=200)
    ap.add_argument("--model-delay", type=float, default=6)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--stalled", type=int, default=0, help="pages more that send a question and never read")
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)

    model = serve_slow_model(args.model_delay)
    with tempfile.TemporaryDirectory(prefix="zuvo-console-queue-") as work:
        home, _, port = prepare_home(work, model)
        with open(os.path.join(work, "program.log"), "wb") as log:
            proc = start_program(args.binary, home, port, log)
            time.sleep(2)  # start-up work settles before the baseline is read
            print(f"{args.pages} pages (and {args.stalled} that never read), one question each, "
                  f"model answers after {args.model_delay:g} s")
            show_times("idle", idle_probe(port))
            for round_no in range(1, args.rounds + 1):
                rss0, threads0 = proc_status(proc.pid, "VmRSS"), proc_status(proc.pid, "Threads")
                sampler = Sampler(proc.pid)
                started = time.monotonic()
                counts, busy_after, prober = asyncio.run(burst(port, args.pages, args.stalled))
                closed = time.monotonic()
                print(f"round {round_no}: {closed - started:.1f} s")
                show_times("while waiting", prober)
                print("  replies: " + ", ".join(f"{k} {v}" for k, v in counts.items()))
                if busy_after:
                    print(f"  busy replies after sending: min {busy_after and min(busy_after):.2f} s, "
                          f"p50 {statistics.median(busy_after):.2f} s, max {max(busy_after):.2f} s")
                low_rss, low_threads = 1 << 60, 1 << 30
                while time.monotonic() - closed < WATCH_AFTER:
                    time.sleep(0.5)
                    low_rss = min(low_rss, proc_status(proc.pid, "VmRSS"))
                    low_threads = min(low_threads, proc_status(proc.pid, "Threads"))
                sampler.finish()
                rss1, threads1 = proc_status(proc.pid, "VmRSS"), proc_status(proc.pid, "Threads")
                print(f"  resident memory: before {rss0 / 1024:.1f} MiB, peak {sampler.peak_rss / 1024:.1f} MiB, "
                      f"{WATCH_AFTER:g} s after the last page closed {rss1 / 1024:.1f} MiB "
                      f"(lowest {low_rss / 1024:.1f} MiB)")
                print(f"  threads: before {threads0}, peak {sampler.peak_threads}, "
                      f"{WATCH_AFTER:g} s after {threads1} (lowest {low_threads})")
            print(f"  exit status after SIGTERM: {stop_program(proc)}")
    model.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
