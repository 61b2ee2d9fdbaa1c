// The reader's drawing of pages: the scores opened with pdf.js, each
// page's size, the canvases drawn at the scale a view needs, and the
// drawing ahead of the places a turn may go to next, so that a turn only
// swaps in what is ready.
//
// Each page is drawn to its frame: the part of the page shown, in page
// coordinates (fractions of the page's width and height from its top left
// corner, which stay the same at any size). The whole page, or with crop
// on its ink's bounds, found on a small drawing of the page, or a frame the
// musician set for the score. Zoom multiplies the scale that fits.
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

export const WHOLE = Object.freeze({ x0: 0, y0: 0, x1: 1, y1: 1 });
// The small drawing a page's ink is found on, by its longer side.
const INK_PX = 240;
// A pixel darker than this (of 255) is ink; a row or column of the small
// drawing with fewer ink pixels than INK_RUN is a speck, not music.
const INK_LEVEL = 200;
const INK_RUN = 2;
// Room left around the ink, as a fraction of the page.
const INK_MARGIN = 0.015;
// Ink narrower or lower than this fraction of the page is not cropped to.
const INK_LEAST = 0.1;
export const ZOOM_MAX = 4;
// Pixels of one page's canvas at most, so that a deep zoom stays within
// what a browser draws (it draws at a lower resolution beyond).
const MAX_PIXELS = 16e6;
// A press that moves this far is a drag, not a tap.
const DRAG_PX = 8;

const frameId = (f) => `${f.x0},${f.y0},${f.x1},${f.y1}`;

// The bounds of the ink on a canvas's pixels, as a frame with a margin,
// or the whole page when there is too little ink to go by.
function inkFrame({ data, width, height }) {
  const rows = new Uint32Array(height);
  const cols = new Uint32Array(width);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      const i = (y * width + x) * 4;
      if (data[i + 3] > 128 && data[i] + data[i + 1] + data[i + 2] < INK_LEVEL * 3) {
        rows[y] += 1;
        cols[x] += 1;
      }
    }
  }
  const first = (a) => a.findIndex((c) => c >= INK_RUN);
  const last = (a) => a.length - 1 - [...a].reverse().findIndex((c) => c >= INK_RUN);
  const top = first(rows);
  const left = first(cols);
  if (top < 0 || left < 0) return WHOLE;
  const clamp = (v) => Math.min(Math.max(v, 0), 1);
  const f = {
    x0: clamp(left / width - INK_MARGIN),
    y0: clamp(top / height - INK_MARGIN),
    x1: clamp((last(cols) + 1) / width + INK_MARGIN),
    y1: clamp((last(rows) + 1) / height + INK_MARGIN),
  };
  if (f.x1 - f.x0 < INK_LEAST || f.y1 - f.y0 < INK_LEAST) return WHOLE;
  return f;
}

