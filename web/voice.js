// The voice page's script: it polls the bridge's own API from the page's origin and changes
// settings through it. Everything a server or another player can name (user names, device
// names, error texts) reaches the page as text nodes only, never as markup.
"use strict";

const POLL_STATUS_MS = 1000;
const POLL_MIC_MS = 150;
const POLL_SLOW_MS = 5000;       // devices and ranges change rarely
const BACKOFF_MAX_MS = 5000;     // while the bridge is down, asked at most this far apart
// The bridge answers at once except where it waits for the sound system: up to 3 s for the
// device lists and 8 s for a device switch. The page waits well beyond each, so a slow sound
// system shows as a wait and never as a bridge that stopped.
const TIMEOUT_MS = 5000;
const DEVICE_LIST_TIMEOUT_MS = 6000;
const DEVICE_SWITCH_TIMEOUT_MS = 12000;
const KEY_HOLD_MS = 1500;        // a control the player works with keys is theirs this long after
const SPARK_SECONDS = 30;
const SVG = "http://www.w3.org/2000/svg";

const $ = (id) => document.getElementById(id);

// --- talking to the bridge ---------------------------------------------------------------

// The bridge gave no answer (stopped, unreachable, or too slow); the message says which.
class NoAnswer extends Error {}
// The bridge answered with a refusal; the message is its own text.
class Refused extends Error {}

// Counts the changes the page made; a poll that was under way across one may carry the value
// from before it, and is not shown on the controls.
let changes = 0;

