// The reader for the music stand: one page, or two side by side in
// landscape, turned by keys, pedals (which send keys) and taps. It plays a
// single score or a setlist straight through, and draws the pages around
// the one in view ahead of time, so that a turn only swaps in what is ready.
import * as api from "./api.js";
import { openScore } from "./scores.js";
import { h, uid } from "./dom.js";

const GAP_PX = 8;
// Pages drawn and kept at once: the view, the spreads on either side and
// the next piece's first page, with room for a spread of two.
const KEEP_CANVASES = 10;
// A tap this close to the top edge brings the controls back.
const TOP_EDGE_PX = 56;
const LOOKAHEAD_KEY = "mirabend.reader.lookahead";

const NEXT_KEYS = new Set(["ArrowRight", "PageDown", " "]);
const PREVIOUS_KEYS = new Set(["ArrowLeft", "PageUp"]);
// Keys that bring the hidden controls back.
const SHOW_KEYS = new Set(["Enter", "Tab", "c", "m"]);

const NOT_TEXT = new Set(["checkbox", "radio", "button", "submit", "reset"]);

// Keys pressed while writing or choosing go to that control; a checkbox
// just ticked leaves the page-turn keys (and pedals) to the reader.
function typing(target) {
  if (target instanceof HTMLInputElement) return !NOT_TEXT.has(target.type);
  return target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement;
}

function lookaheadWanted() {
  try {
    return localStorage.getItem(LOOKAHEAD_KEY) !== "off";
  } catch {
    return true;
  }
}

