// The reader's tools for the page's size and for finding the place: crop
// (on or off per score, adjusted by dragging the frame's edges), zoom by
// keys ("+", "-", "0" back to fit; pinch and drag are the drawing layer's),
// bookmarks with their list, and jumps: areas of a page marked "D.S." or
// "To Coda" that a tap follows, with "Back" to where the jump was taken.
//
// The controls show the tools' buttons (controls.addTools); what they do is
// the drawing layer's (pages.js), the way's (way.js) and the store's
// (places.js). Every name a musician typed is shown as text.
import { h, uid } from "./dom.js";
import * as places from "./places.js";
import { WHOLE } from "./pages.js";
import { typing } from "./controls.js";
import { direction } from "./pedals.js";

const ZOOM_STEP = 1.25;
// A jump's area when placed by a tap, in page coordinates.
const JUMP_W = 0.16;
const JUMP_H = 0.07;
// The frame's edges move this far a key press.
const EDGE_STEP = 0.01;
// The least a frame keeps of the page, either way.
const LEAST = 0.1;
const LABELS = ["D.S.", "D.C.", "To Coda", "Coda", "Segno", "Fine", "Repeat"];

const pct = (v) => `${(v * 100).toFixed(3)}%`;

// Puts `el` over the part `rect` ({ x, y, w, h } in page coordinates) of a
// page shown to `frame`; false when none of it is shown.
function placeOver(el, rect, frame) {
  const fw = frame.x1 - frame.x0;
  const fh = frame.y1 - frame.y0;
  const left = (rect.x - frame.x0) / fw;
  const top = (rect.y - frame.y0) / fh;
  const width = rect.w / fw;
  const height = rect.h / fh;
  if (left >= 1 || top >= 1 || left + width <= 0 || top + height <= 0) return false;
  Object.assign(el.style, { left: pct(left), top: pct(top), width: pct(width), height: pct(height) });
  return true;
}

// A modal dialog of the reader with a heading and a form; keys pressed in
// it are its own, not the reader's.
function dialog(title, ...body) {
  const heading = h("h2", { id: uid("tool-heading") }, title);
  const form = h("form", { method: "dialog", "aria-labelledby": heading.id }, heading, ...body);
  const element = h("dialog", { class: "card add-dialog", "aria-labelledby": heading.id }, form);
  element.addEventListener("keydown", (e) => e.stopPropagation());
  return { element, heading, form };
}

