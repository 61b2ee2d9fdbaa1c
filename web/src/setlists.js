// Setlists live on this device only, in IndexedDB: a name and the sheets
// in the order they are played. A setlist travels to another device as a
// link whose fragment carries its name and its sheets.
import { database } from "./database.js";
import { SETLISTS_DB } from "./names.js";

const DB_NAME = SETLISTS_DB;
const STORE = "setlists";

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
// Bounds for what a shared link may carry, so that a crafted one cannot
// fill the device.
export const MAX_NAME = 200;
const MAX_TITLE = 300;
const MAX_SHEETS = 500;

const db = database(DB_NAME, (d) => d.createObjectStore(STORE, { keyPath: "id" }));

export function isUuid(text) {
  return typeof text === "string" && UUID.test(text);
}

function newId() {
  if (crypto.randomUUID) return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  return [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
}

function clean(text, max) {
  return String(text ?? "").trim().slice(0, max);
}

// What a setlist keeps of a sheet: enough to list it and to play it.
export function item(sheet) {
  return { uuid: String(sheet.uuid).toLowerCase(), title: clean(sheet.title, MAX_TITLE), composer: clean(sheet.composer, MAX_TITLE) };
}

const byName = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });

export async function all() {
  const list = await (await db()).getAll(STORE);
  return list.sort((a, b) => byName.compare(a.name, b.name) || a.created - b.created);
}

export async function get(id) {
  if (typeof id !== "string" || !id) return null;
  return (await (await db()).get(STORE, id)) ?? null;
}

async function put(setlist) {
  setlist.updated = Date.now();
  await (await db()).put(STORE, setlist);
  return setlist;
}

export async function create(name, sheets = [], missing = []) {
  const now = Date.now();
  return put({ id: newId(), name: clean(name, MAX_NAME) || "Untitled setlist", sheets: sheets.map(item), missing, created: now, updated: now });
}

// Every change goes through here: read, change, write, in one transaction
// so that two tabs editing one setlist do not lose each other's step.
async function change(id, fn) {
  const tx = (await db()).transaction(STORE, "readwrite");
  const setlist = await tx.store.get(id);
  if (!setlist) {
    await tx.done;
    return null;
  }
  fn(setlist);
  setlist.updated = Date.now();
  await tx.store.put(setlist);
  await tx.done;
  return setlist;
}

export function rename(id, name) {
  const text = clean(name, MAX_NAME);
  return change(id, (s) => {
    if (text) s.name = text;
  });
}

// A sheet is in a setlist at most once; adding it again changes nothing.
export function add(id, sheet) {
  const it = item(sheet);
  return change(id, (s) => {
    if (!s.sheets.some((x) => x.uuid === it.uuid)) s.sheets.push(it);
  });
}

export function remove(id, index) {
  return change(id, (s) => {
    if (index >= 0 && index < s.sheets.length) s.sheets.splice(index, 1);
  });
}

// Moves the sheet at `from` so that it ends up at `to`.
export function move(id, from, to) {
  return change(id, (s) => {
    const n = s.sheets.length;
    if (from < 0 || from >= n || to < 0 || to >= n || from === to) return;
    const [it] = s.sheets.splice(from, 1);
    s.sheets.splice(to, 0, it);
  });
}

export async function destroy(id) {
  await (await db()).delete(STORE, id);
}

// --- sharing ---------------------------------------------------------------

function toBase64Url(text) {
  const bytes = new TextEncoder().encode(text);
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

function fromBase64Url(text) {
  if (!/^[A-Za-z0-9_-]*$/.test(text)) return null;
  try {
    const binary = atob(text.replace(/-/g, "+").replace(/_/g, "/"));
    return new TextDecoder("utf-8", { fatal: true }).decode(Uint8Array.from(binary, (c) => c.charCodeAt(0)));
  } catch {
    return null;
  }
}

// The part of a link after "#/import/": the name and, per sheet, its UUID
// and title, so that the other device can name a sheet it does not have,
// and what `extra(uuid)` gives for it when that is not null (what is
// marked in it, see places.js). A link without the third entry, as older
// ones are, imports the same way.
export function shareCode(setlist, extra = () => null) {
  const entry = (x) => {
    const more = extra(x.uuid);
    return more ? [x.uuid, x.title, more] : [x.uuid, x.title];
  };
  return toBase64Url(JSON.stringify({ n: setlist.name, s: setlist.sheets.map(entry) }));
}

// The setlist a shared code describes, or null when it is not one. Nothing
// in it is trusted: the name and titles are plain text cut to length, and
// an entry whose UUID is not of the right form is dropped.
export function parseShareCode(code) {
  if (typeof code !== "string" || code.length > 200_000) return null;
  const json = fromBase64Url(code);
  if (json === null) return null;
  let data;
  try {
    data = JSON.parse(json);
  } catch {
    return null;
  }
  if (!data || typeof data !== "object" || !Array.isArray(data.s)) return null;
  const seen = new Set();
  const sheets = [];
  for (const entry of data.s.slice(0, MAX_SHEETS)) {
    if (!Array.isArray(entry) || !isUuid(entry[0])) continue;
    const uuid = entry[0].toLowerCase();
    if (seen.has(uuid)) continue;
    seen.add(uuid);
    const sheet = { uuid, title: typeof entry[1] === "string" ? clean(entry[1], MAX_TITLE) : "", composer: "" };
    // Not trusted either: the taker (places.takeShared) checks each part.
    if (entry[2] && typeof entry[2] === "object") sheet.extra = entry[2];
    sheets.push(sheet);
  }
  return { name: typeof data.n === "string" ? clean(data.n, MAX_NAME) || "Shared setlist" : "Shared setlist", sheets };
}

// Takes a shared setlist in: the sheets this device can find (`known` maps
// a UUID to its sheet) go in the setlist in order; the others are listed as
// missing.
export async function importShared(shared, known) {
  const found = [];
  const missing = [];
  for (const it of shared.sheets) {
    const sheet = known.get(it.uuid);
    if (sheet) found.push(sheet);
    else missing.push({ uuid: it.uuid, title: it.title, composer: it.composer });
  }
  return create(shared.name, found, missing);
}
