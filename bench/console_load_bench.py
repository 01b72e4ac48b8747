#!/usr/bin/env python3
"""Load figures of the web console's live channel, measured on a running `zuvolant start`.

Two runs against one data folder whose default chat holds a long history:

  reconnect  N pages (default 1,000) that connect to /ws, read the connect frames and reconnect,
             over and over, for a while (default 30 s), against a history of about 2 MB.
             Reported: the server's peak resident memory.
  frames     P pages (default 100) that each send F chat frames (default 50) as fast as the
             channel takes them. Reported: the server's peak thread count and how many frames
             were answered busy.

The pages are a minimal WebSocket client in this script (asyncio, no packages needed).

    bench/console_load_bench.py [--binary build/release/zuvolant] [--pages 1000] [--seconds 30]
                                [--frame-pages 100] [--frames 50] [--history-mb 2]
"""
import argparse
import asyncio
import base64
import os
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_status(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Sampler:
    """Samples the server's resident memory (KiB) and thread count every 50 ms."""

    def __init__(self, pid):
        self.pid = pid
        self.peak_rss = 0
        self.peak_threads = 0
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            self.peak_rss = max(self.peak_rss, proc_status(self.pid, "VmRSS"))
            self.peak_threads = max(self.peak_threads, proc_status(self.pid, "Threads"))
            time.sleep(0.05)

    def finish(self):
        self.stop = True
        self.thread.join()


# ---- a minimal WebSocket client -------------------------------------------------------------------

async def ws_open(port, path="/ws"):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 20)
    key = base64.b64encode(os.urandom(16)).decode()
    writer.write((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = await reader.readuntil(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 101"):
        writer.close()
        raise ConnectionError(head.split(b"\r\n")[0].decode(errors="replace"))
    return reader, writer


async def ws_read_frame(reader):
    """One frame: whether it ends its message, its opcode and its payload."""
    b0, b1 = await reader.readexactly(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", await reader.readexactly(2))[0]
    elif n == 127:
        n = struct.unpack("!Q", await reader.readexactly(8))[0]
    return bool(b0 & 0x80), b0 & 0x0F, await reader.readexactly(n)


async def ws_read(reader):
    """One message's opcode and payload. A message the server splits into several frames (a first
    frame, then continuation frames up to one marked final) is joined; pings and pongs, which may
    come between its pieces, are passed over, and a close frame is returned at once (opcode 8)."""
    opcode, pieces = None, []
    while True:
        final, op, payload = await ws_read_frame(reader)
        if op == 8:
            return op, payload
        if op >= 8:
            continue
        if op != 0:
            opcode, pieces = op, []
        pieces.append(payload)
        if final and opcode is not None:
            return opcode, b"".join(pieces)


def ws_frame(text):
    data = text.encode()
    mask = os.urandom(4)
    n = len(data)
    head = bytes([0x81])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


async def read_until_type(reader, kind, limit_s=60):
    while True:
        op, payload = await asyncio.wait_for(ws_read(reader), limit_s)
        if op == 8:
            raise ConnectionError("closed")
        if op == 1 and f'"type":"{kind}"'.encode() in payload:
            return payload


# ---- the two runs -------------------------------------------------------------------------------

async def reconnecting_page(port, until, counts):
    while time.monotonic() < until:
        try:
            reader, writer = await ws_open(port)
            await read_until_type(reader, "chat_history", limit_s=30)
            counts["histories"] += 1
            writer.close()
        except Exception:
            counts["failures"] += 1
            await asyncio.sleep(0.05)


async def framing_page(port, frames, counts):
    try:
        reader, writer = await ws_open(port)
        await read_until_type(reader, "connected")
    except Exception:
        counts["failures"] += 1
        return
    for i in range(frames):
        writer.write(ws_frame('{"type":"chat","text":"frame %d"}' % i))
        await writer.drain()
    answered = 0
    try:
        while answered < frames:
            op, payload = await asyncio.wait_for(ws_read(reader), 120)
            if op == 8:
                break
            if b'"type":"chat_response"' in payload or b'"type":"chat_stream_end"' in payload:
                answered += 1
                if "系统繁忙".encode() in payload:
                    counts["busy"] += 1
    except Exception:
        counts["failures"] += 1
    counts["answered"] += answered
    writer.close()


async def run_reconnect(port, pages, seconds):
    counts = {"histories": 0, "failures": 0}
    until = time.monotonic() + seconds
    await asyncio.gather(*(reconnecting_page(port, until, counts) for _ in range(pages)))
    return counts


async def run_frames(port, pages, frames):
    counts = {"answered": 0, "busy": 0, "failures": 0}
    await asyncio.gather(*(framing_page(port, frames, counts) for _ in range(pages)))
    return counts


# ---- the program --------------------------------------------------------------------------------

def start_program(binary, work, port):
    env = {"HOME": os.path.join(work, "home"), "PATH": "/usr/bin:/bin"}
    env.update({k: v for k, v in os.environ.items() if k.startswith(("MALLOC_", "GLIBC_TUNABLES"))})
    proc = subprocess.Popen([binary, "start"], cwd=work, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return wait_for_console(proc, port)


def wait_for_console(proc, port):
    """`proc` once its console answers (at most a minute); killed and an error otherwise."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=1) as r:
                if r.status == 200:
                    return proc
        except Exception:
            time.sleep(0.05)
    proc.kill()
    proc.wait()
    raise RuntimeError(f"the console never answered (exit {proc.returncode})")


def stop_program(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        return "killed"


def add_history(db, megabytes):
    """About `megabytes` of messages in the default chat: 100 messages (what a page is sent at most)."""
    size = int(megabytes * 1024 * 1024 / 100)
    con = sqlite3.connect(db)
    for i in range(100):
        con.execute("INSERT INTO messages (id, session_id, role, content, source, chat_id, user_id, created_at) "
                    "VALUES (?, 's', ?, ?, 'webui', 'c-zuvo-default', 'u', ?)",
                    (str(uuid.uuid4()), "user" if i % 2 == 0 else "assistant", chr(ord('a') + i % 26) * size,
                     f"2026-01-01 00:{i // 60:02d}:{i % 60:02d} +0000 UTC"))
    con.commit()
    con.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "zuvolant"))
    ap.add_argument("--pages", type=int, default=1000)
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--frame-pages", type=int, default=100)
    ap.add_argument("--frames", type=int, default=50)
    ap.add_argument("--history-mb", type=float, default=2)
    ap.add_argument("--with-model", action="store_true",
                    help="configure a model (on a closed port): no first-run greeting per page")
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)

    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    with tempfile.TemporaryDirectory(prefix="zuvo-console-load-") as work:
        os.makedirs(os.path.join(work, "home"))
        port = free_port()
        with open(os.path.join(work, "config.yaml"), "w") as f:
            f.write(f"zuvo:\n  data_dir: {work}/data\nupdate:\n  auto_check: false\n"
                    f"probe:\n  connectivity_url: http://127.0.0.1:9/\n  ollama_url: http://127.0.0.1:9\n"
                    f"  lmstudio_url: http://127.0.0.1:9\nmemory:\n  embedding_base_url: http://127.0.0.1:9\n"
                    f"gateway:\n  webui:\n    port: {port}\n")
            if args.with_model:
                f.write("llm:\n  provider: openai\n  api_key: bench-key\n  base_url: http://127.0.0.1:9/v1\n"
                        "  model: bench-model\n")
        # A first start makes the database; the history goes in while the program is stopped.
        stop_program(start_program(args.binary, work, port))
        add_history(os.path.join(work, "data", "memory.db"), args.history_mb)

        proc = start_program(args.binary, work, port)
        base_rss = proc_status(proc.pid, "VmRSS")
        sampler = Sampler(proc.pid)
        counts = asyncio.run(run_reconnect(port, args.pages, args.seconds))
        sampler.finish()
        print(f"reconnect: {args.pages} pages, {args.history_mb:g} MB history, {args.seconds:g} s")
        print(f"  histories delivered: {counts['histories']}, failed connects: {counts['failures']}")
        print(f"  resident memory: {base_rss / 1024:.1f} MiB idle, peak {sampler.peak_rss / 1024:.1f} MiB")
        print(f"  threads: peak {sampler.peak_threads}")

        sampler = Sampler(proc.pid)
        started = time.monotonic()
        counts = asyncio.run(run_frames(port, args.frame_pages, args.frames))
        sampler.finish()
        print(f"frames: {args.frame_pages} pages x {args.frames} chat frames in {time.monotonic() - started:.1f} s")
        print(f"  answers: {counts['answered']} (busy: {counts['busy']}), failed pages: {counts['failures']}")
        print(f"  threads: peak {sampler.peak_threads}; resident memory: peak {sampler.peak_rss / 1024:.1f} MiB")
        print(f"  exit status after SIGTERM: {stop_program(proc)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
