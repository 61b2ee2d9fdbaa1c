// The library's part in keeping scores on this device: the listing when
// the server cannot be reached, the "Keep on this device" toggle and the
// word on each row about whether it can be read offline, the panel of kept
// scores with the space they take, and the question at logout.
import * as api from "./api.js";
import * as network from "./network.js";
import * as offline from "./offline.js";
import * as session from "./session.js";
import { bytes, date } from "./format.js";
import { clear, h, uid } from "./dom.js";

// Short, so that the library is back within moments of the server: while
// the device is offline a request fails at once and costs nothing.
const RETRY_MS = 1_500;

function timeOf(ms) {
  return new Date(ms).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

function titleOf(sheet) {
  return sheet.title || "(untitled)";
}

// `onChange()` runs whenever what the rows show changes; `onMessage(text)`
// tells about a keep that failed; `onRelist()` asks for the listing again:
// when the server may be there again, or a score the server no longer has
// has left the device too.
export function createDevice({ onChange, onMessage, onRelist }) {
  let kept = new Map(); // uuid -> kept score of this user
  let listed = new Set(); // the UUIDs of the listing shown
  let offlineSince = null; // when the shown listing was fetched, while offline
  const keeping = new Map(); // uuid -> fraction, for keeps under way
  const live = new Map(); // uuid -> the progress element of its row now built
  let asked = false;
  // Counts reset(): a listing asked for before the last user logged out
  // neither files itself under the next user nor changes what rows show.
  let era = 0;

  const note = h("p", { class: "offline-note", "aria-live": "polite", hidden: true });

  // --- the listing -------------------------------------------------------

  // The listing from the server, kept for later; without the server, the
  // last one kept, and the time it was fetched.
  async function listing({ mineOnly }) {
    const mine = era;
    const current = () => {
      if (mine !== era) throw new api.ApiError(0, "Stopped.", { aborted: true });
    };
    let sheets;
    let since = null;
    try {
      sheets = await api.listSheets({ mineOnly });
      current();
      if (!mineOnly) await offline.saveListing(sheets).catch(() => {});
    } catch (err) {
      if (err.status !== 0 || err.aborted) throw err;
      const last = await offline.lastListing().catch(() => null);
      current();
      if (!last) throw err;
      const me = session.userId();
      sheets = mineOnly ? last.sheets.filter((s) => s.user?.id === me) : last.sheets;
      since = last.fetchedAt;
    }
    await load();
    current();
    offlineSince = since;
    listed = new Set(sheets.map((s) => s.uuid));
    showNote();
    retryLater();
    // Kept scores the listing no longer has stay readable here.
    const gone = mineOnly ? [] : [...kept.values()].filter((k) => !listed.has(k.uuid)).map((k) => k.sheet);
    return [...sheets, ...gone];
  }

  function showNote() {
    if (offlineSince === null) {
      note.hidden = true;
      note.textContent = "";
      return;
    }
    const held = session.held() ? " Your login has run out; log in again once the server can be reached." : "";
    note.textContent =
      `Offline since ${timeOf(offlineSince)}: this is the library as it was then. ` +
      `Only the scores marked "On this device" can be opened.${held}`;
    note.hidden = false;
  }

  async function load() {
    try {
      kept = new Map((await offline.keptScores()).map((k) => [k.uuid, k]));
    } catch {
      kept = new Map();
    }
  }

  // Without the server, the listing comes back by itself: the first answer
  // from the server to any request (and the browser's finding a network)
  // asks for it again. While nothing else asks, the server is asked every
  // RETRY_MS, quietly: what the library shows changes only once it answers.
  network.onChange((isOffline) => {
    if (!isOffline && offlineSince !== null) {
      clearTimeout(retry);
      onRelist();
    }
  });
  let retry = 0;
  function retryLater() {
    clearTimeout(retry);
    if (offlineSince === null) return;
    retry = setTimeout(() => {
      if (offlineSince === null) return;
      if (document.visibilityState !== "visible" || note.closest("[hidden]")) {
        retryLater();
        return;
      }
      api.listSheets().then(
        () => {
          if (offlineSince !== null) onRelist();
        },
        () => retryLater(),
      );
    }, RETRY_MS);
  }

  // --- the rows ----------------------------------------------------------

  // What a row says about reading it without the server.
  function mark(sheet) {
    if (kept.has(sheet.uuid)) {
      return listed.has(sheet.uuid) ? "On this device" : "On this device · no longer in the library on the server";
    }
    return offlineSince !== null ? "Needs the network" : "";
  }

  async function keep(sheet) {
    if (!asked) {
      asked = true;
      offline.askToPersist();
    }
    keeping.set(sheet.uuid, 0);
    onChange();
    try {
      await offline.keepScore(sheet, {
        onProgress(fraction) {
          keeping.set(sheet.uuid, fraction);
          const bar = live.get(sheet.uuid);
          if (bar) bar.value = Math.round(fraction * 100);
        },
      });
    } catch (err) {
      // One stopped by a logout is not worth a word to the next user.
      if (!err.sessionEnded && !err.aborted) onMessage(`"${titleOf(sheet)}" was not kept: ${err.message}`);
    } finally {
      keeping.delete(sheet.uuid);
      await load();
      onChange();
      refreshPanel();
    }
  }

  async function forget(uuid) {
    try {
      await offline.forgetScore(uuid);
    } catch (err) {
      onMessage(`The score was not removed: ${err.message}`);
    }
    await settle([uuid]);
  }

  // After removing: a score the listing does not have leaves the library.
  async function settle(uuids) {
    await load();
    if (uuids.some((u) => !listed.has(u) && !kept.has(u))) onRelist();
    else onChange();
    refreshPanel();
  }

  // The "Keep on this device" toggle of one row.
  function toggle(sheet) {
    const box = h("input", {
      type: "checkbox",
      id: uid("keep"),
      class: "keep-box",
      checked: kept.has(sheet.uuid),
      disabled: keeping.has(sheet.uuid),
      // Among many rows, the name says which score; it keeps the visible
      // words first.
      "aria-label": `Keep on this device: ${titleOf(sheet)}`,
    });
    box.addEventListener("change", () => {
      if (box.checked) keep(sheet);
      else forget(sheet.uuid);
    });
    const parts = [box, h("label", { for: box.id }, "Keep on this device")];
    if (keeping.has(sheet.uuid)) {
      const bar = h("progress", {
        max: "100",
        value: String(Math.round(keeping.get(sheet.uuid) * 100)),
        "aria-label": `Keeping ${titleOf(sheet)}`,
      });
      live.set(sheet.uuid, bar);
      parts.push(bar);
    }
    const words = mark(sheet);
    if (words) parts.push(h("span", { class: kept.has(sheet.uuid) ? "kept-mark" : "needs-mark" }, words));
    return h("span", { class: "keep" }, parts);
  }

  // --- the panel ---------------------------------------------------------

  const heading = h("h2", { id: uid("device-heading") }, "Scores on this device");
  const usage = h("p", { class: "device-usage", "aria-live": "polite" });
  const list = h("ul", { class: "kept-list" });
  const removeAll = h("button", { type: "button", onclick: () => forgetEvery() }, "Remove all kept scores");
  const panel = h("section", { class: "card device-panel", "aria-labelledby": heading.id, hidden: true }, heading, usage, list, removeAll);
  const button = h("button", { type: "button", "aria-expanded": "false" }, "On this device");
  button.addEventListener("click", () => showPanel(panel.hidden));

  function showPanel(open) {
    panel.hidden = !open;
    button.setAttribute("aria-expanded", String(open));
    if (open) refreshPanel();
    onChange();
  }

  async function forgetEvery() {
    const uuids = [...kept.keys()];
    for (const uuid of uuids) await offline.forgetScore(uuid).catch(() => {});
    await settle(uuids);
  }

  async function refreshPanel() {
    if (panel.hidden) return;
    const estimate = await offline.storageEstimate().catch(() => null);
    const scores = [...kept.values()];
    const count = `${scores.length} ${scores.length === 1 ? "score" : "scores"} kept, ${bytes(estimate?.kept ?? 0)}.`;
    const allowed =
      estimate?.quota != null
        ? ` The browser allows this site up to ${bytes(estimate.quota)}${estimate.usage != null ? ` (${bytes(estimate.usage)} in use)` : ""}.`
        : "";
    const lasting = estimate?.persisted
      ? " The browser keeps them until you remove them."
      : " The browser may remove them when the device runs short of space.";
    usage.textContent = count + allowed + (scores.length ? lasting : "");
    removeAll.hidden = scores.length === 0;
    clear(list);
    for (const k of scores) {
      const words = [k.composer, bytes(k.bytes), `kept ${date(k.keptAt)}`, listed.has(k.uuid) || !listed.size ? "" : "no longer in the library on the server"];
      list.append(
        h(
          "li",
          {},
          h("span", { class: "kept-title" }, k.title || "(untitled)"),
          h("span", { class: "kept-details" }, words.filter(Boolean).join(" · ")),
          h("button", { type: "button", "aria-label": `Remove ${k.title || "(untitled)"} from this device`, onclick: () => forget(k.uuid) }, "Remove"),
        ),
      );
    }
  }

  return {
    note,
    panel,
    button,
    listing,
    toggle,
    // Forgets what the last user's rows showed.
    reset() {
      era += 1;
      clearTimeout(retry);
      kept = new Map();
      listed = new Set();
      offlineSince = null;
      showNote();
      showPanel(false);
    },
  };
}

// The question at logout: remove the kept scores and setlists from this
// device, or leave them for the next time. `onDone(remove)` logs out.
export function createLogoutDialog({ onDone }) {
  const heading = h("h2", { id: uid("logout-heading") }, "Log out");
  const text = h(
    "p",
    {},
    "Remove the scores kept on this device and your setlists from it? On a shared device, remove them; " +
      "on your own, keep them for next time.",
  );
  const remove = h("button", { type: "button", class: "primary" }, "Remove and log out");
  const keep = h("button", { type: "button" }, "Keep and log out");
  const cancel = h("button", { type: "button" }, "Cancel");
  const message = h("p", { class: "form-message", role: "alert" });
  const dialog = h(
    "dialog",
    { class: "card add-dialog logout-dialog", "aria-labelledby": heading.id },
    heading,
    text,
    message,
    h("div", { class: "dialog-actions" }, remove, keep, cancel),
  );

  async function finish(removing) {
    for (const b of [remove, keep, cancel]) b.disabled = true;
    message.textContent = removing ? "Removing…" : "";
    try {
      await onDone(removing);
      dialog.close();
    } catch (err) {
      message.textContent = `Not everything could be removed: ${err.message}`;
    } finally {
      for (const b of [remove, keep, cancel]) b.disabled = false;
    }
  }

  remove.addEventListener("click", () => finish(true));
  keep.addEventListener("click", () => finish(false));
  cancel.addEventListener("click", () => dialog.close());

  return {
    element: dialog,
    ask() {
      message.textContent = "";
      dialog.showModal();
      keep.focus();
    },
  };
}
