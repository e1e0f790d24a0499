// Browser test of the settings page: Debian's Chromium, driven by playwright-core, against
// the real server. Saves the form (values bounded, written to config.yaml) and runs two
// maintenance actions: the rare scan and the storage repair on a media tree made here.
//
// Environment: HOTAMI_SERVER (the server executable), HOTAMI_APP_DIR (templates and static
// files beside it), HOTAMI_E2E_ARTIFACTS (where screenshots go).
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";

import { freePort, loadChromium, waitForPort } from "./harness.mjs";

const chromium = await loadChromium();

const SERVER = process.env.HOTAMI_SERVER;
const APP_DIR = process.env.HOTAMI_APP_DIR;
const ARTIFACTS = process.env.HOTAMI_E2E_ARTIFACTS || path.join(os.tmpdir(), "hotami-e2e-artifacts");
const USER = "e2e-user";
const PASSWORD = "e2e-settings-password-7";
const SECRET = "e2e-settings-secret-0123456789abcdef0123456789";

function sql(db, statement) {
  return execFileSync("sqlite3", ["-cmd", ".timeout 5000", db, statement], { encoding: "utf8" }).trim();
}

// A board that answers its thread page only after `delay` milliseconds.
function slowBoard(delay) {
  return new Promise((resolve) => {
    let seen;
    const requested = new Promise((r) => { seen = r; });
    const server = http.createServer((request, response) => {
      seen();
      setTimeout(() => {
        response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
        response.end("<html><head><title>slow</title></head><body><dl><dt>1 ：名無し：2024/01/02 03:04:05</dt><dd>本文</dd></dl></body></html>");
      }, delay);
    });
    server.listen(0, "127.0.0.1", () => resolve({ server, port: server.address().port, requested }));
  });
}