async function call(method, path, body, timeoutMs = TIMEOUT_MS) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  const lost = (what) =>
    new NoAnswer(controller.signal.aborted ? `no answer within ${timeoutMs / 1000} s` : what);
  try {
    let response;
    try {
      response = await fetch(path, {
        method,
        signal: controller.signal,
        cache: "no-store",
        headers: body === undefined ? {} : { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
    } catch {
      throw lost("the bridge could not be reached");
    }
    let text;
    try {
      text = await response.text();
    } catch {
      throw lost("the answer was cut off");
    }
    if (!response.ok) throw new Refused(text.trim() || `${response.status} ${response.statusText}`);
    if (!text) return null;
    return (response.headers.get("content-type") || "").startsWith("application/json") ? JSON.parse(text) : text;
  } finally {
    clearTimeout(timer);
  }
}

// --- reachability, the banner, and polling -------------------------------------------------

// up: null until the first answer; failures: status polls missed in a row.
const link = { up: null, downSince: 0, failures: 0, uptime: null };
const pollers = [];

function setLink(up) {
  link.failures = up ? 0 : link.failures + 1;
  if (link.up === up) return;
  const wasDown = link.up === false;
  link.up = up;
  document.body.classList.toggle("down", !up);
  $("banner").hidden = up;
  setText("link-state", up ? "connected to the bridge" : "the bridge is not answering");
  $("link-state").className = up ? "state ok" : "state down";
  if (!up) {
    for (const p of pollers) if (!p.probe) kick(p, null);
    link.downSince = Date.now();
    setText("banner-since", `(since ${new Date(link.downSince).toLocaleTimeString()})`);
    setMeter(0);
  }
  enableControls();
  // Back after an outage: the bridge may be a new process, so everything is read again, and
  // the polls that waited for it start again.
  if (up && wasDown) {
    for (const p of pollers) if (!p.probe) kick(p);
  }
}

// A poll: `task` every `period` ms while the page is visible. The probe decides whether the
// bridge is up; while it is down, the others wait and the probe backs off.
function poller(period, task, probe = false) {
  const p = { period, task, probe, timer: null, busy: false };
  pollers.push(p);
  return p;
}

function kick(p, delay = 0) {
  clearTimeout(p.timer);
  p.timer = null;
  if (document.hidden || delay === null || p.busy) return;
  p.timer = setTimeout(() => runPoll(p), delay);
}

async function runPoll(p) {
  p.timer = null;
  if (p.busy) return;
  p.busy = true;
  try {
    await p.task();
    if (p.probe) setLink(true);
  } catch (e) {
    if (!(e instanceof NoAnswer)) console.warn(e);
    else if (p.probe) setLink(false);
    else if (link.up !== false && !probe.busy) kick(probe);  // let the probe tell whether the bridge is gone
  } finally {
    p.busy = false;
  }
  if (link.up !== false) kick(p, p.period);
  else if (p.probe) kick(p, Math.min(BACKOFF_MAX_MS, p.period * 2 ** (link.failures - 1)));
}

// A hidden tab asks nothing; shown again, it asks at once.
document.addEventListener("visibilitychange", () => {
  for (const p of pollers) {
    if (document.hidden) kick(p, null);
    else if (link.up !== false || p.probe) kick(p);
  }
});

// --- small view helpers --------------------------------------------------------------------

function setText(id, text) {
  const element = typeof id === "string" ? $(id) : id;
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

// A gain or volume as the bridge holds it: two decimals when that is exact, else every digit.
function exact(value) {
  const two = value.toFixed(2);
  return Number(two) === value ? two : String(value);
}

function showResult(id, ok, text) {
  setText(id, text);
  $(id).className = `result ${ok === null ? "" : ok ? "ok" : "failed"}`;
}

// What went wrong with a change, in words: the bridge's own text for a refusal.
function failure(e) {
  if (e instanceof NoAnswer) return `the bridge did not answer (${e.message})`;
  if (e instanceof Refused) return `the bridge refused: ${e.message}`;
  return String(e.message || e);
}

// Changes of one thing (the settings, one player, ...) leave one after another: the browser
// would send quick ones over parallel connections, and the bridge could take the last first.
const lanes = new Map();

// A change the player asked for; a bridge that can't be reached sets the probe going.
function change(method, path, body, timeoutMs, lane = path) {
  const run = (lanes.get(lane) ?? Promise.resolve()).then(async () => {
    changes++;
    try {
      return await call(method, path, body, timeoutMs);
    } catch (e) {
      if (e instanceof NoAnswer) kick(probe);
      throw e;
    } finally {
      changes++;
    }
  });
  const tail = run.catch(() => {});
  lanes.set(lane, tail);
  tail.then(() => { if (lanes.get(lane) === tail) lanes.delete(lane); });
  return run;
}

// --- whose value a control shows ------------------------------------------------------------

// A control shows the bridge's value (the game changes settings too) except while the player
// holds it: the pointer is on it or pressed on it, they are typing in it, they worked it with keys
// a moment ago, or the change they made is on its way. A control that was merely clicked or
// focused last follows the bridge again.
const hold = { pressed: null, keyed: new WeakMap(), sending: new Set() };

function held(control) {
  if (hold.sending.has(control)) return true;
  const area = control.closest("label, .hold") ?? control;
  if (area.matches(":hover")) return true;
  if (hold.pressed && area.contains(hold.pressed)) return true;
  if (document.activeElement !== control) return false;
  if (control.type === "text" || control.type === "number") return true;
  return performance.now() - (hold.keyed.get(control) ?? -Infinity) < KEY_HOLD_MS;
}

function wireHolding() {
  document.addEventListener("pointerdown", (e) => { hold.pressed = e.target; }, true);
  for (const type of ["pointerup", "pointercancel"]) {
    document.addEventListener(type, () => { hold.pressed = null; followBridge(); }, true);
  }
  document.addEventListener("keydown", (e) => {
    if (e.target instanceof HTMLInputElement) hold.keyed.set(e.target, performance.now());
  }, true);
  // Let go: show the bridge's values at once rather than at the next poll.
  document.addEventListener("pointerover", followBridge, true);
  document.addEventListener("focusout", () => setTimeout(followBridge), true);
}

function followBridge() {
  if (latest.settings) showSettings(latest.settings);
  for (const row of rows.values()) showPlayerControls(row);
}

// Sets a control to the bridge's value unless the player holds it. A held checkbox that
// differs says what the bridge has meanwhile (in `theirs`).
function follow(control, value, theirs) {
  const checkbox = control.type === "checkbox";
  const shown = checkbox ? control.checked : Number(control.value);
  const keep = held(control);
  if (!keep && shown !== value) {
    if (checkbox) control.checked = value;
    else control.value = value;
  }
  if (theirs) {
    theirs.hidden = !keep || shown === value;
    setText(theirs, checkbox ? `(the bridge now has it ${value ? "on" : "off"})` : "");
  }
}

// Controls do nothing while the bridge is down; a device switch under way keeps its own.
function enableControls() {
  const down = link.up === false;
  for (const control of document.querySelectorAll("main input, main select, main button")) {
    control.disabled = down;
  }
}

// --- connection ----------------------------------------------------------------------------

// The bridge's last answers, for redrawing without asking again.
const latest = { settings: null, players: [], speakers: [], sourceRanges: {} };

async function refreshStatus() {
  const serial = changes;
  const [health, diag] = await Promise.all([call("GET", "/health"), call("GET", "/audio/diag")]);
  // A bridge that started again while the page looked away: read what it keeps again.
  if (link.uptime !== null && health.uptime_secs < link.uptime) kick(slow);
  link.uptime = health.uptime_secs;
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
  if (serial === changes) showSettings(diag.settings);
}

// --- settings: gains, mutes, gate -----------------------------------------------------------

const TOGGLES = ["mute_input", "hard_mute", "mute_output", "output_gate_open"];
const GAINS = ["gain_input", "gain_output"];

function showSettings(settings) {
  latest.settings = settings;
  for (const name of TOGGLES) follow($(name), settings[name], $(`${name}-theirs`));
  for (const name of GAINS) {
    const slider = $(name);
    follow(slider, settings[name]);
    // The figure is the bridge's exact value, but for a drag under way.
    if (!(hold.pressed && slider.closest("label").contains(hold.pressed))) setText(`${name}-value`, exact(settings[name]));
  }
}

// Sends the player's change of `control`; the bridge's answer is what the page shows then.
async function sending(control, request) {
  hold.sending.add(control);
  try {
    return await request;
  } finally {
    hold.sending.delete(control);
  }
}

async function changeSetting(control, patch) {
  try {
    showSettings(await sending(control, change("POST", "/audio/settings", patch)));
  } catch (e) {
    console.warn(`setting not changed: ${failure(e)}`);
    followBridge();
  }
}

function wireSettings() {
  for (const name of TOGGLES) {
    $(name).addEventListener("change", (event) => changeSetting(event.target, { [name]: event.target.checked }));
  }
  for (const name of GAINS) {
    const slider = $(name);
    slider.addEventListener("input", () => setText(`${name}-value`, exact(Number(slider.value))));
    slider.addEventListener("change", () => changeSetting(slider, { [name]: Number(slider.value) }));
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

const DEFAULT_DEVICE = "";  // the option that follows the system's default device

// Per side: the bridge's last list, the player's saved choice (null: the system default), and
// whether the picker holds a pick the player has not committed yet.
const pickers = {
  input: { id: "input-device", what: "microphone", names: [], choice: undefined, current: null, pending: false, busy: false },
  output: { id: "output-device", what: "output", names: [], choice: undefined, current: null, pending: false, busy: false },
};

function option(value, text) {
  const element = document.createElement("option");
  element.value = value;
  element.textContent = text;
  return element;
}

function showPicker(kind, stale) {
  const p = pickers[kind];
  const select = $(p.id);
  const wanted = [[DEFAULT_DEVICE, "System default"], ...p.names.map((name) => [name, name])];
  if (p.choice && !p.names.includes(p.choice)) wanted.push([p.choice, `${p.choice} (not connected)`]);
  const have = Array.from(select.options, (o) => [o.value, o.textContent]);
  // Rebuilding the list under a player's keys would lose their place: not while they pick.
  if (!p.pending && JSON.stringify(have) !== JSON.stringify(wanted)) {
    select.replaceChildren(...wanted.map(([value, text]) => option(value, text)));
  }
  if (!p.pending && p.choice !== undefined) select.value = p.choice ?? DEFAULT_DEVICE;
  const now = p.current ?? "nothing";
  let text;
  if (p.choice === undefined) text = "";
  else if (p.choice === null) text = `System default: now ${now}.`;
  else if (p.choice === p.current) text = `In use: ${now}.`;
  else text = `${p.choice} is not available; ${p.current ? `standing in: ${p.current}` : "nothing stands in"}.`;
  if (stale) text += " The sound system sent no device list just now; these are the last ones it listed.";
  setText(`${p.id}-now`, text);
}

async function refreshDevices() {
  const devices = await call("GET", "/audio/devices", undefined, DEVICE_LIST_TIMEOUT_MS);
  for (const kind of ["input", "output"]) {
    const p = pickers[kind];
    const names = devices[`${kind}_devices`];
    // No devices at all where there were some: the sound system was busy or restarting
    // (the bridge gives up on the list after 3 s). Keep the last list rather than empty it.
    const stale = names.length === 0 && p.names.length > 0;
    if (!stale) p.names = names;
    p.choice = devices[`${kind}_choice`];
    p.current = devices[`${kind}_current`];
    showPicker(kind, stale);
  }
}

function pickChanged(kind) {
  const p = pickers[kind];
  if (p.busy) return;
  p.pending = $(p.id).value !== (p.choice ?? DEFAULT_DEVICE);
  if (p.pending) showResult(`${p.id}-result`, null, "Not switched yet: press Enter or Use.");
  else showResult(`${p.id}-result`, null, "");
}

// Switches to the picked device. Waits as long as the bridge may (it gives the sound system
// 8 s), saying so meanwhile; the picker keeps the focus.
async function commitDevice(kind) {
  const p = pickers[kind];
  if (p.busy || link.up === false) return;
  const name = $(p.id).value;
  const resultId = `${p.id}-result`;
  p.busy = true;
  $(p.id).setAttribute("aria-busy", "true");
  showResult(resultId, null, `switching to ${name || "the system default"}… (the sound system may take up to 8 s)`);
  try {
    const answer = await change("POST", "/audio/device", name ? { kind, name } : { kind }, DEVICE_SWITCH_TIMEOUT_MS);
    if (answer.ok) showResult(resultId, true, name ? `now using ${answer.selected}` : `now using the system default, ${answer.selected}`);
    else showResult(resultId, false, `not switched: ${answer.error}`);
  } catch (e) {
    showResult(resultId, false, `not switched: ${failure(e)}`);
  } finally {
    p.busy = false;
    p.pending = false;
    $(p.id).removeAttribute("aria-busy");
  }
  try {
    await refreshDevices();
  } catch (e) {
    console.warn(`device list: ${failure(e)}`);
  }
}

function wireDevices() {
  for (const kind of ["input", "output"]) {
    const select = $(pickers[kind].id);
    // Arrow keys on a closed picker move its value at once: that only marks a pick, and Enter
    // or the Use button switches.
    select.addEventListener("change", () => pickChanged(kind));
    select.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        commitDevice(kind);
      } else if (e.key === "Escape" && pickers[kind].pending) {
        e.preventDefault();
        pickers[kind].pending = false;
        showPicker(kind, false);
        showResult(`${pickers[kind].id}-result`, null, "");
      }
    });
    $(`${pickers[kind].id}-use`).addEventListener("click", () => commitDevice(kind));
  }
  $("save").addEventListener("click", async () => {
    try {
      await change("POST", "/audio/save", {});
      showResult("save-result", true, `saved at ${new Date().toLocaleTimeString()}`);
    } catch (e) {
      showResult("save-result", false, `not saved: ${failure(e)}`);
    }
  });
}

// --- ranges ---------------------------------------------------------------------------------

// The player's own range as the bridge last gave it; null until it has answered.
let ownRange = null;

const RANGE_FROM = { announced: "announced by their bridge", set: "set here", default: "default" };

async function refreshRanges() {
  const [voice, sources] = await Promise.all([call("GET", "/audio/voice-range"), call("GET", "/audio/source-range")]);
  ownRange = voice.range_units;
  follow($("voice-range"), voice.range_units);
  latest.sourceRanges = sources.ranges;
  showRanges();
}

// Connected players with where their range comes from, then names only set here.
let shownRanges = "";
function showRanges() {
  const connected = new Map(latest.players.map((p) => [p.name, p]));
  const entries = latest.players.map((p) => [p.name, p.range_units, RANGE_FROM[p.range_source] ?? p.range_source]);
  for (const [name, range] of Object.entries(latest.sourceRanges)) {
    if (!connected.has(name)) entries.push([name, range, "set here (not connected)"]);
  }
  entries.sort(([a], [b]) => a.localeCompare(b));
  const offered = latest.players.filter((p) => p.range_source !== "announced").map((p) => p.name);
  // Unchanged lists stay as they are, so the suggestions don't flicker under the player's typing.
  const key = JSON.stringify([entries, offered]);
  if (key === shownRanges) return;
  shownRanges = key;
  $("source-ranges").replaceChildren(...entries.map((entry) => {
    const row = document.createElement("tr");
    for (const text of [entry[0], String(entry[1]), entry[2]]) cell(row, text);
    return row;
  }));
  $("source-names").replaceChildren(...offered.map((name) => option(name, name)));
}

async function submitRange(event, path, body, resultId, done) {
  event.preventDefault();
  try {
    const answer = await change("POST", path, body);
    showResult(resultId, true, done(answer));
  } catch (e) {
    showResult(resultId, false, failure(e));
  }
  try {
    await refreshRanges();
  } catch (e) {
    console.warn(`ranges: ${failure(e)}`);
  }
}

function wireRanges() {
  $("voice-range-form").addEventListener("submit", (event) =>
    submitRange(event, "/audio/voice-range", { range_units: Number($("voice-range").value) }, "voice-range-result",
                (answer) => `range set to ${answer.range_units}`));
  $("source-range-form").addEventListener("submit", (event) => {
    const name = $("source-name").value;
    const player = latest.players.find((p) => p.name === name);
    if (player && player.range_source === "announced") {
      event.preventDefault();
      showResult("source-range-result", false,
                 `${name}'s own bridge announces a range of ${player.range_units} units, which would replace this within seconds.`);
      return;
    }
    submitRange(event, "/audio/source-range", { name, range_units: Number($("source-range").value) },
                "source-range-result", () => `range for ${name} set`);
  });
}

// --- players: rows, map and buffer sparklines -----------------------------------------------

const history = new Map();  // session -> [{t, depth, target}], the last SPARK_SECONDS
const rows = new Map();     // session -> the row and its parts, kept so held controls stay put

function svg(tag, attributes, parent) {
  const element = document.createElementNS(SVG, tag);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, String(value));
  if (parent) parent.append(element);
  return element;
}

function cell(row, content, label) {
  const td = document.createElement("td");
  if (label) td.dataset.label = label;
  if (typeof content === "string") td.textContent = content;
  else if (content) td.append(content);
  row.append(td);
  return td;
}

function displayName(entry) {
  return entry.name ?? `session ${entry.session}`;
}

// Every connected player, with their voice's jitter buffer and position when they have one;
// a voice still playing from someone the bridge no longer lists comes last.
function playerEntries(players, speakers) {
  const bySession = new Map(speakers.map((s) => [s.session, s]));
  const entries = players.map((p) => ({ ...p, speaker: bySession.get(p.session) ?? null }));
  const listed = new Set(players.map((p) => p.session));
  for (const s of speakers) {
    if (listed.has(s.session)) continue;
    entries.push({ session: s.session, name: s.name, volume: s.volume, muted: s.muted, range_units: s.range_units,
                   range_source: s.range_source, talking: s.playing, heard: s.heard,
                   not_heard_because: s.not_heard_because, speaker: s });
  }
  return entries;
}

function makeRow(entry) {
  const tr = document.createElement("tr");
  tr.dataset.session = entry.session;
  const row = { tr, entry };
  row.name = cell(tr, "", "Player");
  row.name.className = "name";
  row.heard = cell(tr, "", "Heard");
  row.distance = cell(tr, "", "Distance");
  row.range = cell(tr, "", "Range");
  if (entry.name !== null && entry.name !== undefined) {
    const name = entry.name;
    const volumeLabel = document.createElement("label");
    volumeLabel.className = "volume";
    row.volume = document.createElement("input");
    Object.assign(row.volume, { type: "range", min: 0, max: 2, step: "any", value: entry.volume });
    row.volume.setAttribute("aria-label", `Volume for ${name}`);
    row.volumeFigure = document.createElement("output");
    volumeLabel.append(row.volume, row.volumeFigure);
    cell(tr, volumeLabel, "Volume");
    const muteLabel = document.createElement("label");
    muteLabel.className = "check";
    row.mute = document.createElement("input");
    row.mute.type = "checkbox";
    row.mute.setAttribute("aria-label", `Mute ${name}`);
    row.muteTheirs = document.createElement("span");
    row.muteTheirs.className = "theirs";
    row.muteTheirs.hidden = true;
    muteLabel.append(row.mute, row.muteTheirs);
    cell(tr, muteLabel, "Mute");
    row.volume.addEventListener("input", () => setText(row.volumeFigure, exact(Number(row.volume.value))));
    row.volume.addEventListener("change", () => changePlayer(row, row.volume, { name, volume: Number(row.volume.value) }));
    row.mute.addEventListener("change", () => changePlayer(row, row.mute, { name, muted: row.mute.checked }));
    row.volume.disabled = row.mute.disabled = link.up === false;
  } else {
    cell(tr, "—", "Volume");
    cell(tr, "—", "Mute");
  }
  row.gains = cell(tr, "", "Left / right");
  row.buffer = cell(tr, "", "Buffer");
  return row;
}

function showPlayerControls(row) {
  if (!row.volume) return;
  follow(row.volume, row.entry.volume);
  follow(row.mute, row.entry.muted, row.muteTheirs);
  if (!(hold.pressed && row.volume.closest("label").contains(hold.pressed))) setText(row.volumeFigure, exact(row.entry.volume));
}

async function changePlayer(row, control, body) {
  try {
    const answer = await sending(control, change("POST", "/audio/player", body, TIMEOUT_MS, `player ${body.name}`));
    Object.assign(row.entry, { volume: answer.volume, muted: answer.muted });
    showResult("player-result", null, "");
  } catch (e) {
    showResult("player-result", false, `${body.name}: ${failure(e)}`);
  }
  showPlayerControls(row);
}

function showRow(row, entry, applyControls) {
  const old = row.entry;
  row.entry = applyControls ? entry : { ...entry, volume: old.volume, muted: old.muted };
  const s = entry.speaker;
  row.tr.classList.toggle("unheard", !entry.heard);
  setText(row.name, displayName(entry));
  setText(row.heard, entry.heard ? "yes" : `no: ${entry.not_heard_because}`);
  setText(row.distance, s && s.distance !== null ? `${Math.round(s.distance)} units` : "unknown");
  setText(row.range, `${entry.range_units} (${entry.range_source})`);
  setText(row.gains, s ? `${s.gain_left.toFixed(2)} / ${s.gain_right.toFixed(2)}` : "—");
  if (s) row.buffer.replaceChildren(sparkline(history.get(s.session)));
  else setText(row.buffer, "—");
  showPlayerControls(row);
}

async function refreshPlayers() {
  const serial = changes;
  const answer = await call("GET", "/audio/speakers");
  const speakers = answer.speakers, players = answer.players ?? [];
  latest.speakers = speakers;
  latest.players = players;
  const now = performance.now();
  for (const s of speakers) {
    const points = history.get(s.session) ?? [];
    points.push({ t: now, depth: s.depth_ms, target: s.target_ms });
    while (points.length && now - points[0].t > SPARK_SECONDS * 1000) points.shift();
    history.set(s.session, points);
  }
  const playing = new Set(speakers.map((s) => s.session));
  for (const session of history.keys()) if (!playing.has(session)) history.delete(session);

  const entries = playerEntries(players, speakers);
  const order = [];
  for (const entry of entries) {
    let row = rows.get(entry.session);
    if (!row) rows.set(entry.session, row = makeRow(entry));
    showRow(row, entry, serial === changes);
    order.push(row.tr);
  }
  const present = new Set(entries.map((e) => e.session));
  for (const session of rows.keys()) if (!present.has(session)) rows.delete(session);
  // Move rows only when the order changed, so a control under the pointer stays where it is.
  const body = $("speakers");
  if (body.children.length !== order.length || order.some((tr, i) => body.children[i] !== tr)) body.replaceChildren(...order);
  $("speakers-empty").hidden = entries.length > 0;
  drawMap(entries);
  showRanges();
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

// The map: 100 map units from the centre to the edge. Distances are drawn on a logarithmic
// scale so that players 100 and 300 units away stay apart while one 2000 units away still fits.
const MAP_NEAR = 100;  // game units below which the scale is close to linear
const MAP_RINGS = [100, 300, 1000, 3000, 10000, 30000];

function mapScale(reach) {
  const full = Math.log1p(reach / MAP_NEAR);
  return (distance) => 100 * Math.log1p(distance / MAP_NEAR) / full;
}

// Where a point `right`, `ahead` of the player lands on the map.
function project(radius, right, ahead) {
  const distance = Math.hypot(right, ahead);
  if (distance === 0) return [0, 0];
  const r = radius(distance) / distance;
  return [right * r, -ahead * r];
}

// A label beside its dot where it overlaps no other label and stays on the map: tried to the
// right, left, above and below, else the least crowded place.
function placeLabel(label, x, y, taken) {
  const box = label.getBBox();
  const w = box.width || label.textContent.length * 5, h = box.height || 10;
  const spots = [[x + 6, y + 3, "start"], [x - 6, y + 3, "end"], [x, y - 7, "middle"], [x, y + 13, "middle"]];
  let best = null;
  for (const [lx, ly, anchor] of spots) {
    const left = anchor === "start" ? lx : anchor === "end" ? lx - w : lx - w / 2;
    const rect = { left, right: left + w, top: ly - h + 2, bottom: ly + 2 };
    const outside = Math.max(0, -108 - rect.left) + Math.max(0, rect.right - 108) +
                    Math.max(0, -108 - rect.top) + Math.max(0, rect.bottom - 108);
    const overlap = taken.reduce((sum, t) =>
      sum + Math.max(0, Math.min(t.right, rect.right) - Math.max(t.left, rect.left)) *
            Math.max(0, Math.min(t.bottom, rect.bottom) - Math.max(t.top, rect.top)), 0);
    const cost = outside * 100 + overlap;
    if (!best || cost < best.cost) best = { cost, lx, ly, anchor, rect };
    if (cost === 0) break;
  }
  label.setAttribute("x", best.lx.toFixed(1));
  label.setAttribute("y", best.ly.toFixed(1));
  label.setAttribute("text-anchor", best.anchor);
  taken.push(best.rect);
}

function shortName(name) {
  return name.length > 18 ? `${name.slice(0, 17)}…` : name;
}

function drawMap(entries) {
  const map = $("map");
  const placed = entries.filter((e) => e.speaker && e.speaker.distance !== null);
  let reach = Math.max(500, (ownRange ?? 0) * 1.1);
  for (const e of placed) reach = Math.max(reach, Math.hypot(e.speaker.right, e.speaker.ahead) * 1.25);
  const radius = mapScale(reach);
  map.replaceChildren();
  const clip = svg("clipPath", { id: "map-disc" }, svg("defs", {}, map));
  svg("circle", { cx: 0, cy: 0, r: 100 }, clip);
  const inside = svg("g", { "clip-path": "url(#map-disc)" }, map);
  svg("circle", { class: "edge", cx: 0, cy: 0, r: 100 }, map);
  for (const ring of MAP_RINGS.filter((d) => d < reach * 0.9)) {
    const r = radius(ring);
    svg("circle", { class: "ring", cx: 0, cy: 0, r: r.toFixed(2) }, inside);
    svg("text", { class: "scale", x: (r * Math.SQRT1_2 + 1).toFixed(1), y: (r * Math.SQRT1_2 + 7).toFixed(1) }, inside).textContent = String(ring);
  }
  if (ownRange !== null) svg("circle", { class: "own-range", cx: 0, cy: 0, r: radius(ownRange).toFixed(2) }, inside);
  // Each player's range: the true circle around them, drawn through the same scale.
  for (const e of placed) {
    const s = e.speaker;
    const points = [];
    for (let i = 0; i < 72; i++) {
      const a = (i / 72) * 2 * Math.PI;
      points.push(project(radius, s.right + s.range_units * Math.cos(a), s.ahead + s.range_units * Math.sin(a)).map((v) => v.toFixed(1)).join(","));
    }
    svg("polygon", { class: e.heard ? "speaker-range" : "speaker-range unheard", points: points.join(" ") }, inside);
  }
  // The listener: a triangle pointing up, the way they face.
  svg("path", { class: "me", d: "M 0 -7 L 5 5 L 0 2.5 L -5 5 Z" }, map);
  const taken = [{ left: -6, right: 6, top: -8, bottom: 6 }];
  for (const e of placed) {
    const s = e.speaker;
    const [x, y] = project(radius, s.right, s.ahead);
    const dot = svg("circle", { class: e.heard ? "dot heard" : "dot unheard", cx: x.toFixed(2), cy: y.toFixed(2), r: 4.5,
                                "data-session": e.session, "data-name": displayName(e),
                                "data-side": s.right > 0 ? "right" : s.right < 0 ? "left" : "ahead" }, map);
    svg("title", {}, dot).textContent =
      `${displayName(e)}: ${Math.round(s.distance)} units, ${e.heard ? "heard" : `not heard: ${e.not_heard_because}`}`;
    taken.push({ left: x - 5, right: x + 5, top: y - 5, bottom: y + 5 });
  }
  for (const e of placed) {
    const [x, y] = project(radius, e.speaker.right, e.speaker.ahead);
    const label = svg("text", { class: e.heard ? "label" : "label unheard", "data-session": e.session }, map);
    label.textContent = shortName(displayName(e));
    placeLabel(label, x, y, taken);
  }
  svg("text", { class: "scale", x: -108, y: 108 }, map).textContent = `edge: ${Math.round(reach)} units`;
  const off = entries.filter((e) => !placed.includes(e)).map(displayName);
  $("off-map").hidden = off.length === 0;
  setText("off-map", off.length ? `Not on the map (no position known): ${off.join(", ")}` : "");
}

// --- start ----------------------------------------------------------------------------------

async function refreshIdentity() {
  const { mumble_username } = await call("GET", "/audio/identity");
  setText("identity", mumble_username || "(none: no voice connection)");
}

const probe = poller(POLL_STATUS_MS, async () => { await refreshStatus(); await refreshPlayers(); }, true);
poller(POLL_MIC_MS, refreshMic);
const slow = poller(POLL_SLOW_MS, async () => {
  await Promise.all([refreshDevices(), refreshRanges(), refreshIdentity()]);
});

document.addEventListener("DOMContentLoaded", () => {
  wireHolding();
  wireSettings();
  wireDevices();
  wireRanges();
  for (const p of pollers) kick(p);
});
