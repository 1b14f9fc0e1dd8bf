// The page of tq37 serve: plain JavaScript over the JSON API of the same server.
"use strict";

const $ = (id) => document.getElementById(id);
const BYTE_SETTINGS = ["channel", "res", "buzzer", "relay_on_time", "mode_rst"];
const state = { address: null, shown: null, traceAfter: 0, scanning: false };

// The API's token, for this tab only: sent as a bearer header, never as a
// cookie (a browser would send a cookie to every server on this host).
const TOKEN_KEY = "tq37-token";
let token = sessionStorage.getItem(TOKEN_KEY);
// Under tq37 collect this page is one line's device panel, at /lines/NAME/,
// and that line's API is under the same path (the session is the server's).
const API_BASE = location.pathname.startsWith("/lines/") ? location.pathname.replace(/\/$/, "") : "";

function authorization() {
  return token ? { Authorization: `Bearer ${token}` } : {};
}

// The printed address carries a one-time code after "#" (a fragment goes to
// no server): it is exchanged for the token, and the address is dropped from
// the address bar. Left in the history, it opens nothing any more.
async function openSession() {
  const code = new URLSearchParams(location.hash.slice(1)).get("code");
  if (!code) return;
  history.replaceState(null, "", location.pathname);
  const response = await fetch("/api/session", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ code }),
  });
  if (!response.ok) return;
  token = (await response.json()).token;
  sessionStorage.setItem(TOKEN_KEY, token);
}

function showNotice(text) {
  const notice = $("notice");
  notice.textContent = text;
  notice.hidden = !text;
}

// Without a valid token every call gets 401: Scan, which every other action
// follows, is disabled until an address with a fresh code is opened.
function showConnected() {
  $("scan-start").disabled = !token || state.scanning;
}

function showNoToken() {
  token = null;
  sessionStorage.removeItem(TOKEN_KEY);
  showConnected();
  showNotice("This page has no valid token: open the newest address that tq37 serve printed" +
             " (each address opens the page once).");
}

function errorText(error) {
  return error ? `${error.name}: ${error.message}` : "failed";
}

// One API call; resolves to {status, body} for any HTTP status, so that the
// caller shows the server's own reason.
async function api(method, path, body) {
  const options = { method, headers: authorization() };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  const response = await fetch(API_BASE + path, options);
  let data = null;
  try { data = await response.json(); } catch (e) { data = null; }
  if (response.status === 401) showNoToken();
  return { status: response.status, body: data };
}

// ---- The line and the scan ------------------------------------------------------------

async function loadLine() {
  const { status, body } = await api("GET", "/api/line");
  if (status !== 200) { $("line-info").textContent = "not connected"; return; }
  $("line-info").textContent =
    `${body.name} · tq37 ${body.version}`;
  if (body.collector) showCollectorLine(body);
}

// A line of tq37 collect: its devices are the collector's (no scan here),
// and the collector clears what it stored (no clear here); the device in the
// address's fragment opens.
function showCollectorLine(body) {
  $("line-info").textContent = `line ${body.line} (${body.device}) · through tq37 collect · `;
  const back = document.createElement("a");
  back.href = "/";
  back.textContent = "the fleet";
  $("line-info").appendChild(back);
  // Not "hidden": the rows' own display would show them still.
  for (const id of ["scan-form", "scan-progress"]) $(id).style.display = body.scan ? "" : "none";
  $("scan-status").textContent = "The collector's devices are on the fleet page.";
  for (const id of ["records-csv-clear", "records-clear"]) {
    $(id).style.display = body.clears ? "" : "none";
  }
  const address = new URLSearchParams(location.hash.slice(1)).get("address");
  if (address !== null && state.address === null) {
    showFound([Number(address)]);
    openDevice(Number(address));
  }
}

function showFound(found) {
  const list = $("devices");
  const have = new Set([...list.querySelectorAll("button")].map((b) => Number(b.dataset.address)));
  for (const address of found) {
    if (have.has(address)) continue;
    const item = document.createElement("li");
    const button = document.createElement("button");
    button.type = "button";
    button.dataset.address = address;
    button.textContent = `device ${address}`;
    button.setAttribute("aria-pressed", String(address === state.address));
    button.addEventListener("click", () => openDevice(address));
    item.appendChild(button);
    list.appendChild(item);
  }
}

// The scan's progress: a stream of server-sent events, read with fetch (an
// EventSource cannot send the token), and closed when the scan ends, so that
// it holds none of the few connections a browser keeps to one host.
let scanStream = null;

