// The reader for the music stand: one page, or two side by side in
// landscape, turned by keys, pedals (which send keys) and taps.
import * as pdfjs from "pdfjs-dist/legacy/build/pdf.mjs";
import * as api from "./api.js";
import { h, uid } from "./dom.js";

pdfjs.GlobalWorkerOptions.workerSrc = "/pdf.worker.js";

// Range requests of this size fetch what a page needs, not the whole file.
const CHUNK = 128 * 1024;
const GAP_PX = 8;

const NEXT_KEYS = new Set(["ArrowRight", "PageDown", " "]);
const PREVIOUS_KEYS = new Set(["ArrowLeft", "PageUp"]);

function typing(target) {
  return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement;
}

export function createReader({ onClose, onDownload }) {
  let sheet = null;
  let doc = null;
  let task = null;
  let page = 1; // the first page in view
  let generation = 0;
  let renders = [];
  let resizeTimer = 0;

  const heading = h("h2", { class: "reader-title", id: uid("reader-title") });
  const back = h("button", { type: "button", onclick: () => onClose() }, "Library");
  const previous = h("button", { type: "button", "aria-label": "Previous page", onclick: () => turn(-1) }, "Previous");
  const next = h("button", { type: "button", "aria-label": "Next page", onclick: () => turn(1) }, "Next");
  const where = h("p", { class: "where", role: "status", "aria-live": "polite" });
  const fit = h(
    "select",
    { id: uid("fit") },
    h("option", { value: "page" }, "Whole page"),
    h("option", { value: "width" }, "Fit width"),
    h("option", { value: "height" }, "Fit height"),
  );
  const spread = h("input", { type: "checkbox", id: uid("spread"), checked: true });
  const full = h("button", { type: "button" }, "Full screen");
  const download = h("button", { type: "button", onclick: () => sheet && onDownload(sheet) }, "Download");
  const message = h("p", { class: "reader-message", role: "alert" });
  const pages = h("div", { class: "pages" });
  const stage = h(
    "div",
    { class: "stage", tabindex: "0", role: "region", "aria-label": "Score. Tap the right half for the next page, the left half for the previous one." },
    pages,
  );

  const element = h(
    "section",
    { class: "reader-view", "aria-labelledby": heading.id, hidden: true },
    h(
      "div",
      { class: "reader-bar" },
      back,
      heading,
      h("div", { class: "turns" }, previous, where, next),
      h("div", { class: "field inline" }, h("label", { for: fit.id }, "Fit"), fit),
      h("div", { class: "check" }, spread, h("label", { for: spread.id }, "Two pages in landscape")),
      full,
      download,
    ),
    message,
    stage,
  );

  if (!document.fullscreenEnabled) full.hidden = true;

  function twoUp() {
    return spread.checked && doc && doc.numPages > 1 && window.innerWidth > window.innerHeight;
  }

  function inView() {
    if (!doc) return [];
    if (!twoUp()) return [page];
    return page + 1 <= doc.numPages ? [page, page + 1] : [page];
  }

  function describe() {
    if (!doc) return;
    const shown = inView();
    where.textContent =
      shown.length === 2 ? `Pages ${shown[0]}–${shown[1]} of ${doc.numPages}` : `Page ${shown[0]} of ${doc.numPages}`;
    previous.disabled = page <= 1;
    next.disabled = shown[shown.length - 1] >= doc.numPages;
  }

  async function draw() {
    if (!doc) return;
    const mine = ++generation;
    for (const r of renders) r.cancel();
    renders = [];
    // Two pages side by side start on an odd page, as a printed score opens.
    if (twoUp() && page % 2 === 0) page -= 1;
    describe();
    const numbers = inView();
    let loaded;
    try {
      loaded = await Promise.all(numbers.map((n) => doc.getPage(n)));
    } catch (err) {
      if (mine === generation) fail(err);
      return;
    }
    if (mine !== generation) return;

    const base = loaded.map((p) => p.getViewport({ scale: 1 }));
    const width = Math.max(stage.clientWidth - GAP_PX * (numbers.length + 1), 50);
    const height = Math.max(stage.clientHeight - 2 * GAP_PX, 50);
    const totalWidth = base.reduce((sum, v) => sum + v.width, 0);
    const tallest = Math.max(...base.map((v) => v.height));
    const scales = { width: width / totalWidth, height: height / tallest };
    const scale = scales[fit.value] ?? Math.min(scales.width, scales.height);
    const ratio = window.devicePixelRatio || 1;

    const canvases = loaded.map((p, i) => {
      const viewport = p.getViewport({ scale: scale * ratio });
      const canvas = h("canvas", { class: "page", "data-page": String(numbers[i]), role: "img", "aria-label": `Page ${numbers[i]}` });
      canvas.width = Math.floor(viewport.width);
      canvas.height = Math.floor(viewport.height);
      canvas.style.width = `${Math.floor(viewport.width / ratio)}px`;
      canvas.style.height = `${Math.floor(viewport.height / ratio)}px`;
      return { canvas, viewport, p };
    });
    pages.replaceChildren(...canvases.map((c) => c.canvas));
    pages.classList.toggle("centred", fit.value !== "width");
    stage.scrollTop = 0;
    renders = canvases.map(({ canvas, viewport, p }) => p.render({ canvasContext: canvas.getContext("2d"), viewport }));
    try {
      await Promise.all(renders.map((r) => r.promise));
      if (mine === generation) pages.dataset.drawn = numbers.join(",");
    } catch (err) {
      if (err?.name !== "RenderingCancelledException" && mine === generation) fail(err);
    }
  }

  async function fail(err) {
    const status = err?.status;
    const text = status ? await api.sheetProblem(sheet.uuid, status) : null;
    message.textContent = `This score cannot be shown: ${text || err?.message || "unknown fault"}`;
  }

  function turn(direction) {
    if (!doc) return;
    const step = twoUp() ? 2 : 1;
    const target = Math.min(Math.max(page + direction * step, 1), doc.numPages);
    if (target === page) return;
    page = target;
    draw();
  }

  function onKey(e) {
    if (element.hidden || e.altKey || e.ctrlKey || e.metaKey || typing(e.target)) return;
    // A focused button keeps its own space and Enter.
    const onButton = e.target instanceof HTMLButtonElement;
    if (e.key === " " && onButton) return;
    if (NEXT_KEYS.has(e.key) && !(e.key === " " && e.shiftKey)) {
      e.preventDefault();
      turn(1);
    } else if (PREVIOUS_KEYS.has(e.key) || (e.key === " " && e.shiftKey)) {
      e.preventDefault();
      turn(-1);
    } else if (e.key === "Home" || e.key === "End") {
      e.preventDefault();
      page = e.key === "Home" ? 1 : doc?.numPages || 1;
      draw();
    } else if (e.key === "Escape" && !document.fullscreenElement) {
      onClose();
    }
  }

  stage.addEventListener("click", (e) => {
    const box = stage.getBoundingClientRect();
    turn(e.clientX - box.left >= box.width / 2 ? 1 : -1);
  });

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
      if (!element.hidden) draw();
    }, 100);
  }
  window.addEventListener("resize", redrawSoon);
  fit.addEventListener("change", () => draw());
  spread.addEventListener("change", () => draw());
  document.addEventListener("keydown", onKey);

  async function open(s) {
    await close();
    sheet = s;
    page = 1;
    heading.textContent = s.title || "(untitled)";
    message.textContent = "";
    where.textContent = "Opening…";
    pages.replaceChildren();
    delete pages.dataset.drawn;
    element.hidden = false;
    stage.focus();
    let source;
    try {
      source = api.sheetSource(s.uuid);
    } catch {
      return; // the session has ended; the login takes over
    }
    task = pdfjs.getDocument({
      ...source,
      withCredentials: false,
      rangeChunkSize: CHUNK,
      // Fetch only what the pages in view need, by ranges, instead of
      // streaming the whole file first.
      disableAutoFetch: true,
      disableStream: true,
      isEvalSupported: false,
      standardFontDataUrl: "/pdfjs/standard_fonts/",
      cMapUrl: "/pdfjs/cmaps/",
      cMapPacked: true,
    });
    const mine = task;
    try {
      const loaded = await task.promise;
      if (task !== mine) return;
      doc = loaded;
      await draw();
    } catch (err) {
      if (task === mine) {
        where.textContent = "";
        fail(err);
      }
    }
  }

  async function close() {
    generation += 1;
    for (const r of renders) r.cancel();
    renders = [];
    const old = task;
    task = null;
    doc = null;
    sheet = null;
    element.hidden = true;
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    if (old) await old.destroy().catch(() => {});
    pages.replaceChildren();
  }

  return { element, open, close };
}
