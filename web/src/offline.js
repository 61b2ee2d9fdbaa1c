// What this device keeps for playing without a network: scores a person
// chose to keep, stored whole, and the last listing each user fetched.
//
// A kept score's bytes go to Cache Storage, streamed there as they arrive
// so that a large score never sits in memory whole; what is known about it
// (title, size, when it was kept, the sheet as listed) goes to IndexedDB,
// written only once the bytes are complete. Both are keyed by the user who
// kept it, so one person's scores and listing are never shown to another
// on the same device.
//
// Every database and cache of the app is named "mirabend-…"; forgetDevice()
// removes all of them but the app shell's. A database of the app closes its
// connection when another page or this one asks to delete it
// (idb's `blocking` callback), so that the removal is not left waiting.
import { deleteDB, openDB } from "idb";
import * as api from "./api.js";
import * as session from "./session.js";
import { DATABASES, KEPT_SCORES_CACHE, OFFLINE_DB, PREFIX, SHELL_PREFIX } from "./names.js";


let opening = null;
// Set while forgetDevice() runs. Nothing opens the database or starts a
// keep meanwhile: either would bring back, after its deletion, what the
// removal has just taken away (an empty database, or a whole score).
let forgetting = false;

function stopped() {
  return new api.ApiError(0, "Stopped.", { aborted: true });
}

function database() {
  if (forgetting) return Promise.reject(stopped());
  if (!opening) {
    opening = openDB(OFFLINE_DB, 1, {
      upgrade(db) {
        const kept = db.createObjectStore("kept", { keyPath: "key" });
        kept.createIndex("user", "user");
        db.createObjectStore("listings", { keyPath: "user" });
      },
      blocking(_current, _next, event) {
        event.target.close();
        opening = null;
      },
      terminated() {
        opening = null;
      },
    }).catch((err) => {
      opening = null;
      throw err;
    });
  }
  return opening;
}

async function closeDatabase() {
  const db = await opening?.catch(() => null);
  db?.close();
  opening = null;
}

// Whose things are read and written now.
function user() {
  const id = session.userId();
  if (id === null) throw new api.ApiError(401, session.EXPIRED_NOTE, { sessionEnded: true });
  return String(id);
}

function storedKey(who, uuid) {
  return `${who}:${uuid}`;
}

// The request a kept score's bytes are filed under in Cache Storage: a path
// of the page's own that no request to the server ever uses.
function cacheKey(who, uuid) {
  return new Request(`/kept/${encodeURIComponent(who)}/${encodeURIComponent(uuid)}`);
}

function scoreCache() {
  if (typeof caches === "undefined") {
    throw new Error("This browser keeps no files for this site (it needs an HTTPS address).");
  }
  return caches.open(KEPT_SCORES_CACHE);
}

function summary(row) {
  return { uuid: row.uuid, title: row.title, composer: row.composer, bytes: row.bytes, keptAt: row.keptAt, sheet: row.sheet };
}

// Keeps under way, each { controller, settled }: removing what the device
// keeps stops them first, so that none writes its score after the removal.
const keeping = new Set();

async function stopKeeping() {
  const running = [...keeping];
  for (const k of running) k.controller.abort();
  await Promise.all(running.map((k) => k.settled));
}

// A logout stops them too, whatever becomes of what is kept: a score not
// yet whole is not kept, and the token is used no further.
session.onEnd(() => {
  stopKeeping();
});

// Fetches the whole file of `sheet` with the bearer token and keeps it on
// this device. `onProgress(fraction)` follows the bytes as they arrive.
// A failure keeps nothing, not even a part of the file.
export async function keepScore(sheet, { onProgress, signal } = {}) {
  if (forgetting) throw stopped();
  const controller = new AbortController();
  const stop = () => controller.abort();
  if (signal?.aborted) stop();
  signal?.addEventListener("abort", stop, { once: true });
  const job = keep(sheet, onProgress, controller.signal);
  const entry = { controller, settled: job.catch(() => {}) };
  keeping.add(entry);
  try {
    await job;
  } finally {
    keeping.delete(entry);
    signal?.removeEventListener("abort", stop);
  }
}

async function keep(sheet, onProgress, signal) {
  const who = user();
  const uuid = sheet.uuid;
  const cache = await scoreCache();
  const response = await api.sheetResponse(uuid, { signal });
  const total = Number(response.headers.get("Content-Length")) || Number(sheet.file_size) || 0;
  let loaded = 0;
  const counted = response.body.pipeThrough(
    new TransformStream({
      transform(chunk, controller) {
        loaded += chunk.byteLength;
        if (onProgress && total > 0) onProgress(Math.min(loaded / total, 1));
        controller.enqueue(chunk);
      },
    }),
  );
  const key = cacheKey(who, uuid);
  try {
    await cache.put(key, new Response(counted, { headers: { "Content-Type": "application/pdf" } }));
    if (total > 0 && loaded !== total) throw new Error(`Only ${loaded} of ${total} bytes of the score arrived.`);
    if (signal.aborted) throw new DOMException("The keep was stopped.", "AbortError");
    const db = await database();
    await db.put("kept", {
      key: storedKey(who, uuid),
      user: who,
      uuid,
      title: sheet.title ?? "",
      composer: sheet.composer ?? "",
      bytes: loaded,
      keptAt: Date.now(),
      sheet,
    });
  } catch (err) {
    await cache.delete(key).catch(() => {});
    if (err?.name === "AbortError") throw stopped();
    if (err instanceof api.ApiError) throw err;
    throw new api.ApiError(0, `The score could not be kept: ${err?.message || err}`);
  }
  onProgress?.(1);
}