export function createReader({ onClose, onDownload, onPlace }) {
  // What is played: one score, or the sheets of a setlist in order.
  let list = [];
  let setlist = null;
  // Where the reader is: the piece, its first page in view, and whether the
  // view is half a turn on (the lower half shows the top of the next page).
  let pos = { index: 0, page: 1, half: false };
  let docs = new Map(); // piece index -> { task, doc, promise }
  let sizes = new Map(); // "index:page" -> { width, height, page } at scale 1
  let cache = new Map(); // "index:page" -> { scale, canvas, task, done, promise }
  let generation = 0;
  let resizeTimer = 0;
  let lookahead = true;
  let ahead = 0; // the run of look-ahead drawing now under way

  const heading = h("h1", { class: "reader-title", id: uid("reader-title") });
  const back = h("button", { type: "button", onclick: () => onClose() }, "Library");
  const previous = h("button", { type: "button", "aria-label": "Previous page", onclick: () => turn(-1) }, "Previous");
  const next = h("button", { type: "button", "aria-label": "Next page", onclick: () => turn(1) }, "Next");
  const where = h("p", { class: "where", role: "status", "aria-live": "polite" });
  const goInput = h("input", { type: "number", id: uid("goto"), min: "1", inputmode: "numeric", class: "goto-page" });
  const goForm = h(
    "form",
    { class: "goto", "aria-label": "Go to page" },
    h("label", { for: goInput.id }, "Page"),
    goInput,
    h("button", { type: "submit" }, "Go"),
  );
  const fit = h(
    "select",
    { id: uid("fit") },
    h("option", { value: "page" }, "Whole page"),
    h("option", { value: "width" }, "Fit width"),
    h("option", { value: "height" }, "Fit height"),
  );
  const spread = h("input", { type: "checkbox", id: uid("spread"), checked: true });
  const night = h("input", { type: "checkbox", id: uid("night") });
  const halfMode = h("input", { type: "checkbox", id: uid("half") });
  const full = h("button", { type: "button" }, "Full screen");
  const hide = h("button", { type: "button", onclick: () => showControls(false) }, "Hide controls");
  const download = h("button", { type: "button", onclick: () => list[pos.index] && onDownload(list[pos.index]) }, "Download");
  const message = h("p", { class: "reader-message", role: "alert" });
  const pages = h("div", { class: "pages" });
  const stage = h(
    "div",
    {
      class: "stage",
      tabindex: "0",
      role: "region",
      "aria-label": "Score. Tap the right half for the next page, the left half for the previous one, the top edge for the controls.",
    },
    pages,
  );
  const bar = h(
    "div",
    { class: "reader-bar" },
    back,
    heading,
    h("div", { class: "turns" }, previous, next),
    goForm,
    h("div", { class: "field inline" }, h("label", { for: fit.id }, "Fit"), fit),
    h("div", { class: "check" }, spread, h("label", { for: spread.id }, "Two pages in landscape")),
    h("div", { class: "check" }, halfMode, h("label", { for: halfMode.id }, "Half-page turns")),
    h("div", { class: "check" }, night, h("label", { for: night.id }, "Night")),
    full,
    hide,
    download,
  );

  const element = h("section", { class: "reader-view", "aria-labelledby": heading.id, hidden: true }, bar, message, stage, where);

  if (!document.fullscreenEnabled) full.hidden = true;

  // --- the controls ----------------------------------------------------------

  function showControls(show) {
    element.classList.toggle("bare", !show);
    if (!show && bar.contains(document.activeElement)) stage.focus({ preventScroll: true });
  }

  // --- documents -------------------------------------------------------------

  // `page`: where the piece is opened, when it is opened now.
  function loadDoc(index, page = 1) {
    let entry = docs.get(index);
    if (entry) return entry.promise;
    entry = { task: null, doc: null, promise: null };
    docs.set(index, entry);
    entry.promise = (async () => {
      const task = await openScore(list[index], { page });
      if (docs.get(index) !== entry) {
        task.destroy().catch(() => {});
        throw new Error("closed");
      }
      entry.task = task;
      entry.doc = await task.promise;
      return entry.doc;
    })();
    // A failure shows when that piece is played, not before.
    entry.promise.catch(() => {
      entry.failed = true;
    });
    return entry.promise;
  }

  function dropDoc(index) {
    const entry = docs.get(index);
    if (!entry) return;
    docs.delete(index);
    for (const [key, e] of cache) if (e.index === index) dropCanvas(key);
    for (const key of [...sizes.keys()]) if (key.startsWith(`${index}:`)) sizes.delete(key);
    entry.task?.destroy().catch(() => {});
  }

  // The pieces kept open: the one played and those on either side.
  function trimDocs() {
    for (const index of [...docs.keys()]) if (Math.abs(index - pos.index) > 1) dropDoc(index);
  }

  function docAt(index) {
    return docs.get(index)?.doc ?? null;
  }

  async function sizeOf(index, n) {
    const key = `${index}:${n}`;
    let size = sizes.get(key);
    if (size) return size;
    const doc = await loadDoc(index, n);
    const page = await doc.getPage(n);
    const v = page.getViewport({ scale: 1 });
    size = { width: v.width, height: v.height, page };
    sizes.set(key, size);
    return size;
  }

  // --- where the reader is ---------------------------------------------------

  function twoUp(doc) {
    return spread.checked && doc && doc.numPages > 1 && window.innerWidth > window.innerHeight;
  }

  function halfTurns(doc) {
    return halfMode.checked && !twoUp(doc);
  }

  // Puts a place within its piece: a page that exists, two pages side by
  // side starting on an odd one as a printed score opens.
  function normal(p, doc) {
    let page = Math.min(Math.max(Math.floor(p.page) || 1, 1), doc.numPages);
    if (!Number.isFinite(p.page)) page = doc.numPages;
    if (twoUp(doc) && page % 2 === 0) page -= 1;
    const half = p.half && halfTurns(doc) && page < doc.numPages;
    return { index: p.index, page, half };
  }

  function numbersAt(p, doc) {
    if (p.half) return [p.page, p.page + 1];
    if (twoUp(doc) && p.page + 1 <= doc.numPages) return [p.page, p.page + 1];
    return [p.page];
  }

  // The place one turn on (direction 1) or back (-1), crossing into the
  // next or the previous piece; null at either end.
  function step(p, direction) {
    const doc = docAt(p.index);
    if (!doc) return null;
    const last = doc.numPages;
    if (halfTurns(doc)) {
      if (direction > 0) {
        if (!p.half && p.page < last) return { ...p, half: true };
        if (p.half) return { ...p, page: p.page + 1, half: false };
      } else {
        if (p.half) return { ...p, half: false };
        if (p.page > 1) return { ...p, page: p.page - 1, half: true };
      }
    } else {
      const by = twoUp(doc) ? 2 : 1;
      const page = p.page + direction * by;
      if (page >= 1 && page <= last) return { ...p, page, half: false };
    }
    const index = p.index + direction;
    if (index < 0 || index >= list.length) return null;
    return { index, page: direction > 0 ? 1 : Infinity, half: false };
  }

  // --- drawing ---------------------------------------------------------------

  function scaleFor(measured, count) {
    const width = Math.max(stage.clientWidth - GAP_PX * (count + 1), 50);
    const height = Math.max(stage.clientHeight - 2 * GAP_PX, 50);
    const totalWidth = measured.slice(0, count).reduce((sum, v) => sum + v.width, 0);
    const tallest = Math.max(...measured.map((v) => v.height));
    const scales = { width: width / totalWidth, height: height / tallest };
    return scales[fit.value] ?? Math.min(scales.width, scales.height);
  }

  // Lets go of the drawn pages not in `keep` once more than KEEP_CANVASES
  // are held, so that neither a run of turns quicker than the drawing
  // ahead nor reading with look-ahead off keeps every page turned through.
  function trimCanvases(keep) {
    if (cache.size <= KEEP_CANVASES) return;
    for (const key of [...cache.keys()]) if (!keep.has(key)) dropCanvas(key);
  }

  function dropCanvas(key) {
    const e = cache.get(key);
    if (!e) return;
    cache.delete(key);
    e.task?.cancel();
    // Browsers free a canvas's pixels sooner once it has no size; pdf.js
    // lets go of what it kept for drawing the page (through a long score
    // it would otherwise keep every page turned through).
    e.canvas.width = 0;
    e.canvas.height = 0;
    sizes.get(key)?.page.cleanup();
  }

  // The page drawn at this scale: from the cache when it is there, or a
  // canvas that fills in as pdf.js draws it.
  function canvasFor(index, n, scale) {
    const key = `${index}:${n}`;
    const old = cache.get(key);
    if (old && old.scale === scale) return old;
    if (old) dropCanvas(key);
    const size = sizes.get(key);
    const ratio = window.devicePixelRatio || 1;
    const viewport = size.page.getViewport({ scale: scale * ratio });
    const canvas = h("canvas", { class: "page", "data-page": String(n), role: "img", "aria-label": `Page ${n}` });
    canvas.width = Math.floor(viewport.width);
    canvas.height = Math.floor(viewport.height);
    canvas.style.width = `${Math.floor(viewport.width / ratio)}px`;
    canvas.style.height = `${Math.floor(viewport.height / ratio)}px`;
    const e = { index, n, scale, canvas, task: null, done: false, promise: null };
    e.task = size.page.render({ canvasContext: canvas.getContext("2d"), viewport });
    e.promise = e.task.promise.then(() => {
      e.done = true;
      e.task = null;
    });
    e.promise.catch(() => {
      if (cache.get(key) === e) cache.delete(key);
    });
    cache.set(key, e);
    return e;
  }

  // Sizes and scale of a place, when every page of it is known.
  function layoutNow(p) {
    const doc = docAt(p.index);
    if (!doc) return null;
    const numbers = numbersAt(p, doc);
    const measured = numbers.map((n) => sizes.get(`${p.index}:${n}`));
    if (measured.some((m) => !m)) return null;
    return { numbers, scale: scaleFor(measured, p.half ? 1 : numbers.length) };
  }

  async function layout(p) {
    const doc = await loadDoc(p.index, p.page);
    const q = normal(p, doc);
    const numbers = numbersAt(q, doc);
    const measured = await Promise.all(numbers.map((n) => sizeOf(q.index, n)));
    return { place: q, numbers, scale: scaleFor(measured, q.half ? 1 : numbers.length) };
  }

  function place(numbers, scale, mine) {
    const entries = numbers.map((n) => canvasFor(pos.index, n, scale));
    let children;
    if (pos.half) {
      // The lower half of this page, then the top half of the next one.
      const [top, bottom] = entries.map((e) => e.canvas);
      const half = parseFloat(top.style.height) / 2;
      const upper = h("div", { class: "half-clip" }, top);
      const lower = h("div", { class: "half-clip" }, bottom);
      upper.style.height = `${half}px`;
      lower.style.height = `${half}px`;
      top.style.marginTop = `${-half}px`;
      bottom.style.marginTop = "0";
      children = [h("div", { class: "half-view" }, upper, lower)];
    } else {
      for (const e of entries) e.canvas.style.marginTop = "";
      children = entries.map((e) => e.canvas);
    }
    pages.replaceChildren(...children);
    trimCanvases(new Set(numbers.map((n) => `${pos.index}:${n}`)));
    pages.classList.toggle("centred", fit.value !== "width");
    delete pages.dataset.drawn;
    delete pages.dataset.ahead;
    stage.scrollTop = 0;
    describe(numbers);
    const drawn = () => {
      if (mine !== generation || pages.dataset.drawn) return;
      pages.dataset.drawn = numbers.join(",");
      pages.dataset.half = String(pos.half);
      if (lookahead) prepareAround(mine);
      else pages.dataset.ahead = "off";
    };
    // Pages drawn ahead are whole the moment they are shown.
    if (entries.every((e) => e.done)) drawn();
    Promise.all(entries.map((e) => e.promise)).then(
      drawn,
      (err) => {
        if (err?.name !== "RenderingCancelledException" && mine === generation) fail(err);
      },
    );
  }

  // Shows the current place: at once when its pages are measured (drawn or
  // not), otherwise once they are.
  function present() {
    const mine = ++generation;
    message.textContent = "";
    const doc = docAt(pos.index);
    if (doc) {
      pos = normal(pos, doc);
      const ready = layoutNow(pos);
      if (ready) {
        place(ready.numbers, ready.scale, mine);
        report();
        return;
      }
    }
    where.textContent = doc ? where.textContent : "Opening…";
    layout(pos).then(
      ({ place: q, numbers, scale }) => {
        if (mine !== generation) return;
        pos = q;
        place(numbers, scale, mine);
        report();
      },
      (err) => {
        if (mine === generation && err?.message !== "closed") {
          pages.replaceChildren();
          where.textContent = setlist
            ? `Piece ${pos.index + 1} of ${list.length} · ${list[pos.index]?.title || "(untitled)"} · cannot be opened`
            : "";
          heading.textContent = list[pos.index]?.title || "(untitled)";
          fail(err);
        }
      },
    );
  }

  // Draws, one at a time and after the view itself, the places one turn
  // on and one turn back, and in a setlist the next piece's first page.
  async function prepareAround(mine) {
    const run = ++ahead;
    const wanted = [step(pos, 1), step(pos, -1)].filter(Boolean);
    if (setlist && pos.index + 1 < list.length) wanted.push({ index: pos.index + 1, page: 1, half: false });
    const keep = new Set(numbersAt(pos, docAt(pos.index)).map((n) => `${pos.index}:${n}`));
    for (const p of wanted) {
      if (run !== ahead || mine !== generation) return;
      try {
        // A piece crossed into backwards opens at its end; that waits for
        // the turn, since its page count is not known before.
        if (!Number.isFinite(p.page) && !docAt(p.index)) {
          await loadDoc(p.index, p.page);
          continue;
        }
        const { place: q, numbers, scale } = await layout(p);
        if (run !== ahead || mine !== generation) return;
        for (const n of numbers) {
          keep.add(`${q.index}:${n}`);
          const e = canvasFor(q.index, n, scale);
          await e.promise;
        }
      } catch {
        // What cannot be drawn ahead is drawn, or reported, on the turn.
      }
    }
    if (run !== ahead || mine !== generation) return;
    trimCanvases(keep);
    trimDocs();
    // Says, for tests and the benchmark, that the turns either way are ready.
    pages.dataset.ahead = "ready";
  }

  function describe(numbers) {
    const doc = docAt(pos.index);
    if (!doc) return;
    const total = doc.numPages;
    let text;
    if (pos.half) text = `page ${numbers[0]} of ${total}, turning to ${numbers[1]}`;
    else text = numbers.length === 2 ? `pages ${numbers[0]}–${numbers[1]} of ${total}` : `page ${numbers[0]} of ${total}`;
    if (setlist) {
      const item = list[pos.index];
      where.textContent = `Piece ${pos.index + 1} of ${list.length} · ${item.title || "(untitled)"} · ${text}`;
    } else {
      where.textContent = text[0].toUpperCase() + text.slice(1);
    }
    heading.textContent = list[pos.index]?.title || "(untitled)";
    goInput.max = String(total);
    previous.disabled = !step(pos, -1);
    next.disabled = !step(pos, 1);
  }

  function report() {
    onPlace?.({ setlist, index: pos.index, page: pos.page, uuid: list[pos.index]?.uuid });
  }

  async function fail(err) {
    const item = list[pos.index];
    // A range the server did not give shows as pdf.js's own fault.
    err = docs.get(pos.index)?.task?.failure() ?? err;
    const status = err?.status;
    const text = status && item ? await api.sheetProblem(item.uuid, status) : null;
    message.textContent = `This score cannot be shown: ${text || err?.message || "unknown fault"}`;
  }

  function moveTo(p) {
    const crossing = p.index !== pos.index;
    pos = p;
    if (crossing) {
      ahead += 1;
      // The piece left behind may be wanted for a turn back; the others go.
      trimDocs();
    }
    present();
  }

  function turn(direction) {
    if (!docAt(pos.index)) {
      // A piece that cannot be opened is passed over, either way.
      const index = pos.index + direction;
      if (docs.get(pos.index)?.failed && index >= 0 && index < list.length)
        moveTo({ index, page: direction > 0 ? 1 : Infinity, half: false });
      return;
    }
    const target = step(pos, direction);
    if (target) moveTo(target);
  }

  function goTo(page) {
    const doc = docAt(pos.index);
    if (!doc || !Number.isInteger(page)) return;
    moveTo({ index: pos.index, page, half: false });
  }

  goForm.addEventListener("submit", (e) => {
    e.preventDefault();
    const n = Number(goInput.value);
    if (Number.isInteger(n) && n >= 1) goTo(n);
    goInput.value = "";
    stage.focus({ preventScroll: true });
  });

  function onKey(e) {
    if (element.hidden || e.altKey || e.ctrlKey || e.metaKey || typing(e.target)) return;
    const bare = element.classList.contains("bare");
    if (bare && SHOW_KEYS.has(e.key)) {
      if (e.key !== "Tab") e.preventDefault();
      showControls(true);
      return;
    }
    // A focused button keeps its own space and Enter.
    const onButton = e.target instanceof HTMLButtonElement || e.target instanceof HTMLInputElement;
    if (e.key === " " && onButton) return;
    if (NEXT_KEYS.has(e.key) && !(e.key === " " && e.shiftKey)) {
      e.preventDefault();
      showControls(false);
      turn(1);
    } else if (PREVIOUS_KEYS.has(e.key) || (e.key === " " && e.shiftKey)) {
      e.preventDefault();
      showControls(false);
      turn(-1);
    } else if (e.key === "Home" || e.key === "End") {
      e.preventDefault();
      goTo(e.key === "Home" ? 1 : docAt(pos.index)?.numPages || 1);
    } else if (e.key === "Escape" && !document.fullscreenElement) {
      if (bare) showControls(true);
      else onClose();
    }
  }

  stage.addEventListener("click", (e) => {
    const box = stage.getBoundingClientRect();
    if (e.clientY - box.top < TOP_EDGE_PX) {
      showControls(element.classList.contains("bare"));
      return;
    }
    showControls(false);
    turn(e.clientX - box.left >= box.width / 2 ? 1 : -1);
  });
  bar.addEventListener("focusin", () => showControls(true));

  full.addEventListener("click", () => {
    if (document.fullscreenElement) document.exitFullscreen();
    else element.requestFullscreen?.().catch(() => {});
  });
  document.addEventListener("fullscreenchange", () => {
    full.textContent = document.fullscreenElement ? "Leave full screen" : "Full screen";
    redrawSoon();
  });

  function redrawSoon() {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => {
      if (!element.hidden) present();
    }, 100);
  }
  window.addEventListener("resize", redrawSoon);
  fit.addEventListener("change", () => present());
  spread.addEventListener("change", () => present());
  halfMode.addEventListener("change", () => {
    pos = { ...pos, half: false };
    present();
  });
  night.addEventListener("change", () => stage.classList.toggle("night", night.checked));
  document.addEventListener("keydown", onKey);

  // Opens `items` (one sheet, or a setlist's sheets with `from` naming the
  // setlist) at piece `index` and page `page`.
  async function open(items, { index = 0, page = 1, from = null } = {}) {
    await close();
    list = items.slice();
    setlist = from;
    lookahead = lookaheadWanted();
    pos = { index: Math.min(Math.max(index, 0), Math.max(list.length - 1, 0)), page, half: false };
    heading.textContent = list[pos.index]?.title || "(untitled)";
    message.textContent = "";
    where.textContent = "Opening…";
    pages.replaceChildren();
    delete pages.dataset.drawn;
    element.hidden = false;
    showControls(true);
    stage.focus();
    if (!list.length) {
      where.textContent = "";
      message.textContent = "This setlist has no sheet to play.";
      return;
    }
    present();
  }

  async function close() {
    generation += 1;
    ahead += 1;
    const open = [...docs.keys()];
    for (const index of open) dropDoc(index);
    docs = new Map();
    sizes = new Map();
    cache = new Map();
    list = [];
    setlist = null;
    element.hidden = true;
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    pages.replaceChildren();
  }

  return {
    element,
    open,
    close,
    // The piece and page in view, for the address.
    where: () => ({ index: pos.index, page: pos.page }),
    goTo,
  };
}
