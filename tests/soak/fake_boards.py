#!/usr/bin/env python3
"""Local fake boards whose threads grow while the soak runs.

Board hosts board<N>.soak.test serve /thread/<T>.html in the generic dl/dt/dd markup; every
thread gains a post every --post-every seconds (threads are offset from each other). Posts carry
media on media.soak.test: PNGs drawn per post, JPEGs and MP4s from a pool made by ffmpeg, each
made unique per post (a JPEG comment segment, an MP4 'free' box), and some posts are text only.
All hosts reach this one loopback port through the crawler's connect-to entries.

Usage: fake_boards.py <port> <pool dir> <boards> <threads per board> <post every seconds>
"""
import os
import random
import struct
import sys
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT, POOL = int(sys.argv[1]), sys.argv[2]
BOARDS, THREADS, POST_EVERY = int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
INITIAL_POSTS = 4
START = time.time()


def pool(ext):
    names = sorted(n for n in os.listdir(POOL) if n.endswith(ext))
    return [open(os.path.join(POOL, n), "rb").read() for n in names]


JPEGS, MP4S = pool(".jpg"), pool(".mp4")


def png(seed, width=400, height=300):
    """A real RGB PNG: a gradient under noise, different for every seed."""
    rng = random.Random(seed)
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        noise = rng.randbytes(width * 3)
        rows += bytes((noise[i] // 2 + (y * 255 // height) // 2) & 0xFF for i in range(width * 3))
    chunk = lambda tag, data: struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 1)) + chunk(b"IEND", b"")


def unique_jpeg(key, index):
    comment = f"soak {key}".encode()
    base = JPEGS[index % len(JPEGS)]
    return base[:2] + b"\xff\xfe" + struct.pack(">H", len(comment) + 2) + comment + base[2:]


def unique_mp4(key, index):
    payload = f"soak {key}".encode()
    return MP4S[index % len(MP4S)] + struct.pack(">I", len(payload) + 8) + b"free" + payload


def post_count(board, thread):
    offset = (board * THREADS + thread) * POST_EVERY / (BOARDS * THREADS)
    return INITIAL_POSTS + max(0, int((time.time() - START + offset) / POST_EVERY))


def medium_of(board, thread, n):
    """(path, kind) of post n's medium, or None for a text-only post."""
    kind = n % 7
    if kind == 6:
        return None
    ext = {0: "png", 1: "jpg", 2: "png", 3: "jpg", 4: "png", 5: "mp4"}[kind]
    return f"/m/{board}/{thread}/{n}.{ext}"


def thread_page(board, thread):
    parts = [f"<html><head><title>ソークスレ {board}-{thread}</title></head><body>"]
    for n in range(1, post_count(board, thread) + 1):
        medium = medium_of(board, thread, n)
        body = f"http://media.soak.test{medium}" if medium else f"書き込み {n}"
        parts.append(f"<dl><dt>{n} ：名無し 2026/01/01(木) 00:00:{n % 60:02d}</dt><dd>{body}</dd></dl>")
    parts.append("</body></html>")
    return "\n".join(parts).encode()


def medium_body(path):
    _, _, board, thread, name = path.split("/")
    n, ext = name.split(".")
    key = f"{board}/{thread}/{n}"
    index = int(board) * 31 + int(thread) * 7 + int(n)
    if ext == "png":
        return png(key), "image/png"
    if ext == "jpg":
        return unique_jpeg(key, index), "image/jpeg"
    return unique_mp4(key, index), "video/mp4"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.respond(with_body=True)

    def do_HEAD(self):
        self.respond(with_body=False)

    def respond(self, with_body):
        host = self.headers.get("Host", "").split(":")[0]
        try:
            if host.startswith("board") and self.path.startswith("/thread/"):
                board = int(host[len("board"):].split(".")[0])
                thread = int(self.path[len("/thread/"):].split(".")[0])
                if not (1 <= board <= BOARDS and 1 <= thread <= THREADS):
                    raise ValueError
                body, kind = thread_page(board, thread), "text/html; charset=utf-8"
            elif host == "media.soak.test" and self.path.startswith("/m/"):
                body, kind = medium_body(self.path)
            else:
                raise ValueError
        except ValueError:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if with_body:
            self.wfile.write(body)


ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
