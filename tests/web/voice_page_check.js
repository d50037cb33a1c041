// Drives the voice page in Debian's own Chromium (headless, through puppeteer-core; no browser
// is downloaded). tests/integration/test_voice_page.py starts the peers and three bridges and
// runs this with what it needs in the environment:
//   A_URL, B_URL, C_URL  the pages of bridge A ("alice", a tone in its microphone), B ("bob",
//                   silent microphone, on "Speakers B", recorded) and C (CARL, another tone);
//                   B hears A on its right and C on its left
//   CARL            C's user name: a long one, as servers allow
//   CHROMIUM        the browser (/usr/bin/chromium by default)
//   WEB_TEST_MODULES  the node_modules folder the build installed puppeteer-core into
//   SCREENSHOT_DIR  where the screenshots go
// What only the test's own process can do (measure B's speakers, restart B, freeze the sound
// server) it asks for with a line "@@ {json}" on stdout and reads the answer from stdin.
// Every wait is bounded; the first failed check ends the run with status 1.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const readline = require("node:readline");
const puppeteer = require(path.join(process.env.WEB_TEST_MODULES, "puppeteer-core"));

const { A_URL, B_URL, C_URL, CARL } = process.env;
const SHOTS = process.env.SCREENSHOT_DIR;

const answers = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();

// Asks the test's process to do something; fails when it reports a failure.
async function rig(what, details = {}) {
  console.log(`@@ ${JSON.stringify({ do: what, ...details })}`);
  const { value, done } = await answers.next();
  if (done) throw new Error(`the test's process gave no answer to ${what}`);
  const answer = JSON.parse(value);
  assert.ok(answer.ok, `${what} ${JSON.stringify(details)}: ${answer.error ?? value}`);
  return answer;
}

// The game's side: it posts positions and settings straight to a bridge.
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

const place = (base, x, y, cell = "town", yaw = 0) => postJson(base, "/pos", { x, y, z: 0, yaw, cell_id: cell });

// Waits until fn returns something truthy, at most `seconds`; fn's last failure is reported.
async function waitFor(what, seconds, fn) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    let last;
    try {
      const value = await fn();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`not within ${seconds} s: ${what}${last ? ` (${last.message})` : ""}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Waits until fn (run in the page) returns something truthy, at most `seconds`.
async function waitInPage(page, what, seconds, fn, ...args) {
  try {
    return await (await page.waitForFunction(fn, { timeout: seconds * 1000, polling: 100 }, ...args)).jsonValue();
  } catch (e) {
    // What the page showed, and its own view of the bridge and its polls.
    const seen = await page.evaluate(() => `${document.visibilityState}; link ${JSON.stringify(link)}; polls (period, busy, due) ${JSON.stringify(pollers.map((p) => [p.period, p.busy, p.timer !== null]))}\n${document.querySelector("main").innerText}`).catch((e) => `? ${e.message}`);
    throw new Error(`not within ${seconds} s: ${what} (${e.message}); the page showed:\n${seen}`);
  }
}

// A player's row on the page as {Player, Heard, Distance, ...}, or null. Run in the page,
// where openPage makes it window.rowOf.
function rowOf(name) {
  const row = Array.from(document.querySelectorAll("#speakers tr"))
    .find((tr) => tr.querySelector("td.name").textContent === name);
  if (!row) return null;
  const cells = Object.fromEntries(Array.from(row.cells, (td) => [td.dataset.label, td.textContent]));
  const volume = row.querySelector("input[type=range]"), mute = row.querySelector("input[type=checkbox]");
  return { ...cells, unheard: row.classList.contains("unheard"), volume: volume.value, muted: mute.checked };
}

async function control(page, name, kind) {
  const handle = await page.evaluateHandle((name, kind) => Array.from(document.querySelectorAll("#speakers tr"))
    .find((tr) => tr.querySelector("td.name").textContent === name)?.querySelector(`input[type=${kind}]`), name, kind);
  assert.ok(handle.asElement(), `${name}'s ${kind} on the page`);
  return handle.asElement();
}

