#!/usr/bin/env python3
"""Soak: the real hotami-server crawling growing local boards while wrk loads its pages and
deletions, restores, archive runs and repairs go through its routes. Prints a report and exits
non-zero when a rule is broken.

Usage: soak.py <hotami-server> <seconds> <pool dir>
"""
import http.client
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
USER, PASSWORD = "soak", "soak-pass-7f3a"
BOARDS, THREADS, POST_EVERY = 3, 2, 6.0
WARM_UP_SHARE = 0.25
# After warm-up the later half's peak may exceed the earlier half's by this much at most.
GROWTH_FACTOR, GROWTH_SLACK_MB = 1.25, 8.0
ARCHIVE_EVERY, REPAIR_EVERY, ACTION_PAUSE = 40.0, 60.0, 2.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


class Server:
    def __init__(self, port):
        self.port = port
        self.cookie = None

    def call(self, method, path, form=None, timeout=300):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        headers = {"Cookie": self.cookie} if self.cookie else {}
        body = None
        if form is not None:
            body = urllib.parse.urlencode(form)
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        conn.request(method, path, body=body, headers=headers)
        response = conn.getresponse()
        data = response.read()
        conn.close()
        return response, data

    def wait_ready(self, proc):
        deadline = time.time() + 30
        while time.time() < deadline:
            if proc.poll() is not None:
                raise RuntimeError(f"server exited with {proc.returncode} during start")
            try:
                self.call("GET", "/login", timeout=5)
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("server did not answer within 30 s")

    def login(self):
        response, _ = self.call("POST", "/login", {"username": USER, "password": PASSWORD})
        cookie = response.getheader("Set-Cookie") or ""
        if not cookie.startswith("session="):
            raise RuntimeError(f"login failed: {response.status}")
        self.cookie = cookie.split(";", 1)[0]


def wait_for_boards(boards, port):
    deadline = time.time() + 30
    while time.time() < deadline:
        if boards.poll() is not None:
            raise RuntimeError(f"fake boards exited with {boards.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("fake boards did not listen within 30 s")


class Tally:
    """Every route call the soak makes, with the answers it did not expect."""

    def __init__(self):
        self.calls = 0
        self.intended_4xx = 0
        self.errors = []

    def check(self, what, status, expected, body=b"", intended_4xx=False):
        self.calls += 1
        if status not in expected:
            self.errors.append(f"{what}: answered {status}, expected {sorted(expected)}")
        elif intended_4xx:
            self.intended_4xx += 1
        elif b"data-error=" in body:
            match = re.search(rb'data-error="[^"]*">([^<]*)', body)
            self.errors.append(f"{what}: page shows an error: {match.group(1).decode() if match else '?'}")


REDIRECT = {302, 303}


def write_config(base, port):
    lines = [
        "server:", "  host: 127.0.0.1", f"  port: {port}",
        "auth:", f"  username: {USER}", f"  password: {PASSWORD}",
        "archive:", "  auto_enabled: false",
        "crawler:", "  check_interval_min: 4", "  check_interval_max: 8",
        "  image_delay_min: 0.05", "  image_delay_max: 0.1",
        "  thread_delay_min: 0.1", "  thread_delay_max: 0.2",
        "  page_delay_min: 0.1", "  page_delay_max: 0.2",
        "  probe_delay_min: 0", "  probe_delay_max: 0",
    ]
    with open(os.path.join(base, "config.yaml"), "w") as f:
        f.write("\n".join(lines) + "\n")


def read_db(db_path, sql, args=()):
    with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=30) as db:
        return db.execute(sql, args).fetchall()


def age_thread(db_path, thread_id):
    """Moves a thread's loose records 40 days back, so an archive run has them to take."""
    with sqlite3.connect(db_path, timeout=30) as db:
        db.execute(
            "UPDATE images SET discovered_at = '2020-01-01' || substr(discovered_at, 11) "
            "WHERE thread_id = ? AND save_status = 'SAVED' AND file_path NOT LIKE 'zip:%'", (thread_id,))


def run_wrk(server, path, seconds, out):
    cmd = ["wrk", "-t1", "-c2", f"-d{seconds}s", "--timeout", "30s", "--latency", "-H", f"Cookie: {server.cookie}",
           f"http://127.0.0.1:{server.port}{path}"]
    return subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)


def parse_wrk(text):
    total = int(re.search(r"(\d+) requests in", text).group(1))
    socket_errors = sum(map(int, re.findall(r"(?:connect|read|write|timeout) (\d+)", text)))
    non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    p99 = re.search(r"^\s*99%\s+(\S+)", text, re.M)
    return total, socket_errors, int(non_2xx.group(1)) if non_2xx else 0, p99.group(1) if p99 else "?"


def sample_memory(pid, samples, stop):
    start = time.time()
    while not stop.is_set():
        try:
            samples.append((time.time() - start, rss_mb(pid)))
        except (OSError, RuntimeError):
            return
        stop.wait(1.0)


