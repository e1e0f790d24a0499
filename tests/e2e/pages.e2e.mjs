// Browser test of the list and the viewer: Debian's Chromium, driven by playwright-core,
// against the real server with records and media made here (ffmpeg, sqlite3).
//
// Environment: HOTAMI_SERVER (the server executable), HOTAMI_APP_DIR (templates and static
// files beside it), HOTAMI_E2E_ARTIFACTS (where screenshots go).
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";

import { freePort, loadChromium, waitForPort } from "./harness.mjs";

const chromium = await loadChromium();

const SERVER = process.env.HOTAMI_SERVER;
const APP_DIR = process.env.HOTAMI_APP_DIR;
const ARTIFACTS = process.env.HOTAMI_E2E_ARTIFACTS || path.join(os.tmpdir(), "hotami-e2e-artifacts");
const USER = "e2e-user";
const PASSWORD = "e2e-password-1";
const IMAGE_COUNT = 125;

function ffmpeg(args, output) {
  execFileSync("ffmpeg", ["-nostdin", "-loglevel", "error", ...args, "-y", output]);
  return output;
}

function sql(db, statements) {
  return execFileSync("sqlite3", ["-cmd", ".timeout 5000", db, statements], { encoding: "utf8" }).trim();
}

function quote(text) {
  return "'" + String(text).replace(/'/g, "''") + "'";
}

function dbTime(date) {
  return date.toISOString().replace("T", " ").replace("Z", "000");
}

// A thread with IMAGE_COUNT pictures and one video, newest first: the video, then the
// pictures in descending order of their number.
function seed(base, db) {
  const media = path.join(base, "data", "images", "e2e");
  fs.mkdirSync(media, { recursive: true });
  const png = ffmpeg(["-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1", "-f", "image2", "-c:v", "png"],
                     path.join(media, "picture.icvault"));
  const thumb = ffmpeg(["-f", "lavfi", "-i", "testsrc=size=160x120", "-frames:v", "1", "-f", "webp"],
                       path.join(media, "picture_thumb.icvault"));
  const video = ffmpeg(["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "6", "-pix_fmt", "yuv420p",
                        "-g", "25", "-movflags", "+faststart", "-f", "mp4"], path.join(media, "clip.icvault"));
  const pngSize = fs.statSync(png).size;
  const videoSize = fs.statSync(video).size;
  const start = Date.UTC(2024, 4, 1, 12, 0, 0);
  let statements = "BEGIN;";
  statements += "INSERT INTO threads (id, url, title, board_type, last_res_no, full_scan_done, enabled, fast_mode, created_at) " +
    `VALUES (1, 'http://board.example/e2e', 'E2Eスレッド <b>太字</b>', 'generic', 0, 0, 1, 0, ${quote(dbTime(new Date(start)))});`;
  const columns = "thread_id, res_no, res_url, image_url, discovered_at, saved_at, file_path, thumb_path, file_size, " +
    "content_type, file_hash, status, save_status, is_rare";
  for (let i = 1; i <= IMAGE_COUNT; i++) {
    const at = quote(dbTime(new Date(start + i * 60000)));
    statements += `INSERT INTO images (id, ${columns}) VALUES (${i}, 1, ${i}, 'http://board.example/e2e#${i}', ` +
      `'http://img.example/${i}.png', ${at}, ${at}, ${quote(png)}, ${quote(thumb)}, ${pngSize}, 'image/png', ` +
      `'00000000000000${String(i).padStart(2, "0").slice(-2)}', 'UNCONFIRMED', 'SAVED', 0);`;
  }
  const videoId = IMAGE_COUNT + 1;
  const at = quote(dbTime(new Date(start + videoId * 60000)));
  statements += `INSERT INTO images (id, ${columns}) VALUES (${videoId}, 1, ${videoId}, 'http://board.example/e2e#v', ` +
    `'http://img.example/clip.mp4', ${at}, ${at}, ${quote(video)}, NULL, ${videoSize}, 'video/mp4', 'abcdef0123456789', ` +
    "'UNCONFIRMED', 'SAVED', 0);";
  statements += "COMMIT;";
  sql(db, statements);
  return { videoId };
}

function statusOf(db, id) {
  return sql(db, `SELECT status FROM images WHERE id = ${id};`);
}

async function main() {
  assert.ok(SERVER && fs.existsSync(SERVER), "HOTAMI_SERVER must name the built server");
  assert.ok(APP_DIR, "HOTAMI_APP_DIR must be set");
  fs.mkdirSync(ARTIFACTS, { recursive: true });

  const base = fs.mkdtempSync(path.join(os.tmpdir(), "hotami-e2e-"));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "hotami-e2e-profile-"));
  fs.cpSync(path.join(APP_DIR, "app"), path.join(base, "app"), { recursive: true });
  const port = await freePort();
  fs.writeFileSync(path.join(base, "config.yaml"),
    `server:\n  host: 127.0.0.1\n  port: ${port}\nauth:\n  username: ${USER}\n  password: ${PASSWORD}\n` +
    "  secret_key: e2e-secret-key-0123456789abcdef0123456789abcdef\n");

  const server = spawn(SERVER, [], { env: { ...process.env, HOTAMI_BASE_DIR: base }, stdio: ["ignore", "inherit", "inherit"] });
  let browser = null;
  try {
    await waitForPort(port, server);
    const db = path.join(base, "data", "crawler.db");
    const { videoId } = seed(base, db);
    const origin = `http://127.0.0.1:${port}`;

    browser = await chromium.launchPersistentContext(profile, {
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync"],
      viewport: { width: 1280, height: 900 },
    });
    const page = browser.pages()[0] || await browser.newPage();
    const ranges = [];
    page.on("response", (response) => {
      if (response.url().includes("/original/" + videoId) && response.status() === 206) ranges.push(response.headers()["content-range"]);
    });
    const errors = [];
    page.on("pageerror", (error) => errors.push(error.message));

    // Login.
    await page.goto(origin + "/");
    assert.match(page.url(), /\/login$/);
    await page.fill("input[name=username]", USER);
    await page.fill("input[name=password]", PASSWORD);
    await Promise.all([page.waitForURL(origin + "/"), page.click("button[type=submit]")]);

    // The first chunk, then the rest while scrolling, stopping at the total.
    const cards = page.locator("#image-grid .image-card");
    assert.equal(await cards.count(), 100);
    assert.equal(await page.getAttribute("#image-grid", "data-total"), String(IMAGE_COUNT + 1));
    assert.equal(await cards.first().getAttribute("data-id"), String(videoId));
    assert.ok((await page.textContent(".card-thread")).includes("E2Eスレッド <b>太字</b>"), "titles are shown as text");
    await page.screenshot({ path: path.join(ARTIFACTS, "list-first-chunk.png") });
    await page.locator("#grid-end").scrollIntoViewIfNeeded();
    await page.waitForFunction((n) => document.querySelectorAll("#image-grid .image-card").length === n, IMAGE_COUNT + 1);
    await page.waitForSelector("#grid-end.done");
    assert.equal(await cards.last().getAttribute("data-card-no"), String(IMAGE_COUNT + 1));
    // The video's thumbnail is made on its first request.
    const videoThumb = page.locator(`.image-card[data-id="${videoId}"] img.thumb`);
    await videoThumb.scrollIntoViewIfNeeded();
    await page.waitForFunction((id) => {
      const img = document.querySelector(`.image-card[data-id="${id}"] img.thumb`);
      return img && img.complete && img.naturalWidth > 0;
    }, videoId);
    await page.screenshot({ path: path.join(ARTIFACTS, "list-all-chunks.png"), fullPage: false });

    // The viewer walks the list with the arrow keys.
    const second = IMAGE_COUNT;  // the newest picture, right after the video
    await page.goto(`${origin}/view/${second}`);
    assert.equal((await page.textContent(".viewer-position")).trim(), `2 / ${IMAGE_COUNT + 1}`);
    await Promise.all([page.waitForURL(`${origin}/view/${second - 1}`), page.keyboard.press("ArrowRight")]);
    assert.equal((await page.textContent(".viewer-position")).trim(), `3 / ${IMAGE_COUNT + 1}`);
    await Promise.all([page.waitForURL(`${origin}/view/${second}`), page.keyboard.press("ArrowLeft")]);

    // F and L toggle favourite and legendary; a favourite cannot be deleted.
    await page.keyboard.press("f");
    await page.waitForSelector("#fav-button[aria-pressed=true]");
    assert.equal(statusOf(db, second), "FAVORITE");
    assert.ok(await page.isDisabled("#delete-button"));
    await page.keyboard.press("l");
    await page.waitForSelector("#legend-button[aria-pressed=true]");
    assert.equal(statusOf(db, second), "LEGENDARY");
    await page.keyboard.press("f");
    await page.waitForSelector("#fav-button[aria-pressed=false]");
    assert.equal(statusOf(db, second), "UNCONFIRMED");
    assert.ok(!(await page.isDisabled("#delete-button")));

    // Delete moves on to the next record and offers the restore with a countdown.
    await Promise.all([page.waitForURL(`${origin}/view/${second - 1}`), page.keyboard.press("Delete")]);
    assert.equal(statusOf(db, second), "DELETED");
    await page.waitForSelector("#undo-delete");
    assert.match(await page.textContent("#viewer-notice"), new RegExp(`#${second} を削除しました`));
    assert.match(await page.textContent("#viewer-notice .countdown"), /残り 1[45]:\d\d/);
    await page.screenshot({ path: path.join(ARTIFACTS, "viewer-after-delete.png") });
    await Promise.all([page.waitForURL(`${origin}/view/${second}`), page.click("#undo-delete")]);
    assert.equal(statusOf(db, second), "UNCONFIRMED");
    assert.equal((await page.textContent(".viewer-position")).trim(), `2 / ${IMAGE_COUNT + 1}`);

    // The video plays from byte ranges and seeks.
    await page.goto(`${origin}/view/${videoId}`);
    await page.waitForFunction(() => {
      const v = document.querySelector("video#viewer-media");
      return v && v.readyState >= 1 && v.duration > 5;
    });
    const seekedTo = await page.evaluate(() => new Promise((resolve, reject) => {
      const v = document.querySelector("video#viewer-media");
      v.addEventListener("seeked", () => resolve(v.currentTime), { once: true });
      v.addEventListener("error", () => reject(new Error("video error " + (v.error && v.error.code))), { once: true });
      v.currentTime = 4.0;
    }));
    assert.ok(Math.abs(seekedTo - 4.0) < 0.1, "seeked to " + seekedTo);
    assert.ok(ranges.length > 0, "the player asked for byte ranges");
    await page.screenshot({ path: path.join(ARTIFACTS, "viewer-video.png") });

    assert.deepEqual(errors, [], "no script errors");
    console.log("e2e pages: ok");
  } finally {
    if (browser) await browser.close();
    server.kill("SIGTERM");
    await new Promise((resolve) => {
      const timer = setTimeout(() => { server.kill("SIGKILL"); resolve(); }, 8000);
      server.on("exit", () => { clearTimeout(timer); resolve(); });
      if (server.exitCode !== null) { clearTimeout(timer); resolve(); }
    });
    fs.rmSync(base, { recursive: true, force: true });
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