function onScanEvent(name, d) {
  if (name === "start") {
    $("scan-progress").max = d.to - d.from + 1;
    $("scan-progress").value = 0;
  } else if (name === "progress") {
    $("scan-progress").max = d.to - d.from + 1;
    $("scan-progress").value = d.address - d.from;
    $("scan-status").textContent =
      `address ${d.address} of ${d.from}–${d.to}: ${d.found.length} found`;
    showFound(d.found);
  } else if (name === "done") {
    if (d.found) showFound(d.found);
    $("scan-progress").value = $("scan-progress").max;
  }
}

function stopListening() {
  if (scanStream) scanStream.abort();
  scanStream = null;
}

async function listenToScan() {
  stopListening();
  const controller = new AbortController();
  scanStream = controller;
  try {
    const response = await fetch(`${API_BASE}/api/scan/events`,
                                 { headers: authorization(), signal: controller.signal });
    if (!response.ok || !response.body) return;
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    let text = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      text += value;
      let end;
      while ((end = text.indexOf("\n\n")) >= 0) {
        const block = text.slice(0, end);
        text = text.slice(end + 2);
        let name = "message", data = "";
        for (const line of block.split("\n")) {
          if (line.startsWith("event: ")) name = line.slice(7);
          else if (line.startsWith("data: ")) data += line.slice(6);
        }
        if (!data) continue;
        onScanEvent(name, JSON.parse(data));
        if (name === "done") {
          controller.abort();
          return;
        }
      }
    }
  } catch (e) {
    // Aborted, or the server went away: the scan's own answer says what happened.
  } finally {
    if (scanStream === controller) scanStream = null;
  }
}

async function scan(event) {
  event.preventDefault();
  const from = Number($("scan-from").value), to = Number($("scan-to").value);
  const request = { from, to };
  // Each silent address costs the time-out: a short one makes a long scan quick.
  if ($("scan-timeout").value !== "") request.timeout_ms = Number($("scan-timeout").value);
  $("devices").replaceChildren();
  state.scanning = true;
  showConnected();
  $("scan-stop").disabled = false;
  $("scan-status").textContent = "scanning…";
  listenToScan();
  const { status, body } = await api("POST", "/api/scan", request);
  stopListening();
  state.scanning = false;
  showConnected();
  $("scan-stop").disabled = true;
  if (status >= 400 && (!body || !body.found)) {
    $("scan-status").textContent = errorText(body && body.error);
    return;
  }
  showFound(body.found);
  $("scan-progress").value = $("scan-progress").max;
  let text = `${body.found.length} found at ${body.from}–${body.to}` +
    (body.stopped_at !== undefined ? " (stopped)" : "");
  if (!body.ok && body.error) text += ` · ${errorText(body.error)}`;
  if (body.bad_reply && body.bad_reply.length) {
    text += ` · a wrong reply at ${body.bad_reply.join(", ")}`;
  }
  $("scan-status").textContent = text;
}

// ---- One device ---------------------------------------------------------------------

function clearMarks() {
  for (const mark of document.querySelectorAll(".mark")) {
    mark.textContent = "";
    mark.className = "mark";
  }
}

function fillForm(show) {
  const s = show.device || {};
  for (const name of [...BYTE_SETTINGS, "number"]) {
    $(`s-${name}`).value = s[name] ?? "";
  }
  $("s-clock").value = s.clock ?? "";
  const net = s.network || {};
  $("s-ip").value = net.ip ?? "";
  $("s-mask").value = net.mask ?? "";
  $("s-gateway").value = net.gateway ?? "";
  $("s-port").value = net.port ?? "";
  $("s-ethernet").value = s.ethernet ?? "";
  for (const [name, value] of Object.entries(s)) {
    const mark = $(`m-${name}`);
    if (mark && value === null) { mark.textContent = "not read"; mark.className = "mark failed"; }
  }
}

