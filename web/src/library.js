// The library: every sheet, found by search as you type, sorted, and drawn
// as a list that builds only the rows in view, so that ten thousand sheets
// scroll as smoothly as ten. The page itself scrolls (one scroll bar, with
// the panels open too); the list builds the rows that are in the window.
import * as session from "./session.js";
import { bytes, date, parseTime } from "./format.js";
import { clear, h, uid } from "./dom.js";
import { thumbnail, forget as forgetThumbnails } from "./thumbs.js";
import { createDevice } from "./device.js";

// Rows above and below the visible ones, so that a quick scroll shows no gap.
const OVERSCAN = 6;
const SEARCH_DELAY_MS = 120;
// The narrowest card of the grid view; as many as fit go on a line.
const CARD_MIN_PX = 190;
const VIEW_KEY = "mirabend.library.view";

function savedView() {
  try {
    return localStorage.getItem(VIEW_KEY) === "grid" ? "grid" : "list";
  } catch {
    return "list";
  }
}

// Lower case without accents, so that "dvorak" finds "Dvořák".
function fold(text) {
  return String(text ?? "")
    .normalize("NFD")
    .replace(/\p{M}/gu, "")
    .toLocaleLowerCase();
}

function entry(sheet) {
  const owner = sheet.user?.username ?? "";
  return {
    sheet,
    owner,
    time: parseTime(sheet.created_at),
    haystack: fold([sheet.title, sheet.composer, sheet.description, owner].join("\n")),
  };
}

const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });

const ORDERS = {
  title: (a, b) => collator.compare(a.sheet.title, b.sheet.title) || b.time - a.time,
  // Sheets without a composer go last, not first.
  composer: (a, b) =>
    (a.sheet.composer ? 0 : 1) - (b.sheet.composer ? 0 : 1) ||
    collator.compare(a.sheet.composer, b.sheet.composer) ||
    collator.compare(a.sheet.title, b.sheet.title),
  date: (a, b) => (b.time || 0) - (a.time || 0) || collator.compare(a.sheet.title, b.sheet.title),
};