// `look(sheet)` gives { fit } ("page", "width" or "height") for a sheet,
// read each time one of its views is laid out; `cropOf(index)` the crop of a piece: null (none),
// "auto" (each page to its ink) or a frame for every page. `onZoom()` asks
// for the view to be shown anew at the zoom just set. `painters` draw over
// each page once pdf.js has drawn it, with (context, { index, n, scale,
// ratio, viewport, frame }), so that what they add is drawn ahead with the
// page; the viewport maps the page's own coordinates to the canvas.
// `overlays` give, each time a page is shown, elements to lie over it
// (see layer()), with ({ index, n, frame }).
export function createPages({ look, cropOf = () => null, onZoom = () => {} }) {
  let list = [];
  let docs = new Map(); // piece index -> { task, doc, promise, failed }
  let sizes = new Map(); // "index:page" -> { width, height, page } at scale 1
  let cache = new Map(); // "index:page" -> { scale, canvas, task, done, promise }
  let generation = 0;
  let ahead = 0; // the run of look-ahead drawing now under way
  let zoom = 1;
  let whole = false; // every page shown whole for now, crop or not
  let shown = []; // the cache entries on the stage
  const painters = [];
  const overlays = [];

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
    if (!size) {
      const doc = await load(index, n);
      const page = await doc.getPage(n);
      const v = page.getViewport({ scale: 1 });
      size = sizes.get(key) ?? { width: v.width, height: v.height, page, ink: null, finding: null };
      sizes.set(key, size);
    }
    if (cropOf(index) === "auto" && !size.ink) await inkOf(size);
    return size;
  }

  // Finds a page's ink on a small drawing of it (pdf.js keeps what it read
  // of the page for the full drawing after it). Once per page.
  function inkOf(size) {
    size.finding ??= (async () => {
      const scale = INK_PX / Math.max(size.width, size.height);
      const viewport = size.page.getViewport({ scale });
      const canvas = document.createElement("canvas");
      canvas.width = Math.max(1, Math.round(viewport.width));
      canvas.height = Math.max(1, Math.round(viewport.height));
      const context = canvas.getContext("2d", { willReadFrequently: true });
      try {
        await size.page.render({ canvasContext: context, viewport }).promise;
        size.ink = inkFrame(context.getImageData(0, 0, canvas.width, canvas.height));
      } catch {
        size.ink = WHOLE;
      } finally {
        canvas.width = 0;
        canvas.height = 0;
      }
      return size.ink;
    })();
    return size.finding;
  }

  // The part of a page shown, or null while its ink is not found yet.
  function frameOf(index, n) {
    const crop = whole ? null : cropOf(index);
    if (!crop) return WHOLE;
    if (crop === "auto") return sizes.get(keyOf(index, n))?.ink ?? null;
    return crop;
  }

  // --- canvases ------------------------------------------------------------

  // `measured`: each page's shown part, { width, height } at scale 1.
  function scaleFor(index, measured, count) {
    const width = Math.max(stage.clientWidth - GAP_PX * (count + 1), 50);
    // The stage's height without a scroll bar along it, which a zoomed page
    // brings: zooming multiplies the fit and never changes it.
    const height = Math.max(stage.offsetHeight - 2 * GAP_PX, 50);
    const totalWidth = measured.slice(0, count).reduce((sum, v) => sum + v.width, 0);
    const tallest = Math.max(...measured.map((v) => v.height));
    const scales = { width: width / totalWidth, height: height / tallest };
    return (scales[look(list[index]).fit] ?? Math.min(scales.width, scales.height)) * zoom;
  }

  function framed(size, frame) {
    return { width: size.width * (frame.x1 - frame.x0), height: size.height * (frame.y1 - frame.y0) };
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
  // Only the page's frame is drawn: the viewport is moved so that the
  // frame's top left corner is the canvas's.
  function canvasFor(index, n, scale) {
    const key = keyOf(index, n);
    const frame = frameOf(index, n) ?? WHOLE;
    const id = `${scale}|${frameId(frame)}`;
    const old = cache.get(key);
    if (old && old.id === id) return old;
    if (old) dropCanvas(key);
    const size = sizes.get(key);
    const part = framed(size, frame);
    const cssWidth = Math.floor(part.width * scale);
    const cssHeight = Math.floor(part.height * scale);
    let ratio = window.devicePixelRatio || 1;
    const pixels = cssWidth * cssHeight * ratio * ratio;
    if (pixels > MAX_PIXELS) ratio *= Math.sqrt(MAX_PIXELS / pixels);
    const at = scale * ratio;
    const viewport = size.page.getViewport({ scale: at, offsetX: -frame.x0 * size.width * at, offsetY: -frame.y0 * size.height * at });
    const canvas = h("canvas", { class: "page", "data-page": String(n), role: "img", "aria-label": `Page ${n}` });
    canvas.width = Math.max(1, Math.floor(part.width * at));
    canvas.height = Math.max(1, Math.floor(part.height * at));
    canvas.style.width = `${cssWidth}px`;
    canvas.style.height = `${cssHeight}px`;
    const layer = h("div", { class: "page-layer" });
    const element = h("div", { class: "page-frame" }, canvas, layer);
    const context = canvas.getContext("2d");
    const e = { index, n, scale, id, frame, canvas, layer, element, task: null, done: false, promise: null };
    e.task = size.page.render({ canvasContext: context, viewport });
    e.promise = e.task.promise.then(async () => {
      e.task = null;
      for (const paint of painters) await paint(context, { index, n, scale, ratio, viewport, frame });
      e.done = true;
    });
    e.promise.catch(() => {
      if (cache.get(key) === e) cache.delete(key);
    });
    cache.set(key, e);
    return e;
  }

  // --- what lies over the pages --------------------------------------------

  // Fills each shown page's layer from the overlays, anew.
  function layOver() {
    for (const e of shown) e.layer.replaceChildren(...overlays.flatMap((o) => o({ index: e.index, n: e.n, frame: e.frame }) ?? []));
  }

  // The page under a point of the screen: { index, n, x, y } with x and y
  // in page coordinates, or null off the pages.
  function pageAt(clientX, clientY) {
    for (const e of shown) {
      const box = e.canvas.getBoundingClientRect();
      if (clientX < box.left || clientX > box.right || clientY < box.top || clientY > box.bottom) continue;
      const { frame } = e;
      return {
        index: e.index,
        n: e.n,
        x: frame.x0 + ((clientX - box.left) / box.width) * (frame.x1 - frame.x0),
        y: frame.y0 + ((clientY - box.top) / box.height) * (frame.y1 - frame.y0),
      };
    }
    return null;
  }

  // --- zoom and panning ------------------------------------------------------

  let keepAt = null; // where the stage is scrolled to once the next view is shown
  const pointers = new Map(); // pointer id -> { x, y }
  let press = null; // { x, y, left, top, panning }
  let pinch = null; // { distance, cx, cy, factor }
  let swallow = false; // the click that ends a drag or a pinch is no tap

  const clampZoom = (z) => Math.min(Math.max(z, 1), ZOOM_MAX);
  const spread = () => {
    const [a, b] = [...pointers.values()];
    return { distance: Math.hypot(a.x - b.x, a.y - b.y) || 1, cx: (a.x + b.x) / 2, cy: (a.y + b.y) / 2 };
  };

  // Zooms to `to`, keeping the point of the screen (cx, cy) (the stage's
  // centre by default) over the same place of the music.
  function setZoom(to, cx, cy) {
    const next = clampZoom(to);
    pages.style.transform = "";
    if (next === zoom) return;
    const box = stage.getBoundingClientRect();
    const sx = (cx ?? box.left + box.width / 2) - box.left;
    const sy = (cy ?? box.top + box.height / 2) - box.top;
    const f = next / zoom;
    keepAt = next === 1 ? null : { left: (stage.scrollLeft + sx) * f - sx, top: (stage.scrollTop + sy) * f - sy };
    zoom = next;
    stage.classList.toggle("zoomed", zoom > 1);
    onZoom();
  }

  const overflows = () => stage.scrollWidth > stage.clientWidth + 1 || stage.scrollHeight > stage.clientHeight + 1;

  stage.addEventListener("pointerdown", (e) => {
    if (e.target.closest("button, input, select, a") || (e.pointerType === "mouse" && e.button !== 0)) return;
    swallow = false;
    pointers.set(e.pointerId, { x: e.clientX, y: e.clientY });
    if (pointers.size === 2) {
      press = null;
      pinch = { ...spread(), factor: 1 };
    } else if (pointers.size === 1) {
      press = { x: e.clientX, y: e.clientY, left: stage.scrollLeft, top: stage.scrollTop, panning: false };
    }
  });
  stage.addEventListener("pointermove", (e) => {
    const p = pointers.get(e.pointerId);
    if (!p) return;
    p.x = e.clientX;
    p.y = e.clientY;
    if (pinch && pointers.size === 2) {
      const now = spread();
      pinch.factor = clampZoom((zoom * now.distance) / pinch.distance) / zoom;
      const box = stage.getBoundingClientRect();
      pages.style.transformOrigin = `${stage.scrollLeft + pinch.cx - box.left}px ${stage.scrollTop + pinch.cy - box.top}px`;
      pages.style.transform = `scale(${pinch.factor})`;
      return;
    }
    if (!press) return;
    const dx = e.clientX - press.x;
    const dy = e.clientY - press.y;
    if (!press.panning && Math.hypot(dx, dy) >= DRAG_PX && overflows()) {
      press.panning = true;
      stage.setPointerCapture?.(e.pointerId);
    }
    if (press.panning) {
      stage.scrollLeft = press.left - dx;
      stage.scrollTop = press.top - dy;
    }
  });
  function release(e) {
    if (!pointers.delete(e.pointerId)) return;
    if (pinch) {
      if (pointers.size < 2) {
        swallow = true;
        const { factor, cx, cy } = pinch;
        pinch = null;
        setZoom(zoom * factor, cx, cy);
      }
      return;
    }
    if (press?.panning) swallow = true;
    press = null;
  }
  stage.addEventListener("pointerup", release);
  stage.addEventListener("pointercancel", release);
  // Before the controls see it: a drag's or a pinch's end turns no page.
  stage.addEventListener(
    "click",
    (e) => {
      if (!swallow) return;
      swallow = false;
      e.stopImmediatePropagation();
      e.preventDefault();
    },
    true,
  );

  // --- views ---------------------------------------------------------------

  // The scale of a view when every page of it is measured, otherwise null.
  function scaleNow(view) {
    const measured = [];
    for (const n of view.numbers) {
      const size = sizes.get(keyOf(view.index, n));
      const frame = size && frameOf(view.index, n);
      if (!frame) return null;
      measured.push(framed(size, frame));
    }
    return scaleFor(view.index, measured, view.count);
  }

  async function scale(view) {
    const measured = await Promise.all(view.numbers.map((n) => sizeOf(view.index, n)));
    return scaleFor(
      view.index,
      measured.map((size, i) => framed(size, frameOf(view.index, view.numbers[i]) ?? WHOLE)),
      view.count,
    );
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
      const [top, bottom] = entries.map((e) => e.element);
      const half = parseFloat(entries[0].canvas.style.height) / 2;
      const upper = h("div", { class: "half-clip" }, top);
      const lower = h("div", { class: "half-clip" }, bottom);
      upper.style.height = `${half}px`;
      lower.style.height = `${half}px`;
      top.style.marginTop = `${-half}px`;
      bottom.style.marginTop = "0";
      children = [h("div", { class: "half-view" }, upper, lower)];
    } else {
      for (const e of entries) e.element.style.marginTop = "";
      children = entries.map((e) => e.element);
    }
    shown = entries;
    layOver();
    pages.replaceChildren(...children);
    trimCanvases(new Set(view.numbers.map((n) => keyOf(view.index, n))));
    pages.classList.toggle("centred", look(list[view.index]).fit !== "width");
    delete pages.dataset.drawn;
    delete pages.dataset.ahead;
    if (keepAt) {
      stage.scrollLeft = keepAt.left;
      stage.scrollTop = keepAt.top;
      keepAt = null;
    } else stage.scrollTop = 0;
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
      shown = [];
      pages.replaceChildren();
      delete pages.dataset.drawn;
    },
    // Something drawn over every page from now on (see createPages).
    addPainter(paint) {
      painters.push(paint);
    },
    // Elements laid over every page shown from now on (see createPages).
    addOverlay(overlay) {
      overlays.push(overlay);
    },
    // The overlays asked again for the pages on the stage.
    layOver,
    pageAt,
    // The shown part of a page, once known (see frameOf).
    frameOf,
    // The ink's bounds of a page of a piece that is open, found if need be.
    async ink(index, n) {
      return inkOf(await sizeOf(index, n));
    },
    // Every page shown whole (true) or cropped as set again (false); the
    // view is then shown anew by the caller.
    showWhole(on) {
      whole = Boolean(on);
    },
    zoom: () => zoom,
    setZoom,
    // The sheet of piece `index`.
    sheet: (index) => list[index] ?? null,
    // Draws anew the pages held for which match(index, n) is true (what
    // the painters add to them has changed). The old canvas stays in
    // view until the new one is whole, so the page never shows blank.
    repaint(match) {
      for (const [key, old] of [...cache]) {
        if (!match(old.index, old.n)) continue;
        // The entry on the stage: this one, or the one it is to replace.
        const on = old.element.isConnected ? old : old.replaces?.element.isConnected ? old.replaces : null;
        if (!on) {
          dropCanvas(key);
          continue;
        }
        cache.delete(key);
        if (old !== on) {
          old.task?.cancel();
          old.canvas.width = 0;
          old.canvas.height = 0;
        }
        const e = canvasFor(old.index, old.n, old.scale);
        e.replaces = on;
        e.element.style.marginTop = on.element.style.marginTop;
        e.promise.then(
          () => {
            if (cache.get(key) !== e) return;
            e.replaces = null;
            const at = shown.indexOf(on);
            if (at >= 0) shown[at] = e;
            if (on.element.isConnected) {
              on.element.replaceWith(e.element);
              layOver();
            }
            on.canvas.width = 0;
            on.canvas.height = 0;
          },
          () => {},
        );
      }
    },
    close() {
      generation += 1;
      ahead += 1;
      zoom = 1;
      whole = false;
      shown = [];
      keepAt = null;
      stage.classList.remove("zoomed");
      for (const index of [...docs.keys()]) dropDoc(index);
      docs = new Map();
      sizes = new Map();
      cache = new Map();
      list = [];
      pages.replaceChildren();
    },
  };
}
