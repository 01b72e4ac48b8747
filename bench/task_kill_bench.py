#!/usr/bin/env python3
"""A kill -9 in the middle of an answer of many tool calls: is the running task on the Task Board
after the next start?

Starts `zuvolant start` with a scripted fake model (OpenAI-compatible, streaming, in a process of its
own on 127.0.0.1) that answers the question "kill:N" with N `shell_exec` calls of `sleep 0.1` in one
turn, so the task's steps change many times a second for several seconds. A page on the console's
live channel sends the question and counts the task's step updates; once --after steps were
reported (the first 2 s and more of steps), the program is killed with SIGKILL. Then tasks.json is
read as the kill left it, the program is started again, and the Task Board's list
(GET /api/tasks) and the task itself (GET /api/tasks?id=) are read.

Reported: the steps reported live before the kill, the seconds from the first step to the kill, the
task and its step count in tasks.json, and the task as the Task Board shows it after the start
(status, error, steps). Exit status 0 when the board shows the task, failed, with steps.

    bench/task_kill_bench.py [--binary build/fast/zuvolant] [--calls 1000] [--after 300]
"""
import argparse
import asyncio
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_first_text_bench import ModelServer, program_folders, sse, start_model  # noqa: E402
from console_load_bench import stop_program, wait_for_console, ws_frame, ws_open, ws_read  # noqa: E402
from console_tool_calls_bench import ToolCallsModel, chunk  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ANSWER = "全部执行完了"


class SlowCallsModel(ToolCallsModel):
    """Streams "kill:N" as one turn of N slow shell calls; everything else gets a short text."""

    def answer(self, method, target, body):
        if method != "POST" or not target.startswith("/v1/chat/completions"):
            return super().answer(method, target, body)
        request = json.loads(body)
        messages = request.get("messages", [])
        asked = any("kill:" in str(m.get("content") or "") for m in messages if m.get("role") == "user")
        answered = any(m.get("role") == "tool" for m in messages)
        want = 0
        if request.get("stream") and asked and not answered:
            for m in messages:
                if m.get("role") == "user" and "kill:" in str(m.get("content") or ""):
                    want = int(str(m["content"]).split("kill:")[1].split()[0])
        if not request.get("stream"):
            return self.send_json({"id": "c1", "object": "chat.completion", "model": "bench-model",
                                   "choices": [{"index": 0, "message": {"role": "assistant", "content": ANSWER},
                                                "finish_reason": "stop"}]})
        out = [b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"]
        if want:
            for i in range(want):
                call = {"index": i, "id": f"call_{i}", "type": "function",
                        "function": {"name": "shell_exec", "arguments": json.dumps({"command": "sleep 0.1"})}}
                out.append(sse(chunk({"tool_calls": [call]})))
            out.append(sse(chunk({}, "tool_calls")))
        else:
            out.append(sse(chunk({"role": "assistant", "content": ANSWER})))
            out.append(sse(chunk({}, "stop")))
        out += [sse(b"[DONE]"), b"0\r\n\r\n"]
        self.request.sendall(b"".join(out))


def serve_model(port_out):
    server = ModelServer(("127.0.0.1", 0), SlowCallsModel)
    port_out.send(server.server_address[1])
    server.serve_forever()


async def ask_and_watch(port, calls, after, limit=300):
    """Sends the question; returns (task id, steps reported, seconds since the first step) once
    `after` steps were reported."""
    reader, writer = await ws_open(port)
    writer.write(ws_frame(json.dumps({"type": "chat", "text": f"kill:{calls}"})))
    await writer.drain()
    task_id, steps, first = "", 0, None
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        op, payload = await asyncio.wait_for(ws_read(reader), limit)
        if op != 1 or not payload.startswith(b'{"type":"task_update"'):
            continue
        data = json.loads(payload).get("data") or {}
        if isinstance(data, str):
            data = json.loads(data)
        if "kill:" not in str(data.get("user_message", "")):
            continue
        task_id = data.get("id", task_id)
        steps = max(steps, int(data.get("step_count", 0)))
        if steps and first is None:
            first = time.monotonic()
        if steps >= after:
            return task_id, steps, time.monotonic() - first
    raise RuntimeError(f"only {steps} steps reported in {limit} s")


def read_tasks_file(data):
    path = os.path.join(data, "tasks.json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "fast", "zuvolant"))
    ap.add_argument("--calls", type=int, default=1000)
    ap.add_argument("--after", type=int, default=300, help="steps reported before the kill")
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)

    with tempfile.TemporaryDirectory(prefix="zuvo-task-kill-") as work:
        model, model_port = start_model(serve_model)
        home, data, console_port, env = program_folders(work, model_port)
        log = open(os.path.join(work, "program.log"), "wb")
        start = lambda: wait_for_console(subprocess.Popen([args.binary, "start"], cwd=home, env=env,  # noqa: E731
                                                          stdin=subprocess.DEVNULL, stdout=log, stderr=log),
                                         console_port)
        try:
            proc = start()
            task_id, live_steps, seconds = asyncio.run(ask_and_watch(console_port, args.calls, args.after))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            on_disk = read_tasks_file(data)
            disk_task = next((t for t in (on_disk or {}).get("tasks", []) if t.get("id") == task_id), None)

            proc = start()
            with urllib.request.urlopen(f"http://127.0.0.1:{console_port}/api/tasks", timeout=30) as r:
                board = json.load(r)
            listed = any(t.get("id") == task_id for t in board)
            shown = None
            if listed:  # the list is a summary; the board opens a task for its steps
                with urllib.request.urlopen(f"http://127.0.0.1:{console_port}/api/tasks?id={task_id}",
                                            timeout=30) as r:
                    shown = json.load(r)
            stop_program(proc)
        finally:
            log.close()
            model.terminate()

    print(f"an answer of {args.calls} tool calls, killed with SIGKILL after {live_steps} steps were reported "
          f"({seconds:.1f} s after the first)")
    if disk_task is None:
        print("  tasks.json after the kill: the task is missing")
    else:
        print(f"  tasks.json after the kill: status {disk_task.get('status')}, "
              f"{len(disk_task.get('steps') or [])} steps saved")
    if shown is None:
        print("  Task Board after the start: the task is missing")
        return 1
    steps = shown.get("steps") or []
    print(f"  Task Board after the start: status {shown.get('status')}, error {shown.get('error')!r}, "
          f"{len(steps)} steps")
    return 0 if shown.get("status") == "failed" and steps else 1


if __name__ == "__main__":
    sys.exit(main())
