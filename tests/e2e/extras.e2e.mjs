// Browser test of the direct-fetch form and banner, the album page and the bookmarks page:
// Debian's Chromium driven by playwright-core against the real server and a local media site.
//
// Environment: HOTAMI_SERVER (the hotami-server executable), HOTAMI_E2E_ARTIFACTS (where a
// failure's screenshot goes; optional).
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";

import { freePort, waitForPort } from "./harness.mjs";

const require = createRequire(import.meta.url);
const { chromium } = require("playwright-core");

const USER = "e2e-user";
const PASSWORD = "e2e-password";

function fail(message) {
  throw new Error(message);
}

function expect(condition, message) {
  if (!condition) fail(message);
}

function makeMedia(dir) {
  const png = path.join(dir, "pic.png");
  const mp4 = path.join(dir, "clip.mp4");
  const quiet = ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i"];
  execFileSync("ffmpeg", [...quiet, "color=c=0xcc3366:s=64x48", "-frames:v", "1", png]);
  execFileSync("ffmpeg", [...quiet, "testsrc=duration=1:size=64x48:rate=10", "-pix_fmt", "yuv420p", mp4]);
  return { png: fs.readFileSync(png), mp4: fs.readFileSync(mp4) };
}

function startMediaSite(media) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://localhost");
    if (url.pathname === "/pic.png") {
      res.writeHead(200, { "Content-Type": "image/png" }).end(media.png);
    } else if (url.pathname === "/page.html") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end("<html><head><title>E2E 動画ページ</title></head><body><video src=\"clip.mp4\"></video></body></html>");
    } else if (url.pathname === "/clip.mp4") {
      res.writeHead(200, { "Content-Type": "video/mp4" }).end(media.mp4);
    } else {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

async function main() {
  const executable = process.env.HOTAMI_SERVER || fail("HOTAMI_SERVER is not set");
  const base = fs.mkdtempSync(path.join(os.tmpdir(), "hotami-e2e-extras-"));
  const media = makeMedia(base);
  const site = await startMediaSite(media);
  const siteUrl = `http://127.0.0.1:${site.address().port}`;
  const port = await freePort();
  fs.writeFileSync(
    path.join(base, "config.yaml"),
    [
      "server:", "  host: 127.0.0.1", `  port: ${port}`,
      "auth:", `  username: ${USER}`, `  password: ${PASSWORD}`,
      "crawler:", "  request_timeout: 20", "",
    ].join("\n"),
  );

  const server = spawn(executable, [], { env: { ...process.env, HOTAMI_BASE_DIR: base }, stdio: "ignore" });
  let browser;
  let page;
  try {
    await waitForPort(port, server);
    browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
    page = await browser.newPage();
    const app = `http://127.0.0.1:${port}`;

    await page.goto(`${app}/login`);
    await page.fill('input[name="username"]', USER);
    await page.fill('input[name="password"]', PASSWORD);
    await Promise.all([page.waitForURL(`${app}/`), page.click('button[type="submit"]')]);

    // Direct fetch: saved, then already saved, then refused; each ends on the home page's banner.
    const fetchForm = 'form[action="/fetch-url"]';
    async function fetchUrl(url, expectedKey) {
      await page.fill(`${fetchForm} input[name="url"]`, url);
      await Promise.all([page.waitForURL(new RegExp(`[?&]${expectedKey}=`)), page.click(`${fetchForm} button`)]);
    }
    await fetchUrl(`${siteUrl}/pic.png`, "fetch_ok");
    await page.getByText("お気に入りに保存しました").waitFor();
    await fetchUrl(`  ${siteUrl}/pic.png  `, "fetch_ok");
    await page.getByText("既に保存済みです（お気に入り）").waitFor();
    await fetchUrl("http://example.com/page.html", "fetch_error");
    await page.getByText("許可されていないURLです（NGドメイン等）").waitFor();
    expect((await page.locator(".alert-error").count()) === 1, "the refusal should show one error banner");

    // Album: the favourite is listed with its thumbnail; the rare list is empty.
    await page.goto(`${app}/album`);
    const items = page.locator(".album-item");
    await items.first().waitFor();
    expect((await items.count()) === 1, "the album should list the one favourite");
    const thumb = items.first().locator("img");
    await thumb.evaluate((img) => (img.complete ? null : new Promise((r) => img.addEventListener("load", r))));
    expect((await thumb.evaluate((img) => img.naturalWidth)) > 0, "the thumbnail should load");
    await page.getByRole("button", { name: "レア" }).click();
    await page.getByText("表示できる項目はありません").waitFor();
    expect((await items.count()) === 0, "the rare list should be empty");
    expect(page.url().endsWith("?filter=rare"), "the chosen filter should be kept in the address");
    await page.getByRole("button", { name: "すべて" }).click();
    await page.getByText("1 件").waitFor();

    // Bookmarks: add a page, download its video, play a range of it, delete it.
    await page.goto(`${app}/bookmarks`);
    await page.fill('form[action="/bookmarks/add"] input[name="url"]', `${siteUrl}/page.html`);
    await page.fill('form[action="/bookmarks/add"] input[name="note"]', "e2e メモ");
    await Promise.all([page.waitForURL(`${app}/bookmarks`), page.click('form[action="/bookmarks/add"] button')]);
    const bookmark = page.locator("article.bookmark");
    await bookmark.getByText("E2E 動画ページ").waitFor();
    await bookmark.getByText(`${siteUrl}/clip.mp4`).waitFor();
    await Promise.all([page.waitForURL(`${app}/bookmarks`), bookmark.getByRole("button", { name: "動画をダウンロード" }).click()]);
    const player = page.locator("video.bookmark-player");
    await player.waitFor();
    const src = await player.getAttribute("src");
    const status = await page.evaluate(
      async (url) => (await fetch(url, { headers: { Range: "bytes=0-9" } })).status,
      src,
    );
    expect(status === 206, `a range of the video should answer 206, got ${status}`);
    page.once("dialog", (dialog) => dialog.accept());
    await Promise.all([page.waitForURL(`${app}/bookmarks`), bookmark.getByRole("button", { name: "削除" }).click()]);
    expect((await page.locator("article.bookmark").count()) === 0, "the bookmark should be gone");
    console.log("extras e2e: ok");
  } catch (error) {
    const artifacts = process.env.HOTAMI_E2E_ARTIFACTS;
    if (page && artifacts) {
      fs.mkdirSync(artifacts, { recursive: true });
      await page.screenshot({ path: path.join(artifacts, "extras-failure.png"), fullPage: true }).catch(() => {});
    }
    throw error;
  } finally {
    if (browser) await browser.close();
    server.kill("SIGTERM");
    site.close();
    await new Promise((r) => (server.exitCode !== null ? r() : server.once("exit", r)));
    fs.rmSync(base, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
