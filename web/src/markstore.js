// The marks kept on this device, in IndexedDB: one record per user and
// score, { user, uuid, pages: { "n": [mark...] }, updated }. Each score's
// record is read once and then held in memory, so drawing a page (and the
// look-ahead) waits on the database at most once per score.
//
// Logging out with "remove" deletes the database with the app's others
// (offline.js); with "keep" the marks stay with the device, as setlists do.
import { database } from "./database.js";
import * as session from "./session.js";
import { MARKS_DB } from "./names.js";
import { cleanPages } from "./marks.js";

const STORE = "marks";

const held = new Map(); // "user uuid" -> Promise of pages

// What is held goes with the connection when the database is deleted.
const db = database(
  MARKS_DB,
  (d) => {
    d.createObjectStore(STORE, { keyPath: ["user", "uuid"] });
  },
  () => held.clear(),
);

function user() {
  const id = session.userId();
  return id === null ? null : String(id);
}

const keyOf = (who, uuid) => `${who} ${uuid}`;

// The marks of a score, by page (an empty object for none). What the
// database holds is read as data: a record of the wrong form counts as
// none rather than failing the page.
export function load(uuid) {
  const who = user();
  if (!who || !uuid) return Promise.resolve({});
  const key = keyOf(who, uuid);
  if (!held.has(key)) {
    const p = (async () => {
      try {
        const record = await (await db()).get(STORE, [who, uuid]);
        const pages = cleanPages(record?.pages, { lenient: true }) ?? {};
        return pages;
      } catch {
        held.delete(key);
        return {};
      }
    })();
    held.set(key, p);
  }
  return held.get(key);
}

export async function page(uuid, n) {
  return (await load(uuid))[n] ?? [];
}

// Writes a score's pages as they now are (the object load() gave, changed).
export async function save(uuid, pages) {
  const who = user();
  if (!who || !uuid) return;
  for (const [n, list] of Object.entries(pages)) if (!list.length) delete pages[n];
  await (await db()).put(STORE, { user: who, uuid, pages, updated: Date.now() });
}

// Forgets what is held in memory (another user, or after a logout).
export function forget() {
  held.clear();
}

session.onEnd(() => forget());