async function openPage(browser, url, width, height) {
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    // A request to a bridge that is restarting fails in the network layer: that is expected.
    if (message.type() === "error" && !/net::ERR_(CONNECTION_REFUSED|EMPTY_RESPONSE|CONNECTION_RESET)/.test(message.text())) {
      problems.push(`console: ${message.text()}`);
    }
  });
  await page.evaluateOnNewDocument(`window.rowOf = ${rowOf};`);
  await page.setViewport({ width, height });
  const response = await page.goto(url, { waitUntil: "load", timeout: 30000 });
  assert.equal(response.status(), 200);
  return { page, problems };
}

function step(text) {
  console.log(`-- ${text}`);
}

const near = (a, b) => Math.abs(a - b) < 1e-5;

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

    // Only the page in front is visible, and a hidden page asks the bridge nothing.
    step("both pages show the voice connection as udp");
    for (const { page } of [a, b]) {
      await page.bringToFront();
      await waitInPage(page, "transport udp", 20, () => document.getElementById("transport").textContent === "udp");
      assert.equal(await page.$eval("#mumble-connected", (e) => e.textContent), "connected");
    }

    step("a hidden page asks the bridge nothing, while the one in front polls");
    const asked = { a: 0, b: 0 };
    const countA = () => asked.a++, countB = () => asked.b++;
    a.page.on("request", countA);
    b.page.on("request", countB);
    await new Promise((resolve) => setTimeout(resolve, 2000));
    a.page.off("request", countA);
    b.page.off("request", countB);
    assert.ok(asked.a === 0 && asked.b > 5, `requests in 2 s: hidden A ${asked.a}, B in front ${asked.b}`);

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

    step("the map puts alice on B's correct side");
    await b.page.bringToFront();
    // alice's position and B's heading; the side of B's map her dot must be drawn on. Each row
    // differs from the one before in side or distance, so a stale map can't pass.
    const sides = [
      { a: [100, 0], yaw: 0, side: "right", distance: 100 },
      { a: [-100, 0], yaw: 0, side: "left", distance: 100 },
      { a: [0, -100], yaw: Math.PI / 2, side: "right", distance: 100 },  // B faces east: south is its right
      { a: [300, 0], yaw: 0, side: "right", distance: 300 },
    ];
    for (const row of sides) {
      await place(B_URL, 0, 0, "town", row.yaw);
      await place(A_URL, ...row.a);
      await waitInPage(b.page, `alice drawn on the ${row.side} for ${JSON.stringify(row)}`, 10, (side, distance) => {
        const dot = document.querySelector('#map circle.dot[data-name="alice"]');
        if (!dot || !dot.textContent.startsWith(`alice: ${distance} units, heard`)) return false;
        // alice stands beside B in every row: clearly off the centre line, and level with B.
        const x = Number(dot.getAttribute("cx")), y = Number(dot.getAttribute("cy"));
        return Math.abs(y) < 1 && (side === "right" ? x > 1 : x < -1);
      }, row.side, row.distance);
    }
    await waitInPage(b.page, "alice's row: heard, 300 units, her announced range, on the right", 10, () => {
      const row = rowOf("alice");
      return JSON.stringify(row && [row.Heard, row.Distance, row.Range, row["Left / right"]]) ===
        JSON.stringify(["yes", "300 units", "2100 (announced)", "0.00 / 1.00"]);
    });
    await b.page.screenshot({ path: path.join(SHOTS, "voice-page.png"), fullPage: true });

    step("near and far players both stay apart from the centre and inside the map, labels apart");
    await place(A_URL, 2000, 0);
    await place(C_URL, -300, 0);
    const spread = await waitInPage(b.page, "alice at 2000 and carl at 300 units on the map", 10, (carl) => {
      const dot = (name) => document.querySelector(`#map circle.dot[data-name="${name}"]`);
      const [x, y] = [dot("alice"), dot(carl)];
      if (!x || !y || !x.textContent.startsWith("alice: 2000 units") || !y.textContent.startsWith(`${carl}: 300 units`)) return false;
      const labels = Array.from(document.querySelectorAll("#map text.label"), (t) => t.getBoundingClientRect());
      return { alice: Math.hypot(x.getAttribute("cx"), x.getAttribute("cy")), carl: Math.hypot(y.getAttribute("cx"), y.getAttribute("cy")),
               labels: labels.map((r) => [r.left, r.top, r.right, r.bottom]),
               map: Object.values(document.getElementById("map").getBoundingClientRect().toJSON()).slice(0, 4) };
    }, CARL);
    // The map is 100 across from the centre to the edge.
    assert.ok(spread.alice < 100 && spread.carl > 30, `alice ${spread.alice}, carl ${spread.carl} from the centre`);
    const [mapX, mapY, mapW, mapH] = spread.map;
    for (const [i, [l, t, r, bo]] of spread.labels.entries()) {
      assert.ok(l >= mapX && t >= mapY && r <= mapX + mapW && bo <= mapY + mapH, `label ${i} inside the map: ${spread.labels[i]} in ${spread.map}`);
      for (const [l2, t2, r2, b2] of spread.labels.slice(i + 1)) {
        assert.ok(r <= l2 || r2 <= l || bo <= t2 || b2 <= t, `labels overlap: ${spread.labels}`);
      }
    }

    step("alice's own volume and mute on B's page change her level in B's speakers, not carl's");
    await place(A_URL, 100, 0);
    await place(C_URL, -100, 0);
    await rig("levels", { left: 1, right: 1 });
    await (await control(b.page, "alice", "range")).focus();
    for (let i = 0; i < 3; i++) await b.page.keyboard.press("PageDown");  // a tenth of the range each
    await waitFor("alice at volume 0.4 in B", 10, async () => near((await getJson(B_URL, "/audio/players")).players.alice?.volume, 0.4));
    await waitInPage(b.page, "alice's figure 0.40", 10, () => rowOf("alice")?.Volume === "0.40");
    await rig("levels", { left: 1, right: 0.4 });
    await (await control(b.page, "alice", "checkbox")).click();
    await b.page.mouse.move(1, 1);
    await waitFor("alice muted in B", 10, async () => (await getJson(B_URL, "/audio/players")).players.alice?.muted);
    await waitInPage(b.page, "alice's row: muted by the player", 10, () => {
      const row = rowOf("alice");
      return row?.Heard === "no: muted by the player" && row.unheard && row.muted;
    });
    await rig("levels", { left: 1, right: 0 });

    step("an arrow key on the output picker only marks a pick; Enter switches to the System default");
    await b.page.focus("#output-device");
    await b.page.keyboard.press("ArrowUp");  // Speakers B to Speakers A
    await waitInPage(b.page, "the pick marked as not switched yet", 10, () =>
      document.getElementById("output-device-result").textContent.startsWith("Not switched yet"));
    assert.equal((await getJson(B_URL, "/audio/devices")).output_choice, "Speakers B");
    await b.page.keyboard.press("ArrowUp");  // System default
    await b.page.keyboard.press("Enter");
    await waitInPage(b.page, "switched to the system default", 15, () =>
      document.getElementById("output-device-result").textContent === "now using the system default, Speakers A");
    assert.equal(await b.page.evaluate(() => document.activeElement.id), "output-device");
    const chosen = await getJson(B_URL, "/audio/devices");
    assert.deepEqual([chosen.output_choice, chosen.output_current], [null, "Speakers A"]);

    step("after a restart of B: alice's volume and mute hold, the System default is kept and follows a new default");
    const uptime = await b.page.$eval("#uptime", (e) => e.textContent);
    await rig("restart_b");
    await waitInPage(b.page, "the page on the new bridge, alice muted at 0.40, System default", 20, (before) => {
      const row = rowOf("alice");
      return document.getElementById("uptime").textContent !== before && document.getElementById("banner").hidden &&
        row?.muted && row.Volume === "0.40" && document.getElementById("output-device").value === "" &&
        document.getElementById("output-device-now").textContent.startsWith("System default: now Speakers A");
    }, uptime);
    await rig("default_output", { sink: "out_b" });
    await waitInPage(b.page, "the System default now on Speakers B", 15, () =>
      document.getElementById("output-device-now").textContent.startsWith("System default: now Speakers B"));
    await rig("levels", { left: 1, right: 0 });
    await (await control(b.page, "alice", "checkbox")).click();
    await b.page.mouse.move(1, 1);
    await rig("levels", { left: 1, right: 0.4 });

    step("a player out of range and one in another cell say why they are not heard");
    await place(A_URL, 3000, 0);
    await place(C_URL, -100, 0, "dungeon");
    await waitInPage(b.page, "both reasons, both dots hollow", 10, (carl) => {
      const [x, y] = [rowOf("alice"), rowOf(carl)];
      return x?.Heard === "no: beyond range" && y?.Heard === "no: another cell" && x.unheard && y.unheard &&
        document.querySelectorAll("#map circle.dot.unheard").length === 2;
    }, CARL);
    await place(A_URL, 100, 0);
    await place(C_URL, -100, 0);
    // A volume set by another caller shows on the row: slider and figure.
    await postJson(B_URL, "/audio/player", { name: "alice", volume: 1.5 });
    await waitInPage(b.page, "alice's slider at 1.5 from elsewhere", 10, () => {
      const row = rowOf("alice");
      return row?.volume === "1.5" && row.Volume === "1.50";
    });

    step("a control the player holds keeps its value while the game changes it; otherwise it follows");
    await a.page.bringToFront();
    await a.page.click("#mute_output");
    await a.page.mouse.move(1, 1);
    await waitFor("A's output muted from its page", 10, async () => (await getJson(A_URL, "/audio/settings")).mute_output);
    for (const value of [false, true, false]) {
      await postJson(A_URL, "/audio/settings", { mute_output: value });
      await waitInPage(a.page, `the box follows the game: ${value}`, 10, (v) => document.getElementById("mute_output").checked === v, value);
    }
    await a.page.hover("#mute_output");
    await postJson(A_URL, "/audio/settings", { mute_output: true });
    await waitInPage(a.page, "the held box says what the bridge has", 10, () => !document.getElementById("mute_output-theirs").hidden);
    assert.equal(await a.page.$eval("#mute_output", (e) => e.checked), false);
    await a.page.mouse.move(1, 1);
    await waitInPage(a.page, "the box let go follows the bridge", 10, () => document.getElementById("mute_output").checked);
    // A focused slider still follows, showing the bridge's exact value; a key moves on from it.
    await a.page.focus("#gain_output");
    await postJson(A_URL, "/audio/settings", { gain_output: 1.03 });
    await waitInPage(a.page, "the slider and figure at the game's 1.03", 10, () =>
      document.getElementById("gain_output").value === "1.03" && document.getElementById("gain_output-value").textContent === "1.03");
    await a.page.keyboard.press("ArrowRight");  // a hundredth of the range: 0.04
    await waitFor("A's output gain 1.07", 10, async () => near((await getJson(A_URL, "/audio/settings")).gain_output, 1.07));
    await a.page.hover("#gain_output");
    await postJson(A_URL, "/audio/settings", { gain_output: 0.25 });
    await waitInPage(a.page, "the held slider's figure shows the bridge's 0.25", 10, () =>
      document.getElementById("gain_output-value").textContent === "0.25");
    assert.equal(await a.page.$eval("#gain_output", (e) => e.value), "1.07");
    await a.page.mouse.move(1, 1);
    await waitInPage(a.page, "the slider let go follows the bridge", 10, () => document.getElementById("gain_output").value === "0.25");

    step("a frozen sound server: a device switch shows a wait, then its outcome; the bridge is not 'down'");
    await b.page.bringToFront();
    await rig("pause_pulse");
    try {
      await b.page.select("#output-device", "Speakers A");
      await b.page.focus("#output-device");
      await b.page.keyboard.press("Enter");
      // Longer than a page that gave up after 2.5 s, yet shorter than the sound server's own
      // time-out in the bridge: the page says it waits, and nothing else.
      const until = Date.now() + 3000;
      while (Date.now() < until) {
        const seen = await b.page.evaluate(() => ({
          banner: !document.getElementById("banner").hidden,
          result: document.getElementById("output-device-result").textContent,
          failed: Array.from(document.querySelectorAll(".result.failed"), (e) => e.textContent),
        }));
        assert.ok(!seen.banner && seen.result.startsWith("switching to Speakers A…") && seen.failed.length === 0,
                  `while the sound server is frozen: ${JSON.stringify(seen)}`);
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
    } finally {
      await rig("resume_pulse");
    }
    await waitInPage(b.page, "the switch done once the sound server is back", 15, () =>
      document.getElementById("output-device-result").textContent === "now using Speakers A");

    step("no sideways scrolling at 320, 400, 1280 and 1920 px; wide windows are filled");
    for (const width of [320, 400, 1280, 1920]) {
      await b.page.setViewport({ width, height: 900 });
      await waitInPage(b.page, `everything within ${width} px and the cards filling the width`, 10, () => {
        const width = document.documentElement.clientWidth;
        const outside = Array.from(document.querySelectorAll("body *"))
          .filter((e) => !e.closest("svg") && e.getClientRects().length)
          .filter((e) => { const r = e.getBoundingClientRect(); return r.right > width + 0.5 || r.left < -0.5; });
        // The first row of cards reaches the right edge: no columns are left empty.
        const cards = Array.from(document.querySelectorAll("main section"), (s) => s.getBoundingClientRect());
        const firstRow = cards.filter((r) => Math.abs(r.top - cards[0].top) < 1).map((r) => r.right);
        return document.documentElement.scrollWidth <= width && outside.length === 0 && Math.max(...firstRow) > width - 48;
      });
      if (width === 320) await b.page.screenshot({ path: path.join(SHOTS, "voice-page-320.png"), fullPage: true });
    }
    await b.page.setViewport({ width: 1280, height: 720 });

    step("every control has a name for assistive technology");
    const controls = await b.page.$$eval("main input, main select, main button", (list) => list.length);
    const named = [];
    const walk = (node) => {
      if (["button", "checkbox", "combobox", "slider", "spinbutton", "textbox"].includes(node.role)) {
        assert.ok(node.name && node.name.trim(), `a ${node.role} without a name: ${JSON.stringify(node)}`);
        named.push(node.name);
      }
      for (const child of node.children ?? []) walk(child);
    };
    walk(await b.page.accessibility.snapshot());
    assert.equal(named.length, controls, `named: ${named}`);
    for (const name of ["Volume for alice", "Mute alice", `Volume for ${CARL}`, `Mute ${CARL}`, "Use this output device"]) {
      assert.ok(named.includes(name), `${name} among ${named}`);
    }

    for (const [name, { problems }] of [["A", a], ["B", b]]) {
      assert.deepEqual(problems, [], `page ${name} reported errors`);
    }

    step("stopping B raises the banner on its page, greys the figures and disables the controls");
    assert.equal(await b.page.$eval("#banner", (e) => e.hidden), true);
    await rig("stop_b");
    await waitInPage(b.page, "the banner, controls disabled", 10, () => {
      const banner = document.getElementById("banner");
      return !banner.hidden && banner.getBoundingClientRect().height > 0 && document.body.classList.contains("down") &&
        Array.from(document.querySelectorAll("main input, main select, main button")).every((c) => c.disabled);
    });
    assert.match(await b.page.$eval("#banner", (e) => e.textContent), /not answering/);
    await b.page.screenshot({ path: path.join(SHOTS, "voice-page-stopped.png") });
    step("all checks passed");
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), async (error) => {
  console.error(error);
  if (B_URL) console.error("B's /audio/speakers:", JSON.stringify(await getJson(B_URL, "/audio/speakers").catch((e) => e.message)));
  process.exit(1);
});