export function createLibrary({ onOpen, onDownload, uploadPanel, onLogout, onAddToSetlist, onSetlists, onSearch }) {
  let entries = [];
  let known = null; // the listing by UUID, once fetched
  let shown = [];
  let rowHeight = 0;
  let frame = 0;
  let searchTimer = 0;
  let loading = false;
  // The latest refresh() or reset(): a listing that comes back after a
  // later one was asked for, or after its user logged out, is not shown.
  let asked = 0;
  // The rows now built: which list and which stretch of it. Scrolling within
  // that stretch builds nothing, so a row under the pointer stays the same
  // node while it is clicked.
  let built = { list: null, first: -1, last: -1, height: 0, across: 1 };

  const search = h("input", { type: "search", id: uid("search"), placeholder: "Title, composer, description or owner", autocomplete: "off" });
  const sort = h(
    "select",
    { id: uid("sort") },
    h("option", { value: "date" }, "Newest first"),
    h("option", { value: "title" }, "Title"),
    h("option", { value: "composer" }, "Composer"),
  );
  const mine = h("input", { type: "checkbox", id: uid("mine") });
  const view = h(
    "select",
    { id: uid("view") },
    h("option", { value: "list" }, "List"),
    h("option", { value: "grid" }, "Grid"),
  );
  view.value = savedView();
  const uploadToggle = h("button", { type: "button", "aria-expanded": "false" }, "Upload a score");
  const who = h("span", { class: "who" });
  const logout = h("button", { type: "button", onclick: () => onLogout() }, "Log out");
  const toSetlists = h("button", { type: "button", onclick: () => onSetlists() }, "Setlists");
  const status = h("p", { class: "status", role: "status" });
  const device = createDevice({
    onChange: () => {
      built.list = null;
      scheduleRender();
    },
    onMessage: (text) => {
      status.textContent = text;
    },
    onRelist: () => refresh(),
  });

  const body = h("ul", { class: "rows", role: "list" });
  const viewport = h("div", { class: "list", role: "region", "aria-label": "Sheets" }, body);

  uploadPanel.element.hidden = true;

  const element = h(
    "section",
    { class: "library-view", "aria-label": "Library" },
    h("header", { class: "topbar" }, h("h1", {}, "Mirabend"), h("div", { class: "account" }, toSetlists, device.button, who, logout)),
    h(
      "div",
      { class: "toolbar", role: "search" },
      h("div", { class: "field search" }, h("label", { for: search.id }, "Search"), search),
      h("div", { class: "field" }, h("label", { for: sort.id }, "Sort by"), sort),
      h("div", { class: "field" }, h("label", { for: view.id }, "View"), view),
      h("div", { class: "check" }, mine, h("label", { for: mine.id }, "Mine only")),
      uploadToggle,
    ),
    uploadPanel.element,
    device.panel,
    device.note,
    status,
    viewport,
  );

  function showUpload(open) {
    uploadPanel.element.hidden = !open;
    uploadToggle.setAttribute("aria-expanded", String(open));
    uploadToggle.textContent = open ? "Close upload" : "Upload a score";
    if (open) uploadPanel.focus();
    scheduleRender();
  }
  uploadToggle.addEventListener("click", () => showUpload(uploadPanel.element.hidden));

  function row(e, index) {
    const s = e.sheet;
    const details = [s.composer, e.owner && `uploaded by ${e.owner}`].filter(Boolean).join(" · ");
    const meta = [bytes(s.file_size), date(e.time)].filter(Boolean).join(" · ");
    return h(
      "li",
      {
        class: "sheet",
        "aria-setsize": String(shown.length),
        "aria-posinset": String(index + 1),
        "data-uuid": s.uuid,
      },
      grid() ? thumbnail(s) : null,
      h("div", { class: "sheet-text" },
        h("button", { type: "button", class: "title", onclick: () => onOpen(s) }, s.title || "(untitled)"),
        h("p", { class: "details" }, details),
        h("p", { class: "description" }, s.description),
        h("p", { class: "meta" }, meta, device.toggle(s)),
      ),
      h(
        "div",
        { class: "sheet-actions" },
        h("button", { type: "button", class: "add", "aria-label": `Add to setlist: ${s.title || "(untitled)"}`, onclick: () => onAddToSetlist(s) }, "Add to setlist"),
        h("button", { type: "button", class: "download", "aria-label": `Download ${s.title || "(untitled)"}`, onclick: () => onDownload(s) }, "Download"),
      ),
    );
  }

  function grid() {
    return view.value === "grid";
  }

  // Sheets side by side on one line: one in the list, as many cards as fit
  // in the grid.
  function perLine() {
    return grid() ? Math.max(1, Math.floor(viewport.clientWidth / CARD_MIN_PX)) : 1;
  }

  function render() {
    frame = 0;
    if (element.hidden || !element.isConnected) return;
    const across = perLine();
    const lines = Math.ceil(shown.length / across);
    viewport.classList.toggle("grid", grid());
    body.style.height = `${lines * (rowHeight || 1)}px`;
    if (!rowHeight && shown.length) {
      // Every row (or card) has the same height from the stylesheet; one
      // measured tells it.
      const probe = row(shown[0], 0);
      if (across > 1) probe.style.width = `${100 / across}%`;
      body.replaceChildren(probe);
      rowHeight = probe.offsetHeight || 96;
      built.list = null;
      body.style.height = `${lines * rowHeight}px`;
    }
    // How far the window has scrolled past the list's top, and how much of
    // the list it can show.
    const scrolled = Math.max(0, -body.getBoundingClientRect().top);
    const seen = window.innerHeight;
    const firstLine = Math.max(0, Math.floor(scrolled / (rowHeight || 1)) - OVERSCAN);
    const lastLine = Math.min(lines, Math.ceil((scrolled + seen) / (rowHeight || 1)) + OVERSCAN);
    const first = firstLine * across;
    const last = Math.min(shown.length, lastLine * across);
    if (built.list === shown && built.height === rowHeight && built.across === across && built.first <= first && last <= built.last) return;
    // Build a little further than needed, so that the next frames of a
    // slow scroll find their rows already there.
    const start = Math.max(0, first - OVERSCAN * across);
    const end = Math.min(shown.length, last + OVERSCAN * across);
    built = { list: shown, first: start, last: end, height: rowHeight, across };
    const keepFocus = body.contains(document.activeElement) ? document.activeElement : null;
    const focusedUuid = keepFocus?.closest("li")?.dataset.uuid;
    const focusedClass = keepFocus?.className;
    const rows = [];
    for (let i = start; i < end; i++) {
      const li = row(shown[i], i);
      const line = Math.floor(i / across);
      if (across > 1) {
        li.style.width = `${100 / across}%`;
        li.style.transform = `translate(${(i % across) * 100}%, ${line * rowHeight}px)`;
      } else {
        li.style.transform = `translateY(${line * rowHeight}px)`;
      }
      rows.push(li);
    }
    body.replaceChildren(...rows);
    if (focusedUuid) {
      // Rebuilding the rows must not throw a keyboard user's focus away.
      const again = body.querySelector(`li[data-uuid="${CSS.escape(focusedUuid)}"] .${CSS.escape(focusedClass.split(" ")[0])}`);
      again?.focus({ preventScroll: true });
    }
  }

  function scheduleRender() {
    if (!frame) frame = requestAnimationFrame(render);
  }

  function describe() {
    const total = entries.length;
    const words = (n) => `${n.toLocaleString()} ${n === 1 ? "sheet" : "sheets"}`;
    if (loading) return "Loading the library…";
    if (total === 0) return mine.checked ? "You have not uploaded any sheets yet." : "The library is empty. Upload the first score.";
    if (search.value.trim() === "") return words(total);
    if (shown.length === 0) return `No sheet matches "${search.value.trim()}".`;
    return `${shown.length.toLocaleString()} of ${words(total)}`;
  }

  function apply() {
    const words = fold(search.value).split(/\s+/).filter(Boolean);
    shown = words.length ? entries.filter((e) => words.every((w) => e.haystack.includes(w))) : entries.slice();
    shown.sort(ORDERS[sort.value] || ORDERS.date);
    status.textContent = describe();
    // What is found shows from its first row.
    const top = viewport.getBoundingClientRect().top;
    if (top < 0 && !element.hidden) window.scrollBy(0, top);
    scheduleRender();
  }

  async function refresh() {
    const ticket = ++asked;
    loading = true;
    status.textContent = describe();
    let sheets;
    try {
      sheets = await device.listing({ mineOnly: mine.checked });
    } catch (err) {
      if (ticket !== asked) return;
      loading = false;
      if (!err.sessionEnded) status.textContent = err.message;
      return;
    }
    if (ticket !== asked) return;
    loading = false;
    entries = sheets.map(entry);
    known = new Map(sheets.map((s) => [s.uuid, s]));
    apply();
  }

  search.addEventListener("input", () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      apply();
      onSearch?.(search.value);
    }, SEARCH_DELAY_MS);
  });
  sort.addEventListener("change", apply);
  view.addEventListener("change", () => {
    try {
      localStorage.setItem(VIEW_KEY, view.value);
    } catch {
      // The choice lasts for this page.
    }
    rowHeight = 0;
    built.list = null;
    scheduleRender();
  });
  mine.addEventListener("change", refresh);
  window.addEventListener("scroll", scheduleRender, { passive: true });
  window.addEventListener("resize", () => {
    rowHeight = 0;
    scheduleRender();
  });

  return {
    element,
    refresh,
    show() {
      element.hidden = false;
      who.textContent = session.username() ? `Logged in as ${session.username()}` : "";
      scheduleRender();
    },
    hide() {
      element.hidden = true;
    },
    // The search from the address, when it differs from the one typed.
    search(q) {
      if (search.value === (q || "")) return;
      search.value = q || "";
      apply();
    },
    // The last listing by UUID, or null before the first one.
    known: () => known,
    say(text) {
      status.textContent = text;
    },
    openUpload(file) {
      showUpload(true);
      if (file) uploadPanel.take(file);
    },
    // Forgets everything of the last user.
    reset() {
      asked += 1;
      loading = false;
      device.reset();
      entries = [];
      known = null;
      shown = [];
      search.value = "";
      mine.checked = false;
      showUpload(false);
      clear(body);
      forgetThumbnails();
      built = { list: null, first: -1, last: -1, height: 0, across: 1 };
      status.textContent = "";
    },
  };
}
