// The keys that turn pages: the defaults every pedal of the usual kinds
// sends, and one learned key each way for a pedal that sends another one.
// The dialog learns a key from a press of the pedal, shows both, and goes
// back to the defaults.
import * as settings from "./readersettings.js";
import { h, uid } from "./dom.js";

export const NEXT_KEYS = ["ArrowRight", "ArrowDown", "PageDown", " "];
export const PREVIOUS_KEYS = ["ArrowLeft", "ArrowUp", "PageUp"];
// Keys kept for finding one's way: never learned.
const NOT_LEARNED = new Set(["Escape", "Tab", "Shift", "Control", "Alt", "Meta", "AltGraph", "CapsLock", "Dead", "Unidentified"]);

const NAMES = {
  " ": "Space",
  ArrowRight: "Right arrow",
  ArrowLeft: "Left arrow",
  ArrowDown: "Down arrow",
  ArrowUp: "Up arrow",
  PageDown: "Page Down",
  PageUp: "Page Up",
  Enter: "Enter",
};

export function keyName(key) {
  return NAMES[key] ?? (key.length === 1 ? `"${key}"` : key);
}

// 1 for a key that turns on, -1 back, 0 for neither. A learned key comes
// first, so that a pedal may take a key the reader uses otherwise.
export function direction(e) {
  const { next, previous } = settings.device();
  if (next && e.key === next) return 1;
  if (previous && e.key === previous) return -1;
  if (e.key === " ") return e.shiftKey ? -1 : 1;
  if (NEXT_KEYS.includes(e.key)) return 1;
  if (PREVIOUS_KEYS.includes(e.key)) return -1;
  return 0;
}

export function createPedalDialog({ onClosed }) {
  let learning = null; // "next" or "previous" while a press is waited for

  const heading = h("h2", { id: uid("pedal-heading") }, "Pedal keys");
  const text = h(
    "p",
    {},
    "A pedal sends a key. Choose Learn, then press the pedal. The arrow keys, Page Up, Page Down and Space turn pages as well.",
  );
  const nextKey = h("strong", {});
  const previousKey = h("strong", {});
  const learnNext = h("button", { type: "button", onclick: () => learn("next") }, "Learn next");
  const learnPrevious = h("button", { type: "button", onclick: () => learn("previous") }, "Learn previous");
  const said = h("p", { class: "pedal-said", role: "status", "aria-live": "polite" });
  const reset = h("button", { type: "button", onclick: () => resetKeys() }, "Reset to defaults");
  const done = h("button", { type: "button", class: "primary", onclick: () => dialog.close() }, "Done");
  const dialog = h(
    "dialog",
    { class: "card add-dialog pedal-dialog", "aria-labelledby": heading.id },
    heading,
    text,
    h("div", { class: "pedal-row" }, h("p", {}, "Next page: ", nextKey), learnNext),
    h("div", { class: "pedal-row" }, h("p", {}, "Previous page: ", previousKey), learnPrevious),
    said,
    h("div", { class: "dialog-actions" }, reset, done),
  );

  function show() {
    const { next, previous } = settings.device();
    nextKey.textContent = next ? keyName(next) : "the defaults only";
    previousKey.textContent = previous ? keyName(previous) : "the defaults only";
    learnNext.setAttribute("aria-pressed", String(learning === "next"));
    learnPrevious.setAttribute("aria-pressed", String(learning === "previous"));
  }

  function learn(which) {
    learning = which;
    said.textContent = `Press the pedal for the ${which} page now.`;
    show();
  }

  function resetKeys() {
    learning = null;
    settings.setDevice({ next: null, previous: null });
    said.textContent = "The default keys turn pages again.";
    show();
  }

  // The press is taken before the buttons see it: Space or Enter from a
  // pedal would otherwise press the focused button.
  dialog.addEventListener(
    "keydown",
    (e) => {
      if (!learning || NOT_LEARNED.has(e.key)) return;
      e.preventDefault();
      e.stopPropagation();
      const other = learning === "next" ? "previous" : "next";
      const changes = { [learning]: e.key };
      // One key turns one way only.
      if (settings.device()[other] === e.key) changes[other] = null;
      settings.setDevice(changes);
      said.textContent = `${keyName(e.key)} now turns to the ${learning} page.`;
      learning = null;
      show();
    },
    { capture: true },
  );
  // Escape while a press is waited for stops the learning, not the dialog.
  dialog.addEventListener("cancel", (e) => {
    if (!learning) return;
    e.preventDefault();
    learning = null;
    said.textContent = "Nothing learned.";
    show();
  });
  dialog.addEventListener("close", () => {
    learning = null;
    onClosed?.();
  });

  return {
    element: dialog,
    open() {
      learning = null;
      said.textContent = "";
      show();
      dialog.showModal();
      learnNext.focus();
    },
    isOpen: () => dialog.open,
  };
}
