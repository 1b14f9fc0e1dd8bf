// The fleet page of tq37 collect: every line and device from GET /api/fleet,
// the records stored of one device, CSV from the store, and each device's
// panel (tq37 serve's page, through the line's worker in the collector).
"use strict";

const $ = (id) => document.getElementById(id);
const TOKEN_KEY = "tq37-token";
let token = sessionStorage.getItem(TOKEN_KEY);
const state = { places: [], selected: null };

function authorization() {
  return token ? { Authorization: `Bearer ${token}` } : {};
}

function showNotice(text) {
  $("notice").textContent = text;
  $("notice").hidden = !text;
}

// The printed address carries a one-time code after "#", exchanged for the
// token; the address leaves the address bar.
async function openSession() {
  const code = new URLSearchParams(location.hash.slice(1)).get("code");
  if (!code) return;
  history.replaceState(null, "", "/");
  const response = await fetch("/api/session", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ code }),
  });
  if (!response.ok) return;
  token = (await response.json()).token;
  sessionStorage.setItem(TOKEN_KEY, token);
}

async function get(path) {
  const response = await fetch(path, { headers: authorization() });
  if (response.status === 401) {
    showNotice("This page has no valid token: open the newest address that tq37 collect gave" +
               " (each address opens the page once).");
  }
  let body = null;
  try { body = await response.json(); } catch (e) { body = null; }
  return { status: response.status, body };
}

// What a person looks at first: not answering, full, back-off, conflict.
function notes(p) {
  const out = [];
  if (p.conflict) out.push(`conflict with ${p.conflict}`);
  if (p.full) out.push("full: not cleared (tq37 collect release)");
  if (p.back_off) out.push(`back-off, ${p.failures} failures` + (p.retry_at ? `, next ${p.retry_at}` : ""));
  if (!p.up && p.message) out.push(p.message);
  return out.join("; ");
}

function matches(p, text, kind) {
  if (kind === "down" && p.up) return false;
  if (kind === "full" && !p.full) return false;
  if (kind === "back-off" && !p.back_off) return false;
  if (kind === "conflict" && !p.conflict) return false;
  if (!text) return true;
  const words = [p.line, String(p.address), p.device || "", p.outcome || "", notes(p)];
  return words.some((w) => w.toLowerCase().includes(text));
}

function cell(row, label, text, className) {
  const td = row.insertCell();
  td.dataset.label = label;
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

function drift(p) {
  if (p.drift_seconds === null || p.drift_seconds === undefined) return "–";
  return `${p.drift_seconds > 0 ? "+" : ""}${p.drift_seconds} s`;
}

function render() {
  const text = $("filter").value.trim().toLowerCase();
  const kind = $("state-filter").value;
  const rows = $("fleet-table").querySelector("tbody");
  rows.replaceChildren();
  const shown = state.places.filter((p) => matches(p, text, kind));
  for (const p of shown) {
    const row = rows.insertRow();
    row.dataset.line = p.line;
    row.dataset.address = p.address;
    row.setAttribute("aria-selected", String(state.selected !== null && p.device === state.selected));
    cell(row, "line", p.line);
    cell(row, "address", String(p.address));
    cell(row, "device", p.device || "(none answered)");
    cell(row, "state", p.up ? "up" : (p.outcome || "not asked yet"), p.up ? "state-up" : "state-down");
    cell(row, "last harvest", p.last_harvest || "never");
    cell(row, "records", String(p.records));
    cell(row, "drift", drift(p));
    cell(row, "notes", notes(p), "notes");
    const actions = cell(row, "", "", "actions");
    if (p.device) {
      const button = document.createElement("button");
      button.type = "button";
      button.className = "stored";
      button.textContent = "Records";
      button.addEventListener("click", () => showStored(p.device));
      actions.appendChild(button);
    }
    if (!p.line.includes("/")) {
      const link = document.createElement("a");
      link.className = "panel";
      link.href = `/lines/${encodeURIComponent(p.line)}/#address=${p.address}`;
      link.textContent = "Device panel";
      actions.appendChild(link);
    }
  }
  $("fleet-count").textContent =
    `${shown.length} of ${state.places.length} places` + (text || kind !== "all" ? " (filtered)" : "");
}

async function loadFleet() {
  try {
    const { status, body } = await get("/api/fleet");
    if (status !== 200 || !body) { $("fleet-info").textContent = "not connected"; return; }
    state.places = body.places;
    const up = body.places.filter((p) => p.up).length;
    const elsewhere = body.lines.filter((l) => !l.held).length;
    $("fleet-info").textContent = `${body.lines.length} lines · ${up} of ${body.places.length}` +
      ` devices answering` + (elsewhere ? ` · ${elsewhere} lines held by another collector` : "") +
      ` · tq37 ${body.version}`;
    render();
  } finally {
    setTimeout(loadFleet, 2000);
  }
}

async function showStored(device) {
  state.selected = device;
  render();
  $("stored").hidden = false;
  $("stored-title").textContent = `Records stored of ${device}`;
  $("stored-status").textContent = "reading…";
  const { status, body } = await get(`/api/fleet/records?device=${encodeURIComponent(device)}`);
  const rows = $("stored-table").querySelector("tbody");
  rows.replaceChildren();
  if (status !== 200 || !body) {
    $("stored-status").textContent = body && body.error ? body.error.message : "failed";
    return;
  }
  for (const r of body.records) {
    const row = rows.insertRow();
    row.insertCell().textContent = String(r.seq);
    row.insertCell().textContent = r.record;
    row.insertCell().textContent = r.read_at;
    row.insertCell().textContent = `${r.line} address ${r.address}`;
  }
  $("stored-status").textContent = `the newest ${body.records.length} records, newest first`;
}

// The CSV from the store, fetched with the token and handed to the browser.
async function download(device) {
  const query = device ? `?device=${encodeURIComponent(device)}` : "";
  const response = await fetch(`/api/fleet/records.csv${query}`, { headers: authorization() });
  if (!response.ok) { showNotice(`the download failed (${response.status})`); return; }
  const blob = await response.blob();
  const link = document.createElement("a");
  link.href = URL.createObjectURL(blob);
  link.download = device ? `records-${device.replaceAll(":", "-")}.csv` : "records-fleet.csv";
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
}

$("filter").addEventListener("input", render);
$("state-filter").addEventListener("change", render);
$("csv-all").addEventListener("click", () => download(null));
$("stored-csv").addEventListener("click", () => download(state.selected));
openSession().finally(() => {
  if (!token) showNotice("This page has no token: open the address that tq37 collect gave.");
  loadFleet();
});
