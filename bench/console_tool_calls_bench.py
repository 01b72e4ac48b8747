#!/usr/bin/env python3
"""An answer of many fast tool calls through the whole program, and what it costs everyone else.

Starts `zuvolant start` (release build) with a scripted fake model (OpenAI-compatible, streaming, in a
process of its own on 127.0.0.1). A question "wide:N" makes the model ask for N `read_file` calls of
a small file, --per-round at a time, and then answer; a question "probe" makes it ask for one call
and then answer. Three pages are open on the console's live channel:

  asking   sends the wide question (contact "bench-wide") and waits for its answer's end;
  probe    meanwhile asks the probe question in another chat (contact "bench-probe"), one after
           another, each timed from its chat frame to its answer's end;
  passive  only reads, counting the bytes of every message it receives.

Measured first with probes alone (the idle figure), then for each N of --calls (default 100 and
1000): the wide answer's time, the probes' p50 and max while it runs, the passive page's bytes
(and how much of them were "task_update"), and whether a page was dropped. The last line compares the
largest N's time with the smallest's.

    bench/console_tool_calls_bench.py [--binary build/release/zuvolant] [--calls 100 1000]
                                      [--per-round 125] [--idle-probes 20]
"""
import argparse
import asyncio
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_first_text_bench import ModelConnection, ModelServer, program_folders, sse, start_model  # noqa: E402
from console_load_bench import stop_program, wait_for_console, ws_frame, ws_open, ws_read  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WIDE = "bench-wide"
PROBE = "bench-probe"
FILE_TEXT = "今天的笔记：检查工具调用的速度。\n" * 6
ANSWER_MARK = "全部读完了"  # begins every final answer


# ---- the scripted model (its own process) ---------------------------------------------------------

def chunk(delta, finish=None):
    return {"id": "c1", "object": "chat.completion.chunk", "model": "bench-model",
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}


def plan(messages, per_round, path):
    """The calls the model asks for next ([] once the question has all it wanted), and its answer."""
    def text_of(m):
        content = m.get("content") or ""
        if isinstance(content, list):  # content parts
            content = " ".join(p.get("text", "") for p in content if isinstance(p, dict))
        return content

    # The question: the last user message that is not one of the program's own status notes.
    last_user = max((i for i, m in enumerate(messages)
                     if m.get("role") == "user" and not text_of(m).startswith("[SYSTEM:")), default=-1)
    text = text_of(messages[last_user]) if last_user >= 0 else ""
    wide = re.search(r"wide:(\d+)", text)
    want = int(wide.group(1)) if wide else 1 if "probe" in text else 0
    done = sum(1 for m in messages[last_user + 1:] if m.get("role") == "tool")
    batch = min(per_round, want - done)
    calls = [{"id": f"call_{done + i}", "type": "function",
              "function": {"name": "read_file", "arguments": json.dumps({"path": path})}} for i in range(batch)]
    return calls, f"{ANSWER_MARK}，一共读取了 {done} 次文件，内容都是今天的笔记。"


