#!/usr/bin/env python3
"""Large questions through the whole program, and the memory it keeps after a burst.

Starts `zuvolant start` (release build) with a fake streaming model (OpenAI-compatible, on
127.0.0.1 in this process) over a memory database that already holds messages and episodes, and
measures:

  questions  a page's chat frame over the console's live channel (/ws) carrying a question of
             6 KB, 100 KB and 600 KB (words of a skewed vocabulary, a Chinese sentence now and then),
             until the model has read the request that carries it (at most --limit seconds each).
  burst      on a fresh start: --pages pages reconnecting to /ws for --burst-seconds, each sent the
             chat's history (about --history-mb of messages), while --burst-questions questions of
             100 KB are answered; the resident memory (VmRSS) before, at its peak, and --after
             seconds after the burst.

    bench/large_question_bench.py [--binary build/release/zuvolant] [--limit 100] [--pages 200]
                                  [--burst-seconds 10] [--burst-questions 5] [--after 30]
"""
import argparse
import asyncio
import json
import os
import random
import re
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_first_text_bench as first_text  # noqa: E402
from console_load_bench import (Sampler, add_history, proc_status, read_until_type, reconnecting_page,  # noqa: E402
                                stop_program, wait_for_console, ws_frame, ws_open, ws_read)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIZES_KB = (6, 100, 600)
CHINESE = "我们明天下午在公园见面，顺便讨论一下新项目的预算和进度安排。"


# ---- the fake model (a thread of this process) ----------------------------------------------------

class ModelConnection(first_text.ModelConnection):
    """The first-text benchmark's fake model, noting when a streamed request (the answer, not a
    title or a review) that carries a question marker was read whole (server.arrivals: (marker,
    monotonic time))."""

    def answer(self, method, path, body):
        read_at = time.monotonic()
        if re.search(rb'"stream"\s*:\s*true', body):
            for marker in set(re.findall(rb"bench-question-[0-9]+", body)):
                self.server.arrivals.setdefault(marker.decode(), read_at)
        super().answer(method, path, body)


def start_model():
    server = first_text.ModelServer(("127.0.0.1", 0), ModelConnection)
    server.arrivals = {}  # one writer per item; the askers only read
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# ---- texts ----------------------------------------------------------------------------------------

class Words:
    """Words of a fixed vocabulary drawn with a skewed (Zipf-like) frequency, as chat text has."""

    def __init__(self, seed, vocabulary=30000):
        rng = random.Random(seed)
        letters = "abcdefghijklmnopqrstuvwxyz"
        self.vocabulary = ["".join(rng.choice(letters) for _ in range(rng.randint(2, 11))) for _ in range(vocabulary)]
        self.rng = rng

    def word(self):
        return self.vocabulary[int(len(self.vocabulary) * self.rng.random() ** 2.5)]

    def text(self, size):
        parts, n = [], 0
        while n < size:
            sentence = " ".join(self.word() for _ in range(self.rng.randint(6, 18))) + ". "
            if self.rng.random() < 0.05:
                sentence += CHINESE + " "
            parts.append(sentence)
            n += len(sentence.encode())
        return "".join(parts)


def fill_memory(db_path, words, messages=5000, episodes=500):
    """Messages and episodes of the same vocabulary, written while the program is stopped (the
    triggers fill the full-text indexes)."""
    db = sqlite3.connect(db_path)
    with db:
        db.executemany(
            "INSERT INTO messages (id, session_id, role, content, source, chat_id, user_id, created_at) "
            "VALUES (?, 'bench', ?, ?, 'webui', 'c-bench', 'owner', ?)",
            ((str(uuid.uuid4()), "user" if i % 2 else "assistant", words.text(300),
              f"2026-01-01 00:{i // 3600 % 60:02d}:{i % 60:02d} +0000 UTC") for i in range(messages)))
        db.executemany(
            "INSERT INTO episodes (id, session_id, summary, key_topics, importance, msg_count, start_time, end_time, "
            "created_at) VALUES (?, 'bench', ?, ?, 0.6, 10, '2026-01-01 00:00:00 +0000 UTC', "
            "'2026-01-01 00:10:00 +0000 UTC', '2026-01-01 00:10:00 +0000 UTC')",
            ((str(uuid.uuid4()), words.text(400), " ".join(words.word() for _ in range(5))) for _ in range(episodes)))
    db.close()


# ---- the page -------------------------------------------------------------------------------------

