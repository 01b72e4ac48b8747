#!/usr/bin/env python3
"""First streamed text through the whole program, against the same model called directly.

Starts `zuvolant start` (release build) with a fake streaming model (OpenAI-compatible, in a process
of its own on 127.0.0.1) and measures, alternating in one run:

  console  a page's chat frame over the console's live channel (/ws) until the first "chat_stream"
           frame with text arrives (the acknowledgement's time is noted on the way);
  direct   the same client posting a streamed completion to the fake model itself (one kept-alive
           connection) until the first piece of text arrives; its request is padded to the size of
           the program's (--direct-kb, about 32 KB: system prompt, tools and history), so that both
           hand the model the same number of bytes.

Reported: p50 and p99 of both, the console's gap over the direct call (p50 and p99 of the gap
between neighbouring pairs), the acknowledgement's p50 and p99, and the machine's load (`uptime`)
before and after. The data folder is a temporary folder (--data-dir puts it elsewhere, a RAM disk
for instance); --wrap runs the program under another command (strace, perf) to see where the time goes.
--history-mb gives the page's chat a stored history of about that size first (100 messages, written
while the program is stopped): the page then gets it on connect, in a message the server sends in
several frames, and the program hands the chat's history to the model with each question.

    bench/console_first_text_bench.py [--binary build/release/zuvolant] [--rounds 300] [--warmup 30]
                                      [--history-mb 0]
"""
import argparse
import asyncio
import json
import multiprocessing
import os
import re
import socket
import socketserver
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_load_bench import (add_history, free_port, stop_program, wait_for_console, ws_frame, ws_open,  # noqa: E402
                                ws_read)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ACK = "Received, processing..."
# Long enough that the console's stream filter passes it on at once (it holds back short tails).
FIRST_PIECE = "好的，这是第一段回答，足够长，可以立刻显示给用户看。The first piece of the answer is here."
REST_PIECE = " And the rest of it."


# ---- the fake model (its own process) -------------------------------------------------------------

def sse(obj):
    data = b"data: " + (obj if isinstance(obj, bytes) else json.dumps(obj, ensure_ascii=False).encode()) + b"\n\n"
    return b"%x\r\n%s\r\n" % (len(data), data)


def delta(content, finish=None):
    return {"id": "c1", "object": "chat.completion.chunk", "model": "bench-model",
            "choices": [{"index": 0, "delta": {"content": content} if content else {}, "finish_reason": finish}]}


