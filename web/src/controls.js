// The reader's controls: the bar with its buttons and settings, the words
// on where the reader is, its messages, and what keys, pedals (which send
// keys) and taps on the page do. It decides nothing about the score; it
// asks the reader to turn, go to a page, close or draw anew.
import { h, uid } from "./dom.js";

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

// `stage`: the element the pages are drawn in, where taps turn. The
// callbacks: onClose(), onTurn(direction), onGoTo(page), onEnd() (the
// piece's last page), onDownload(), onRedraw() when the view must be laid
// out anew (a setting, the window's size), onHalf() when half-page turns
// are switched.
export function createControls({ stage, onClose, onTurn, onGoTo, onEnd, onDownload, onRedraw, onHalf }) {
  let lookahead = true;
  let resizeTimer = 0;
  let element = null; // the reader's section, once attached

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
  const full = h("button", { type: "button" }, "Full screen");
  const hide = h("button", { type: "button", onclick: () => show(false) }, "Hide controls");
  const download = h("button", { type: "button", onclick: () => onDownload() }, "Download");
  const message = h("p", { class: "reader-message", role: "alert" });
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

  if (!document.fullscreenEnabled) full.hidden = true;

  const bare = () => element.classList.contains("bare");

  function show(on) {
    element.classList.toggle("bare", !on);
    if (!on && bar.contains(document.activeElement)) stage.focus({ preventScroll: true });
  }

  goForm.addEventListener("submit", (e) => {
    e.preventDefault();
    const n = Number(goInput.value);
    if (Number.isInteger(n) && n >= 1) onGoTo(n);
    goInput.value = "";
    stage.focus({ preventScroll: true });
  });

  function onKey(e) {
    if (element.hidden || e.altKey || e.ctrlKey || e.metaKey || typing(e.target)) return;
    if (bare() && SHOW_KEYS.has(e.key)) {
      if (e.key !== "Tab") e.preventDefault();
      show(true);
      return;
    }
    // A focused button keeps its own space and Enter.
    const onButton = e.target instanceof HTMLButtonElement || e.target instanceof HTMLInputElement;
    if (e.key === " " && onButton) return;
    if (NEXT_KEYS.has(e.key) && !(e.key === " " && e.shiftKey)) {
      e.preventDefault();
      show(false);
      onTurn(1);
    } else if (PREVIOUS_KEYS.has(e.key) || (e.key === " " && e.shiftKey)) {
      e.preventDefault();
      show(false);
      onTurn(-1);
    } else if (e.key === "Home" || e.key === "End") {
      e.preventDefault();
      if (e.key === "Home") onGoTo(1);
      else onEnd();
    } else if (e.key === "Escape" && !document.fullscreenElement) {
      if (bare()) show(true);
      else onClose();
    }
  }

  stage.addEventListener("click", (e) => {
    const box = stage.getBoundingClientRect();
    if (e.clientY - box.top < TOP_EDGE_PX) {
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
  fit.addEventListener("change", () => onRedraw());
  spread.addEventListener("change", () => onRedraw());
  halfMode.addEventListener("change", () => onHalf());
  night.addEventListener("change", () => stage.classList.toggle("night", night.checked));
  document.addEventListener("keydown", onKey);

  // What the way (way.js) tells is shown.
  function describe(view) {
    const { piece } = view;
    heading.textContent = piece.title;
    if (view.failed) {
      where.textContent = piece.setlist ? `Piece ${piece.index + 1} of ${piece.count} · ${piece.title} · cannot be opened` : "";
      return;
    }
    const { numbers, total } = view;
    let text;
    if (view.half) text = `page ${numbers[0]} of ${total}, turning to ${numbers[1]}`;
    else text = numbers.length === 2 ? `pages ${numbers[0]}–${numbers[1]} of ${total}` : `page ${numbers[0]} of ${total}`;
    if (piece.setlist) where.textContent = `Piece ${piece.index + 1} of ${piece.count} · ${piece.title} · ${text}`;
    else where.textContent = text[0].toUpperCase() + text.slice(1);
    goInput.max = String(total);
    previous.disabled = !view.previous;
    next.disabled = !view.next;
  }

  return {
    bar,
    where,
    message,
    // The reader's section, whose class says whether the controls are out.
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
    // Read when a score is opened; the rest as they are set.
    open() {
      lookahead = lookaheadWanted();
    },
    options: () => ({ spread: spread.checked, half: halfMode.checked, lookahead }),
    look: () => ({ fit: fit.value }),
  };
}