class ToolCallsModel(ModelConnection):
    """The first-text bench's model connection (requests kept alive, a thread each), scripted."""
    per_round = 125
    path = ""

    def send_json(self, obj):
        data = json.dumps(obj, ensure_ascii=False).encode()
        self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                             % (len(data), data))

    def answer(self, method, target, body):
        if method == "GET" and target.startswith("/v1/models"):
            return self.send_json({"object": "list", "data": [{"id": "bench-model", "object": "model"}]})
        if method != "POST" or not target.startswith("/v1/chat/completions"):
            return self.request.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        request = json.loads(body)
        calls, answer = plan(request.get("messages", []), self.per_round, self.path)
        if not request.get("stream"):  # task titles, reviews: text only
            calls = []
        usage = {"prompt_tokens": 10, "completion_tokens": 10, "total_tokens": 20}
        if not request.get("stream"):
            message = {"role": "assistant", "content": "" if calls else answer}
            if calls:
                message["tool_calls"] = calls
            return self.send_json({"id": "c1", "object": "chat.completion", "model": "bench-model",
                                   "choices": [{"index": 0, "message": message,
                                                "finish_reason": "tool_calls" if calls else "stop"}],
                                   "usage": usage})
        out = [b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"]
        if calls:
            for i, call in enumerate(calls):
                out.append(sse(chunk({"tool_calls": [dict(call, index=i)]})))
            out.append(sse(chunk({}, "tool_calls")))
        else:
            out.append(sse(chunk({"role": "assistant", "content": answer})))
            out.append(sse(chunk({}, "stop")))
        final = chunk({})
        final["choices"], final["usage"] = [], usage
        out += [sse(final), sse(b"[DONE]"), b"0\r\n\r\n"]
        self.request.sendall(b"".join(out))


def serve_model(port_out, per_round, path):
    ToolCallsModel.per_round = per_round
    ToolCallsModel.path = path
    server = ModelServer(("127.0.0.1", 0), ToolCallsModel)
    port_out.send(server.server_address[1])
    server.serve_forever()


# ---- the pages ------------------------------------------------------------------------------------

# contact -> asyncio.Event, set by any page that sees the end of a final answer of that chat (every
# page gets every answer, so a dropped page does not hide one); the rounds before it may open and
# end streams of their own.
ENDED = {}
TYPE = re.compile(rb'^\{"type":"([^"]*)"')


def ended(contact):
    return ENDED.setdefault(contact, asyncio.Event())


class Page:
    """One live-channel connection whose frames a reader task sorts: the ends of answers by contact,
    the bytes received by frame type."""

    def __init__(self, port, name):
        self.port, self.name = port, name
        self.bytes = {}
        self.answering = set()  # contacts whose final answer is streaming
        self.dropped = None
        self.task = None

    async def open(self):
        self.reader, self.writer = await ws_open(self.port)
        self.task = asyncio.create_task(self.read())

    async def read(self):
        try:
            while True:
                op, payload = await ws_read(self.reader)
                if op == 8:
                    self.dropped = "closed by the server"
                    return
                if op != 1:
                    continue
                match = TYPE.match(payload)
                kind = match.group(1).decode() if match else "?"
                self.bytes[kind] = self.bytes.get(kind, 0) + len(payload)
                if kind in ("chat_stream", "chat_stream_end", "chat_response"):
                    frame = json.loads(payload)
                    contact = frame.get("contact_id", "")
                    if ANSWER_MARK in frame.get("text", ""):
                        self.answering.add(contact)
                    if kind != "chat_stream" and contact in self.answering:
                        self.answering.discard(contact)
                        ended(contact).set()
        except (ConnectionError, asyncio.IncompleteReadError) as e:
            self.dropped = f"connection lost: {e!r}"

    async def ask(self, contact, text, limit=600):
        """Seconds from the chat frame to the end of its answer."""
        end = ended(contact)
        end.clear()
        started = time.perf_counter()
        self.writer.write(ws_frame(json.dumps({"type": "chat", "text": text, "contact_id": contact})))
        await self.writer.drain()
        await asyncio.wait_for(end.wait(), limit)
        return time.perf_counter() - started

    def total(self):
        return sum(self.bytes.values())


async def probe_until(page, stop, times, idle_count=None):
    """Asks probes one after another until `stop` is set (or `idle_count` are done)."""
    while not stop.is_set() and (idle_count is None or len(times) < idle_count):
        times.append(await page.ask(PROBE, f"probe {len(times)}"))


async def measure(port, calls_list, idle_probes):
    asking, probe, passive = Page(port, "asking"), Page(port, "probe"), Page(port, "passive")
    for p in (asking, probe, passive):
        await p.open()
    await asyncio.sleep(0.5)  # the connect frames
    results = {"idle": []}
    await probe_until(probe, asyncio.Event(), results["idle"], idle_probes)
    for n in calls_list:
        before = dict(passive.bytes)
        stop, times = asyncio.Event(), []
        prober = asyncio.create_task(probe_until(probe, stop, times))
        elapsed = await asking.ask(WIDE, f"wide:{n}")
        stop.set()
        await prober
        await asyncio.sleep(1)  # what is still on its way to the passive page
        got = {k: v - before.get(k, 0) for k, v in passive.bytes.items()}
        results[n] = {"seconds": elapsed, "probes": times, "passive": got,
                      "dropped": [p.name for p in (asking, probe, passive) if p.dropped]}
        await asyncio.sleep(2)  # titles and reviews of the answer settle
    for p in (asking, probe, passive):
        p.task.cancel()
        p.writer.close()
    return results


def ms(seconds):
    return f"{seconds * 1000:.0f} ms"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "zuvolant"))
    ap.add_argument("--calls", type=int, nargs="+", default=[100, 1000])
    ap.add_argument("--per-round", type=int, default=125, help="tool calls the model asks for per round")
    ap.add_argument("--idle-probes", type=int, default=20)
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)

    with tempfile.TemporaryDirectory(prefix="zuvo-tool-calls-") as work:
        notes = os.path.join(work, "notes.txt")
        with open(notes, "w") as f:
            f.write(FILE_TEXT)
        model, model_port = start_model(serve_model, args.per_round, notes)
        home, _, console_port, env = program_folders(work, model_port)
        log = open(os.path.join(work, "program.log"), "wb")
        proc = wait_for_console(subprocess.Popen([args.binary, "start"], cwd=home, env=env,
                                                 stdin=subprocess.DEVNULL, stdout=log, stderr=log), console_port)
        try:
            results = asyncio.run(measure(console_port, args.calls, args.idle_probes))
        finally:
            status = stop_program(proc)
            log.close()
            model.terminate()

    idle = results["idle"]
    print(f"tool calls through the console, {args.per_round} per model round")
    print(f"  another chat's one-call answer, idle: p50 {ms(statistics.median(idle))}, max {ms(max(idle))}"
          f" ({len(idle)} probes)")
    for n in args.calls:
        r = results[n]
        probes = r["probes"]
        mb = sum(r["passive"].values()) / 1e6
        tasks_mb = r["passive"].get("task_update", 0) / 1e6
        print(f"  {n} calls: {r['seconds']:.2f} s; meanwhile another chat's one-call answer: "
              f"p50 {ms(statistics.median(probes))}, max {ms(max(probes))} ({len(probes)} probes); "
              f"passive page received {mb:.2f} MB ({tasks_mb:.2f} MB task_update); "
              f"pages dropped: {', '.join(r['dropped']) or 'none'}")
    small, large = min(args.calls), max(args.calls)
    if small != large:
        print(f"  {large} calls took {results[large]['seconds'] / results[small]['seconds']:.1f}x the time of {small}")
    print(f"  program exit status after SIGTERM: {status}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
