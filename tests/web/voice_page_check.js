// Drives the voice page in Debian's own Chromium (headless, through puppeteer-core; no browser
// is downloaded). tests/integration/test_voice_page.py starts the peers and the two bridges and
// runs this with what it needs in the environment:
//   A_URL, B_URL    the pages of bridge A (a tone in its microphone) and B (silent microphone,
//                   on "Speakers B"); B hears A
//   B_PID           bridge B's process, stopped at the end to see the banner
//   CHROMIUM        the browser (/usr/bin/chromium by default)
//   WEB_TEST_MODULES  the node_modules folder the build installed puppeteer-core into
//   SCREENSHOT_DIR  where the screenshots go
// Every wait is bounded; the first failed check ends the run with status 1.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const puppeteer = require(path.join(process.env.WEB_TEST_MODULES, "puppeteer-core"));

const A_URL = process.env.A_URL;
const B_URL = process.env.B_URL;
const B_PID = Number(process.env.B_PID);
const SHOTS = process.env.SCREENSHOT_DIR;

// Bridge A as the game sees it: the driver posts A's position the way the game would.
async function postJson(base, route, body) {
  const response = await fetch(new URL(route, base), {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
  });
  assert.equal(response.status, 200, `${route}: ${await response.text()}`);
}

async function getJson(base, route) {
  const response = await fetch(new URL(route, base));
  assert.equal(response.status, 200, route);
  return response.json();
}

// Waits until fn (run in the page) returns something truthy, at most `seconds`.
async function waitInPage(page, what, seconds, fn, ...args) {
  try {
    return await (await page.waitForFunction(fn, { timeout: seconds * 1000, polling: 100 }, ...args)).jsonValue();
  } catch (e) {
    const seen = await page.evaluate(() => document.getElementById("h-players").parentElement.innerText + document.getElementById("map").outerHTML).catch(() => "?");
    throw new Error(`not within ${seconds} s: ${what} (${e.message}); the page showed:\n${seen}`);
  }
}

async function openPage(browser, url, width, height) {
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => { if (message.type() === "error") problems.push(`console: ${message.text()}`); });
  await page.setViewport({ width, height });
  const response = await page.goto(url, { waitUntil: "load", timeout: 10000 });
  assert.equal(response.status(), 200);
  return { page, problems };
}

function step(text) {
  console.log(`-- ${text}`);
}

async function main() {
  fs.mkdirSync(SHOTS, { recursive: true });
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    // The sandbox needs user namespaces a root CI container doesn't give.
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions"],
    timeout: 30000,
  });
  try {
    const a = await openPage(browser, A_URL, 1280, 720);
    const b = await openPage(browser, B_URL, 1280, 720);

    step("both pages show the voice connection as udp");
    for (const { page } of [a, b]) {
      await waitInPage(page, "transport udp", 20, () => document.getElementById("transport").textContent === "udp");
      assert.equal(await page.$eval("#mumble-connected", (e) => e.textContent), "connected");
    }

    step("the microphone meter moves with A's tone and stays down on B's silent microphone");
    await a.page.bringToFront();
    const meter = () => Number(document.getElementById("mic-meter").getAttribute("aria-valuenow"));
    // The figure and the bar, read together: the level changes several times a second.
    const level = await waitInPage(a.page, "A's meter above 0.05, its bar drawn", 10, () => {
      const value = Number(document.getElementById("mic-meter").getAttribute("aria-valuenow"));
      return value > 0.05 && document.getElementById("mic-meter-fill").getBoundingClientRect().width > 0 && value;
    });
    const silent = await b.page.evaluate(meter);
    assert.ok(silent < 0.02, `B's meter reads ${silent} with a silent microphone (A's: ${level})`);

    step("the map puts A on B's correct side");
    await b.page.bringToFront();
    // A's position and B's heading; the side of B's map A's dot must be drawn on.
    // Each row differs from the one before in side or distance, so a stale map can't pass.
    const sides = [
      { a: [100, 0], yaw: 0, side: "right", distance: 100 },
      { a: [-100, 0], yaw: 0, side: "left", distance: 100 },
      { a: [0, -100], yaw: Math.PI / 2, side: "right", distance: 100 },  // B faces east: south is its right
      { a: [300, 0], yaw: 0, side: "right", distance: 300 },
    ];
    for (const row of sides) {
      await postJson(B_URL, "/pos", { x: 0, y: 0, z: 0, yaw: row.yaw, cell_id: "town" });
      await postJson(A_URL, "/pos", { x: row.a[0], y: row.a[1], z: 0, yaw: 0, cell_id: "town" });
      await waitInPage(b.page, `A drawn on the ${row.side} for ${JSON.stringify(row)}`, 10, (side, distance) => {
        const dots = document.querySelectorAll("#map circle.dot");
        if (dots.length !== 1 || dots[0].textContent !== `alice: ${distance} units`) return false;
        // A stands beside B in every row: clearly off the centre line, and level with B.
        const x = Number(dots[0].getAttribute("cx")), y = Number(dots[0].getAttribute("cy"));
        return Math.abs(y) < 1 && (side === "right" ? x > 1 : x < -1);
      }, row.side, row.distance);
    }
    const cells = await b.page.$eval("#speakers tr", (tr) => Array.from(tr.cells, (td) => td.textContent));
    assert.deepEqual(cells.slice(0, 4), ["alice", "yes", "300 units", "0.00 / 1.00"]);
    await b.page.screenshot({ path: path.join(SHOTS, "voice-page.png"), fullPage: true });

    step("switching B's output through the picker changes the device in use");
    for (const device of ["Speakers A", "Speakers B"]) {
      const options = await b.page.$$eval("#output-device option", (list) => list.map((o) => o.value));
      assert.ok(options.includes(device), `${device} offered in ${options}`);
      await b.page.select("#output-device", device);
      await waitInPage(b.page, `the picker reports ${device}`, 15, (name) =>
        document.getElementById("output-device-result").textContent === `now using ${name}`, device);
      const devices = await getJson(B_URL, "/audio/devices");
      assert.equal(devices.output_current, device);
    }

    step("a narrow window");
    await b.page.setViewport({ width: 420, height: 900 });
    await b.page.screenshot({ path: path.join(SHOTS, "voice-page-narrow.png"), fullPage: true });
    await b.page.setViewport({ width: 1280, height: 720 });

    for (const [name, { problems }] of [["A", a], ["B", b]]) {
      assert.deepEqual(problems, [], `page ${name} reported errors`);
    }

    step("stopping B raises the banner on its page");
    assert.equal(await b.page.$eval("#banner", (e) => e.hidden), true);
    process.kill(B_PID, "SIGTERM");
    await waitInPage(b.page, "the banner", 10, () => {
      const banner = document.getElementById("banner");
      return !banner.hidden && banner.getBoundingClientRect().height > 0;
    });
    assert.match(await b.page.$eval("#banner", (e) => e.textContent), /not answering/);
    await b.page.screenshot({ path: path.join(SHOTS, "voice-page-stopped.png") });
    step("all checks passed");
  } finally {
    await browser.close();
  }
}

main().catch(async (error) => {
  console.error(error);
  if (B_URL) console.error("B's /audio/speakers:", JSON.stringify(await getJson(B_URL, "/audio/speakers").catch((e) => e.message)));
  process.exit(1);
});
