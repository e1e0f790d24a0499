#!/usr/bin/env python3
"""Fills an application directory with a large collection: N records over T threads, each with a
small original and thumbnail file. Usage: make_collection.py <app dir> [records] [threads]"""
import datetime
import os
import random
import sqlite3
import sys

app = sys.argv[1]
records = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
threads = int(sys.argv[3]) if len(sys.argv) > 3 else 500
db_path = os.path.join(app, "data", "crawler.db")
media = os.path.join(app, "data", "images")
rng = random.Random(7)
statuses = ["UNCONFIRMED"] * 6 + ["CONFIRMED"] * 2 + ["FAVORITE", "LEGENDARY", "HIDDEN", "DELETED"]
con = sqlite3.connect(db_path)
con.execute("PRAGMA journal_mode=WAL")
start = datetime.datetime(2026, 1, 1)
fmt = "%Y-%m-%d %H:%M:%S.%f"
with con:
    for t in range(1, threads + 1):
        con.execute(
            "INSERT INTO threads (id, url, title, board_type, last_res_no, full_scan_done, enabled, fast_mode,"
            " created_at) VALUES (?, ?, ?, 'generic', 0, 0, 1, 0, ?)",
            (t, f"http://board.bench.test/t/{t}.html", f"ベンチスレ {t}", start.strftime(fmt)),
        )
    rows = []
    for i in range(1, records + 1):
        t = rng.randint(1, threads)
        res = i
        d = os.path.join(media, f"thread_{t}", f"res_{res}")
        os.makedirs(d, exist_ok=True)
        original = os.path.join(d, f"20260101_thread{t}_res{res}_{i:016x}_original.icvault")
        thumb = os.path.join(d, f"20260101_thread{t}_res{res}_{i:016x}_thumb.webp")
        for p in (original, thumb):
            with open(p, "wb") as f:
                f.write(b"x" * 64)
        video = rng.random() < 0.05
        discovered = start + datetime.timedelta(seconds=i * 17)
        status = rng.choice(statuses)
        rows.append((
            t, res, f"http://board.bench.test/t/{t}.html#{res}", f"本文 {i}", None,
            f"http://media.bench.test/{i}.{'mp4' if video else 'jpg'}", discovered.strftime(fmt),
            discovered.strftime(fmt), original, thumb, 64, "video/mp4" if video else "image/jpeg",
            f"{i:016x}", status, "SAVED", None, 200, 1 if rng.random() < 0.01 else 0, None,
            discovered.strftime(fmt) if status == "DELETED" else None,
        ))
    con.executemany(
        "INSERT INTO images (thread_id, res_no, res_url, post_body, post_datetime, image_url, discovered_at, saved_at,"
        " file_path, thumb_path, file_size, content_type, file_hash, status, save_status, error_message, http_status,"
        " is_rare, source_checked_at, deleted_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        rows,
    )
con.close()
print(f"{records} records over {threads} threads in {db_path}")