async function main() {
  assert.ok(SERVER && fs.existsSync(SERVER), "HOTAMI_SERVER must name the built server");
  assert.ok(APP_DIR, "HOTAMI_APP_DIR must be set");
  fs.mkdirSync(ARTIFACTS, { recursive: true });

  const base = fs.mkdtempSync(path.join(os.tmpdir(), "hotami-e2e-settings-"));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "hotami-e2e-profile-"));
  fs.cpSync(path.join(APP_DIR, "app"), path.join(base, "app"), { recursive: true });
  const port = await freePort();
  const configPath = path.join(base, "config.yaml");
  fs.writeFileSync(configPath,
    "crawler:\n  thread_delay_min: 0\n  thread_delay_max: 0\n  page_delay_min: 0\n  page_delay_max: 0\n" +
    `server:\n  host: 127.0.0.1\n  port: ${port}\nauth:\n  username: ${USER}\n  password: ${PASSWORD}\n` +
    `  secret_key: ${SECRET}\n`);
  // An original on disk that no record names: the repair rebuilds it into a thread of its own.
  const original = path.join(base, "data", "images", "thread_42", "res_3",
                             "20240102_thread42_res3_0a1b2c3d4e5f6a7b_original.icvault");
  fs.mkdirSync(path.dirname(original), { recursive: true });
  fs.writeFileSync(original, "medium found on disk");

  const server = spawn(SERVER, [], { env: { ...process.env, HOTAMI_BASE_DIR: base }, stdio: ["ignore", "inherit", "inherit"] });
  let browser = null;
  try {
    await waitForPort(port, server);
    const db = path.join(base, "data", "crawler.db");
    const origin = `http://127.0.0.1:${port}`;

    browser = await chromium.launchPersistentContext(profile, {
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync"],
      viewport: { width: 1280, height: 900 },
    });
    const page = browser.pages()[0] || await browser.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(error.message));

    await page.goto(origin + "/settings");
    assert.match(page.url(), /\/login$/);
    await page.fill("input[name=username]", USER);
    await page.fill("input[name=password]", PASSWORD);
    await Promise.all([page.waitForURL(origin + "/"), page.click("button[type=submit]")]);

    // The form shows the current values and never the login secrets.
    await page.goto(origin + "/settings");
    assert.equal(await page.inputValue("input[name=check_interval_min]"), "120");
    assert.equal(await page.inputValue("input[name=image_delay_max]"), "5.0");
    assert.ok(await page.isChecked("input[name=archive_auto_enabled]"));
    const html = await page.content();
    assert.ok(!html.includes(PASSWORD) && !html.includes(SECRET), "no login secret in the page");

    // Save out-of-range values: they come back bounded, with the notice, and reach the file.
    await page.fill("input[name=check_interval_min]", "30");
    await page.fill("input[name=check_interval_max]", "45");
    await page.fill("input[name=image_delay_max]", "500");
    await page.fill("input[name=max_file_size_mb]", "0");
    await page.uncheck("input[name=archive_auto_enabled]");
    await Promise.all([page.waitForSelector("#saved-notice"), page.click("#settings-form button[type=submit]")]);
    assert.equal(await page.inputValue("input[name=check_interval_min]"), "60");
    assert.equal(await page.inputValue("input[name=check_interval_max]"), "60");
    assert.equal(await page.inputValue("input[name=image_delay_max]"), "120.0");
    assert.equal(await page.inputValue("input[name=max_file_size_mb]"), "1");
    assert.ok(!(await page.isChecked("input[name=archive_auto_enabled]")));
    const written = fs.readFileSync(configPath, "utf8");
    assert.match(written, /check_interval_min: 60\b/);
    assert.match(written, /auto_enabled: false/);
    assert.ok(written.includes(PASSWORD), "the rest of the file is kept");
    await page.screenshot({ path: path.join(ARTIFACTS, "settings-saved.png"), fullPage: true });

    await Promise.all([
      page.waitForSelector("table[data-result=rare-scan]"),
      page.click("form[action='/settings/rare-scan'] button"),
    ]);
    assert.equal((await page.textContent("table[data-result=rare-scan] tr:first-child td")).trim(), "0 件");
    assert.ok(!(await page.isDisabled("form[action='/settings/repair'] button")), "enabled when idle");

    // While a job runs (a manual crawl of a thread whose board answers slowly) the
    // maintenance buttons are disabled; they come back when it has ended.
    const slow = await slowBoard(3000);
    sql(db, "INSERT INTO threads (url, title, board_type, last_res_no, full_scan_done, enabled, fast_mode, created_at) " +
        `VALUES ('http://127.0.0.1:${slow.port}/slow/thread.html', 'slow', 'generic', 0, 0, 1, 0, '2024-01-01 00:00:00');`);
    const cookie = (await browser.cookies(origin)).map((c) => `${c.name}=${c.value}`).join("; ");
    const crawl = fetch(origin + "/crawl-now", { method: "POST", headers: { Cookie: cookie }, redirect: "manual" });
    await slow.requested;
    await page.goto(origin + "/settings");
    assert.ok(await page.isVisible("#busy-note"), "the page says a job runs");
    const buttons = page.locator("form.maintenance-form button");
    for (let i = 0; i < await buttons.count(); i++) assert.ok(await buttons.nth(i).isDisabled(), "button " + i);
    await page.screenshot({ path: path.join(ARTIFACTS, "settings-busy.png"), fullPage: true });
    assert.equal((await crawl).status, 303);
    await page.waitForFunction(() =>
      Array.from(document.querySelectorAll("form.maintenance-form button")).every((b) => !b.disabled), null, { timeout: 10000 });
    assert.ok(!(await page.isVisible("#busy-note")));
    slow.server.close();

    // The repair asks first, then shows its figures; the lost original is in the index.
    page.once("dialog", (dialog) => dialog.accept());
    await Promise.all([
      page.waitForSelector("table[data-result=repair]"),
      page.click("form[action='/settings/repair'] button"),
    ]);
    const repair = await page.textContent("table[data-result=repair]");
    assert.match(repair, /新しく登録\s*1 件/);
    assert.match(repair, /ディスク上のファイル\s*1 件/);
    assert.equal(sql(db, "SELECT title || '|' || board_type || '|' || enabled FROM threads WHERE id = 42;"),
                 "復元スレッド 42|recovered|0");
    assert.equal(sql(db, "SELECT image_url FROM images WHERE thread_id = 42;"), "local://0a1b2c3d4e5f6a7b");
    await page.screenshot({ path: path.join(ARTIFACTS, "settings-repair.png"), fullPage: true });

    assert.deepEqual(errors, [], "no script errors");
    console.log("e2e settings: ok");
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
