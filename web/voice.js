// The voice page's script: it polls the bridge's own API from the page's origin and changes
// settings through it. Everything a server or another player can name (user names, device
// names, error texts) reaches the page as text nodes only, never as markup.
"use strict";

const POLL_STATUS_MS = 1000;
const POLL_MIC_MS = 150;
const POLL_SLOW_MS = 5000;     // devices and ranges change rarely
const REQUEST_TIMEOUT_MS = 2500;
const SPARK_SECONDS = 30;
const SVG = "http://www.w3.org/2000/svg";

const $ = (id) => document.getElementById(id);

// --- talking to the bridge ---------------------------------------------------------------

class NoAnswer extends Error {}

// Resolves to the answer (parsed JSON, text, or null for an empty body) of a 2xx; throws
// NoAnswer when the bridge can't be reached and Error with the bridge's text for a refusal.
async function call(method, path, body) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
  let response;
  try {
    response = await fetch(path, {
      method,
      signal: controller.signal,
      cache: "no-store",
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch (e) {
    throw new NoAnswer(String(e));
  } finally {
    clearTimeout(timer);
  }
  const text = await response.text().catch(() => "");
  if (!response.ok) throw new Error(text || `${response.status} ${response.statusText}`);
  if (!text) return null;
  return (response.headers.get("content-type") || "").startsWith("application/json") ? JSON.parse(text) : text;
}

// --- reachability and the banner ---------------------------------------------------------

const link = { up: null, downSince: 0 };

function answered() {
  if (link.up === true) return;
  const wasDown = link.up === false;
  link.up = true;
  $("banner").hidden = true;
  setText("link-state", "connected to the bridge");
  $("link-state").className = "state ok";
  // Back after an outage (the bridge may be a new process): read everything again.
  if (wasDown) refreshSlow();
}

function unanswered() {
  if (link.up === false) return;
  link.up = false;
  link.downSince = Date.now();
  $("banner").hidden = false;
  setText("link-state", "the bridge is not answering");
  $("link-state").className = "state down";
  setText("banner-since", `(since ${new Date(link.downSince).toLocaleTimeString()})`);
  setMeter(0);
}

// Runs one poll; an unreachable bridge raises the banner, any answer lowers it.
async function poll(task) {
  try {
    await task();
    answered();
  } catch (e) {
    if (e instanceof NoAnswer) unanswered();
    else console.warn(e);
  }
}

function every(ms, task) {
  let busy = false;
  const tick = async () => {
    if (busy) return;  // a slow answer never piles requests up
    busy = true;
    try { await poll(task); } finally { busy = false; }
  };
  tick();
  return setInterval(tick, ms);
}

// --- small view helpers --------------------------------------------------------------------

function setText(id, text) {
  const element = $(id);
  if (element.textContent !== text) element.textContent = text;
}

function flag(id, value, yes, no) {
  setText(id, value ? yes : no);
  $(id).className = value ? "good" : "bad";
}

function age(ms) {
  if (ms === null || ms === undefined) return "never";
  if (ms < 1000) return `${ms} ms ago`;
  if (ms < 120000) return `${(ms / 1000).toFixed(1)} s ago`;
  return `${Math.round(ms / 60000)} min ago`;
}

function duration(seconds) {
  const h = Math.floor(seconds / 3600), m = Math.floor(seconds / 60) % 60, s = seconds % 60;
  return h ? `${h} h ${m} min ${s} s` : m ? `${m} min ${s} s` : `${s} s`;
}

function showResult(id, ok, text) {
  setText(id, text);
  $(id).className = `result ${ok ? "ok" : "failed"}`;
}

// --- connection ----------------------------------------------------------------------------

async function refreshStatus() {
  const [health, diag] = await Promise.all([call("GET", "/health"), call("GET", "/audio/diag")]);
  setText("uptime", duration(health.uptime_secs));
  setText("pos-age", health.last_pos_age_ms === null ? "none yet" : `last ${age(health.last_pos_age_ms)}`);
  flag("mumble-connected", diag.mumble_connected, "connected", "not connected");
  setText("transport", diag.voice_transport);
  $("transport").className = diag.voice_transport === "udp" ? "good" : "bad";
  setText("udp-counts", `${diag.udp_good} / ${diag.udp_late} / ${diag.udp_lost}`);
  setText("udp-ping", diag.voice_transport === "udp" || diag.udp_ping_ms ? `${diag.udp_ping_ms.toFixed(1)} ms` : "—");
  setText("packets-sent", `${diag.voice_packets_sent} (last ${age(diag.last_sent_age_ms)})`);
  setText("packets-recv", `${diag.voice_packets_recv} (last ${age(diag.last_recv_age_ms)})`);
  setText("streams", `${diag.capture_ok ? "running" : "stopped"} / ${diag.playback_ok ? "running" : "stopped"}`);
  setText("jitter", `${diag.audio_underruns} / ${diag.audio_priming}`);
  $("playback-error").hidden = !diag.playback_error;
  setText("playback-error", diag.playback_error ? `Playback: ${diag.playback_error}` : "");
  showSettings(diag.settings);
}

// --- settings: gains, mutes, gate -----------------------------------------------------------

const TOGGLES = ["mute_input", "hard_mute", "mute_output", "output_gate_open"];
const GAINS = ["gain_input", "gain_output"];

// The bridge's values, except on the control the player is working with right now.
function showSettings(settings) {
  for (const name of TOGGLES) {
    const box = $(name);
    if (document.activeElement !== box) box.checked = settings[name];
  }
  for (const name of GAINS) {
    const slider = $(name);
    if (document.activeElement !== slider) slider.value = settings[name];
    setText(`${name}-value`, Number(slider.value).toFixed(2));
  }
}

async function changeSetting(patch) {
  try {
    showSettings(await call("POST", "/audio/settings", patch));
    answered();
  } catch (e) {
    if (e instanceof NoAnswer) unanswered();
  }
}

function wireSettings() {
  for (const name of TOGGLES) {
    $(name).addEventListener("change", (event) => changeSetting({ [name]: event.target.checked }));
  }
  for (const name of GAINS) {
    const slider = $(name);
    slider.addEventListener("input", () => setText(`${name}-value`, Number(slider.value).toFixed(2)));
    slider.addEventListener("change", () => changeSetting({ [name]: Number(slider.value) }));
  }
}

// --- microphone meter ----------------------------------------------------------------------

function setMeter(level) {
  const clamped = Math.max(0, Math.min(1, level));
  $("mic-meter-fill").style.width = `${(clamped * 100).toFixed(1)}%`;
  $("mic-meter").setAttribute("aria-valuenow", clamped.toFixed(3));
  setText("mic-level", clamped.toFixed(2));
}

async function refreshMic() {
  setMeter((await call("GET", "/audio/mic_level")).level);
}

// --- devices --------------------------------------------------------------------------------

const DEFAULT_DEVICE = "";  // the option value that asks for the system's default device

function fillPicker(id, names, current) {
  const select = $(id);
  if (document.activeElement === select) return;  // don't move the list under the player's keys
  const wanted = [DEFAULT_DEVICE, ...names];
  const have = Array.from(select.options, (option) => option.value);
  if (have.length !== wanted.length || have.some((value, i) => value !== wanted[i])) {
    select.replaceChildren(...wanted.map((name) => {
      const option = document.createElement("option");
      option.value = name;
      option.textContent = name === DEFAULT_DEVICE ? "System default" : name;
      return option;
    }));
  }
  select.value = current !== null && names.includes(current) ? current : DEFAULT_DEVICE;
}

async function refreshDevices() {
  const devices = await call("GET", "/audio/devices");
  fillPicker("input-device", devices.input_devices, devices.input_current);
  fillPicker("output-device", devices.output_devices, devices.output_current);
}

async function switchDevice(kind, select, resultId) {
  showResult(resultId, true, "switching…");
  select.disabled = true;
  try {
    const answer = await call("POST", "/audio/device", { kind, name: select.value || null });
    answered();
    if (answer.ok) showResult(resultId, true, `now using ${answer.selected}`);
    else showResult(resultId, false, answer.error);
  } catch (e) {
    if (e instanceof NoAnswer) unanswered();
    showResult(resultId, false, e.message);
  } finally {
    select.disabled = false;
  }
  await poll(refreshDevices);
}

function wireDevices() {
  $("input-device").addEventListener("change", (e) => switchDevice("input", e.target, "input-device-result"));
  $("output-device").addEventListener("change", (e) => switchDevice("output", e.target, "output-device-result"));
  $("save").addEventListener("click", async () => {
    try {
      await call("POST", "/audio/save", {});
      answered();
      showResult("save-result", true, `saved at ${new Date().toLocaleTimeString()}`);
    } catch (e) {
      if (e instanceof NoAnswer) unanswered();
      showResult("save-result", false, `not saved: ${e.message}`);
    }
  });
}

// --- ranges ---------------------------------------------------------------------------------

// The player's own range as the bridge last gave it; null until it has answered.
let ownRange = null;

async function refreshRanges() {
  const [voice, sources] = await Promise.all([call("GET", "/audio/voice-range"), call("GET", "/audio/source-range")]);
  ownRange = voice.range_units;
  if (document.activeElement !== $("voice-range")) $("voice-range").value = voice.range_units;
  const rows = Object.entries(sources.ranges).sort(([a], [b]) => a.localeCompare(b)).map(([name, range]) => {
    const row = document.createElement("tr");
    for (const text of [name, String(range)]) {
      const cell = document.createElement("td");
      cell.textContent = text;
      row.append(cell);
    }
    return row;
  });
  $("source-ranges").replaceChildren(...rows);
}

async function submitRange(event, path, body, resultId, done) {
  event.preventDefault();
  try {
    const answer = await call("POST", path, body);
    answered();
    showResult(resultId, true, done(answer));
  } catch (e) {
    if (e instanceof NoAnswer) unanswered();
    showResult(resultId, false, e.message);
  }
  await poll(refreshRanges);
}

function wireRanges() {
  $("voice-range-form").addEventListener("submit", (event) =>
    submitRange(event, "/audio/voice-range", { range_units: Number($("voice-range").value) }, "voice-range-result",
                (answer) => `range set to ${answer.range_units}`));
  $("source-range-form").addEventListener("submit", (event) =>
    submitRange(event, "/audio/source-range",
                { name: $("source-name").value, range_units: Number($("source-range").value) },
                "source-range-result", () => `range for ${$("source-name").value} set`));
}

// --- players: map, table and buffer sparklines ----------------------------------------------

const history = new Map();  // session -> [{t, depth, target}], the last SPARK_SECONDS

function svg(tag, attributes, parent) {
  const element = document.createElementNS(SVG, tag);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, String(value));
  if (parent) parent.append(element);
  return element;
}

function speakerName(speaker) {
  return speaker.name ?? `session ${speaker.session}`;
}

// A radius that keeps everyone on the map: the farthest player or range, with a margin.
function mapReach(speakers) {
  let reach = ownRange ?? 0;
  for (const s of speakers) {
    if (s.distance !== null) reach = Math.max(reach, Math.hypot(s.right, s.ahead) * 1.15);
  }
  return reach > 0 ? reach : 1;
}

function drawMap(speakers) {
  const map = $("map");
  const reach = mapReach(speakers);
  const scale = 100 / reach;  // the map is 100 units from the centre to the edge
  map.replaceChildren();
  svg("circle", { class: "ring", cx: 0, cy: 0, r: 100 }, map);
  if (ownRange !== null) svg("circle", { class: "own-range", cx: 0, cy: 0, r: ownRange * scale }, map);
  for (const s of speakers) {
    if (s.distance === null) continue;
    svg("circle", { class: "speaker-range", cx: s.right * scale, cy: -s.ahead * scale, r: s.range_units * scale }, map);
  }
  // The listener: a triangle pointing up, the way they face.
  svg("path", { class: "me", d: "M 0 -7 L 5 5 L 0 2.5 L -5 5 Z" }, map);
  for (const s of speakers) {
    if (s.distance === null) continue;
    const x = s.right * scale, y = -s.ahead * scale;
    const dot = svg("circle", { class: s.playing ? "dot playing" : "dot", cx: x, cy: y, r: 4.5,
                                "data-session": s.session, "data-side": s.right > 0 ? "right" : s.right < 0 ? "left" : "ahead" }, map);
    svg("title", {}, dot).textContent = `${speakerName(s)}: ${Math.round(s.distance)} units`;
    const label = svg("text", { class: "label", x: x + 6, y: y + 3 }, map);
    label.textContent = speakerName(s);
  }
  svg("text", { class: "scale", x: -106, y: 106 }, map).textContent = `edge: ${Math.round(reach)} units`;
}

function sparkline(points) {
  const width = 160, height = 32;
  const top = Math.max(20, ...points.map((p) => Math.max(p.depth, p.target)));
  const now = performance.now();
  const xy = (p, key) =>
    `${(width - (now - p.t) / (SPARK_SECONDS * 1000) * width).toFixed(1)},${(height - 1 - p[key] / top * (height - 2)).toFixed(1)}`;
  const chart = svg("svg", { class: "spark", viewBox: `0 0 ${width} ${height}`, role: "img" });
  svg("title", {}, chart).textContent = `depth ${points.at(-1).depth} ms, target ${points.at(-1).target} ms; scale ${top} ms`;
  svg("polyline", { class: "target", points: points.map((p) => xy(p, "target")).join(" ") }, chart);
  svg("polyline", { class: "depth", points: points.map((p) => xy(p, "depth")).join(" ") }, chart);
  return chart;
}

function cell(row, content) {
  const td = document.createElement("td");
  if (typeof content === "string") td.textContent = content;
  else td.append(content);
  row.append(td);
}

async function refreshSpeakers() {
  const { speakers } = await call("GET", "/audio/speakers");
  const now = performance.now();
  const seen = new Set();
  for (const s of speakers) {
    seen.add(s.session);
    const points = history.get(s.session) ?? [];
    points.push({ t: now, depth: s.depth_ms, target: s.target_ms });
    while (points.length && now - points[0].t > SPARK_SECONDS * 1000) points.shift();
    history.set(s.session, points);
  }
  for (const session of history.keys()) if (!seen.has(session)) history.delete(session);

  const rows = speakers.map((s) => {
    const row = document.createElement("tr");
    row.dataset.session = s.session;
    cell(row, speakerName(s));
    cell(row, s.playing ? "yes" : s.priming ? "starting" : "no");
    cell(row, s.distance === null ? "unknown" : `${Math.round(s.distance)} units`);
    cell(row, `${s.gain_left.toFixed(2)} / ${s.gain_right.toFixed(2)}`);
    cell(row, sparkline(history.get(s.session)));
    return row;
  });
  $("speakers").replaceChildren(...rows);
  $("speakers-empty").hidden = speakers.length > 0;
  drawMap(speakers);
}

// --- start ----------------------------------------------------------------------------------

async function refreshSlow() {
  await Promise.all([poll(refreshDevices), poll(refreshRanges)]);
}

async function refreshIdentity() {
  const { mumble_username } = await call("GET", "/audio/identity");
  setText("identity", mumble_username || "(none: no voice connection)");
}

document.addEventListener("DOMContentLoaded", () => {
  wireSettings();
  wireDevices();
  wireRanges();
  poll(refreshIdentity);
  every(POLL_STATUS_MS, async () => { await refreshStatus(); await refreshSpeakers(); });
  every(POLL_MIC_MS, refreshMic);
  every(POLL_SLOW_MS, async () => { await refreshDevices(); await refreshRanges(); await refreshIdentity(); });
});
