// The reader's controls: the bar with its buttons and settings, the words
// on where the reader is, its messages, and what keys, pedals (which send
// keys) and taps on the page do. It decides nothing about the score; it
// asks the reader to turn, go to a page, close or draw anew.
//
// At rest the bar is away and the page has the whole screen; a tap at the
// top edge, Enter, Tab or "c" brings it, over the top of the page, and a
// turn puts it away again. In stand mode a tap only turns: the bar comes
// with a long press at the top edge or a key.
import * as settings from "./readersettings.js";
import { createPedalDialog, direction } from "./pedals.js";
import { h, uid } from "./dom.js";

// A tap this close to the top edge brings the controls back.
const TOP_EDGE_PX = 56;
const LONG_PRESS_MS = 700;
// A press that moves further is a drag, not a long press.
const PRESS_SLOP_PX = 12;

// Keys that bring the hidden controls back.
const SHOW_KEYS = new Set(["Enter", "Tab", "c", "m"]);

const NOT_TEXT = new Set(["checkbox", "radio", "button", "submit", "reset"]);

// Keys pressed while writing or choosing go to that control; a checkbox
// just ticked leaves the page-turn keys (and pedals) to the reader.
export function typing(target) {
  if (target instanceof HTMLInputElement) return !NOT_TEXT.has(target.type);
  return target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement;
}

function check(box, label) {
  return h("div", { class: "check" }, box, h("label", { for: box.id }, label));
}

