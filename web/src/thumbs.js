// First-page thumbnails for the library's grid. A thumbnail is drawn only
// once its card is on screen, a few at a time, and kept on this device
// (IndexedDB) so that it is drawn once per sheet, not once per visit.
import { database } from "./database.js";
import { THUMBNAILS_DB } from "./names.js";
import { openScore } from "./scores.js";
import { h } from "./dom.js";

const DB_NAME = THUMBNAILS_DB;
const STORE = "thumbs";
// CSS pixels of a thumbnail's width; drawn at the screen's pixel ratio.
const WIDTH = 160;
// Drawn at once; more would only slow the ones in view.
const AT_ONCE = 2;
// Object URLs kept for thumbnails shown lately; older ones are let go.
const KEEP_URLS = 400;

const db = database(DB_NAME, (d) => d.createObjectStore(STORE));

const urls = new Map(); // uuid -> object URL, oldest first
const waiting = []; // { sheet, img } whose card came into view
let running = 0;
// Thumbnails drawn now: their pdf.js loading tasks, and each fill's promise.
const drawing = new Set();
const filling = new Set();
// Counts stop(): a thumbnail begun before it is neither kept nor shown.
let era = 0;
// Rejected by the next stop(). A drawing waits on pdf.js only in a race
// with it, since a document destroyed while it loads never settles.
let cut = cutter();
// After stop(), until forget() or resume(), no thumbnail is begun.
let held = false;

function cutter() {
  let reject;
  const promise = new Promise((_, fail) => {
    reject = fail;
  });
  promise.catch(() => {});
  return { promise, reject };
}

function remember(uuid, blob) {
  const url = URL.createObjectURL(blob);
  urls.set(uuid, url);
  while (urls.size > KEEP_URLS) {
    const [oldest, old] = urls.entries().next().value;
    urls.delete(oldest);
    URL.revokeObjectURL(old);
  }
  return url;
}

async function draw(sheet, mine, until) {
  const task = await openScore(sheet);
  if (mine !== era) {
    task.destroy().catch(() => {});
    throw new Error("stopped");
  }
  drawing.add(task);
  const settled = (promise) => Promise.race([promise, until]);
  try {
    const doc = await settled(task.promise);
    const page = await settled(doc.getPage(1));
    const base = page.getViewport({ scale: 1 });
    const ratio = window.devicePixelRatio || 1;
    const viewport = page.getViewport({ scale: (WIDTH * ratio) / base.width });
    const canvas = document.createElement("canvas");
    canvas.width = Math.floor(viewport.width);
    canvas.height = Math.floor(viewport.height);
    const context = canvas.getContext("2d");
    context.fillStyle = "#ffffff";
    context.fillRect(0, 0, canvas.width, canvas.height);
    await settled(page.render({ canvasContext: context, viewport }).promise);
    return await new Promise((resolve, reject) =>
      canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error("no image"))), "image/png"),
    );
  } finally {
    drawing.delete(task);
    task.destroy().catch(() => {});
  }
}

async function fill(sheet, img) {
  const mine = era;
  const until = cut.promise;
  let blob = null;
  try {
    blob = (await (await db()).get(STORE, sheet.uuid)) ?? null;
  } catch {
    // Without storage a thumbnail is drawn for this visit only.
  }
  if (!blob) {
    blob = await draw(sheet, mine, until);
    try {
      const store = await db();
      if (mine !== era) return;
      await store.put(STORE, blob, sheet.uuid);
    } catch {
      // Kept or not, it shows.
    }
  }
  if (mine !== era) return;
  show(img, urls.get(sheet.uuid) ?? remember(sheet.uuid, blob));
}

function show(img, url) {
  img.src = url;
  img.closest(".thumb")?.classList.add("drawn");
}

function pump() {
  while (!held && running < AT_ONCE && waiting.length) {
    const { sheet, img } = waiting.shift();
    // A card scrolled away before its turn waits until it is back.
    if (!img.isConnected || img.dataset.visible !== "1") continue;
    running += 1;
    const job = fill(sheet, img)
      .catch(() => img.closest(".thumb")?.classList.add("failed"))
      .finally(() => {
        filling.delete(job);
        running -= 1;
        pump();
      });
    filling.add(job);
  }
}

const seen = new WeakMap(); // img -> sheet
const observer =
  typeof IntersectionObserver === "function"
    ? new IntersectionObserver((records) => {
        for (const r of records) {
          const img = r.target;
          img.dataset.visible = r.isIntersecting ? "1" : "0";
          const sheet = seen.get(img);
          if (!r.isIntersecting || !sheet || img.getAttribute("src")) continue;
          observer.unobserve(img);
          waiting.push({ sheet, img });
        }
        pump();
      })
    : null;

// The thumbnail of a sheet's first page: an image that fills in once it is
// on screen. Its text alternative is empty; the card names the sheet.
export function thumbnail(sheet) {
  const img = h("img", { alt: "", width: String(WIDTH), height: String(Math.round(WIDTH * 1.294)), decoding: "async" });
  const known = urls.get(sheet.uuid);
  if (known) {
    // Seen lately: at once, and as the most recent.
    urls.delete(sheet.uuid);
    urls.set(sheet.uuid, known);
    img.src = known;
    return h("div", { class: "thumb drawn" }, img);
  }
  seen.set(img, sheet);
  observer?.observe(img);
  return h("div", { class: "thumb" }, img);
}

// Stops the thumbnails being drawn, and begins none until forget() or
// resume(): their scores are read no further, and none is kept afterwards.
// Resolves once every one begun has let go, so that a removal of what the
// device keeps that follows finds nothing more written after it.
export function stop() {
  era += 1;
  held = true;
  cut.reject(new Error("stopped"));
  cut = cutter();
  waiting.length = 0;
  for (const task of drawing) task.destroy().catch(() => {});
  return Promise.all([...filling]);
}

// Draws again after stop(), for the cards shown from now on.
export function resume() {
  held = false;
  pump();
}

// Forgets the thumbnails shown in this page (the next user starts afresh).
export function forget() {
  stop();
  held = false;
  for (const url of urls.values()) URL.revokeObjectURL(url);
  urls.clear();
}
