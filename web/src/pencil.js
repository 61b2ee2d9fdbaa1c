// The reader's pencil: the marks layer over the drawn pages (marks.js,
// kept by markstore.js), the tools to make them, and moving them: a file
// of a score's marks out and in, and a marked copy uploaded to the
// library (flatten.js).
//
// "Pencil" opens the tools under the page. With a stylus the pen draws
// and fingers still turn pages; without one every pointer marks until
// "Done". A stroke shows at once on a canvas of its own over the page (the
// pointer's coalesced events, each drawn as it comes); once it ends it is
// kept, and drawn into the page, which is how the pages drawn ahead carry
// their marks too (the drawing layer's painters, pages.js).
import * as api from "./api.js";
import * as session from "./session.js";
import * as store from "./markstore.js";
import { typing } from "./controls.js";
import { kept } from "./scores.js";
import { bytes, date, parseTime } from "./format.js";
import { fileName, h, saveFile, uid } from "./dom.js";
import {
  COLOURS,
  MAX_FILE_BYTES,
  MAX_POINTS,
  MAX_TEXT,
  MarksFileError,
  SIGNS,
  WIDTHS,
  drawMark,
  drawMarks,
  exportText,
  mapper,
  marksAt,
  newId,
  parseFile,
  roundPoint,
} from "./marks.js";

const ERASER_REACH_PX = 10;
const UNDO_DEPTH = 200;

function toolButton(label, text, onclick) {
  return h("button", { type: "button", class: "tool", "aria-pressed": "false", "aria-label": label === text ? null : label, onclick }, text);
}