def act(server, tally, db_path, view_id, rng, state):
    """One round of actions through the routes, as a user would do them between crawls."""
    rows = read_db(db_path, "SELECT id FROM images WHERE status IN ('UNCONFIRMED', 'CONFIRMED') "
                            "AND save_status = 'SAVED' AND is_rare = 0 AND id != ?", (view_id,))
    if len(rows) < 4:
        return
    image_id = rng.choice(rows)[0]
    kind = state["round"] % 3
    state["round"] += 1
    if kind == 0:
        r, _ = server.call("POST", f"/api/images/{image_id}/delete")
        tally.check("delete", r.status, {200})
        r, _ = server.call("POST", f"/images/{image_id}/restore")
        tally.check("restore", r.status, REDIRECT)
    elif kind == 1:
        r, _ = server.call("POST", f"/api/images/{image_id}/favorite")
        tally.check("favourite", r.status, {200})
        r, _ = server.call("POST", f"/api/images/{image_id}/delete")
        tally.check("delete a favourite", r.status, {400}, intended_4xx=True)
        r, _ = server.call("POST", f"/api/images/{image_id}/favorite")
        tally.check("unfavourite", r.status, {200})
        r, _ = server.call("POST", f"/images/{image_id}/restore")
        tally.check("restore a live record", r.status, {400}, intended_4xx=True)
    else:
        # Left deleted: the purge job takes it once the restore window has passed.
        r, _ = server.call("POST", f"/api/images/{image_id}/delete")
        tally.check("delete", r.status, {200})
    for path in ("/threads", "/boards", "/api/status", f"/thumb/{view_id}"):
        r, _ = server.call("GET", path)
        tally.check(f"GET {path}", r.status, {200})


def archive_round(server, tally, db_path, state):
    thread_id = state["archive_thread"] % (BOARDS * THREADS) + 1
    state["archive_thread"] += 1
    age_thread(db_path, thread_id)
    r, body = server.call("POST", "/settings/archive", {"archive_days": "30"})
    tally.check("archive run", r.status, {200}, body)
    archived = read_db(db_path, "SELECT id FROM images WHERE file_path LIKE 'zip:%' AND status != 'DELETED' "
                                "ORDER BY random() LIMIT 1")
    if archived:
        state["archived_seen"] = True
        for path in (f"/original/{archived[0][0]}", f"/view/{archived[0][0]}"):
            r, data = server.call("GET", path)
            tally.check(f"GET {path} (archived)", r.status, {200})
            if r.status == 200 and not data:
                tally.errors.append(f"GET {path}: empty body")


def repair_round(server, tally):
    r, body = server.call("POST", "/settings/repair", timeout=600)
    tally.check("repair", r.status, {200}, body)
    state_r, _ = server.call("GET", "/settings")
    tally.check("GET /settings", state_r.status, {200})


