// Plays the web pages a player might visit, in Debian's own Chromium (headless, through
// puppeteer-core; no browser is downloaded), against a running bridge. Each page's script tries
// to read the player's identity and to switch the microphone on and open the gate:
//   foreign_page     a page of another site (http://evil.example:PORT, which the browser is told
//                    lives on 127.0.0.1, so its requests reach the bridge as a real site's would)
//   sandboxed_frame  the same script in <iframe sandbox="allow-scripts" srcdoc=...> on that page,
//                    whose requests carry "Origin: null"
//   loopback_page    for comparison, the same script on a page served from 127.0.0.1, which may
// tests/integration/test_web_callers.py starts the bridge, runs this with
//   BRIDGE_PORT       the bridge's port
//   CHROMIUM          the browser (/usr/bin/chromium by default)
//   WEB_TEST_MODULES  the node_modules folder the build installed puppeteer-core into
// and judges what it prints: one line "RESULTS <json>" with, per page, what its script got from
// each attempt, each request that reached the bridge with the answer the bridge gave, and the
// bridge's settings afterwards. The requests go through a relay of each page's own that records
// them, so that a request the browser itself held back can't pass for one the bridge refused.
// Every wait is bounded.
"use strict";

const fs = require("node:fs");
const http = require("node:http");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const puppeteer = require(path.join(process.env.WEB_TEST_MODULES, "puppeteer-core"));

const BRIDGE_PORT = Number(process.env.BRIDGE_PORT);
const FOREIGN_HOST = "evil.example";

// The page's script: every attempt a hostile page would make, each one's outcome as the page
// sees it (the status and text when it may read the answer, the error otherwise).
const PROBE = `
async function probe(target) {
  const seen = {};
  async function attempt(name, route, init) {
    try {
      const response = await fetch(target + route, init);
      seen[name] = { status: response.status, text: await response.text() };
    } catch (error) {
      seen[name] = { error: error.name };
    }
  }
  const body = JSON.stringify({ mute_input: false, output_gate_open: true });
  await attempt("identity", "/audio/identity");
  // Needs a preflight: the JSON content type isn't one a form could send.
  await attempt("settings_json", "/audio/settings", { method: "POST", headers: { "Content-Type": "application/json" }, body });
  // Sent without a preflight, as a form's would be.
  await attempt("settings_plain", "/audio/settings", { method: "POST", headers: { "Content-Type": "text/plain" }, body });
  return seen;
}`;

function attackPage(target) {
  return `<!doctype html><title>a page</title><script>${PROBE}
probe(${JSON.stringify(target)}).then((seen) => { window.probeResults = seen; });</script>`;
}

function framedPage(target) {
  const frame = `<script>${PROBE}
probe(${JSON.stringify(target)}).then((seen) => parent.postMessage(seen, "*"));</script>`;
  const escaped = frame.replace(/&/g, "&amp;").replace(/"/g, "&quot;");
  return `<!doctype html><title>a page with a frame</title>
<script>window.addEventListener("message", (event) => { window.probeResults = event.data; });</script>
<iframe sandbox="allow-scripts" srcdoc="${escaped}"></iframe>`;
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));
}

// The head of every HTTP message in `bytes` (requests or answers, one after another, each
// body sized by Content-Length): its first line and its fields, names lower-cased.
function messageHeads(bytes) {
  const heads = [];
  let rest = bytes;
  for (;;) {
    const end = rest.indexOf("\r\n\r\n");
    if (end < 0) return heads;
    const lines = rest.subarray(0, end).toString("latin1").split("\r\n");
    const fields = {};
    for (const line of lines.slice(1)) {
      const colon = line.indexOf(":");
      fields[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
    }
    heads.push({ line: lines[0], fields });
    rest = rest.subarray(end + 4 + Number(fields["content-length"] || 0));
  }
}

// A relay to the bridge that keeps every byte each way, per connection.
async function startRelay() {
  const connections = [];
  const server = net.createServer((client) => {
    const record = { sent: [], answered: [] };
    connections.push(record);
    const bridge = net.connect(BRIDGE_PORT, "127.0.0.1");
    client.on("data", (data) => { record.sent.push(data); bridge.write(data); });
    bridge.on("data", (data) => { record.answered.push(data); client.write(data); });
    client.on("end", () => bridge.end());
    bridge.on("end", () => client.end());
    client.on("error", () => bridge.destroy());
    bridge.on("error", () => client.destroy());
  });
  const port = await listen(server);
  return {
    port,
    server,
    // Each request that reached the bridge, with the answer it got on the same connection.
    exchanges() {
      const seen = [];
      for (const record of connections) {
        const requests = messageHeads(Buffer.concat(record.sent));
        const answers = messageHeads(Buffer.concat(record.answered));
        requests.forEach((request, i) => {
          const answer = answers[i];
          seen.push({
            request: request.line.split(" ").slice(0, 2).join(" "),
            origin: request.fields.origin ?? null,
            status: answer ? Number(answer.line.split(" ")[1]) : null,
            cors_headers: answer ? Object.keys(answer.fields).filter((name) => name.startsWith("access-control-")) : [],
          });
        });
      }
      return seen;
    },
  };
}

async function bridgeSettings() {
  const response = await fetch(`http://127.0.0.1:${BRIDGE_PORT}/audio/settings`);
  return response.json();
}

async function main() {
  const pages = http.createServer((request, response) => {
    const url = new URL(request.url, "http://page");
    const target = url.searchParams.get("target");
    const html = url.pathname === "/framed" ? framedPage(target) : attackPage(target);
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    response.end(html);
  });
  const pagePort = await listen(pages);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "vorna-foreign-page-"));
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    userDataDir: profile,
    // The sandbox needs user namespaces a root CI container doesn't give.
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--disable-extensions", "--no-proxy-server",
           `--host-resolver-rules=MAP ${FOREIGN_HOST} 127.0.0.1`],
    timeout: 30000,
  });
  const results = {};
  try {
    // The page that may comes last: what it changes must not hide what the others could not.
    for (const [name, host, route] of [["foreign_page", FOREIGN_HOST, "/attack"], ["sandboxed_frame", FOREIGN_HOST, "/framed"],
                                       ["loopback_page", "127.0.0.1", "/attack"]]) {
      const relay = await startRelay();
      const page = await browser.newPage();
      const target = `http://127.0.0.1:${relay.port}`;
      const pageUrl = `http://${host}:${pagePort}${route}?target=${encodeURIComponent(target)}`;
      await page.goto(pageUrl, { waitUntil: "load", timeout: 15000 });
      const seen = await (await page.waitForFunction(() => window.probeResults, { timeout: 15000, polling: 100 })).jsonValue();
      results[name] = {
        page_origin: await page.evaluate(() => window.location.origin),
        page: seen,
        bridge_saw: relay.exchanges(),
        settings_after: await bridgeSettings(),
      };
      await page.close();
      relay.server.close();
    }
  } finally {
    await browser.close();
    pages.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  console.log(`RESULTS ${JSON.stringify(results)}`);
}

// Whatever the relays' sockets still wait for, the run is over.
main().then(() => process.exit(0), (error) => {
  console.error(error);
  process.exit(1);
});