class ModelConnection(socketserver.StreamRequestHandler):
    """One connection to the fake model: requests one after another (kept alive), each answered at
    once. A thread per connection, blocking reads: neither client waits for the other's requests."""

    def setup(self):
        super().setup()
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def handle(self):
        try:
            while True:
                request_line = self.rfile.readline()
                if not request_line:
                    return
                method, path = request_line.decode("latin-1").split(" ")[:2]
                length = 0
                while (line := self.rfile.readline()) not in (b"\r\n", b"\n", b""):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":", 1)[1])
                self.answer(method, path, self.rfile.read(length) if length else b"")
        except (ConnectionError, ValueError):
            pass

    def answer(self, method, path, body):
        send = self.request.sendall
        if method == "GET" and path.startswith("/v1/models"):
            data = b'{"object":"list","data":[{"id":"bench-model","object":"model"}]}'
            send(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(data), data))
        elif method == "POST" and path.startswith("/v1/chat/completions"):
            # Not parsed: the program's request is far larger than the direct client's, and the
            # model's time to read it is not the program's.
            if re.search(rb'"stream"\s*:\s*true', body):
                # The head and the first piece in one write, the rest after it.
                send(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                     + sse(delta(FIRST_PIECE)))
                send(sse(delta(REST_PIECE)) + sse(delta("", "stop")) + sse(b"[DONE]") + b"0\r\n\r\n")
            else:  # task titles and reviews after an answer
                answer = {"id": "c1", "object": "chat.completion", "model": "bench-model",
                          "choices": [{"index": 0, "message": {"role": "assistant", "content": "标题"},
                                       "finish_reason": "stop"}],
                          "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}
                data = json.dumps(answer, ensure_ascii=False).encode()
                send(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(data), data))
        else:
            send(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")


class ModelServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve_model(port_out):
    server = ModelServer(("127.0.0.1", 0), ModelConnection)
    port_out.send(server.server_address[1])
    server.serve_forever()


# ---- the two clients ------------------------------------------------------------------------------

class DirectClient:
    """One kept-alive connection to the model, as a program's HTTP client would hold it."""

    def __init__(self, port, size):
        self.port = port
        self.padding = "x" * size
        self.reader = self.writer = None

    async def first_text(self, text):
        if self.writer is None:
            self.reader, self.writer = await asyncio.open_connection("127.0.0.1", self.port)
        body = json.dumps({"model": "bench-model", "stream": True,
                           "messages": [{"role": "system", "content": self.padding},
                                        {"role": "user", "content": text}]}).encode()
        started = time.perf_counter()
        self.writer.write(b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer bench\r\n"
                          b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        await self.writer.drain()
        await self.reader.readuntil(b"\r\n\r\n")
        first = None
        while True:  # chunked body: size line, data, CRLF
            size = int((await self.reader.readuntil(b"\r\n")).strip(), 16)
            if size == 0:
                await self.reader.readuntil(b"\r\n")
                return first
            data = await self.reader.readexactly(size + 2)
            if first is None and b'"content"' in data:
                first = time.perf_counter() - started


class ConsolePage:
    def __init__(self, port):
        self.port = port
        self.reader = self.writer = None

    async def open(self):
        self.reader, self.writer = await ws_open(self.port)
        await self.frame_of("connected")

    async def frame_of(self, *kinds):
        while True:
            op, payload = await asyncio.wait_for(ws_read(self.reader), 60)
            if op == 8:
                raise ConnectionError("closed")
            if op != 1:
                continue
            frame = json.loads(payload)
            if frame.get("type") in kinds:
                return frame

    async def first_text(self, text):
        """(acknowledgement, first text) in seconds after the chat frame went out."""
        started = time.perf_counter()
        self.writer.write(ws_frame(json.dumps({"type": "chat", "text": text})))
        await self.writer.drain()
        ack = first = None
        while first is None:
            frame = await self.frame_of("thinking", "chat_stream", "chat_response")
            kind = frame.get("type")
            if kind == "thinking" and frame.get("text") == ACK and ack is None:
                ack = time.perf_counter() - started
            elif kind == "chat_stream" and frame.get("text"):
                first = time.perf_counter() - started
            elif kind == "chat_response":
                raise RuntimeError("answered without a stream: " + frame.get("text", "")[:200])
        await self.frame_of("chat_stream_end")
        return ack, first


# ---- the run --------------------------------------------------------------------------------------

def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def ms(seconds):
    return f"{seconds * 1000:.2f} ms"


def prepare_data(data, model_port, console_port):
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "config.yaml"), "w") as f:
        f.write(f"zuvo:\n  data_dir: {data}\nupdate:\n  auto_check: false\n"
                f"llm:\n  provider: openai\n  api_key: bench-key\n"
                f"  base_url: http://127.0.0.1:{model_port}/v1\n  model: bench-model\n"
                f"probe:\n  connectivity_url: http://127.0.0.1:9/\n  ollama_url: http://127.0.0.1:9\n"
                f"  lmstudio_url: http://127.0.0.1:9\nmemory:\n  embedding_base_url: http://127.0.0.1:9\n"
                f"gateway:\n  webui:\n    port: {console_port}\n")


async def measure(console_port, model_port, rounds, warmup, pause, direct_size):
    page = ConsolePage(console_port)
    await page.open()
    direct = DirectClient(model_port, direct_size)
    console_times, direct_times, acks = [], [], []
    for i in range(warmup + rounds):
        text = f"第 {i} 个问题：今天天气怎么样？"
        # Alternate which goes first, so that neither always follows the other.
        order = (0, 1) if i % 2 == 0 else (1, 0)
        pair = [None, None]
        for which in order:
            if which == 0:
                pair[0] = await page.first_text(text)
            else:
                pair[1] = await asyncio.wait_for(direct.first_text(text), 60)
            await asyncio.sleep(pause)  # the answer's follow-ups (title, review) settle
        if i >= warmup:
            ack, first = pair[0]
            console_times.append(first)
            direct_times.append(pair[1])
            if ack is not None:
                acks.append(ack)
    return console_times, direct_times, acks


