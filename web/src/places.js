// What a musician marks in a score to find the place, kept on this device
// (IndexedDB) for each user and score: bookmarks (a name and a page),
// jumps (an area of a page, written "D.S." or "To Coda" there, that leads
// to another page) and the score's crop. They travel with a shared setlist
// in its link (see shareOf and takeShared).
//
// A record is { key, user, uuid, bookmarks: [{ id, name, page }],
// jumps: [{ id, label, page, x, y, w, h, to }], crop }, where a jump's area
// is in page coordinates (fractions of the page from its top left corner)
// and crop is null or { rect } (rect null: each page to its ink; a frame:
// that frame on every page).
import { database } from "./database.js";
import * as session from "./session.js";
import { PLACES_DB } from "./names.js";

const STORE = "scores";
export const MAX_NAME = 100;
const MAX_LABEL = 30;
const MAX_MARKS = 200;
const MAX_PAGE = 100_000;

const db = database(PLACES_DB, (d) => d.createObjectStore(STORE, { keyPath: "key" }));

// This page's copies of the records read, by key, so that drawing a page
// asks for its score's crop without waiting.
const copies = new Map();
session.onEnd(() => copies.clear());

// Without a user (the session just ended) a score reads as marked with
// nothing, and nothing is written.
const NOBODY = "-";

function keyOf(uuid) {
  return `${session.userId() ?? NOBODY}:${String(uuid).toLowerCase()}`;
}

function empty(key, uuid) {
  return { key, user: key.split(":")[0], uuid: String(uuid).toLowerCase(), bookmarks: [], jumps: [], crop: null };
}

function newId() {
  return crypto.randomUUID?.() ?? `${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

const text = (value, max) => String(value ?? "").trim().slice(0, max);
const pageNumber = (value) => (Number.isInteger(value) && value >= 1 && value <= MAX_PAGE ? value : null);
const fraction = (value) => (typeof value === "number" && Number.isFinite(value) ? Math.min(Math.max(value, 0), 1) : null);

// A frame of page coordinates, or null when `r` is not one.
export function cleanFrame(r) {
  if (!r || typeof r !== "object") return null;
  const f = { x0: fraction(r.x0), y0: fraction(r.y0), x1: fraction(r.x1), y1: fraction(r.y1) };
  if (Object.values(f).some((v) => v === null) || f.x1 - f.x0 < 0.05 || f.y1 - f.y0 < 0.05) return null;
  return f;
}

// A score's record: this page's copy, read once.
export async function load(uuid) {
  const key = keyOf(uuid);
  if (copies.has(key)) return copies.get(key);
  let record = empty(key, uuid);
  try {
    if (record.user !== NOBODY) record = (await (await db()).get(STORE, key)) ?? record;
  } catch {
    // A browser that keeps nothing (storage switched off) reads without.
  }
  copies.set(key, record);
  return record;
}

// The record when it has been read, otherwise null.
export function peek(uuid) {
  return copies.get(keyOf(uuid)) ?? null;
}

// Read, change, write in one transaction, so that two tabs do not lose each
// other's step; this page's copy follows.
async function change(uuid, fn) {
  const key = keyOf(uuid);
  if (key.startsWith(`${NOBODY}:`)) return null;
  const tx = (await db()).transaction(STORE, "readwrite");
  const record = (await tx.store.get(key)) ?? empty(key, uuid);
  fn(record);
  record.updated = Date.now();
  await tx.store.put(record);
  await tx.done;
  copies.set(key, record);
  return record;
}

export function addBookmark(uuid, name, page) {
  const b = { id: newId(), name: text(name, MAX_NAME) || `Page ${page}`, page: pageNumber(page) ?? 1 };
  return change(uuid, (r) => {
    if (r.bookmarks.length < MAX_MARKS) r.bookmarks.push(b);
    r.bookmarks.sort((a, c) => a.page - c.page);
  });
}

export function removeBookmark(uuid, id) {
  return change(uuid, (r) => {
    r.bookmarks = r.bookmarks.filter((b) => b.id !== id);
  });
}

// `jump`: { label, page, x, y, w, h, to }.
export function addJump(uuid, jump) {
  const j = cleanJump(jump);
  return change(uuid, (r) => {
    if (j && r.jumps.length < MAX_MARKS) r.jumps.push(j);
  });
}

export function removeJump(uuid, id) {
  return change(uuid, (r) => {
    r.jumps = r.jumps.filter((j) => j.id !== id);
  });
}

function cleanJump(j) {
  const page = pageNumber(j?.page);
  const to = pageNumber(j?.to);
  const [x, y, w, h] = [j?.x, j?.y, j?.w, j?.h].map(fraction);
  if (page === null || to === null || [x, y, w, h].includes(null) || w === 0 || h === 0) return null;
  return { id: newId(), label: text(j.label, MAX_LABEL) || "Jump", page, to, x, y, w: Math.min(w, 1 - x), h: Math.min(h, 1 - y) };
}

// null: no crop; { rect: null }: each page to its ink; { rect }: that frame.
export function setCrop(uuid, crop) {
  return change(uuid, (r) => {
    r.crop = crop ? { rect: cleanFrame(crop.rect) } : null;
  });
}

// --- in a shared setlist's link -----------------------------------------------

// What a link carries of a score's record: { b: [[page, name]], j: [[page,
// x, y, w, h, to, label]] }, or null for nothing (numbers cut to four places).
export async function shareOf(uuid) {
  const r = await load(uuid);
  if (!r || (!r.bookmarks.length && !r.jumps.length)) return null;
  const short = (v) => Math.round(v * 1e4) / 1e4;
  return {
    b: r.bookmarks.map((b) => [b.page, b.name]),
    j: r.jumps.map((j) => [j.page, short(j.x), short(j.y), short(j.w), short(j.h), j.to, j.label]),
  };
}

// Takes in what a link carried for a score (`shared`, not trusted: each
// entry is checked and cut to length) beside what the device has: a
// bookmark of the same name and page, or a jump from the same page to the
// same page, is there once.
export async function takeShared(uuid, shared) {
  if (!shared || typeof shared !== "object") return;
  const bookmarks = (Array.isArray(shared.b) ? shared.b.slice(0, MAX_MARKS) : [])
    .filter((e) => Array.isArray(e) && pageNumber(e[0]) !== null && typeof e[1] === "string")
    .map((e) => ({ id: newId(), page: e[0], name: text(e[1], MAX_NAME) || `Page ${e[0]}` }));
  const jumps = (Array.isArray(shared.j) ? shared.j.slice(0, MAX_MARKS) : [])
    .filter((e) => Array.isArray(e))
    .map((e) => cleanJump({ page: e[0], x: e[1], y: e[2], w: e[3], h: e[4], to: e[5], label: typeof e[6] === "string" ? e[6] : "" }))
    .filter(Boolean);
  if (!bookmarks.length && !jumps.length) return;
  await change(uuid, (r) => {
    for (const b of bookmarks)
      if (r.bookmarks.length < MAX_MARKS && !r.bookmarks.some((x) => x.page === b.page && x.name === b.name)) r.bookmarks.push(b);
    for (const j of jumps)
      if (r.jumps.length < MAX_MARKS && !r.jumps.some((x) => x.page === j.page && x.to === j.to)) r.jumps.push(j);
    r.bookmarks.sort((a, c) => a.page - c.page);
  });
}