export async function forgetScore(uuid) {
  const who = user();
  const db = await database();
  await db.delete("kept", storedKey(who, uuid));
  const cache = await scoreCache();
  await cache.delete(cacheKey(who, uuid));
}

export async function isKept(uuid) {
  const who = user();
  const db = await database();
  return (await db.getKey("kept", storedKey(who, uuid))) !== undefined;
}

// The kept file's bytes, or null when this user keeps no such score.
export async function keptScoreData(uuid) {
  const response = await keptScoreResponse(uuid);
  return response ? response.arrayBuffer() : null;
}

async function keptScoreResponse(uuid) {
  const who = user();
  const db = await database();
  if ((await db.getKey("kept", storedKey(who, uuid))) === undefined) return null;
  const cache = await scoreCache();
  const response = await cache.match(cacheKey(who, uuid));
  if (!response) {
    // The browser cleared the bytes to make room; the record goes too.
    await db.delete("kept", storedKey(who, uuid));
    return null;
  }
  return response;
}

// This user's kept scores, newest first: { uuid, title, composer, bytes,
// keptAt, sheet }, where `sheet` is the sheet as the listing showed it.
export async function keptScores() {
  const who = user();
  const db = await database();
  const rows = await db.getAllFromIndex("kept", "user", who);
  return rows.sort((a, b) => b.keptAt - a.keptAt).map(summary);
}

// { kept: bytes of this user's kept scores, usage, quota: what the browser
// uses and allows for the whole site (null where it does not say),
// persisted: whether the browser promised not to clear it }.
export async function storageEstimate() {
  const kept = (await keptScores()).reduce((sum, s) => sum + (s.bytes || 0), 0);
  let usage = null;
  let quota = null;
  let persisted = false;
  try {
    const estimate = await navigator.storage?.estimate?.();
    usage = Number.isFinite(estimate?.usage) ? estimate.usage : null;
    quota = Number.isFinite(estimate?.quota) ? estimate.quota : null;
    persisted = Boolean(await navigator.storage?.persisted?.());
  } catch {
    // Some browsers say nothing about their storage.
  }
  return { kept, usage, quota, persisted };
}

// Asks the browser not to clear kept scores when space runs low. Returns
// whether it agreed.
export async function askToPersist() {
  try {
    if (await navigator.storage?.persisted?.()) return true;
    return Boolean(await navigator.storage?.persist?.());
  } catch {
    return false;
  }
}

// Removes every kept score on this device, whoever kept it.
export async function forgetAll() {
  await stopKeeping();
  const db = await database();
  await db.clear("kept");
  if (typeof caches !== "undefined") await caches.delete(KEPT_SCORES_CACHE);
}

// The last listing this user fetched, kept so that the library shows
// something without the server: { sheets, fetchedAt } or null.
export async function saveListing(sheets) {
  const who = user();
  const db = await database();
  await db.put("listings", { user: who, sheets, fetchedAt: Date.now() });
}

export async function lastListing() {
  const who = user();
  const db = await database();
  const row = await db.get("listings", who);
  return row ? { sheets: row.sheets, fetchedAt: row.fetchedAt } : null;
}

export async function forgetListing() {
  const who = user();
  const db = await database();
  await db.delete("listings", who);
}

// Deletes a database. A page that keeps it open and does not let go (an
// old tab of the app) would hold the deletion up for as long as it stays
// open; after a while that is said instead of waited for.
function removeDatabase(name) {
  return new Promise((resolve, reject) => {
    let timer = 0;
    deleteDB(name, {
      blocked() {
        timer = setTimeout(() => reject(new Error("another tab of Mirabend still holds it; close it and try again")), 5000);
      },
    }).then(
      () => {
        clearTimeout(timer);
        resolve();
      },
      (err) => {
        clearTimeout(timer);
        reject(err);
      },
    );
  });
}

// Removes everything the app keeps on this device but its own files: every
// IndexedDB database and every cache named "mirabend-…", kept scores,
// listings, setlists and thumbnails alike.
export async function forgetDevice() {
  forgetting = true;
  try {
    await stopKeeping();
    await closeDatabase();
    const names = new Set(DATABASES);
    if (indexedDB.databases) {
      for (const info of await indexedDB.databases()) {
        if (info.name?.startsWith(PREFIX)) names.add(info.name);
      }
    }
    await Promise.all([...names].map(removeDatabase));
    if (typeof caches !== "undefined") {
      const keys = await caches.keys();
      await Promise.all(keys.filter((k) => k.startsWith(PREFIX) && !k.startsWith(SHELL_PREFIX)).map((k) => caches.delete(k)));
    }
  } finally {
    forgetting = false;
  }
}