def start_model(serve, *args):
    """A fake model serving in a process of its own (`serve(port_out, *args)`), and its port."""
    receive, send = multiprocessing.Pipe(duplex=False)
    model = multiprocessing.Process(target=serve, args=(send,) + args, daemon=True)
    model.start()
    return model, receive.recv()


def program_folders(work, model_port):
    """The program's home and data folders in `work` (its settings written), its console port and
    its environment."""
    home = os.path.join(work, "home")
    data = os.path.join(home, ".zuvolant")
    os.makedirs(home)
    console_port = free_port()
    prepare_data(data, model_port, console_port)
    return home, data, console_port, {"HOME": home, "PATH": "/usr/bin:/bin"}


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "zuvolant"))
    ap.add_argument("--rounds", type=int, default=300)
    ap.add_argument("--warmup", type=int, default=30)
    ap.add_argument("--pause", type=float, default=0.03, help="seconds between measurements")
    ap.add_argument("--direct-kb", type=float, default=32, help="size of the direct call's request")
    ap.add_argument("--data-dir", help="parent folder of the temporary data folder")
    ap.add_argument("--wrap", default="", help="a command the program runs under, e.g. 'strace -f -c -o FILE'")
    ap.add_argument("--history-mb", type=float, default=0, help="a stored history of the chat, about this size")
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)

    model, model_port = start_model(serve_model)

    load_before = uptime()
    with tempfile.TemporaryDirectory(prefix="zuvo-first-text-", dir=args.data_dir) as work:
        home, data, console_port, env = program_folders(work, model_port)
        log = open(os.path.join(work, "program.log"), "wb")
        if args.history_mb > 0:
            # A first start makes the database; the history goes in while the program is stopped.
            stop_program(wait_for_console(subprocess.Popen([args.binary, "start"], cwd=home, env=env,
                                                           stdin=subprocess.DEVNULL, stdout=log, stderr=log),
                                          console_port))
            add_history(os.path.join(data, "memory.db"), args.history_mb)
        command = args.wrap.split() + [args.binary, "start"]
        proc = wait_for_console(subprocess.Popen(command, cwd=home, env=env, stdin=subprocess.DEVNULL,
                                                 stdout=log, stderr=log), console_port)
        try:
            console_times, direct_times, acks = asyncio.run(
                measure(console_port, model_port, args.rounds, args.warmup, args.pause, int(args.direct_kb * 1024)))
        finally:
            status = stop_program(proc)
            log.close()
    model.terminate()
    load_after = uptime()

    gaps = [c - d for c, d in zip(console_times, direct_times)]
    history = f", a stored history of {args.history_mb:g} MB" if args.history_mb > 0 else ""
    print(f"first streamed text: {len(console_times)} pairs after {args.warmup} warm-up pairs, alternated{history}")
    print(f"  console /ws : p50 {ms(statistics.median(console_times))}, p99 {ms(percentile(console_times, 99))}")
    print(f"  direct call : p50 {ms(statistics.median(direct_times))}, p99 {ms(percentile(direct_times, 99))}")
    print(f"  gap         : p50 of console - p50 of direct "
          f"{ms(statistics.median(console_times) - statistics.median(direct_times))}; "
          f"per pair p50 {ms(statistics.median(gaps))}, p99 {ms(percentile(gaps, 99))}")
    if acks:
        print(f"  acknowledgement: p50 {ms(statistics.median(acks))}, p99 {ms(percentile(acks, 99))}")
    print(f"  load before: {load_before}")
    print(f"  load after : {load_after}")
    print(f"  program exit status after SIGTERM: {status}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
