#!/usr/bin/env python3
"""Threads and memory of a running `zuvolant start` under three floods at once, against a slow model.

  pages   P console pages (default 200) that each send one chat frame and wait for its answer
          (the fake model answers after --model-delay seconds).
  tasks   T scheduled tasks (default 10,000) created through the console as fast as it takes them;
          each starts a trial run, which calls the same slow model.

Reported: the server's peak thread count and peak resident memory while both run, and how the
creations and chat frames were answered. Loopback only; bounded in count and time.

    bench/bounds_bench.py [--binary build/release/zuvolant] [--pages 200] [--tasks 10000]
                          [--model-delay 5] [--max-seconds 300]
"""
import argparse
import asyncio
import json
import os
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_load_bench import Sampler, read_until_type, ws_frame, ws_open, ws_read  # noqa: E402
from kill_loop_bench import SlowModel, prepare_home, start_program, stop_program  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


async def chatting_page(port, counts, deadline):
    try:
        reader, writer = await ws_open(port)
        await read_until_type(reader, "connected")
        writer.write(ws_frame(json.dumps({"type": "chat", "text": "hello"})))
        await writer.drain()
        while time.monotonic() < deadline:
            op, payload = await asyncio.wait_for(ws_read(reader), deadline - time.monotonic())
            if op == 8:
                break
            if b'"type":"chat_response"' in payload or b'"type":"chat_stream_end"' in payload:
                counts["busy" if "系统繁忙".encode() in payload else "answered"] += 1
                break
        writer.close()
    except Exception:
        counts["failures"] += 1


def create_tasks(port, count, counts, deadline):
    for i in range(count):
        if time.monotonic() > deadline:
            break
        # Distinct names, prompts and times: the coordinator refuses a task that repeats another.
        word = uuid.uuid4().hex
        body = json.dumps({"name": f"bench {word}", "prompt": f"look up {word} and report it",
                           "schedule": f"{i % 60} {i // 60 % 24} * * *"}).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{port}/api/tasks/scheduled", data=body,
                                     headers={"Content-Type": "application/json"}, method="POST")
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                counts["trial" if json.loads(r.read() or b"{}").get("status") == "trial" else "created"] += 1
        except urllib.error.HTTPError as e:
            reason = json.loads(e.read() or b"{}").get("error", "")[:40]
            key = f"refused {e.code} {reason}"
            counts[key] = counts.get(key, 0) + 1
        except Exception:
            counts["failures"] += 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "zuvolant"))
    ap.add_argument("--pages", type=int, default=200)
    ap.add_argument("--tasks", type=int, default=10000)
    ap.add_argument("--model-delay", type=float, default=5)
    ap.add_argument("--max-seconds", type=float, default=300)
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)

    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    model = SlowModel(args.model_delay)
    threading.Thread(target=model.serve_forever, daemon=True).start()
    with tempfile.TemporaryDirectory(prefix="zuvo-bounds-") as work:
        home, _, port = prepare_home(work, model)
        with open(os.path.join(work, "program.log"), "ab") as log:
            proc = start_program(args.binary, home, port, log)
            base_threads = Sampler(proc.pid)
            time.sleep(0.5)
            base_threads.finish()
            sampler = Sampler(proc.pid)
            deadline = time.monotonic() + args.max_seconds
            task_counts = {"trial": 0, "created": 0, "failures": 0}
            creator = threading.Thread(target=create_tasks, args=(port, args.tasks, task_counts, deadline))
            started = time.monotonic()
            creator.start()
            page_counts = {"answered": 0, "busy": 0, "failures": 0}

            async def pages():
                await asyncio.gather(*(chatting_page(port, page_counts, deadline) for _ in range(args.pages)))

            asyncio.run(pages())
            creator.join()
            sampler.finish()
            took = time.monotonic() - started
            print(f"bounds: {args.pages} pages chatting and {args.tasks} task creations, model answering after "
                  f"{args.model_delay:g} s, {took:.1f} s")
            print(f"  pages: {page_counts}")
            print(f"  task creations: {task_counts}")
            print(f"  threads: {base_threads.peak_threads} idle, peak {sampler.peak_threads}")
            print(f"  resident memory: {base_threads.peak_rss / 1024:.1f} MiB idle, peak {sampler.peak_rss / 1024:.1f} MiB")
            print(f"  exit status after SIGTERM: {stop_program(proc)}")
    model.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
