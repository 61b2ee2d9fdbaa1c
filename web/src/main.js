// Puts the views together and switches between them: the login, the
// library with its upload panel, the reader and the setlists. Each view but
// the login has an address (router.js); the address decides what is shown.
import * as session from "./session.js";
import * as api from "./api.js";
import * as router from "./router.js";
import * as setlists from "./setlists.js";
import * as offline from "./offline.js";
import * as readerSettings from "./readersettings.js";
import * as places from "./places.js";
import { fileName, h, saveFile } from "./dom.js";
import { createLogin } from "./login.js";
import { createLibrary } from "./library.js";
import { createLogoutDialog } from "./device.js";
import { createUpload } from "./upload.js";
import { createReader } from "./reader.js";
import * as thumbs from "./thumbs.js";
import { createAddDialog, createSetlistIndex, createSetlistView } from "./setlistview.js";

const app = document.getElementById("app");
const notice = h("p", { class: "notice", role: "alert" });

// The file from the server, or without it the copy kept on this device
// (named after its title: the server's name for it is not kept).
async function sheetFile(sheet) {
  try {
    return await api.downloadSheet(sheet.uuid);
  } catch (err) {
    if (err.status !== 0 || err.aborted) throw err;
    const data = await offline.keptScoreData(sheet.uuid).catch(() => null);
    if (!data) throw err;
    return { blob: new Blob([data], { type: "application/pdf" }), filename: `${fileName(sheet.title)}.pdf` };
  }
}

async function saveSheet(sheet) {
  notice.textContent = "";
  try {
    const { blob, filename } = await sheetFile(sheet);
    saveFile(blob, filename);
  } catch (err) {
    if (!err.sessionEnded) notice.textContent = `Download failed: ${err.message}`;
  }
}

const login = createLogin({ onLoggedIn: () => display(router.current()) });
const upload = createUpload({ onUploaded: () => library.refresh() });
const reader = createReader({ onClose: closeReader, onDownload: saveSheet, onPlace: placeChanged, onUploaded: () => library.refresh() });
const adder = createAddDialog({
  onAdded: (sheet, list) => {
    notice.textContent = "";
    library.say(`"${sheet.title || "(untitled)"}" is in the setlist "${list.name}".`);
  },
});
const library = createLibrary({
  onOpen: openReader,
  onDownload: saveSheet,
  uploadPanel: upload,
  onLogout: () => logoutDialog.ask(),
  onAddToSetlist: (sheet) => adder.open(sheet),
  onSetlists: () => router.go({ view: "setlists" }),
  onSearch: (q) => router.go({ view: "library", q }, { replace: true, quiet: true }),
});
const setlistIndex = createSetlistIndex({
  onOpen: (id) => router.go({ view: "setlist", id }),
  onBack: () => router.go({ view: "library" }),
});
const setlistView = createSetlistView({
  onPlay: (list, index) => router.go({ view: "play", id: list.id, piece: index + 1, page: 1 }),
  onBack: () => router.go({ view: "setlists" }),
  known: () => library.known(),
});

// Logging out asks whether the kept scores and setlists (and the scores'
// own reader settings) leave the device too. The listing kept for offline
// use always goes. Thumbnails still being drawn stop first, so that none is
// written after the removal.
const logoutDialog = createLogoutDialog({
  async onDone(remove) {
    await thumbs.stop();
    try {
      await offline.forgetListing().catch(() => {});
      if (remove) {
        await offline.forgetDevice();
        readerSettings.forgetScores();
      }
    } catch (err) {
      // Still logged in, in the library.
      thumbs.resume();
      throw err;
    }
    session.end(null);
  },
});

app.append(notice, login.element, library.element, setlistIndex.element, setlistView.element, reader.element, adder.element, logoutDialog.element);

function showLogin(note) {
  reader.close();
  hideViews();
  library.reset();
  notice.textContent = "";
  login.element.hidden = false;
  login.show(note);
}

function hideViews() {
  library.hide();
  setlistIndex.hide();
  setlistView.hide();
}

let returnFocus = null;
// What the reader shows, so that an address of the same score or setlist
// only turns the page.
let playing = null;

function openReader(sheet) {
  returnFocus = document.activeElement;
  router.go({ view: "score", uuid: sheet.uuid, page: 1 });
}

function closeReader() {
  router.back();
}

function placeChanged({ setlist, index, page, uuid }) {
  const route = setlist ? { view: "play", id: setlist.id, piece: index + 1, page } : { view: "score", uuid, page };
  playing = setlist ? `play:${setlist.id}` : `score:${uuid}`;
  router.go(route, { replace: true, quiet: true });
}

// The sheet behind a UUID in an address: from the listing when it is
// loaded, from the scores kept on this device, or from the server.
async function findSheet(uuid) {
  const known = library.known();
  if (known?.has(uuid)) return known.get(uuid);
  try {
    const kept = (await offline.keptScores()).find((k) => k.uuid === uuid);
    if (kept) return kept;
  } catch {
    // Nothing kept to look in.
  }
  try {
    const found = (await api.listSheets()).find((s) => s.uuid === uuid);
    if (found) return found;
  } catch {
    // The reader says what is wrong when it cannot open the file.
  }
  return { uuid, title: "" };
}