async function openDevice(address) {
  state.address = address;
  for (const b of $("devices").querySelectorAll("button")) {
    b.setAttribute("aria-pressed", String(Number(b.dataset.address) === address));
  }
  $("device").hidden = false;
  $("records").hidden = false;
  $("device-title").textContent = `Device ${address}`;
  $("device-status").textContent = "reading…";
  clearMarks();
  const { body } = await api("POST", `/api/devices/${address}/show`);
  if (!body) { $("device-status").textContent = "no answer from the server"; return; }
  const readAt = new Date();
  state.shown = body;
  fillForm(body);
  showDrift(body.device && body.device.clock, readAt);
  $("device-status").textContent = body.ok ? `read at ${readAt.toLocaleTimeString()}`
                                           : errorText(body.error);
  $("records-table").querySelector("tbody").replaceChildren();
  $("records-read-at").textContent = "";
  const count = body.device && body.device.record_count;
  $("records-status").textContent = count !== null && count !== undefined ? `${count} records` : "";
}

// Only the fields that differ from what was read go to the device.
function changedSettings() {
  const s = (state.shown && state.shown.device) || {};
  const changes = {};
  for (const name of [...BYTE_SETTINGS, "number"]) {
    const text = $(`s-${name}`).value;
    if (text !== "" && Number(text) !== s[name]) changes[name] = Number(text);
  }
  const clock = $("s-clock").value.trim();
  if (clock && clock !== s.clock) changes.clock = clock;
  const net = s.network || {};
  const network = {};
  for (const input of document.querySelectorAll("[data-network]")) {
    const field = input.dataset.network;
    const value = field === "port" ? Number(input.value) : input.value.trim();
    if (input.value !== "" && value !== net[field]) network[field] = value;
  }
  if (Object.keys(network).length) changes.network = network;
  const ethernet = $("s-ethernet").value.trim();
  if (ethernet && ethernet.toUpperCase() !== (s.ethernet || "").toUpperCase()) {
    changes.ethernet = ethernet;
  }
  return changes;
}

function markOutcomes(outcomes) {
  for (const [name, o] of Object.entries(outcomes)) {
    const mark = $(`m-${name}`);
    if (!mark) continue;
    mark.className = `mark ${o.outcome}`;
    // "refused: the device refused the value ...", not the name twice.
    const why = o.error && o.error.name === o.outcome ? o.error.message : errorText(o.error);
    mark.textContent = o.error ? `${o.outcome}: ${why}` : o.outcome;
  }
}

async function writeChanges(changes) {
  clearMarks();
  if (!Object.keys(changes).length) { $("device-status").textContent = "nothing changed"; return; }
  $("device-status").textContent = "writing…";
  const { status, body } = await api("PUT", `/api/devices/${state.address}`, changes);
  if (status !== 200) {
    if (body && body.outcomes) markOutcomes(body.outcomes);
    $("device-status").textContent = `not sent: ${errorText(body && body.error)}`;
    return;
  }
  const moved = body.address !== state.address;
  if (moved) {
    // The device answers under its new number now: follow it.
    const old = $("devices").querySelector(`button[data-address="${state.address}"]`);
    if (old) old.parentElement.remove();
    state.address = body.address;
    showFound([body.address]);
    $("device-title").textContent = `Device ${body.address}`;
  }
  state.shown = body.device;
  fillForm(body.device);
  showDrift(body.device.device && body.device.device.clock, new Date());
  markOutcomes(body.outcomes);
  const counts = Object.values(body.outcomes).reduce((c, o) => {
    c[o.outcome] = (c[o.outcome] || 0) + 1; return c;
  }, {});
  $("device-status").textContent = Object.entries(counts).map(([k, v]) => `${v} ${k}`).join(", ") +
    (moved ? ` · now at address ${body.address}` : "");
}

// "42 s", "3 min", "5 h", "2 days": a span of seconds for a person.
function span(seconds) {
  if (seconds < 120) return `${seconds} s`;
  if (seconds < 7200) return `${Math.round(seconds / 60)} min`;
  if (seconds < 172800) return `${Math.round(seconds / 3600)} h`;
  return `${Math.round(seconds / 86400)} days`;
}

// How far the device's clock is from this computer's when it was read. The
// device gives whole seconds, so a second either way is in step.
function showDrift(clock, readAt) {
  const drift = $("clock-drift");
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})$/.exec(clock || "");
  if (!m) { drift.textContent = ""; drift.className = "drift"; return; }
  const device = new Date(+m[1], m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
  const seconds = Math.round((device - readAt) / 1000);
  const off = Math.abs(seconds) > 1;
  drift.className = off ? "drift off" : "drift";
  drift.textContent = !off ? "in step with this computer"
    : `${span(Math.abs(seconds))} ${seconds < 0 ? "behind" : "ahead of"} this computer`;
}

