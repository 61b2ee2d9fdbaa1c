// The reader's drawing of pages: the scores opened with pdf.js, each
// page's size, the canvases drawn at the scale a view needs, and the
// drawing ahead of the places a turn may go to next, so that a turn only
// swaps in what is ready.
//
// A view is { index, numbers, half, count }: the piece, the pages shown
// (one, or two side by side, or with `half` the lower half of one page
// over the top half of the next), and how many of them lie side by side
// for the scale. Where in the score a view is, is the way's business
// (way.js); this layer draws whatever view it is handed.
import { openScore } from "./scores.js";
import { h } from "./dom.js";

const GAP_PX = 8;
// Pages drawn and kept at once: the view, the spreads on either side and
// the next piece's first page, with room for a spread of two.
const KEEP_CANVASES = 10;

const keyOf = (index, n) => `${index}:${n}`;

// `look(sheet)` gives how a sheet's pages are drawn, read each time one of
// its views is laid out: { fit } ("page", "width" or "height"), and
// optionally `zoom` (a factor on the fitted scale; the stage scrolls over
// what is larger) and `area(n, size)`, the part of page n to draw and fit,
// { x, y, width, height } in the page's units from its top left (a page
// cropped to its ink), or null for the whole page. `painters` draw over
// each page once pdf.js has drawn it, with (context, { index, n, scale,
// ratio, viewport, area }), so that what they add is drawn ahead with the
// page.
export function createPages({ look }) {
  let list = [];
  let docs = new Map(); // piece index -> { task, doc, promise, failed }
  let sizes = new Map(); // "index:page" -> { width, height, page } at scale 1
  let cache = new Map(); // "index:page" -> { scale, canvas, task, done, promise }
  let generation = 0;
  let ahead = 0; // the run of look-ahead drawing now under way
  const painters = [];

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

  // --- documents -----------------------------------------------------------

  // `page`: where the piece is opened, when it is opened now.
  function load(index, page = 1) {
    let entry = docs.get(index);
    if (entry) return entry.promise;
    entry = { task: null, doc: null, promise: null, failed: false };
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

  // The pieces kept open: `index` and those on either side.
  function trim(index) {
    for (const i of [...docs.keys()]) if (Math.abs(i - index) > 1) dropDoc(i);
  }

  function docAt(index) {
    return docs.get(index)?.doc ?? null;
  }

  async function sizeOf(index, n) {
    const key = keyOf(index, n);
    let size = sizes.get(key);
    if (size) return size;
    const doc = await load(index, n);
    const page = await doc.getPage(n);
    const v = page.getViewport({ scale: 1 });
    size = { width: v.width, height: v.height, page };
    sizes.set(key, size);
    return size;
  }

  // --- canvases ------------------------------------------------------------

  // The part of a measured page that is drawn.
  function areaOf(index, n) {
    const size = sizes.get(keyOf(index, n));
    return look(list[index]).area?.(n, size) ?? { x: 0, y: 0, width: size.width, height: size.height };
  }

  function scaleFor(index, numbers, count) {
    const measured = numbers.map((n) => areaOf(index, n));
    const width = Math.max(stage.clientWidth - GAP_PX * (count + 1), 50);
    const height = Math.max(stage.clientHeight - 2 * GAP_PX, 50);
    const totalWidth = measured.slice(0, count).reduce((sum, v) => sum + v.width, 0);
    const tallest = Math.max(...measured.map((v) => v.height));
    const scales = { width: width / totalWidth, height: height / tallest };
    const { fit, zoom = 1 } = look(list[index]);
    return (scales[fit] ?? Math.min(scales.width, scales.height)) * zoom;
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
    const key = keyOf(index, n);
    const area = areaOf(index, n);
    const drawn = `${scale} ${area.x} ${area.y} ${area.width} ${area.height}`;
    const old = cache.get(key);
    if (old && old.drawn === drawn) return old;
    if (old) dropCanvas(key);
    const size = sizes.get(key);
    const ratio = window.devicePixelRatio || 1;
    const at = scale * ratio;
    const viewport = size.page.getViewport({ scale: at, offsetX: -area.x * at, offsetY: -area.y * at });
    const canvas = h("canvas", { class: "page", "data-page": String(n), role: "img", "aria-label": `Page ${n}` });
    canvas.width = Math.floor(area.width * at);
    canvas.height = Math.floor(area.height * at);
    canvas.style.width = `${Math.floor(canvas.width / ratio)}px`;
    canvas.style.height = `${Math.floor(canvas.height / ratio)}px`;
    const context = canvas.getContext("2d");
    const e = { index, n, scale, drawn, canvas, task: null, done: false, promise: null };
    e.task = size.page.render({ canvasContext: context, viewport });
    e.promise = e.task.promise.then(async () => {
      e.task = null;
      for (const paint of painters) await paint(context, { index, n, scale, ratio, viewport, area });
      e.done = true;
    });
    e.promise.catch(() => {
      if (cache.get(key) === e) cache.delete(key);
    });
    cache.set(key, e);
    return e;
  }

  // --- views ---------------------------------------------------------------

  // The scale of a view when every page of it is measured, otherwise null.
  function scaleNow(view) {
    if (view.numbers.some((n) => !sizes.has(keyOf(view.index, n)))) return null;
    return scaleFor(view.index, view.numbers, view.count);
  }

  async function scale(view) {
    await Promise.all(view.numbers.map((n) => sizeOf(view.index, n)));
    return scaleFor(view.index, view.numbers, view.count);
  }

  // Starts showing something new: what was under way for the last view
  // (its drawing ahead, a layout waited for) no longer counts.
  function begin() {
    generation += 1;
    return generation;
  }

  const current = (mine) => mine === generation;

  // Puts `view` on the stage at `scale`. `onDrawn()` runs once its pages
  // are whole (within this call when they were drawn ahead), `onFail(err)`
  // when one cannot be drawn.
  function show(view, scaleOf, mine, { onDrawn, onFail }) {
    const entries = view.numbers.map((n) => canvasFor(view.index, n, scaleOf));
    let children;
    if (view.half) {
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
    trimCanvases(new Set(view.numbers.map((n) => keyOf(view.index, n))));
    pages.classList.toggle("centred", look(list[view.index]).fit !== "width");
    delete pages.dataset.drawn;
    delete pages.dataset.ahead;
    stage.scrollTop = 0;
    const drawn = () => {
      if (!current(mine) || pages.dataset.drawn) return;
      pages.dataset.drawn = view.numbers.join(",");
      pages.dataset.half = String(view.half);
      onDrawn();
    };
    // Pages drawn ahead are whole the moment they are shown.
    if (entries.every((e) => e.done)) drawn();
    Promise.all(entries.map((e) => e.promise)).then(drawn, (err) => {
      if (err?.name !== "RenderingCancelledException" && current(mine)) onFail(err);
    });
  }

  // Draws, one at a time, the views `wanted` gives (each a function that
  // resolves to a view, or to null for nothing to draw), keeping them and
  // `shown`, then keeps only the pieces around `index`. Stops when another
  // view is shown or stopAhead() is called.
  async function prepare(mine, shown, wanted, index) {
    const run = ++ahead;
    const live = () => run === ahead && current(mine);
    const keep = new Set(shown.numbers.map((n) => keyOf(shown.index, n)));
    for (const next of wanted) {
      if (!live()) return;
      try {
        const view = await next();
        if (!view || !live()) continue;
        const at = await scale(view);
        if (!live()) return;
        for (const n of view.numbers) {
          keep.add(keyOf(view.index, n));
          await canvasFor(view.index, n, at).promise;
        }
      } catch {
        // What cannot be drawn ahead is drawn, or reported, on the turn.
      }
    }
    if (!live()) return;
    trimCanvases(keep);
    trim(index);
    // Says, for tests and the benchmark, that the turns either way are ready.
    pages.dataset.ahead = "ready";
  }

  return {
    stage,
    element: pages,
    // Takes the sheets of what is played, in order.
    open(items) {
      list = items.slice();
    },
    load,
    doc: docAt,
    failed: (index) => Boolean(docs.get(index)?.failed),
    // What went wrong with the server's copy of a piece, when something did.
    failure: (index) => docs.get(index)?.task?.failure() ?? null,
    trim,
    scaleNow,
    scale,
    begin,
    current,
    show,
    prepare,
    stopAhead() {
      ahead += 1;
    },
    noAhead() {
      pages.dataset.ahead = "off";
    },
    clear() {
      pages.replaceChildren();
      delete pages.dataset.drawn;
    },
    // Something drawn over every page from now on (see createPages).
    addPainter(paint) {
      painters.push(paint);
    },
    close() {
      generation += 1;
      ahead += 1;
      for (const index of [...docs.keys()]) dropDoc(index);
      docs = new Map();
      sizes = new Map();
      cache = new Map();
      list = [];
      pages.replaceChildren();
    },
  };
}