// The library's sheets by UUID, fetched when the library has not yet.
// Without the server: the listing this device last fetched and the scores
// kept on it, so that a shared setlist taken in offline does not lose
// every sheet as missing. With none of them, the import waits for the
// server (the error says so, and nothing is taken in).
async function librarySheets() {
  const known = library.known();
  if (known) return known;
  try {
    return new Map((await api.listSheets()).map((s) => [s.uuid, s]));
  } catch (err) {
    if (err.status !== 0 || err.aborted) throw err;
    const found = new Map();
    const last = await offline.lastListing().catch(() => null);
    for (const s of last?.sheets ?? []) found.set(s.uuid, s);
    for (const k of await offline.keptScores().catch(() => [])) if (!found.has(k.uuid)) found.set(k.uuid, k.sheet ?? k);
    if (!found.size) throw err;
    return found;
  }
}

// `mine` is the view asked for (see show()); one asked for later wins.
async function playSetlist(route, mine) {
  const list = await setlists.get(route.id);
  if (mine !== showing) return;
  if (!list) {
    router.go({ view: "setlists" }, { replace: true });
    return;
  }
  const known = library.known();
  // The library's own record when there is one: it knows the file's size.
  const items = list.sheets.map((it) => ({ ...it, ...(known?.get(it.uuid) ?? {}) }));
  playing = `play:${list.id}`;
  reader.open(items, { index: route.piece - 1, page: route.page, from: { id: list.id, name: list.name } });
}

async function importShared(route, mine) {
  const shared = setlists.parseShareCode(route.code);
  if (!shared) {
    router.go({ view: "library" }, { replace: true });
    notice.textContent = "This setlist link is damaged; nothing was imported.";
    return;
  }
  const made = await setlists.importShared(shared, await librarySheets());
  // What the link carries of each sheet's bookmarks and jumps joins this
  // device's, for the sheets it has later too.
  for (const it of shared.sheets) await places.takeShared(it.uuid, it.extra).catch(() => {});
  // Taken in either way; shown only when no other view was asked for since.
  if (mine !== showing) return;
  router.go({ view: "setlist", id: made.id }, { replace: true, quiet: true });
  hideViews();
  const missing = made.missing.length;
  await setlistView.show(
    made.id,
    `Imported "${made.name}" with ${made.sheets.length} of ${shared.sheets.length} sheets.` +
      (missing ? ` ${missing} ${missing === 1 ? "is" : "are"} not in the library.` : ""),
  );
}

let showing = 0;
async function show(route) {
  const mine = ++showing;
  if (!session.active()) return;
  login.element.hidden = true;
  if (route.view === "score" && !setlists.isUuid(route.uuid)) {
    // An address is data like any link: what names no sheet asks nothing
    // of the server (".." would have led the request to another path).
    router.go({ view: "library" }, { replace: true });
    return;
  }
  if (route.view === "score" || route.view === "play") {
    const key = route.view === "play" ? `play:${route.id}` : `score:${route.uuid}`;
    if (!reader.element.hidden && key === playing) {
      const at = reader.where();
      if (route.view === "play" && at.index !== route.piece - 1) {
        await playSetlist(route, mine);
      } else if (at.page !== route.page) reader.goTo(route.page);
      return;
    }
    hideViews();
    if (route.view === "play") {
      await playSetlist(route, mine);
    } else {
      const sheet = await findSheet(route.uuid);
      if (mine !== showing) return;
      playing = `score:${route.uuid}`;
      reader.open([sheet], { page: route.page });
    }
    return;
  }
  playing = null;
  if (!reader.element.hidden) await reader.close();
  if (mine !== showing) return;
  hideViews();
  if (route.view === "setlists") {
    await setlistIndex.show();
  } else if (route.view === "setlist") {
    if (!(await setlistView.show(route.id))) router.go({ view: "setlists" }, { replace: true });
  } else if (route.view === "import") {
    await importShared(route, mine);
  } else {
    const first = !library.known();
    library.show();
    library.search(route.q);
    if (first) library.refresh();
    if (returnFocus?.isConnected) returnFocus.focus();
    returnFocus = null;
  }
}

// A view that cannot be built (the browser keeps nothing for this site, or
// its storage fails) leaves the library in its place, saying why, rather
// than a page with no view at all.
function display(route) {
  const mine = showing + 1;
  show(route).catch((err) => {
    if (mine !== showing || !session.active()) return;
    router.go({ view: "library" }, { replace: true });
    notice.textContent = `That could not be shown: ${err?.message || err}`;
  });
}

router.onChange(display);

session.onEnd((note) => {
  // The next person at this device starts in the library, not in the
  // last one's score.
  router.go({ view: "library" }, { replace: true, quiet: true });
  showLogin(note || "You have logged out.");
});
// A token that ran out is tried on the server once more: its 401 brings the
// login, no answer at all leaves what the device holds.
session.onHeld(() => library.refresh());

// A file dropped anywhere on the library goes to the upload form.
document.addEventListener("dragover", (e) => {
  if (!library.element.hidden && e.dataTransfer?.types.includes("Files")) {
    e.preventDefault();
    e.dataTransfer.dropEffect = "copy";
  }
});
document.addEventListener("drop", (e) => {
  if (library.element.hidden) return;
  const file = e.dataTransfer?.files?.[0];
  if (!file) return;
  e.preventDefault();
  library.openUpload(file);
});

const note = session.restore();
const first = router.start();
if (session.active()) display(first);
else showLogin(note);

// The service worker keeps the app's own files for starting offline. It is
// registered once the page has loaded, so that filling its cache never
// competes with the first view.
if ("serviceWorker" in navigator) {
  window.addEventListener("load", () => {
    navigator.serviceWorker.register("/sw.js").catch(() => {});
  });
}
