#!/usr/bin/env python3
"""Start-up benchmark of `zuvolant start` (release build).

Starts the program several times against a fake model service and a connectivity check on
127.0.0.1, and reports the time from launch until the web console answers `GET /`, and the
resident memory after 10 seconds of idling. The first run starts in a fresh data folder (first
boot: identity, built-in skills, memory database); the others reuse it.

The floor is `zuvolant --version`: the same program with the same libraries loaded, printing one
line (a hello world linked like the program). Warm starts and floor runs alternate (A,B,A,B), and
the figure is the ratio of their medians. With --messages the memory database holds that many
messages before the warm starts (bulk-inserted in one transaction under the temporary folder), so
the start can be compared with an empty history.

    bench/start_bench.py [--runs N] [--idle SECONDS] [--messages 0,1000000] [--no-build]
"""
import argparse
import http.server
import os
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.path.join(ROOT, "build", "release", "zuvolant")


class FakeServices(http.server.BaseHTTPRequestHandler):
    """The connectivity check (204), an OpenAI-compatible model list, and 404 for everything else
    (no local Ollama, no embedding service)."""

    def _answer(self, body=b""):
        if self.path.startswith("/generate_204"):
            self.send_response(204)
            self.end_headers()
        elif self.path.startswith("/v1/models"):
            data = b'{"object":"list","data":[{"id":"bench-model","object":"model"}]}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

    def do_HEAD(self):
        self._answer()

    def do_GET(self):
        self._answer()

    def do_POST(self):
        self._answer()

    def log_message(self, *args):
        pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def console_answers(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=1) as r:
            return r.status == 200
    except Exception:
        return False


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def version_ms():
    """The bare process start-up (loading the program and its libraries): `zuvolant --version`."""
    start = time.perf_counter()
    subprocess.run([BINARY, "--version"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return (time.perf_counter() - start) * 1000


def fill_messages(db_path, count):
    """`count` English messages straight into the store's tables: one statement generating the rows
    inside SQLite, in one transaction (the triggers fill the full-text index and the counts)."""
    if count <= 0:
        return
    words = ["cat", "deploy", "weather", "file", "notes", "tuna", "server", "build", "music", "garden"]
    content = " || ' ' || ".join(f"'{words[w % len(words)]}' || ((i * {7 + w} + {w}) % 500)" for w in range(14))
    db = sqlite3.connect(db_path)
    db.execute("PRAGMA journal_mode = WAL")
    with db:
        db.execute(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
            "INSERT INTO messages (id, session_id, role, content, source, chat_id, user_id, created_at, metadata) "
            "SELECT lower(hex(randomblob(16))), 'bench', CASE i % 2 WHEN 1 THEN 'user' ELSE 'assistant' END, "
            f"{content}, 'webui', 'c-' || (i % 50), 'owner', "
            "strftime('%Y-%m-%d %H:%M:%S', ? + i, 'unixepoch'), '' FROM n",
            (count, int(time.time()) - 365 * 86400))
    db.close()


def one_start(work, port, idle):
    env = {"HOME": os.path.join(work, "home"), "PATH": "/usr/bin:/bin"}
    start = time.perf_counter()
    proc = subprocess.Popen([BINARY, "start"], cwd=work, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ready_ms = None
    deadline = start + 30
    while time.perf_counter() < deadline and proc.poll() is None:
        if console_answers(port):
            ready_ms = (time.perf_counter() - start) * 1000
            break
        time.sleep(0.001)
    rss = None
    if ready_ms is not None and idle > 0:
        time.sleep(idle)
        rss = rss_kib(proc.pid)
    proc.send_signal(signal.SIGTERM)
    try:
        code = proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        code = "killed"
    return ready_ms, rss, code


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=6)
    ap.add_argument("--idle", type=float, default=10.0)
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--messages", default="0", help="comma-separated history sizes, e.g. 0,1000000")
    args = ap.parse_args()

    if not args.no_build:
        subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "release", "-j3", "--target", "zuvolant"], cwd=ROOT,
                       check=True, stdout=subprocess.DEVNULL)

    fake = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeServices)
    threading.Thread(target=fake.serve_forever, daemon=True).start()
    fake_url = f"http://127.0.0.1:{fake.server_address[1]}"

    ok = True
    for size in [int(x) for x in args.messages.split(",")]:
        ok = measure_size(args, fake_url, size) and ok
    return 0 if ok else 1


def measure_size(args, fake_url, messages):
    with tempfile.TemporaryDirectory(prefix="zuvo-start-bench-", dir="/tmp") as work:
        os.makedirs(os.path.join(work, "home"))
        port = free_port()
        with open(os.path.join(work, "config.yaml"), "w") as f:
            f.write(f"""zuvo:
  data_dir: {work}/data
llm:
  provider: openai
  base_url: {fake_url}/v1
  api_key: bench-key
  model: bench-model
memory:
  embedding_base_url: {fake_url}
probe:
  connectivity_url: {fake_url}/generate_204
  ollama_url: {fake_url}
update:
  auto_check: false
gateway:
  webui:
    port: {port}
""")
        results = [one_start(work, port, 0)]
        if messages > 0:
            fill_started = time.perf_counter()
            fill_messages(os.path.join(work, "data", "memory.db"), messages)
            print(f"  ({messages} messages inserted in {time.perf_counter() - fill_started:.1f} s)")
        baseline = []
        for i in range(1, args.runs):
            # Memory is read on the first warm run only: the idle wait is long.
            idle = args.idle if i == 1 else 0
            results.append(one_start(work, port, idle))
            baseline.append(version_ms())

    first = results[0]
    warm = [r[0] for r in results[1:] if r[0] is not None]
    print(f"start-up until the console answers GET / (release build, {args.runs} runs, {messages} messages)")
    print(f"  first boot (fresh data folder): {first[0]:.1f} ms" if first[0] else "  first boot: never ready")
    if warm:
        print(f"  warm starts: median {statistics.median(warm):.1f} ms, min {min(warm):.1f} ms, "
              f"max {max(warm):.1f} ms over {len(warm)} runs")
    print(f"  baseline, `zuvolant --version` (process and library loading only): median "
          f"{statistics.median(baseline):.1f} ms")
    if warm:
        print(f"  warm start beyond the baseline: {statistics.median(warm) - statistics.median(baseline):.1f} ms")
        print(f"  ratio warm start / baseline: {statistics.median(warm) / statistics.median(baseline):.2f}")
    rss = [r[1] for r in results if r[1]]
    if rss:
        print(f"  resident memory after {args.idle:.0f} s idle: {rss[0] / 1024:.1f} MiB")
    codes = sorted({str(r[2]) for r in results})
    print(f"  exit status after SIGTERM: {', '.join(codes)}")
    return all(r[0] is not None and r[2] == 0 for r in results)


if __name__ == "__main__":
    sys.exit(main())
