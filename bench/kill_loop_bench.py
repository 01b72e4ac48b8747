#!/usr/bin/env python3
"""Kill -9 rounds under load: does any message the console acknowledged get lost?

Each round starts `zuvolant start` on one data folder, lets P pages (default 20) chat through the
console's live channel against a slow fake model on loopback, runs a console backup and a restore of
it meanwhile, and kills the program with SIGKILL after a few seconds. Between rounds the memory
database is opened and checked. After the last round the program runs once more until the messages
it took over are answered, and stops in order.

Reported: messages acknowledged ("Received, processing..."), answered busy, rows present in the
database for the acknowledged ones, those missing, those a restore legitimately took back (written
after the restored backup was made, in a round whose restore was applied), and the database checks.

Everything runs on 127.0.0.1 in a temporary folder; the run is bounded by --rounds and --max-minutes.

    bench/kill_loop_bench.py [--binary build/fast/zuvolant] [--rounds 20] [--pages 20]
                             [--model-delay 2.0] [--max-minutes 15]
"""
import argparse
import asyncio
import http.server
import json
import os
import random
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_load_bench import free_port, stop_program, wait_for_console, ws_frame, ws_open, ws_read  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ACK = "Received, processing..."
# Answers that say a message was not taken: the queue was full, or it could not be kept on disk.
NOT_TAKEN = ("系统繁忙", "没有被接收")


# ---- the slow model -------------------------------------------------------------------------------

class SlowModel(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, delay):
        self.delay = delay
        super().__init__(("127.0.0.1", 0), SlowModelHandler)

    def handle_error(self, request, client_address):
        pass  # a killed program resets its connections


class SlowModelHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.reply(200, "application/json", b'{"object":"list","data":[{"id":"slow-model","object":"model"}]}')

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))
        try:
            request = json.loads(body or b"{}")
        except ValueError:
            request = {}
        time.sleep(self.server.delay)
        text = "好的，已收到。"
        if request.get("stream"):
            chunks = []
            for piece in (text[:3], text[3:]):
                chunk = {"id": "c1", "object": "chat.completion.chunk", "model": "slow-model",
                         "choices": [{"index": 0, "delta": {"content": piece}, "finish_reason": None}]}
                chunks.append(b"data: " + json.dumps(chunk, ensure_ascii=False).encode() + b"\n\n")
            done = {"id": "c1", "object": "chat.completion.chunk", "model": "slow-model",
                    "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}
            chunks.append(b"data: " + json.dumps(done).encode() + b"\n\n")
            chunks.append(b"data: [DONE]\n\n")
            self.reply(200, "text/event-stream", b"".join(chunks))
        else:
            answer = {"id": "c1", "object": "chat.completion", "model": "slow-model",
                      "choices": [{"index": 0, "message": {"role": "assistant", "content": text},
                                   "finish_reason": "stop"}],
                      "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}
            self.reply(200, "application/json", json.dumps(answer, ensure_ascii=False).encode())

    def reply(self, status, kind, data):
        try:
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except OSError:
            pass


# ---- the program ----------------------------------------------------------------------------------

def start_program(binary, home, port, log):
    env = {"HOME": home, "PATH": "/usr/bin:/bin"}
    proc = subprocess.Popen([binary, "start"], cwd=home, env=env, stdin=subprocess.DEVNULL,
                            stdout=log, stderr=log)
    return wait_for_console(proc, port)


def serve_slow_model(delay):
    """A SlowModel answering after `delay` seconds, serving on a thread of its own; the open-file
    limit is raised first, for the many pages a bench opens against the program."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    model = SlowModel(delay)
    threading.Thread(target=model.serve_forever, daemon=True).start()
    return model


def prepare_home(work, model):
    """A home folder under `work` whose data folder's settings point at `model` and at nothing
    outside the machine; gives (home, data folder, console port)."""
    home = os.path.join(work, "home")
    data = os.path.join(home, ".zuvolant")
    os.makedirs(data)
    port = free_port()
    with open(os.path.join(data, "config.yaml"), "w") as f:
        f.write(f"zuvo:\n  data_dir: {data}\nupdate:\n  auto_check: false\n"
                f"llm:\n  provider: openai\n  api_key: bench-key\n"
                f"  base_url: http://127.0.0.1:{model.server_address[1]}/v1\n  model: slow-model\n"
                f"probe:\n  connectivity_url: http://127.0.0.1:9/\n  ollama_url: http://127.0.0.1:9\n"
                f"  lmstudio_url: http://127.0.0.1:9\nmemory:\n  embedding_base_url: http://127.0.0.1:9\n"
                f"gateway:\n  webui:\n    port: {port}\n")
    return home, data, port


def post_json(port, path, body):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read() or b"{}")


def check_database(path):
    """True when the database opens and passes SQLite's quick check (the program is not running)."""
    try:
        con = sqlite3.connect(path, timeout=10)
        ok = con.execute("PRAGMA quick_check").fetchone()[0] == "ok"
        con.close()
        return ok
    except sqlite3.Error:
        return False


# ---- the pages ------------------------------------------------------------------------------------

class Tally:
    def __init__(self):
        self.acked = {}      # text -> (round, time acknowledged)
        self.busy = set()    # texts answered busy after their acknowledgement
        self.sent = 0


async def page(n, port, round_no, until, tally):
    # Each page talks to a contact of its own in this round (the answers to messages an earlier
    # round left pending go to that round's contacts), so that it knows its own answers among the
    # broadcast ones, and sends its next message only once the last one is answered or refused:
    # every acknowledgement or refusal it reads is then that message's.
    contact = f"r{round_no}-p{n}"
    seq = 0
    while time.monotonic() < until:
        try:
            reader, writer = await ws_open(port)
        except Exception:
            await asyncio.sleep(0.1)
            continue
        try:
            while time.monotonic() < until:
                seq += 1
                text = f"r{round_no}-p{n}-m{seq}"
                writer.write(ws_frame(json.dumps({"type": "chat", "text": text, "contact_id": contact})))
                await writer.drain()
                tally.sent += 1
                # Read until this message's answer or refusal (or the connection ends with the kill).
                while True:
                    op, payload = await asyncio.wait_for(ws_read(reader), 120)
                    if op == 8:
                        raise ConnectionError("closed")
                    if op != 1:
                        continue
                    frame = json.loads(payload)
                    kind = frame.get("type")
                    if kind == "thinking" and frame.get("text") == ACK:
                        tally.acked.setdefault(text, (round_no, time.time()))
                    elif frame.get("contact_id") != contact:
                        continue
                    elif kind == "chat_response" and any(s in frame.get("text", "") for s in NOT_TAKEN):
                        tally.busy.add(text)
                        await asyncio.sleep(0.05)  # a refusing program is not asked again at once
                        break
                    elif kind in ("chat_stream_end", "chat_response"):
                        break
        except Exception:
            pass
        finally:
            writer.close()


async def backup_and_restore(port, rounds_log, round_no, delay, restore):
    await asyncio.sleep(delay)
    loop = asyncio.get_running_loop()
    entry = {"round": round_no, "backup_started": time.time(), "restored": False}
    rounds_log.append(entry)
    try:
        made = await loop.run_in_executor(None, post_json, port, "/api/backup/create", {})
        if not made.get("ok"):
            return
        entry["name"] = made["name"]
        if not restore:
            return
        restored = await loop.run_in_executor(None, post_json, port, "/api/backup/restore", {"name": made["name"]})
        entry["restored"] = bool(restored.get("ok"))
    except Exception as e:  # the kill may come first
        entry["error"] = str(e)


async def one_round(port, round_no, pages, seconds, tally, rounds_log, restore):
    until = time.monotonic() + seconds
    tasks = [asyncio.create_task(page(i, port, round_no, until, tally)) for i in range(pages)]
    tasks.append(asyncio.create_task(
        backup_and_restore(port, rounds_log, round_no, random.uniform(0, seconds / 2), restore)))
    await asyncio.sleep(seconds)
    return tasks


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "fast", "zuvolant"))
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--pages", type=int, default=20)
    ap.add_argument("--model-delay", type=float, default=2.0)
    ap.add_argument("--min-seconds", type=float, default=2.0, help="shortest time before a kill")
    ap.add_argument("--max-seconds", type=float, default=6.0, help="longest time before a kill")
    ap.add_argument("--max-minutes", type=float, default=15.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--no-restore", action="store_true",
                    help="backups only: a restore puts back the database of its backup, so rows written after the "
                         "backup are gone by design and cannot be told from losses here")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)
    random.seed(args.seed)
    stop_at = time.monotonic() + args.max_minutes * 60

    model = SlowModel(args.model_delay)
    threading.Thread(target=model.serve_forever, daemon=True).start()
    work = tempfile.mkdtemp(prefix="zuvo-kill-loop-")
    home, data, port = prepare_home(work, model)
    log = open(os.path.join(work, "program.log"), "ab")
    db = os.path.join(data, "memory.db")
    tally = Tally()
    rounds_log = []
    checks = {"opened": 0, "checked": 0}
    rounds_done = 0

    async def rounds():
        nonlocal rounds_done
        for r in range(args.rounds):
            if time.monotonic() > stop_at:
                break
            proc = start_program(args.binary, home, port, log)
            tasks = await one_round(port, r, args.pages, random.uniform(args.min_seconds, args.max_seconds),
                                    tally, rounds_log, not args.no_restore)
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            checks["checked"] += 1
            checks["opened"] += 1 if check_database(db) else 0
            rounds_done += 1

    asyncio.run(rounds())

    # A last run hands over and answers what was left pending; then an orderly stop.
    proc = start_program(args.binary, home, port, log)
    pending = os.path.join(data, "pending")
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline and os.path.isdir(pending) and any(
            name.endswith(".json") for name in os.listdir(pending)):
        time.sleep(0.5)
    left_pending = len([n for n in os.listdir(pending) if n.endswith(".json")]) if os.path.isdir(pending) else 0
    status = stop_program(proc)
    model.shutdown()
    checks["checked"] += 1
    checks["opened"] += 1 if check_database(db) else 0

    con = sqlite3.connect(db)
    present = {row[0] for row in con.execute("SELECT content FROM messages WHERE role = 'user'")}
    con.close()
    # A restore applied at the next start takes back what was written after its backup was made. Only
    # the messages acknowledged after the backup began are known to be such; one acknowledged before
    # it but stored after it (it waited for a slot) counts as missing: compare with --no-restore.
    restored_rounds = {e["round"]: e["backup_started"] for e in rounds_log if e.get("restored")}
    missing, taken_back = [], []
    for text, (round_no, at) in tally.acked.items():
        if text in tally.busy or text in present:
            continue
        made = restored_rounds.get(round_no)
        (taken_back if made is not None and at >= made else missing).append(text)
    acked = len(tally.acked) - len(tally.busy & set(tally.acked))

    print(f"kill -9 loop: {rounds_done} rounds, {args.pages} pages, model delay {args.model_delay:g} s")
    print(f"  messages sent: {tally.sent}; acknowledged: {len(tally.acked)} "
          f"(then answered busy: {len(tally.busy & set(tally.acked))})")
    print(f"  acknowledged and taken: {acked}; rows present: {acked - len(missing) - len(taken_back)}")
    print(f"  missing: {len(missing)}; taken back by an applied restore: {len(taken_back)}")
    print(f"  backups made: {sum(1 for e in rounds_log if e.get('name'))}, restores done: {len(restored_rounds)}")
    print(f"  database checks passed: {checks['opened']}/{checks['checked']}")
    print(f"  pending records left after the last run: {left_pending}; its exit status: {status}")
    if missing:
        print("  first missing: " + ", ".join(sorted(missing)[:10]))
    if args.keep:
        print(f"  folder kept: {work}")
    else:
        subprocess.run(["rm", "-rf", work], check=False)
    return 1 if missing or checks["opened"] != checks["checked"] else 0


if __name__ == "__main__":
    sys.exit(main())
