// Builds DOM nodes from data. Strings become text nodes and attributes,
// never markup, so whatever a user typed shows as typed.

const properties = new Set(["value", "checked", "disabled", "hidden", "multiple", "required"]);

export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null) continue;
    if (key === "class") {
      el.className = value;
    } else if (key.startsWith("on") && typeof value === "function") {
      el.addEventListener(key.slice(2), value);
    } else if (properties.has(key)) {
      el[key] = value;
    } else if (value !== false) {
      el.setAttribute(key, value === true ? "" : String(value));
    }
  }
  append(el, children);
  return el;
}

export function append(el, children) {
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

export function clear(el) {
  el.replaceChildren();
  return el;
}

let counter = 0;
// Ids tie labels to their controls; every call gives a fresh one.
export function uid(prefix) {
  counter += 1;
  return `${prefix}-${counter}`;
}

// A labelled input, textarea or select with a slot for its message below.
export function field(label, control, { hint } = {}) {
  const id = control.id || uid("field");
  control.id = id;
  const message = h("p", { class: "field-message", id: `${id}-message`, "aria-live": "polite" });
  control.setAttribute("aria-describedby", message.id);
  return {
    element: h("div", { class: "field" }, h("label", { for: id }, label), control, hint ? h("p", { class: "hint" }, hint) : null, message),
    control,
    say(text) {
      message.textContent = text || "";
      if (text) control.setAttribute("aria-invalid", "true");
      else control.removeAttribute("aria-invalid");
    },
  };
}

// Hands the browser a file to save as `name`.
export function saveFile(blob, name) {
  const url = URL.createObjectURL(blob);
  const link = h("a", { href: url, download: name, hidden: true });
  document.body.append(link);
  link.click();
  link.remove();
  // The browser has taken the file once the click is handled; the URL
  // would keep the whole blob in memory.
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

// A title as a file's name: without the characters file systems refuse.
export function fileName(title) {
  return (title || "score").replace(/[\\/:*?"<>|\u0000-\u001f]+/g, "_").slice(0, 100);
}