// `pages`, `way`: the layers; `redraw()` shows the view anew; `say(text)`
// gives the reader's message; `showControls(on)` puts the controls out or
// away.
export function createTools({ pages, way, redraw, say, showControls }) {
  let view = null; // what the way last said is shown
  let placing = null; // a jump waiting for its place: { label, to }
  let adjusting = null; // { index, n, rect } while the frame is set by hand
  let hidden = () => true; // whether the reader is out of sight

  const current = () => way.piece()?.uuid ?? null;
  const pageInView = () => view?.numbers?.[0] ?? null;

  // --- the buttons in the controls -------------------------------------------

  const crop = h("input", { type: "checkbox", id: uid("crop") });
  const adjust = h("button", { type: "button", onclick: () => startAdjusting() }, "Adjust crop");
  const addMark = h("button", { type: "button", onclick: () => openAdd() }, "Add bookmark");
  const listMarks = h("button", { type: "button", onclick: () => openList() }, "Bookmarks");
  const addJumpButton = h("button", { type: "button", onclick: () => openJump() }, "Add jump");
  const bar = [
    h("div", { class: "check" }, crop, h("label", { for: crop.id }, "Crop margins")),
    adjust,
    addMark,
    listMarks,
    addJumpButton,
  ];

  // What the store could not keep is said; the reader goes on without it.
  async function keep(change) {
    try {
      await change;
      return true;
    } catch (err) {
      say(`This is not kept on this device: ${err?.message || "the browser keeps nothing for this site"}`);
      return false;
    }
  }

  crop.addEventListener("change", async () => {
    const uuid = current();
    if (!uuid) return;
    await keep(places.setCrop(uuid, crop.checked ? { rect: null } : null));
    redraw();
  });

  // --- "Back" after a jump -----------------------------------------------------

  const back = h("button", { type: "button", class: "jump-back", hidden: true }, "Back");
  back.addEventListener("click", (e) => {
    e.stopPropagation();
    way.back();
  });

  function backTo(place) {
    back.hidden = !place;
    if (place) back.setAttribute("aria-label", `Back to page ${place.page}`);
  }

  // --- bookmarks ---------------------------------------------------------------

  const nameInput = h("input", { id: uid("mark-name"), autocomplete: "off", maxlength: String(places.MAX_NAME), required: true });
  const add = dialog(
    "Add bookmark",
    h("div", { class: "field" }, h("label", { for: nameInput.id }, "Name"), nameInput),
    h(
      "div",
      { class: "dialog-actions" },
      h("button", { type: "submit", class: "primary" }, "Add"),
      h("button", { type: "button", onclick: () => add.element.close() }, "Cancel"),
    ),
  );
  let addingOn = null;
  function openAdd() {
    const uuid = current();
    addingOn = uuid && pageInView();
    if (!addingOn) return;
    add.heading.textContent = `Add bookmark on page ${addingOn}`;
    nameInput.value = "";
    add.element.showModal();
    nameInput.focus();
  }
  add.form.addEventListener("submit", async (e) => {
    e.preventDefault();
    const name = nameInput.value.trim();
    if (!name || !addingOn) return;
    add.element.close();
    if (await keep(places.addBookmark(current(), name, addingOn))) say("");
  });

  const markList = h("ul", { class: "tool-list", "aria-label": "Bookmarks" });
  const jumpList = h("ul", { class: "tool-list", "aria-label": "Jumps" });
  const jumpsHeading = h("h3", {}, "Jumps");
  const list = dialog(
    "Bookmarks",
    markList,
    jumpsHeading,
    jumpList,
    h("div", { class: "dialog-actions" }, h("button", { type: "button", onclick: () => list.element.close() }, "Close")),
  );

  function fillList() {
    const record = way.marks();
    const bookmarks = record?.bookmarks ?? [];
    const jumps = record?.jumps ?? [];
    const uuid = current();
    markList.replaceChildren(
      ...(bookmarks.length
        ? bookmarks.map((b) =>
            h(
              "li",
              {},
              h("button", { type: "button", class: "go", onclick: () => goToMark(b.page) }, b.name, h("span", { class: "hint" }, `, page ${b.page}`)),
              h(
                "button",
                { type: "button", "aria-label": `Delete bookmark: ${b.name}`, onclick: () => places.removeBookmark(uuid, b.id).then(fillList) },
                "Delete",
              ),
            ),
          )
        : [h("li", { class: "hint" }, "No bookmarks in this score yet.")]),
    );
    jumpsHeading.hidden = jumps.length === 0;
    jumpList.hidden = jumps.length === 0;
    jumpList.replaceChildren(
      ...jumps.map((j) =>
        h(
          "li",
          {},
          h("span", { class: "jump-text" }, `${j.label} on page ${j.page}, to page ${j.to}`),
          h(
            "button",
            {
              type: "button",
              "aria-label": `Delete jump: ${j.label} on page ${j.page}`,
              onclick: () =>
                places.removeJump(uuid, j.id).then(() => {
                  fillList();
                  pages.layOver();
                }),
            },
            "Delete",
          ),
        ),
      ),
    );
  }

  function openList() {
    if (!current()) return;
    list.heading.textContent = `Bookmarks in ${way.title()}`;
    fillList();
    list.element.showModal();
    (markList.querySelector("button") ?? list.element.querySelector(".dialog-actions button")).focus();
  }

  function goToMark(page) {
    list.element.close();
    way.goTo(page);
    pages.stage.focus({ preventScroll: true });
  }

  // --- jumps -------------------------------------------------------------------

  const labelInput = h("input", { id: uid("jump-label"), autocomplete: "off", maxlength: "30", list: uid("jump-labels"), required: true });
  const labels = h("datalist", { id: labelInput.getAttribute("list") }, ...LABELS.map((l) => h("option", { value: l })));
  const toInput = h("input", { id: uid("jump-to"), type: "number", min: "1", inputmode: "numeric", required: true });
  const jumpForm = dialog(
    "Add jump",
    h("p", { class: "hint" }, "A tap on the area placed next goes to the page set here; \"Back\" returns."),
    h("div", { class: "field" }, h("label", { for: labelInput.id }, "Written on the page"), labelInput, labels),
    h("div", { class: "field" }, h("label", { for: toInput.id }, "Goes to page"), toInput),
    h(
      "div",
      { class: "dialog-actions" },
      h("button", { type: "submit", class: "primary" }, "Place on the page"),
      h("button", { type: "button", onclick: () => jumpForm.element.close() }, "Cancel"),
    ),
  );

  function openJump() {
    if (!current() || !view?.total) return;
    jumpForm.heading.textContent = `Add jump on page ${pageInView()}`;
    labelInput.value = "";
    toInput.value = "";
    toInput.max = String(view.total);
    jumpForm.element.showModal();
    labelInput.focus();
  }

  jumpForm.form.addEventListener("submit", (e) => {
    e.preventDefault();
    const to = Number(toInput.value);
    const label = labelInput.value.trim();
    if (!label || !Number.isInteger(to) || to < 1 || to > view.total) return;
    jumpForm.element.close();
    placing = { label, to };
    showControls(false);
    say(`Tap where "${label}" is written on the page, or press Enter for the middle of the page. Escape stops.`);
  });

  async function place(at) {
    const { label, to } = placing;
    placing = null;
    say("");
    const x = Math.min(Math.max(at.x - JUMP_W / 2, 0), 1 - JUMP_W);
    const y = Math.min(Math.max(at.y - JUMP_H / 2, 0), 1 - JUMP_H);
    await keep(places.addJump(current(), { label, to, page: at.n, x, y, w: JUMP_W, h: JUMP_H }));
    pages.layOver();
  }

  // The jumps of a page, as buttons over it.
  pages.addOverlay(({ index, n, frame }) =>
    (way.marks(index)?.jumps ?? [])
      .filter((j) => j.page === n)
      .map((j) => {
        const el = h("button", { type: "button", class: "jump", "aria-label": `${j.label}: to page ${j.to}` }, j.label);
        el.addEventListener("click", (e) => {
          e.stopPropagation();
          if (!placing && !adjusting) way.jump(j.to);
        });
        return placeOver(el, j, frame) ? el : null;
      })
      .filter(Boolean),
  );

  // --- adjusting the crop by hand ----------------------------------------------------

  const box = h("div", { class: "crop-box" });
  const edges = [
    ["y0", "Top edge", "ArrowUp", "ArrowDown"],
    ["y1", "Bottom edge", "ArrowUp", "ArrowDown"],
    ["x0", "Left edge", "ArrowLeft", "ArrowRight"],
    ["x1", "Right edge", "ArrowLeft", "ArrowRight"],
  ];
  for (const [edge, name, less, more] of edges) {
    const handle = h("button", { type: "button", class: `crop-edge crop-${edge}`, "aria-label": `${name} of the crop` });
    handle.addEventListener("keydown", (e) => {
      if (e.key !== less && e.key !== more) return;
      e.preventDefault();
      e.stopPropagation();
      moveEdge(edge, adjusting.rect[edge] + (e.key === more ? EDGE_STEP : -EDGE_STEP));
    });
    handle.addEventListener("pointerdown", (e) => {
      e.preventDefault();
      handle.setPointerCapture(e.pointerId);
      const follow = (m) => {
        const area = box.parentElement.getBoundingClientRect();
        const vertical = edge[0] === "y";
        moveEdge(edge, vertical ? (m.clientY - area.top) / area.height : (m.clientX - area.left) / area.width);
      };
      const stop = () => {
        handle.removeEventListener("pointermove", follow);
        handle.removeEventListener("pointerup", stop);
        handle.removeEventListener("pointercancel", stop);
      };
      handle.addEventListener("pointermove", follow);
      handle.addEventListener("pointerup", stop);
      handle.addEventListener("pointercancel", stop);
    });
    handle.addEventListener("click", (e) => e.stopPropagation());
    box.append(handle);
  }

  function moveEdge(edge, value) {
    if (!adjusting) return;
    const r = adjusting.rect;
    const limits = {
      x0: [0, r.x1 - LEAST],
      x1: [r.x0 + LEAST, 1],
      y0: [0, r.y1 - LEAST],
      y1: [r.y0 + LEAST, 1],
    }[edge];
    r[edge] = Math.min(Math.max(value, limits[0]), limits[1]);
    showBox();
  }

  function showBox() {
    const r = adjusting.rect;
    placeOver(box, { x: r.x0, y: r.y0, w: r.x1 - r.x0, h: r.y1 - r.y0 }, WHOLE);
  }

  pages.addOverlay(({ index, n }) => {
    if (!adjusting || adjusting.index !== index || adjusting.n !== n) return null;
    showBox();
    return [box];
  });

  const panel = h(
    "div",
    { class: "crop-panel", role: "group", "aria-label": "Adjust crop", hidden: true },
    h("p", {}, "Drag the edges to the music."),
    h("button", { type: "button", class: "primary", onclick: () => finishAdjusting({ rect: { ...adjusting.rect } }) }, "Done"),
    h("button", { type: "button", onclick: () => finishAdjusting({ rect: null }) }, "Automatic"),
    h("button", { type: "button", onclick: () => finishAdjusting(undefined) }, "Cancel"),
  );
  panel.addEventListener("click", (e) => e.stopPropagation());

  async function startAdjusting() {
    const uuid = current();
    const n = pageInView();
    if (!uuid || !n) return;
    const { index } = way.place();
    const set = way.marks()?.crop?.rect;
    const rect = { ...(set ?? (await pages.ink(index, n).catch(() => WHOLE))) };
    adjusting = { index, n, rect };
    panel.hidden = false;
    pages.showWhole(true);
    showControls(false);
    redraw();
    panel.querySelector("button").focus();
  }

  // `crop`: what to keep ({ rect } or { rect: null }), undefined for none.
  async function finishAdjusting(cropTo) {
    if (!adjusting) return;
    adjusting = null;
    panel.hidden = true;
    pages.showWhole(false);
    if (cropTo !== undefined && current() && (await keep(places.setCrop(current(), cropTo)))) crop.checked = true;
    redraw();
    pages.stage.focus({ preventScroll: true });
  }

  // --- taps and keys -----------------------------------------------------------

  // Before the controls: a tap that places a jump, or any tap while the
  // frame is adjusted, turns no page.
  pages.stage.addEventListener(
    "click",
    (e) => {
      if (e.target.closest("button")) return;
      if (placing) {
        e.stopImmediatePropagation();
        const at = pages.pageAt(e.clientX, e.clientY);
        if (at && at.index === way.place().index) place(at);
      } else if (adjusting) {
        e.stopImmediatePropagation();
      }
    },
    true,
  );

  // Ahead of the controls' keys (on the window, as it is reached first).
  window.addEventListener(
    "keydown",
    (e) => {
      if (hidden() || e.ctrlKey || e.metaKey || e.altKey || typing(e.target) || e.target.closest?.("dialog")) return;
      if (placing && (e.key === "Enter" || e.key === "Escape")) {
        e.preventDefault();
        e.stopImmediatePropagation();
        if (e.key === "Escape") {
          placing = null;
          say("");
        } else place({ n: pageInView(), x: 0.5, y: 0.5 });
        return;
      }
      if (adjusting && e.key === "Escape") {
        e.preventDefault();
        e.stopImmediatePropagation();
        finishAdjusting(undefined);
        return;
      }
      // A key learned for a pedal turns, whatever else it would do.
      if (direction(e)) return;
      const zoomTo = { "+": pages.zoom() * ZOOM_STEP, "=": pages.zoom() * ZOOM_STEP, "-": pages.zoom() / ZOOM_STEP, 0: 1 }[e.key];
      if (zoomTo !== undefined) {
        e.preventDefault();
        pages.setZoom(zoomTo);
      }
    },
    true,
  );

  return {
    bar,
    // Lie over the stage, in the reader's section.
    over: [back, panel],
    dialogs: [add.element, list.element, jumpForm.element],
    // The reader's section, to know when it is out of sight.
    attach(section) {
      hidden = () => section.hidden;
    },
    backTo,
    // What the way tells is shown (see way.js's describe).
    describe(v) {
      view = v.failed ? null : v;
      if (adjusting && (!view || way.place().index !== adjusting.index || !view.numbers.includes(adjusting.n))) finishAdjusting(undefined);
      const record = way.marks();
      crop.checked = Boolean(record?.crop);
      for (const b of [adjust, addMark, listMarks, addJumpButton]) b.disabled = !view;
    },
    close() {
      placing = null;
      adjusting = null;
      panel.hidden = true;
      back.hidden = true;
      for (const d of [add.element, list.element, jumpForm.element]) if (d.open) d.close();
    },
  };
}
