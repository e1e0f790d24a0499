// Shared pieces of the browser tests: loading playwright-core and Debian's Chromium (or
// reporting "skipped" to CTest), free ports, waiting for the server to listen.
import fs from "node:fs";
import net from "node:net";

// Exit code CTest reads as "skipped": the browser or the node packages are not installed
// (tests/e2e/setup.sh installs both).
export const SKIP = 77;

export async function loadChromium() {
  let chromium;
  try {
    ({ chromium } = await import("playwright-core"));
  } catch {
    console.error("playwright-core is not installed: run tests/e2e/setup.sh");
    process.exit(SKIP);
  }
  if (!fs.existsSync("/usr/bin/chromium")) {
    console.error("/usr/bin/chromium is not installed: run tests/e2e/setup.sh");
    process.exit(SKIP);
  }
  return chromium;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function waitForPort(port, child, seconds = 30) {
  const deadline = Date.now() + seconds * 1000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error("server exited with " + child.exitCode);
    const ok = await new Promise((resolve) => {
      const socket = net.connect(port, "127.0.0.1", () => { socket.end(); resolve(true); });
      socket.on("error", () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("server did not listen on " + port);
}