function localClock() {
  const d = new Date();
  const two = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T` +
         `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

// ---- Records ----------------------------------------------------------------------

async function readRecords() {
  $("records-status").textContent = "reading…";
  const { body } = await api("POST", `/api/devices/${state.address}/records`);
  const rows = $("records-table").querySelector("tbody");
  rows.replaceChildren();
  if (!body || !body.ok) { $("records-status").textContent = errorText(body && body.error); return; }
  body.records.forEach((record, i) => {
    const row = rows.insertRow();
    row.insertCell().textContent = String(i + 1);
    row.insertCell().textContent = record;
  });
  const readAt = new Date(body.read_at).toLocaleString();
  $("records-read-at").textContent = `device ${state.address}, read at ${readAt}`;
  $("records-status").textContent = `${body.count} records, read at ${readAt}`;
}

// Fetches the CSV whole and hands it to the browser to save; the digest of
// the records it holds, or null.
async function downloadCsv() {
  $("records-status").textContent = "reading…";
  const response = await fetch(`${API_BASE}/api/devices/${state.address}/records.csv`,
                               { method: "POST", headers: authorization() });
  if (!response.ok) {
    let body = null;
    try { body = await response.json(); } catch (e) { body = null; }
    $("records-status").textContent = errorText(body && body.error);
    return null;
  }
  const blob = await response.blob();
  const link = document.createElement("a");
  link.href = URL.createObjectURL(blob);
  link.download = `device-${state.address}-records.csv`;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  $("records-status").textContent = `saved ${link.download}`;
  return response.headers.get("X-Records-Digest");
}

function confirmClear(text) {
  const dialog = $("confirm-clear");
  $("confirm-text").textContent = text;
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "clear"), { once: true });
    dialog.returnValue = "";
    dialog.showModal();
  });
}

async function clearRecords(digest) {
  const { body } = await api("POST", `/api/devices/${state.address}/clear`,
                             digest ? { digest } : { all: true });
  if (!body || !body.ok) {
    $("records-status").textContent = `not cleared: ${errorText(body && body.error)}`;
    return;
  }
  $("records-table").querySelector("tbody").replaceChildren();
  $("records-read-at").textContent = "";
  $("records-status").textContent = "records cleared";
}

// ---- Trace --------------------------------------------------------------------------

async function pollTrace() {
  try {
    const { status, body } = await api("GET", `/api/trace?after=${state.traceAfter}`);
    if (status === 200) {
      const rows = $("trace-table").querySelector("tbody");
      for (const entry of body.entries) {
        state.traceAfter = Math.max(state.traceAfter, entry.sequence);
        const row = rows.insertRow(0);
        if (!entry.ok) row.className = "failed";
        row.insertCell().textContent = String(entry.sequence);
        row.insertCell().textContent = entry.function;
        row.insertCell().textContent = String(entry.address);
        row.insertCell().textContent =
          entry.ok ? `${entry.result} ok` : `${entry.result} ${errorText(entry.error)}`;
        const frames = row.insertCell();
        frames.className = "frames";
        frames.textContent = entry.frame;
      }
      while (rows.rows.length > 200) rows.deleteRow(rows.rows.length - 1);
    }
  } finally {
    setTimeout(pollTrace, 1000);
  }
}

// ---- Wiring ---------------------------------------------------------------------------

$("scan-form").addEventListener("submit", scan);
$("scan-stop").addEventListener("click", () => api("POST", "/api/scan/stop"));
$("settings-form").addEventListener("submit", (e) => { e.preventDefault(); writeChanges(changedSettings()); });
$("reread").addEventListener("click", () => openDevice(state.address));
$("clock-now").addEventListener("click", () => writeChanges({ clock: localClock() }));
$("records-read").addEventListener("click", readRecords);
$("records-csv").addEventListener("click", downloadCsv);
$("records-clear").addEventListener("click", async () => {
  if (await confirmClear("The device deletes every record it holds. This cannot be undone.")) {
    clearRecords(null);
  }
});
$("records-csv-clear").addEventListener("click", async () => {
  const digest = await downloadCsv();
  if (!digest) return;
  if (await confirmClear("The CSV was saved. Clear the records it holds from the device?")) {
    clearRecords(digest);
  }
});
openSession().finally(() => {
  if (!token) showNoToken();
  showConnected();
  loadLine();
  pollTrace();
});
// An address pasted into this open page changes only its fragment.
window.addEventListener("hashchange", () => {
  openSession().finally(() => {
    if (token) showNotice("");
    showConnected();
    loadLine();
  });
});