class Page:
    def __init__(self, port):
        self.port = port
        self.reader = self.writer = None

    async def open(self):
        self.reader, self.writer = await ws_open(self.port)
        await read_until_type(self.reader, "connected")

    async def send(self, text):
        self.writer.write(ws_frame(json.dumps({"type": "chat", "text": text}, ensure_ascii=False)))
        await self.writer.drain()

    async def answered(self, limit):
        """Reads frames until the answer's stream ends (False after `limit` seconds)."""
        until = time.monotonic() + limit
        while time.monotonic() < until:
            try:
                op, payload = await asyncio.wait_for(ws_read(self.reader), until - time.monotonic())
            except asyncio.TimeoutError:
                return False
            if op == 8:
                raise ConnectionError("closed")
            if op == 1 and (b'"type":"chat_stream_end"' in payload or b'"type":"chat_response"' in payload):
                return True
        return False


async def arrival(model, marker, limit):
    """When the model read the request carrying `marker`; None after `limit` seconds."""
    until = time.monotonic() + limit
    while time.monotonic() < until:
        if marker in model.arrivals:
            return model.arrivals[marker]
        await asyncio.sleep(0.01)
    return None


async def ask(page, model, words, size_kb, number, limit):
    """Seconds from the chat frame until the model read the request; None past `limit`."""
    marker = f"bench-question-{number}"
    text = f"{marker} " + words.text(int(size_kb * 1024))
    started = time.monotonic()
    await page.send(text)
    at = await arrival(model, marker, limit)
    if at is None:
        return None
    await page.answered(limit)
    return at - started


async def measure_questions(port, model, words, limit):
    page = Page(port)
    await page.open()
    await ask(page, model, words, 1, 0, limit)  # warm-up: the first request opens the model's connection
    times = {}
    for i, size in enumerate(SIZES_KB, start=1):
        times[size] = await ask(page, model, words, size, i, limit)
        if times[size] is None:
            break  # the program still works on it: later figures would measure the queue
    return times


async def measure_burst(port, model, words, pages, seconds, questions, limit):
    counts = {"histories": 0, "failures": 0}
    until = time.monotonic() + seconds
    askers = []
    for i in range(questions):
        page = Page(port)
        await page.open()
        askers.append(ask(page, model, words, 100, 100 + i, limit))
    results = await asyncio.gather(*askers, *(reconnecting_page(port, until, counts) for _ in range(pages)))
    counts["answered"] = sum(1 for r in results[:questions] if r is not None)
    return counts


# ---- the run --------------------------------------------------------------------------------------

def start(binary, home, env, port, log):
    return wait_for_console(subprocess.Popen([binary, "start"], cwd=home, env=env, stdin=subprocess.DEVNULL,
                                             stdout=log, stderr=log), port)


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "zuvolant"))
    ap.add_argument("--limit", type=float, default=100, help="seconds a question may take to reach the model")
    ap.add_argument("--pages", type=int, default=200)
    ap.add_argument("--burst-seconds", type=float, default=10)
    ap.add_argument("--burst-questions", type=int, default=5)
    ap.add_argument("--history-mb", type=float, default=2)
    ap.add_argument("--after", type=float, default=30, help="seconds after the burst the memory is read")
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)

    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    model = start_model()
    words = Words(7)
    with tempfile.TemporaryDirectory(prefix="zuvo-large-question-") as work:
        home, data, port, env = first_text.program_folders(work, model.server_address[1])
        log = open(os.path.join(work, "program.log"), "wb")
        # A first start makes the database; messages, episodes and the page's history go in while
        # the program is stopped.
        stop_program(start(args.binary, home, env, port, log))
        fill_memory(os.path.join(data, "memory.db"), words)
        add_history(os.path.join(data, "memory.db"), args.history_mb)

        proc = start(args.binary, home, env, port, log)
        try:
            times = asyncio.run(measure_questions(port, model, words, args.limit))
        finally:
            status = stop_program(proc)
        print(f"time until the model has the request ({os.path.basename(args.binary)}; exit after SIGTERM {status}):")
        for size in SIZES_KB:
            t = times.get(size)
            shown = f"{t:.2f} s" if t is not None else (f"not asked within {args.limit:g} s" if size in times
                                                          else "not measured")
            print(f"  {size:4d} KB question: {shown}")

        proc = start(args.binary, home, env, port, log)
        try:
            time.sleep(5)
            before = proc_status(proc.pid, "VmRSS")
            sampler = Sampler(proc.pid)
            counts = asyncio.run(measure_burst(port, model, words, args.pages, args.burst_seconds,
                                               args.burst_questions, args.limit))
            sampler.finish()
            time.sleep(args.after)
            after = proc_status(proc.pid, "VmRSS")
        finally:
            status = stop_program(proc)
            log.close()
        print(f"burst: {args.pages} pages reconnecting for {args.burst_seconds:g} s ({args.history_mb:g} MB history, "
              f"{counts['histories']} histories, {counts['failures']} failed connects), "
              f"{counts['answered']}/{args.burst_questions} questions of 100 KB answered")
        print(f"  resident memory: {mib(before)} before, peak {mib(sampler.peak_rss)}, "
              f"{mib(after)} {args.after:g} s after the burst (exit after SIGTERM {status})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