def main():
    server_exe, seconds, pool = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    work = tempfile.mkdtemp(prefix="hotami-soak-")
    base = os.path.join(work, "base")
    os.makedirs(base)
    board_port, port = free_port(), free_port()
    write_config(base, port)
    hosts = [f"board{b}.soak.test" for b in range(1, BOARDS + 1)] + ["media.soak.test"]
    env = dict(os.environ, HOTAMI_BASE_DIR=base,
               HOTAMI_CONNECT_TO=",".join(f"{h}:80:127.0.0.1:{board_port}" for h in hosts))
    boards = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_boards.py"), str(board_port), pool,
                               str(BOARDS), str(THREADS), str(POST_EVERY)])
    log_file = open(os.path.join(work, "server.out"), "w")
    proc = subprocess.Popen([server_exe], env=env, stdout=log_file, stderr=subprocess.STDOUT)
    server = Server(port)
    tally = Tally()
    failures = []
    wrk_procs = []
    try:
        wait_for_boards(boards, board_port)
        server.wait_ready(proc)
        server.login()
        for b in range(1, BOARDS + 1):
            for t in range(1, THREADS + 1):
                r, _ = server.call("POST", "/threads/add", {"url": f"http://board{b}.soak.test/thread/{t}.html"})
                tally.check("add thread", r.status, REDIRECT)
        r, _ = server.call("POST", "/crawl-now")
        tally.check("crawl now", r.status, REDIRECT)
        db_path = os.path.join(base, "data", "crawler.db")
        first_pass = read_db(db_path, "SELECT COUNT(*) FROM images")[0][0]
        if first_pass == 0:
            raise RuntimeError("the first crawl pass saved nothing")
        view_id = read_db(db_path, "SELECT MIN(id) FROM images WHERE save_status = 'SAVED'")[0][0]

        samples, stop = [], threading.Event()
        sampler = threading.Thread(target=sample_memory, args=(proc.pid, samples, stop), daemon=True)
        sampler.start()
        paths = ["/", "/api/images/chunk?offset=20", f"/view/{view_id}"]
        outputs = [open(os.path.join(work, f"wrk{i}.txt"), "w+") for i in range(len(paths))]
        wrk_procs = [run_wrk(server, p, seconds, out) for p, out in zip(paths, outputs)]
        rng = random.Random(11)
        state = {"round": 0, "archive_thread": 0, "archived_seen": False}
        start = time.time()
        next_archive, next_repair = start + ARCHIVE_EVERY / 2, start + REPAIR_EVERY / 2
        while time.time() - start < seconds:
            if proc.poll() is not None:
                raise RuntimeError(f"server exited with {proc.returncode} during the soak")
            act(server, tally, db_path, view_id, rng, state)
            if time.time() >= next_archive:
                archive_round(server, tally, db_path, state)
                next_archive += ARCHIVE_EVERY
            if time.time() >= next_repair:
                repair_round(server, tally)
                next_repair += REPAIR_EVERY
            time.sleep(ACTION_PAUSE)
        for w in wrk_procs:
            w.wait(timeout=120)
        time.sleep(2)
        final_rss = rss_mb(proc.pid)
        stop.set()
        sampler.join()

        served, wrk_errors = 0, 0
        for path, out in zip(paths, outputs):
            out.seek(0)
            total, socket_errors, non_2xx, p99 = parse_wrk(out.read())
            served += total
            wrk_errors += socket_errors + non_2xx
            print(f"wrk {path}: {total} requests, p99 {p99}, {socket_errors} socket errors, {non_2xx} non-2xx")
        media = read_db(db_path, "SELECT save_status, COUNT(*) FROM images GROUP BY save_status")
        counts = dict(media)
        archives = [os.path.join(d, f) for d, _, fs in os.walk(base) for f in fs if f.endswith(".zip")]
    except BaseException:
        proc.kill()
        print(f"soak FAILED (server log kept in {work})")
        raise
    finally:
        for w in wrk_procs:
            if w.poll() is None:
                w.kill()
        boards.terminate()

    proc.send_signal(signal.SIGTERM)
    try:
        rc = proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        rc = "killed after 20 s"
    log_text = open(os.path.join(base, "data", "app.log"), encoding="utf-8", errors="replace").read()
    passes = len(re.findall(r"Crawler job done|Manual crawl:", log_text))
    error_lines = [line for line in log_text.splitlines() if "[ERROR]" in line]
    warnings = sum(1 for line in log_text.splitlines() if "[WARNING]" in line)
    broken_archives = []
    for path in archives:
        with zipfile.ZipFile(path) as z:
            if z.testzip() is not None:
                broken_archives.append(path)

    warm = [rss for t, rss in samples if t >= seconds * WARM_UP_SHARE]
    half = len(warm) // 2
    early_peak = max(warm[:half]) if half else 0.0
    late_peak = max(warm[half:]) if half else 0.0
    peak = max(rss for _, rss in samples)
    saved = counts.get("SAVED", 0)

    print(f"soak of {seconds} s")
    print(f"requests served: {served} by wrk, {tally.calls} route calls ({tally.intended_4xx} intended 4xx)")
    print(f"errors: {wrk_errors} from wrk, {len(tally.errors)} route answers, {len(error_lines)} ERROR log lines "
          f"({warnings} warnings)")
    print(f"RSS: peak {peak:.1f} MB, final {final_rss:.1f} MB; after warm-up early peak {early_peak:.1f} MB, "
          f"late peak {late_peak:.1f} MB ({len(samples)} samples)")
    print(f"crawl passes completed: {passes}; media saved {saved} (first pass {first_pass}), "
          f"failed {counts.get('FAILED', 0)}, pending {counts.get('PENDING', 0)}")
    print(f"archives: {len(archives)} read back whole: {len(archives) - len(broken_archives)}; server exit: {rc}")

    if wrk_errors:
        failures.append(f"{wrk_errors} failed page requests")
    failures += tally.errors
    failures += [f"log: {line}" for line in error_lines[:10]]
    if counts.get("FAILED", 0):
        failures.append(f"{counts['FAILED']} media failed to save")
    if passes < 3:
        failures.append(f"only {passes} crawl passes completed")
    if saved <= first_pass:
        failures.append("no media saved after the first pass although the boards grew")
    if late_peak > early_peak * GROWTH_FACTOR + GROWTH_SLACK_MB:
        failures.append(f"RSS grew: late peak {late_peak:.1f} MB against early peak {early_peak:.1f} MB")
    if not state["archived_seen"]:
        failures.append("no archive run archived anything")
    failures += [f"archive does not read back: {p}" for p in broken_archives]
    if rc != 0:
        failures.append(f"server stop: {rc}")
    for failure in failures:
        print(f"BROKEN: {failure}")
    if failures:
        print(f"soak FAILED (server log and wrk output kept in {work})")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("soak passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