// `stage`: the element the pages are drawn in, where taps turn. The
// callbacks: onClose(), onTurn(direction), onGoTo(page), onEnd() (the
// piece's last page), onDownload(), onRedraw() when the view must be laid
// out anew (a setting, the window's size), onHalf() when half-page turns
// are switched.
export function createControls({ stage, onClose, onTurn, onGoTo, onEnd, onDownload, onRedraw, onHalf }) {
  let resizeTimer = 0;
  let element = null; // the reader's section, once attached
  let sheet = null; // the sheet in view, whose settings the bar shows
  let stand = false;

  const heading = h("h1", { class: "reader-title", id: uid("reader-title") });
  const back = h("button", { type: "button", onclick: () => onClose() }, "Library");
  const previous = h("button", { type: "button", "aria-label": "Previous page", onclick: () => onTurn(-1) }, "Previous");
  const next = h("button", { type: "button", "aria-label": "Next page", onclick: () => onTurn(1) }, "Next");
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
  const lookahead = h("input", { type: "checkbox", id: uid("ahead"), checked: true });
  const own = h("input", { type: "checkbox", id: uid("own") });
  const standBox = h("input", { type: "checkbox", id: uid("stand") });
  const pedalButton = h("button", { type: "button", onclick: () => pedals.open() }, "Pedal keys");
  const full = h("button", { type: "button" }, "Full screen");
  const hide = h("button", { type: "button", onclick: () => show(false) }, "Hide controls");
  const download = h("button", { type: "button", onclick: () => onDownload() }, "Download");
  const message = h("p", { class: "reader-message", role: "alert" });
  const pedals = createPedalDialog({ onClosed: () => pedalButton.focus({ preventScroll: true }) });
  const bar = h(
    "div",
    { class: "reader-bar" },
    h(
      "div",
      { class: "reader-row" },
      back,
      heading,
      h("div", { class: "turns" }, previous, next),
      goForm,
      full,
      hide,
      download,
    ),
    h(
      "div",
      { class: "reader-row reader-settings" },
      h("div", { class: "field inline" }, h("label", { for: fit.id }, "Fit"), fit),
      check(spread, "Two pages in landscape"),
      check(halfMode, "Half-page turns"),
      check(night, "Night"),
      check(lookahead, "Draw pages ahead"),
      check(own, "Just for this score"),
      check(standBox, "Stand mode"),
      pedalButton,
    ),
  );

  if (!document.fullscreenEnabled) full.hidden = true;

  const bare = () => element.classList.contains("bare");

  function show(on) {
    element.classList.toggle("bare", !on);
    if (!on && bar.contains(document.activeElement)) stage.focus({ preventScroll: true });
  }

  // The settings of the sheet in view, on the bar and on the page.
  function sync() {
    const now = settings.of(sheet?.uuid);
    fit.value = now.fit;
    spread.checked = now.spread;
    halfMode.checked = now.half;
    night.checked = now.night;
    lookahead.checked = now.lookahead;
    own.checked = settings.own(sheet?.uuid);
    own.disabled = !sheet?.uuid;
    element?.classList.toggle("night", now.night);
  }

  function setStand(on) {
    stand = on;
    standBox.checked = on;
    element?.classList.toggle("stand", on);
  }

  goForm.addEventListener("submit", (e) => {
    e.preventDefault();
    const n = Number(goInput.value);
    if (Number.isInteger(n) && n >= 1) onGoTo(n);
    goInput.value = "";
    stage.focus({ preventScroll: true });
  });

  function onKey(e) {
    if (element.hidden || pedals.isOpen() || e.altKey || e.ctrlKey || e.metaKey || typing(e.target)) return;
    const turn = direction(e);
    // A focused button keeps its own space and Enter.
    const onButton = e.target instanceof HTMLButtonElement || e.target instanceof HTMLInputElement;
    if (bare() && SHOW_KEYS.has(e.key) && !turn) {
      if (e.key !== "Tab") e.preventDefault();
      show(true);
      return;
    }
    if ((e.key === " " || e.key === "Enter") && onButton) return;
    if (turn) {
      e.preventDefault();
      show(false);
      onTurn(turn);
    } else if (e.key === "Home" || e.key === "End") {
      e.preventDefault();
      if (e.key === "Home") onGoTo(1);
      else onEnd();
    } else if (e.key === "Escape" && !document.fullscreenElement) {
      onClose();
    }
  }

  // A long press at the top edge brings the controls in stand mode; the
  // click that ends it turns nothing.
  let press = null;
  let pressed = false;
  stage.addEventListener("pointerdown", (e) => {
    clearTimeout(press?.timer);
    press = null;
    const box = stage.getBoundingClientRect();
    if (!stand || e.clientY - box.top >= TOP_EDGE_PX) return;
    press = {
      x: e.clientX,
      y: e.clientY,
      timer: setTimeout(() => {
        press = null;
        pressed = true;
        show(true);
      }, LONG_PRESS_MS),
    };
  });
  const endPress = () => {
    clearTimeout(press?.timer);
    press = null;
  };
  stage.addEventListener("pointermove", (e) => {
    if (press && Math.hypot(e.clientX - press.x, e.clientY - press.y) > PRESS_SLOP_PX) endPress();
  });
  stage.addEventListener("pointerup", endPress);
  stage.addEventListener("pointercancel", endPress);
  // A long press opens no menu of the browser's either.
  stage.addEventListener("contextmenu", (e) => {
    if (stand) e.preventDefault();
  });

  stage.addEventListener("click", (e) => {
    if (pressed) {
      pressed = false;
      return;
    }
    const box = stage.getBoundingClientRect();
    if (!stand && e.clientY - box.top < TOP_EDGE_PX) {
      show(bare());
      return;
    }
    show(false);
    onTurn(e.clientX - box.left >= box.width / 2 ? 1 : -1);
  });
  bar.addEventListener("focusin", () => show(true));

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
      if (!element.hidden) onRedraw();
    }, 100);
  }
  window.addEventListener("resize", redrawSoon);
  const keep = (name, value) => settings.set(sheet?.uuid, name, value);
  fit.addEventListener("change", () => {
    keep("fit", fit.value);
    onRedraw();
  });
  spread.addEventListener("change", () => {
    keep("spread", spread.checked);
    onRedraw();
  });
  halfMode.addEventListener("change", () => {
    keep("half", halfMode.checked);
    onHalf();
  });
  night.addEventListener("change", () => {
    keep("night", night.checked);
    element.classList.toggle("night", night.checked);
  });
  lookahead.addEventListener("change", () => {
    keep("lookahead", lookahead.checked);
    onRedraw();
  });
  own.addEventListener("change", () => {
    settings.setOwn(sheet?.uuid, own.checked);
    sync();
    onHalf();
  });
  standBox.addEventListener("change", () => {
    settings.setDevice({ stand: standBox.checked });
    setStand(standBox.checked);
  });
  document.addEventListener("keydown", onKey);

  // What the way (way.js) tells is shown.
  function describe(view) {
    const { piece } = view;
    heading.textContent = piece.title;
    if (piece.sheet !== sheet) {
      sheet = piece.sheet;
      sync();
    }
    if (view.failed) {
      where.textContent = piece.setlist ? `Piece ${piece.index + 1} of ${piece.count} · ${piece.title} · cannot be opened` : "";
      return;
    }
    const { numbers, total } = view;
    let text;
    if (view.half) text = `page ${numbers[0]} of ${total}, turning to ${numbers[1]}`;
    else if (view.turned) text = `pages ${numbers[1]}–${numbers[0]} of ${total}, ${numbers[0]} on the left`;
    else text = numbers.length === 2 ? `pages ${numbers[0]}–${numbers[1]} of ${total}` : `page ${numbers[0]} of ${total}`;
    if (piece.setlist) where.textContent = `Piece ${piece.index + 1} of ${piece.count} · ${piece.title} · ${text}`;
    else where.textContent = text[0].toUpperCase() + text.slice(1);
    // Shown anew after every turn, then gone from over the page.
    for (const shown of where.getAnimations()) shown.currentTime = 0;
    goInput.max = String(total);
    previous.disabled = !view.previous;
    next.disabled = !view.next;
  }

  return {
    bar,
    where,
    message,
    dialogs: [pedals.element],
    // The reader's section, whose classes say whether the controls are
    // out, Night and stand mode.
    attach(section) {
      element = section;
    },
    show,
    describe,
    title(text) {
      heading.textContent = text;
    },
    headingId: heading.id,
    say(text) {
      message.textContent = text;
    },
    opening() {
      where.textContent = "Opening…";
    },
    // Reads the settings anew (another tab may have changed them) for the
    // sheet opened first.
    open(first) {
      settings.reload();
      sheet = first ?? null;
      sync();
      setStand(settings.device().stand);
    },
    options: (of) => settings.of(of?.uuid),
    look: (of) => ({ fit: settings.of(of?.uuid).fit }),
    // Further tools' elements, in a row of the bar of their own.
    addTools(...nodes) {
      bar.append(h("div", { class: "reader-row reader-tools" }, ...nodes));
    },
  };
}