// `pages`: the drawing layer; `piece()` the sheet in view; `redraw()` lays
// the view out anew; `showControls(on)`; `onUploaded(sheet)` once a marked
// copy is in the library.
export function createPencil({ pages, piece, redraw, showControls, onUploaded }) {
  let element = null;
  let marking = false;
  let hidden = false;
  let penSeen = false;
  let tool = "pen";
  let sign = "f1";
  let colour = COLOURS[0].value;
  let width = WIDTHS[1].value;
  let live = null; // the stroke or erasing under way
  let swallow = false; // the click that ends a marking pointer turns nothing
  const drawnAt = new WeakMap(); // page canvas -> { index, n, viewport }
  const histories = new Map(); // uuid -> { undo: [], redo: [] }

  // --- the marks layer over the drawn pages ---------------------------------

  // Draws a page's marks over it: the drawing layer's painter (pages.js).
  async function paint(context, { index, n, viewport }) {
    drawnAt.set(context.canvas, { index, n, viewport });
    const sheet = pages.sheet(index);
    if (hidden || !sheet?.uuid) return;
    drawMarks(context, await store.page(sheet.uuid, n), viewport);
  }

  const sameScore = (uuid, n) => (index, m) => pages.sheet(index)?.uuid === uuid && (n === undefined || m === n);

  // --- the tools --------------------------------------------------------------

  const tools = {
    pen: toolButton("Pen", "Pen", () => choose("pen")),
    highlighter: toolButton("Highlighter", "Highlighter", () => choose("highlighter")),
    eraser: toolButton("Eraser", "Eraser", () => choose("eraser")),
    text: toolButton("Text", "Text", (e) => {
      choose("text");
      if (e.detail === 0) startPlacing();
    }),
  };
  const signButtons = Object.entries(SIGNS).map(([name, s]) => {
    const b = toolButton(s.label, "", (e) => {
      sign = name;
      choose("sign");
      if (e.detail === 0) startPlacing();
    });
    b.setAttribute("aria-label", s.label);
    b.append(glyph(name));
    b.dataset.sign = name;
    return b;
  });
  const colourButtons = COLOURS.map((c) => {
    const b = toolButton(`Colour ${c.name}`, "", () => {
      colour = c.value;
      sync();
    });
    b.classList.add("swatch");
    b.style.setProperty("--swatch", c.value);
    b.dataset.value = c.value;
    return b;
  });
  const widthButtons = WIDTHS.map((w) => {
    const b = toolButton(`Width ${w.name}`, w.name, () => {
      width = w.value;
      sync();
    });
    b.dataset.value = String(w.value);
    return b;
  });
  const undoButton = h("button", { type: "button", onclick: () => undo() }, "Undo");
  const redoButton = h("button", { type: "button", onclick: () => redo() }, "Redo");
  const done = h("button", { type: "button", class: "primary", onclick: () => setMarking(false) }, "Done");
  const hint = h("p", { class: "pencil-hint", role: "status", "aria-live": "polite" });
  const panel = h(
    "div",
    { class: "pencil", role: "group", "aria-label": "Pencil", hidden: true },
    hint,
    h("div", { class: "pencil-row" }, ...Object.values(tools), ...colourButtons, ...widthButtons, undoButton, redoButton, done),
    h("div", { class: "pencil-row pencil-signs", role: "group", "aria-label": "Signs" }, ...signButtons),
  );
  // Without a stroke under way the live ink holds no pixels.
  const ink = h("canvas", { class: "pencil-ink", "aria-hidden": "true", hidden: true, width: "0", height: "0" });

  // A sign's picture for its button, drawn from the same parts as on the
  // page.
  function glyph(name) {
    const NS = "http://www.w3.org/2000/svg";
    const svg = document.createElementNS(NS, "svg");
    svg.setAttribute("viewBox", "-1.1 -0.7 2.2 1.4");
    svg.setAttribute("class", "glyph");
    svg.setAttribute("aria-hidden", "true");
    for (const part of SIGNS[name].parts) {
      let el;
      if (part.text !== undefined) {
        el = document.createElementNS(NS, "text");
        el.textContent = part.text;
        el.setAttribute("text-anchor", "middle");
        el.setAttribute("dominant-baseline", "central");
        el.setAttribute("font-size", "0.9");
        el.setAttribute("class", part.font === "serif" ? "serif" : "sans");
      } else {
        el = document.createElementNS(NS, "path");
        el.setAttribute("d", part.d);
        if (part.fill) el.setAttribute("class", "filled");
        else el.setAttribute("stroke-width", String(part.w));
      }
      svg.append(el);
    }
    return svg;
  }

  function choose(name) {
    tool = name;
    sync();
  }

  function sync() {
    for (const [name, b] of Object.entries(tools)) b.setAttribute("aria-pressed", String(tool === name));
    for (const b of signButtons) b.setAttribute("aria-pressed", String(tool === "sign" && b.dataset.sign === sign));
    for (const b of colourButtons) b.setAttribute("aria-pressed", String(b.dataset.value === colour));
    for (const b of widthButtons) b.setAttribute("aria-pressed", String(Number(b.dataset.value) === width));
    const hist = history();
    undoButton.disabled = !hist?.undo.length;
    redoButton.disabled = !hist?.redo.length;
    element?.classList.toggle("erasing", marking && tool === "eraser");
  }

  // --- the bar's part: the pencil, hiding, files and the marked copy ----------

  const pencilButton = h("button", { type: "button", onclick: () => setMarking(!marking) }, "Pencil");
  const hideBox = h("input", { type: "checkbox", id: uid("hide-marks") });
  const exportButton = h("button", { type: "button", onclick: () => exportMarks() }, "Export marks");
  const importPicker = h("input", { type: "file", accept: ".json,application/json", hidden: true, tabindex: "-1", "aria-hidden": "true" });
  const importButton = h("button", { type: "button", onclick: () => importPicker.click() }, "Import marks");
  const uploadButton = h("button", { type: "button", onclick: () => uploadCopy() }, "Upload a marked copy");
  const note = h("p", { class: "marks-note", role: "status", "aria-live": "polite" });
  const row = h(
    "div",
    { class: "marks-row" },
    pencilButton,
    h("div", { class: "check" }, hideBox, h("label", { for: hideBox.id }, "Hide marks")),
    exportButton,
    importButton,
    importPicker,
    uploadButton,
    note,
  );

  hideBox.addEventListener("change", () => setHidden(hideBox.checked));

  function setHidden(on) {
    hidden = on;
    hideBox.checked = on;
    pages.repaint(() => true);
  }

  function setMarking(on) {
    if (on === marking) return;
    marking = on;
    stopPlacing();
    if (on && hidden) setHidden(false);
    panel.hidden = !on;
    pencilButton.setAttribute("aria-pressed", String(on));
    element?.classList.toggle("marking", on);
    endLive();
    sync();
    if (on) {
      showControls(false);
      tools[tool]?.focus({ preventScroll: true });
    } else {
      pages.stage.focus({ preventScroll: true });
    }
    // The page is laid out anew around the tools (or without them).
    redraw();
  }

  // --- undo and redo -----------------------------------------------------------

  function history(uuid = piece()?.uuid) {
    if (!uuid) return null;
    if (!histories.has(uuid)) histories.set(uuid, { undo: [], redo: [] });
    return histories.get(uuid);
  }

  // A change: marks added to and removed from page n of a score.
  async function apply(uuid, n, added, removed) {
    const all = await store.load(uuid);
    const gone = new Set(removed.map((m) => m.id));
    const list = (all[n] ?? []).filter((m) => !gone.has(m.id));
    list.push(...added);
    all[n] = list;
    await store.save(uuid, all).catch((err) => say(`The marks could not be kept on this device: ${err.message}`));
  }

  async function change(uuid, n, added, removed, { drawn = false } = {}) {
    await apply(uuid, n, added, removed);
    const hist = history(uuid);
    hist.undo.push({ n, added, removed });
    if (hist.undo.length > UNDO_DEPTH) hist.undo.shift();
    hist.redo = [];
    if (!drawn || removed.length) pages.repaint(sameScore(uuid, n));
    sync();
  }

  // Undoes (back) or redoes the last change.
  async function step(back) {
    const uuid = piece()?.uuid;
    const hist = history(uuid);
    const op = (back ? hist?.undo : hist?.redo)?.pop();
    if (!op) return;
    if (back) await apply(uuid, op.n, op.removed, op.added);
    else await apply(uuid, op.n, op.added, op.removed);
    (back ? hist.redo : hist.undo).push(op);
    pages.repaint(sameScore(uuid, op.n));
    sync();
  }
  const undo = () => step(true);
  const redo = () => step(false);

  // --- pointers on the page ------------------------------------------------------

  const stage = pages.stage;

  // Which pointers mark: while marking, a stylus's, and every one on a
  // device where no stylus has been seen.
  const marks = (e) => marking && (e.pointerType === "pen" || !penSeen);

  function pageAt(e) {
    const canvas = e.target instanceof Element ? e.target.closest("canvas.page") : null;
    const at = canvas && drawnAt.get(canvas);
    if (!at) return null;
    const sheet = pages.sheet(at.index);
    if (!sheet?.uuid) return null;
    return { canvas, ...at, uuid: sheet.uuid, map: mapper(at.viewport) };
  }

  // The pixel of the page canvas under the pointer.
  function pixelOf(target, e) {
    const r = target.rect;
    return [((e.clientX - r.left) * target.canvas.width) / r.width, ((e.clientY - r.top) * target.canvas.height) / r.height];
  }

  function startInk(target) {
    const r = target.rect;
    ink.width = target.canvas.width;
    ink.height = target.canvas.height;
    Object.assign(ink.style, { left: `${r.left}px`, top: `${r.top}px`, width: `${r.width}px`, height: `${r.height}px` });
    ink.hidden = false;
    return ink.getContext("2d");
  }

  function endLive() {
    if (live?.ink) {
      ink.hidden = true;
      ink.width = 0;
      ink.height = 0;
    }
    live = null;
  }

  function pressureOf(e) {
    // A mouse reports 0.5 while pressed, as does a stylus without pressure.
    return e.pointerType === "pen" && e.pressure > 0 && e.pressure !== 0.5 ? e.pressure : undefined;
  }

  function addPoint(e) {
    const [px, py] = pixelOf(live, e);
    const [u, v] = live.map.toPage(px, py);
    const point = roundPoint([u, v, pressureOf(e)]);
    let mark = live.mark;
    if (mark.points.length >= MAX_POINTS) {
      // A very long stroke is kept in parts, each of a size a file takes.
      drawMarks(live.canvas.getContext("2d"), hidden ? [] : [mark], live.viewport);
      change(live.uuid, live.n, [mark], [], { drawn: true });
      mark = live.mark = { ...mark, id: newId(), points: [mark.points.at(-1)] };
    }
    mark.points.push(point);
    // Only the new piece is drawn; the highlighter, drawn translucent,
    // shows whole once it ends.
    const last = mark.points.length >= 2 ? mark.points.slice(-2) : [point];
    drawMark(live.ink, { ...mark, points: last }, live.map);
  }

  function eraseAt(e) {
    const [px, py] = pixelOf(live, e);
    const on = live.list.filter((m) => !live.removed.includes(m));
    const hit = marksAt(on, live.map, px, py, ERASER_REACH_PX * (window.devicePixelRatio || 1));
    if (!hit.length) return;
    live.removed.push(...hit);
    // The page is repainted once the marks are kept, even when the pen has
    // lifted meanwhile.
    const { uuid, n } = live;
    apply(uuid, n, [], hit).then(() => pages.repaint(sameScore(uuid, n)));
  }

  // A stylus shows itself hovering, too.
  stage.addEventListener("pointerover", (e) => {
    if (e.pointerType === "pen") penSeen = true;
  });

  stage.addEventListener(
    "pointerdown",
    async (e) => {
      if (e.pointerType === "pen") penSeen = true;
      swallow = false;
      if (!marks(e) || (e.pointerType === "mouse" && e.button !== 0)) return;
      const target = pageAt(e);
      if (!target) return;
      e.stopPropagation();
      e.preventDefault();
      swallow = true;
      target.rect = target.canvas.getBoundingClientRect();
      const [px, py] = pixelOf(target, e);
      const [x, y] = target.map.toPage(px, py).map((c) => Math.round(c * 1e5) / 1e5);
      if (tool === "sign") {
        change(target.uuid, target.n, [{ id: newId(), kind: "sign", sign, colour, width, x, y }], []);
        return;
      }
      if (tool === "text") {
        askText(target, x, y);
        return;
      }
      stage.setPointerCapture?.(e.pointerId);
      if (tool === "eraser") {
        live = { ...target, pointerId: e.pointerId, list: (await store.page(target.uuid, target.n)).slice(), removed: [] };
        eraseAt(e);
        return;
      }
      live = { ...target, pointerId: e.pointerId, ink: startInk(target), mark: { id: newId(), kind: tool, colour, width, points: [] } };
      addPoint(e);
    },
    true,
  );

  stage.addEventListener(
    "pointermove",
    (e) => {
      if (!live || e.pointerId !== live.pointerId) return;
      e.stopPropagation();
      const events = e.getCoalescedEvents?.() ?? [];
      for (const one of events.length ? events : [e]) {
        if (live.mark) addPoint(one);
        else eraseAt(one);
      }
    },
    true,
  );

  function finish(e) {
    if (!live || e.pointerId !== live.pointerId) return;
    e.stopPropagation();
    const done = live;
    if (done.mark) {
      // The stroke goes into the page at once; the live ink goes once it
      // is there.
      const list = [done.mark];
      drawMarks(done.canvas.getContext("2d"), hidden ? [] : list, done.viewport);
      endLive();
      change(done.uuid, done.n, list, [], { drawn: true });
    } else {
      live = null;
      if (done.removed.length) {
        const hist = history(done.uuid);
        hist.undo.push({ n: done.n, added: [], removed: done.removed });
        hist.redo = [];
        sync();
      }
    }
  }
  stage.addEventListener("pointerup", finish, true);
  stage.addEventListener("pointercancel", finish, true);
  stage.addEventListener(
    "click",
    (e) => {
      if (!swallow) return;
      swallow = false;
      e.stopPropagation();
      e.preventDefault();
    },
    true,
  );

  // --- text ------------------------------------------------------------------------

  const textInput = h("input", { id: uid("mark-text"), maxlength: String(MAX_TEXT), autocomplete: "off" });
  const textForm = h(
    "form",
    { method: "dialog" },
    h("div", { class: "field" }, h("label", { for: textInput.id }, "Text on the page"), textInput),
    h(
      "div",
      { class: "dialog-actions" },
      h("button", { type: "submit", class: "primary", value: "place" }, "Place"),
      h("button", { type: "submit", value: "cancel", formnovalidate: true }, "Cancel"),
    ),
  );
  const textDialog = h("dialog", { class: "card add-dialog", "aria-label": "Text on the page" }, textForm);
  let textAt = null;

  function askText(target, x, y) {
    textAt = { uuid: target.uuid, n: target.n, x, y };
    textInput.value = "";
    textDialog.showModal();
    textInput.focus();
  }

  textDialog.addEventListener("close", () => {
    const text = textInput.value.trim().slice(0, MAX_TEXT);
    if (textDialog.returnValue === "place" && text && textAt) {
      change(textAt.uuid, textAt.n, [{ id: newId(), kind: "text", text, colour, width, x: textAt.x, y: textAt.y }], []);
    }
    textAt = null;
    stage.focus({ preventScroll: true });
  });

  // --- placing with keys --------------------------------------------------------------

  // A sign or text chosen with a key is placed with keys: a cross over the
  // page in view, moved by the arrows (with Shift further), placed with
  // Enter, let go with Escape.
  const cursor = h("div", { class: "pencil-cursor", "aria-hidden": "true", hidden: true });
  let placing = null;

  function startPlacing() {
    const canvas = stage.querySelector("canvas.page");
    const at = canvas && drawnAt.get(canvas);
    const sheet = at && pages.sheet(at.index);
    if (!sheet?.uuid) return;
    placing = { canvas, ...at, uuid: sheet.uuid, map: mapper(at.viewport), x: 0.5, y: 0.5 };
    moveCursor(0, 0);
    cursor.hidden = false;
    hint.textContent = "Arrow keys move the mark over the page, Enter places it, Escape stops.";
  }

  function stopPlacing() {
    placing = null;
    cursor.hidden = true;
    hint.textContent = "";
  }

  function moveCursor(dx, dy) {
    const p = placing;
    p.x = Math.min(Math.max(p.x + dx, 0), 1);
    p.y = Math.min(Math.max(p.y + dy, 0), 1);
    const r = p.canvas.getBoundingClientRect();
    const [px, py] = p.map.toPixel(p.x, p.y);
    cursor.style.left = `${r.left + (px * r.width) / p.canvas.width}px`;
    cursor.style.top = `${r.top + (py * r.height) / p.canvas.height}px`;
  }

  const MOVES = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };

  function placeKey(e) {
    const move = MOVES[e.key];
    if (move) {
      const by = e.shiftKey ? 0.05 : 0.01;
      moveCursor(move[0] * by, move[1] * by);
    } else if (e.key === "Enter" || e.key === " ") {
      const { uuid, n, x, y } = placing;
      const at = { uuid, n };
      stopPlacing();
      if (tool === "text") askText(at, x, y);
      else if (tool === "sign") change(uuid, n, [{ id: newId(), kind: "sign", sign, colour, width, x, y }], []);
    } else if (e.key === "Escape" || e.key === "Tab") {
      stopPlacing();
      if (e.key === "Tab") return;
    } else return;
    e.preventDefault();
    e.stopImmediatePropagation();
  }

  // --- keys ------------------------------------------------------------------------

  document.addEventListener(
    "keydown",
    (e) => {
      if (!element || element.hidden || textDialog.open) return;
      if (placing) {
        placeKey(e);
        return;
      }
      const t = e.target;
      // Enter and space on a tool choose it, and bring no controls.
      if ((e.key === "Enter" || e.key === " ") && t instanceof Node && panel.contains(t)) {
        e.stopImmediatePropagation();
        return;
      }
      if (typing(t)) return;
      const key = e.key.toLowerCase();
      if ((e.ctrlKey || e.metaKey) && !e.altKey && (key === "z" || key === "y")) {
        e.preventDefault();
        if (key === "y" || e.shiftKey) redo();
        else undo();
      } else if (marking && e.key === "Escape") {
        // Escape ends marking first, then (once more) closes the reader.
        e.preventDefault();
        e.stopImmediatePropagation();
        setMarking(false);
      }
    },
    true,
  );

  // --- a file of marks -----------------------------------------------------------

  function say(text) {
    note.textContent = text;
  }

  async function exportMarks() {
    const sheet = piece();
    if (!sheet?.uuid) return;
    const all = await store.load(sheet.uuid);
    const count = Object.values(all).reduce((n, list) => n + list.length, 0);
    if (!count) {
      say("This score has no marks to export.");
      return;
    }
    saveFile(new Blob([exportText(sheet, all)], { type: "application/json" }), `${fileName(sheet.title)} (marks).json`);
    say(`${count} ${count === 1 ? "mark" : "marks"} exported.`);
  }

  importPicker.addEventListener("change", async () => {
    const file = importPicker.files[0];
    importPicker.value = "";
    const sheet = piece();
    if (!file || !sheet?.uuid) return;
    try {
      if (file.size > MAX_FILE_BYTES) throw new MarksFileError(`This file is too large for a file of marks (${bytes(file.size)}); nothing was imported.`);
      const got = parseFile(await file.text(), sheet.uuid);
      const all = await store.load(sheet.uuid);
      let count = 0;
      for (const [n, list] of Object.entries(got)) {
        const have = new Set((all[n] ?? []).map((m) => m.id));
        const fresh = list.filter((m) => !have.has(m.id));
        count += fresh.length;
        all[n] = [...(all[n] ?? []), ...fresh];
      }
      await store.save(sheet.uuid, all);
      pages.repaint(sameScore(sheet.uuid));
      say(count ? `${count} ${count === 1 ? "mark" : "marks"} imported.` : "These marks are already on this score.");
    } catch (err) {
      say(err instanceof MarksFileError ? err.message : `The marks could not be imported: ${err.message}`);
    }
  });

  // --- a marked copy ------------------------------------------------------------

  const copyTitle = h("p", { class: "copy-title" });
  const copyProgress = h("progress", { max: "100", value: "0", "aria-label": "Upload progress" });
  const copyText = h("output", { class: "progress-text", "aria-live": "polite" });
  const copyMessage = h("p", { class: "form-message", role: "alert" });
  let copying = null;
  const copyCancel = h("button", { type: "button", onclick: () => copying?.abort() }, "Cancel upload");
  const copyClose = h("button", { type: "button", onclick: () => copyDialog.close() }, "Close");
  const copyHeading = h("h2", { id: uid("copy-heading") }, "Upload a marked copy");
  const copyDialog = h(
    "dialog",
    { class: "card add-dialog", "aria-labelledby": copyHeading.id },
    copyHeading,
    copyTitle,
    h("div", { class: "progress" }, copyProgress, copyText),
    copyMessage,
    h("div", { class: "dialog-actions" }, copyCancel, copyClose),
  );
  copyDialog.addEventListener("cancel", (e) => {
    if (copying) e.preventDefault();
  });

  async function original(sheet) {
    const mine = await kept(sheet);
    if (mine) return mine;
    const { blob } = await api.downloadSheet(sheet.uuid);
    return new Uint8Array(await blob.arrayBuffer());
  }

  async function uploadCopy() {
    const sheet = piece();
    if (!sheet?.uuid || copying) return;
    const all = await store.load(sheet.uuid);
    if (!Object.values(all).some((list) => list.length)) {
      say("This score has no marks yet: draw some with the Pencil first.");
      return;
    }
    const who = session.username() || "me";
    const title = `${sheet.title || "(untitled)"} (marked by ${who})`;
    const uploaded = date(parseTime(sheet.created_at));
    const description =
      `A marked copy of the score ${sheet.uuid}${uploaded ? ` (uploaded ${uploaded})` : ""}, ` +
      `with the marks of ${who} of ${date(Date.now())}.`;
    copyTitle.textContent = title;
    copyMessage.textContent = "";
    copyProgress.value = 0;
    copyText.textContent = "Preparing the marked copy…";
    copyClose.disabled = true;
    copyCancel.hidden = false;
    copying = new AbortController();
    copyDialog.showModal();
    try {
      const { flatten } = await import("./flatten.js");
      const bytesIn = await original(sheet);
      // How long the copy and its upload take, for the benchmark.
      const flattening = performance.now();
      const data = await flatten(bytesIn, all);
      performance.measure("mirabend-flatten", { start: flattening });
      if (copying.signal.aborted) throw new api.ApiError(0, "The upload was cancelled.", { aborted: true });
      const uploading = performance.now();
      const file = new File([data], `${fileName(sheet.title)} (marked).pdf`, { type: "application/pdf" });
      const made = await api.uploadSheet(
        { title, composer: sheet.composer || "", description, file },
        (sent, total) => {
          const share = total > 0 ? Math.min(sent / total, 1) : 0;
          copyProgress.value = Math.round(share * 100);
          copyText.textContent = `${bytes(Math.round(share * file.size))} of ${bytes(file.size)} (${Math.round(share * 100)}%)`;
        },
        { signal: copying.signal },
      );
      performance.measure("mirabend-upload", { start: uploading });
      copyMessage.textContent = `"${made.title}" is in the library.`;
      onUploaded?.(made);
    } catch (err) {
      if (!err.sessionEnded) copyMessage.textContent = err.message || String(err);
    } finally {
      copying = null;
      copyCancel.hidden = true;
      copyClose.disabled = false;
      copyClose.focus();
    }
  }

  return {
    paint,
    // The part of the controls bar, the tools under the page, the live ink
    // and the dialogs.
    bar: [row],
    panel,
    ink,
    dialogs: [cursor, textDialog, copyDialog],
    attach(section) {
      element = section;
      sync();
    },
    // A score (or setlist) opened: the tools start put away.
    open() {
      say("");
      if (marking) setMarking(false);
      sync();
    },
    close() {
      stopPlacing();
      marking = false;
      panel.hidden = true;
      element?.classList.remove("marking", "erasing");
      endLive();
    },
    // What the way shows changed: the undo of that score.
    describe() {
      sync();
    },
    marking: () => marking,
  };
}
