#!/usr/bin/env python3
"""Start-up time and resident memory of hotami-server beside a minimal server in the same run.

Start-up: from the fork of the process to the first answered HTTP request (polled every
millisecond over loopback), on a data directory that already exists. Memory: VmRSS one second
after start, and one second after a crawl pass over a small local thread. The reference is
`python3 -m http.server`, a minimal static server started and measured the same way.

Usage: startup.py <hotami-server> <work dir> <media dir> [rounds]
Prints human lines and RESULT lines (tab separated: figure, ours, reference, unit, better,
reference name) for bench/run.
"""
import contextlib
import http.client
import os
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import time
import urllib.parse

SETTLE_SECONDS = 1.0
USER, PASSWORD = "admin", "bench-startup-pass"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(port, path):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            return s.recv(16).startswith(b"HTTP/1.")
    except OSError:
        return False


def start(cmd, port, path, env=None, cwd=None):
    """Starts cmd and returns (process, milliseconds until it first answered)."""
    t0 = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = t0 + 30
    while time.perf_counter() < deadline:
        if answers(port, path):
            return proc, (time.perf_counter() - t0) * 1000
        if proc.poll() is not None:
            raise RuntimeError(f"{cmd[0]} exited with {proc.returncode} before answering")
        time.sleep(0.001)
    proc.kill()
    raise RuntimeError(f"{cmd[0]} did not answer within 30 s")


def stop(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


@contextlib.contextmanager
def running(cmd, port, path, env=None, cwd=None):
    """Yields (process, milliseconds until it first answered); stops it on every path."""
    proc, ms = start(cmd, port, path, env=env, cwd=cwd)
    try:
        yield proc, ms
    finally:
        stop(proc)


def memory(pid):
    """VmRSS, RssAnon and RssFile in MB and the thread count of a live process."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    mb = lambda k: int(fields.get(k, "0 kB").split()[0]) / 1024
    return {"rss": mb("VmRSS"), "anon": mb("RssAnon"), "file": mb("RssFile"), "threads": int(fields["Threads"])}


def describe(m):
    return f"RSS {m['rss']:.1f} MB (anon {m['anon']:.1f}, file {m['file']:.1f}), {m['threads']} threads"


def request(port, method, path, body=None, cookie=None, timeout=600):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    headers = {"Cookie": cookie} if cookie else {}
    if body is not None:
        body = urllib.parse.urlencode(body)
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    conn.request(method, path, body=body, headers=headers)
    response = conn.getresponse()
    response.read()
    conn.close()
    return response


def login(port):
    response = request(port, "POST", "/login", {"username": USER, "password": PASSWORD})
    cookie = response.getheader("Set-Cookie") or ""
    if not cookie.startswith("session="):
        raise RuntimeError(f"login failed: {response.status}")
    return cookie.split(";", 1)[0]


def write_config(base, port):
    with open(os.path.join(base, "config.yaml"), "w") as f:
        f.write(f"server:\n  host: 127.0.0.1\n  port: {port}\nauth:\n  username: {USER}\n  password: {PASSWORD}\n")
        f.write("crawler:\n  check_interval_min: 3600\n  check_interval_max: 3600\n")
        for pause in ("image", "thread", "page", "probe"):
            f.write(f"  {pause}_delay_min: 0\n  {pause}_delay_max: 0\n")


def main():
    server, work, media = sys.argv[1], sys.argv[2], sys.argv[3]
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    base = os.path.join(work, "base")
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(base)
    port = free_port()
    write_config(base, port)
    media_port = free_port()
    env = dict(os.environ, HOTAMI_BASE_DIR=base, HOTAMI_CONNECT_TO=f"media.startup.test:80:127.0.0.1:{media_port}")

    # The first start makes the database; the figures are for later starts.
    with running([server], port, "/login", env=env) as (_, first_ms):
        pass
    ours_ms, ref_ms, ours_idle, ref_idle = [], [], [], []
    ref_dir = os.path.join(work, "ref")
    os.makedirs(ref_dir, exist_ok=True)
    for _ in range(rounds):
        with running([server], port, "/login", env=env) as (proc, ms):
            time.sleep(SETTLE_SECONDS)
            ours_idle.append(memory(proc.pid))
            ours_ms.append(ms)
        ref_port = free_port()
        ref_cmd = [sys.executable, "-m", "http.server", str(ref_port), "--bind", "127.0.0.1"]
        with running(ref_cmd, ref_port, "/", cwd=ref_dir) as (proc, ms):
            time.sleep(SETTLE_SECONDS)
            ref_idle.append(memory(proc.pid))
            ref_ms.append(ms)

    # One crawl pass over a small local thread, then memory once the pass is over.
    media_cmd = [sys.executable, "-m", "http.server", str(media_port), "--bind", "127.0.0.1"]
    with running(media_cmd, media_port, "/thread.html", cwd=media), \
            running([server], port, "/login", env=env) as (proc, _):
        cookie = login(port)
        request(port, "POST", "/threads/add", {"url": "http://media.startup.test/thread.html"}, cookie)
        t0 = time.perf_counter()
        request(port, "POST", "/crawl-now", {}, cookie)
        crawl_s = time.perf_counter() - t0
        time.sleep(SETTLE_SECONDS)
        after_crawl = memory(proc.pid)
    with sqlite3.connect(os.path.join(base, "data", "crawler.db")) as db:
        saved = db.execute("SELECT COUNT(*) FROM images WHERE save_status = 'SAVED'").fetchone()[0]
        total = db.execute("SELECT COUNT(*) FROM images").fetchone()[0]
    if total == 0 or saved != total:
        raise RuntimeError(f"crawl pass saved {saved} of {total} media")

    med = statistics.median
    peak = lambda ms: max(m["rss"] for m in ms)
    print(f"first start (database made): {first_ms:.0f} ms")
    print(f"start to first answer, {rounds} rounds: ours " + " ".join(f"{v:.0f}" for v in ours_ms)
          + " ms; python3 -m http.server " + " ".join(f"{v:.0f}" for v in ref_ms) + " ms")
    print(f"idle after start: ours {describe(ours_idle[-1])}; reference {describe(ref_idle[-1])}")
    print(f"after a crawl pass over {saved} media ({crawl_s:.1f} s): ours {describe(after_crawl)}")
    ref_name = "python3 -m http.server"
    print(f"RESULT\tstart-up to first answer\t{med(ours_ms):.1f}\t{med(ref_ms):.1f}\tms\tlower\t{ref_name}")
    print(f"RESULT\tidle RSS after start\t{peak(ours_idle):.1f}\t{peak(ref_idle):.1f}\tMB\tlower\t{ref_name}")
    print(f"RESULT\tidle RSS after a crawl pass of {saved} media\t{after_crawl['rss']:.1f}\t{peak(ref_idle):.1f}"
          f"\tMB\tlower\t{ref_name} idle")


if __name__ == "__main__":
    main()
