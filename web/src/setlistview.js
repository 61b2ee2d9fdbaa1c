// The setlists on this device: the list of them, one setlist with its
// sheets in playing order (reordered by drag, by buttons or by Alt+arrow
// keys), and the dialog that adds a sheet from the library to one.
import * as setlists from "./setlists.js";
import * as offline from "./offline.js";
import * as places from "./places.js";
import { h, uid } from "./dom.js";

function count(n) {
  return `${n} ${n === 1 ? "sheet" : "sheets"}`;
}

// The list of setlists and a form to start a new one.
export function createSetlistIndex({ onOpen, onBack }) {
  const heading = h("h1", { id: uid("setlists-heading") }, "Setlists");
  const name = h("input", { id: uid("new-setlist"), autocomplete: "off", maxlength: String(setlists.MAX_NAME) });
  const form = h(
    "form",
    { class: "new-setlist", "aria-label": "New setlist" },
    h("label", { for: name.id }, "New setlist"),
    name,
    h("button", { type: "submit" }, "Create"),
  );
  const status = h("p", { class: "status", role: "status" });
  const items = h("ul", { class: "setlist-index", role: "list" });
  const element = h(
    "section",
    { class: "setlists-view", "aria-labelledby": heading.id, hidden: true },
    h("header", { class: "topbar" }, h("button", { type: "button", onclick: () => onBack() }, "Library"), heading),
    form,
    status,
    items,
  );

  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    if (!name.value.trim()) {
      status.textContent = "Give the setlist a name.";
      name.focus();
      return;
    }
    const made = await setlists.create(name.value);
    name.value = "";
    onOpen(made.id);
  });

  async function refresh() {
    const all = await setlists.all();
    status.textContent = all.length ? `${all.length} ${all.length === 1 ? "setlist" : "setlists"} on this device` : "No setlist yet. Name one to start.";
    items.replaceChildren(
      ...all.map((s) =>
        h(
          "li",
          { class: "setlist-entry" },
          h("button", { type: "button", class: "title", onclick: () => onOpen(s.id) }, s.name),
          h("span", { class: "meta" }, count(s.sheets.length)),
        ),
      ),
    );
  }

  return {
    element,
    async show() {
      element.hidden = false;
      await refresh();
    },
    hide() {
      element.hidden = true;
    },
  };
}

// One setlist: its name, its sheets, and what can be done with it.
// `known()` gives the library's sheets by UUID, when they are known, to mark
// those gone from the server.
export function createSetlistView({ onPlay, onBack, known }) {
  let current = null;
  let dragFrom = -1;
  let keeping = null;
  let asked = 0; // the latest show() or hide()

  const heading = h("h1", { id: uid("setlist-heading") });
  const nameInput = h("input", { id: uid("setlist-name"), autocomplete: "off", maxlength: String(setlists.MAX_NAME) });
  const renameForm = h(
    "form",
    { class: "rename", "aria-label": "Rename setlist" },
    h("label", { for: nameInput.id }, "Name"),
    nameInput,
    h("button", { type: "submit" }, "Rename"),
  );
  const play = h("button", { type: "button", class: "primary", onclick: () => current && onPlay(current, 0) }, "Play");
  const keep = h("button", { type: "button", onclick: () => keepAll() }, "Keep this setlist offline");
  const keepProgress = h("progress", { max: "100", value: "0", "aria-label": "Keeping the setlist offline", hidden: true });
  const keepText = h("output", { class: "progress-text", "aria-live": "polite" });
  const share = h("button", { type: "button", onclick: () => showShare() }, "Share");
  const shareLink = h("input", { id: uid("share-link"), readonly: true, class: "share-link" });
  const copy = h("button", { type: "button", onclick: () => copyLink() }, "Copy link");
  const sharePanel = h(
    "div",
    { class: "share", hidden: true },
    h("label", { for: shareLink.id }, "Link to this setlist"),
    shareLink,
    copy,
  );
  const remove = h("button", { type: "button", class: "danger", onclick: () => destroy() }, "Delete setlist");
  const status = h("p", { class: "status", role: "status" });
  const items = h("ol", { class: "setlist-items" });
  const missingHeading = h("h3", { id: uid("missing-heading") }, "Not found in the library");
  const missingList = h("ul", { class: "missing", "aria-labelledby": missingHeading.id });
  const missing = h("div", { class: "missing-block", hidden: true }, missingHeading, missingList);

  const element = h(
    "section",
    { class: "setlist-view", "aria-labelledby": heading.id, hidden: true },
    h("header", { class: "topbar" }, h("button", { type: "button", onclick: () => onBack() }, "Setlists"), heading),
    renameForm,
    h("div", { class: "setlist-actions" }, play, keep, share, remove),
    h("div", { class: "progress" }, keepProgress, keepText),
    sharePanel,
    status,
    items,
    missing,
  );

  renameForm.addEventListener("submit", async (e) => {
    e.preventDefault();
    if (!current || !nameInput.value.trim()) return;
    current = (await setlists.rename(current.id, nameInput.value)) ?? current;
    await draw();
    status.textContent = `Renamed to "${current.name}".`;
  });

  async function moveItem(from, to, focus) {
    if (!current) return;
    current = (await setlists.move(current.id, from, to)) ?? current;
    await draw();
    if (to >= 0 && to < current.sheets.length) {
      status.textContent = `${current.sheets[to].title || "(untitled)"} is now number ${to + 1} of ${current.sheets.length}.`;
      const target = items.children[to]?.querySelector(focus);
      // A button that cannot move further hands the focus to the sheet's name.
      (target && !target.disabled ? target : items.children[to]?.querySelector(".handle"))?.focus();
    }
  }

  async function removeItem(index) {
    if (!current) return;
    const gone = current.sheets[index];
    current = (await setlists.remove(current.id, index)) ?? current;
    await draw();
    status.textContent = `Removed ${gone?.title || "(untitled)"}.`;
    (items.children[Math.min(index, current.sheets.length - 1)]?.querySelector(".handle") ?? play).focus();
  }

  function row(it, index, library, kept) {
    const n = current.sheets.length;
    const title = it.title || "(untitled)";
    const gone = library && !library.has(it.uuid);
    const note = [it.composer, kept.has(it.uuid) ? "kept on this device" : "", gone ? "no longer in the library" : ""].filter(Boolean).join(" · ");
    const handle = h(
      "button",
      {
        type: "button",
        class: "handle title",
        "aria-label": `${title}, number ${index + 1} of ${n}. Alt+Up or Alt+Down moves it; Enter plays from here.`,
        onclick: () => onPlay(current, index),
      },
      title,
    );
    const li = h(
      "li",
      { class: "setlist-item", draggable: "true", "data-uuid": it.uuid },
      h("div", { class: "sheet-text" }, handle, h("p", { class: "details" }, note)),
      h(
        "div",
        { class: "item-actions" },
        h("button", { type: "button", class: "up", "aria-label": `Move up: ${title}`, disabled: index === 0, onclick: () => moveItem(index, index - 1, ".up") }, "Move up"),
        h("button", { type: "button", class: "down", "aria-label": `Move down: ${title}`, disabled: index === n - 1, onclick: () => moveItem(index, index + 1, ".down") }, "Move down"),
        h("button", { type: "button", "aria-label": `Remove: ${title}`, onclick: () => removeItem(index) }, "Remove"),
      ),
    );
    // Alt+Up and Alt+Down move the sheet from any of its controls, which
    // keeps the focus.
    li.addEventListener("keydown", (e) => {
      if (!e.altKey || (e.key !== "ArrowUp" && e.key !== "ArrowDown")) return;
      e.preventDefault();
      const to = index + (e.key === "ArrowUp" ? -1 : 1);
      const focus = ["up", "down"].find((c) => e.target.classList?.contains(c));
      if (to >= 0 && to < n) moveItem(index, to, focus ? `.${focus}` : ".handle");
    });
    li.addEventListener("dragstart", (e) => {
      dragFrom = index;
      e.dataTransfer.effectAllowed = "move";
      e.dataTransfer.setData("text/plain", it.uuid);
      li.classList.add("dragging");
    });
    li.addEventListener("dragend", () => li.classList.remove("dragging"));
    li.addEventListener("dragover", (e) => {
      if (dragFrom < 0) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = "move";
    });
    li.addEventListener("drop", (e) => {
      if (dragFrom < 0) return;
      e.preventDefault();
      e.stopPropagation();
      const from = dragFrom;
      dragFrom = -1;
      if (from !== index) moveItem(from, index, ".handle");
    });
    return li;
  }

  async function draw() {
    if (!current) return;
    heading.textContent = current.name;
    nameInput.value = current.name;
    const library = known();
    let kept = new Set();
    try {
      kept = new Set((await offline.keptScores()).map((k) => k.uuid));
    } catch {
      // Without storage nothing is kept.
    }
    items.replaceChildren(...current.sheets.map((it, i) => row(it, i, library, kept)));
    play.disabled = current.sheets.length === 0;
    keep.disabled = current.sheets.length === 0 || keeping !== null;
    missing.hidden = !current.missing?.length;
    missingList.replaceChildren(
      ...(current.missing ?? []).map((m) => h("li", {}, m.title ? `${m.title} (${m.uuid})` : m.uuid)),
    );
    if (!current.sheets.length && !status.textContent) status.textContent = "No sheet yet. Add sheets from the library with their \"Add to setlist\" button.";
  }

  async function keepAll() {
    if (!current || keeping) return;
    const list = current.sheets.slice();
    keeping = current.id;
    keep.disabled = true;
    keepProgress.hidden = false;
    let failed = 0;
    try {
      offline.askToPersist?.();
      for (let i = 0; i < list.length; i++) {
        const show = (fraction) => {
          const share = (i + Math.min(Math.max(fraction || 0, 0), 1)) / list.length;
          keepProgress.value = Math.round(share * 100);
          keepText.textContent = `Keeping ${i + 1} of ${list.length}: ${list[i].title || "(untitled)"} (${Math.round(share * 100)}%)`;
        };
        show(0);
        try {
          // The listing's own record, when there is one, is what the device keeps.
          const sheet = known()?.get(list[i].uuid) ?? list[i];
          if (!(await offline.isKept(sheet.uuid))) await offline.keepScore(sheet, { onProgress: show });
        } catch (err) {
          if (err?.sessionEnded) return;
          // Stopped by a logout that removes what the device keeps: the
          // sheets after this one are not kept either.
          if (err?.aborted) {
            keepText.textContent = "The keep was stopped.";
            return;
          }
          failed += 1;
        }
      }
      keepProgress.value = 100;
      keepText.textContent = failed
        ? `${list.length - failed} of ${list.length} kept on this device; ${failed} could not be fetched.`
        : `All ${list.length} kept on this device.`;
    } finally {
      keeping = null;
      draw();
    }
  }

  async function showShare() {
    if (!current) return;
    // The link carries what is marked in each sheet (bookmarks, jumps).
    const marked = new Map();
    for (const it of current.sheets) marked.set(it.uuid, await places.shareOf(it.uuid).catch(() => null));
    shareLink.value = `${location.origin}${location.pathname}#/import/${setlists.shareCode(current, (uuid) => marked.get(uuid))}`;
    sharePanel.hidden = false;
    shareLink.focus();
    shareLink.select();
  }

  async function copyLink() {
    try {
      await navigator.clipboard.writeText(shareLink.value);
      status.textContent = "The link is copied.";
    } catch {
      shareLink.select();
      status.textContent = "Copy the selected link.";
    }
  }

  let confirmTimer = 0;
  async function destroy() {
    if (!current) return;
    // A second press within a few seconds deletes; one press alone only asks.
    if (remove.dataset.confirm !== "1") {
      remove.dataset.confirm = "1";
      remove.textContent = "Press again to delete";
      clearTimeout(confirmTimer);
      confirmTimer = setTimeout(resetDelete, 5000);
      return;
    }
    resetDelete();
    await setlists.destroy(current.id);
    current = null;
    onBack();
  }

  function resetDelete() {
    clearTimeout(confirmTimer);
    delete remove.dataset.confirm;
    remove.textContent = "Delete setlist";
  }

  return {
    element,
    // Shows the setlist with this id; false when there is none.
    // A view asked for while this one was read (hide() or another show())
    // wins: the stale one shows nothing and is not reported missing.
    async show(id, note = "") {
      const mine = ++asked;
      const found = await setlists.get(id);
      if (mine !== asked) return true;
      current = found;
      if (!current) return false;
      element.hidden = false;
      sharePanel.hidden = true;
      keepText.textContent = keeping === current.id ? keepText.textContent : "";
      keepProgress.hidden = keeping !== current.id;
      resetDelete();
      status.textContent = note;
      await draw();
      return true;
    },
    hide() {
      asked += 1;
      element.hidden = true;
    },
    redraw: draw,
  };
}

// The dialog behind a sheet's "Add to setlist" button.
export function createAddDialog({ onAdded }) {
  let sheet = null;
  const heading = h("h2", { id: uid("add-heading") }, "Add to a setlist");
  const choice = h("select", { id: uid("add-choice") });
  const newName = h("input", { id: uid("add-name"), autocomplete: "off", maxlength: String(setlists.MAX_NAME) });
  const newField = h("div", { class: "field" }, h("label", { for: newName.id }, "Name of the new setlist"), newName);
  const message = h("p", { class: "form-message", role: "alert" });
  const form = h(
    "form",
    { method: "dialog", "aria-labelledby": heading.id },
    heading,
    h("div", { class: "field" }, h("label", { for: choice.id }, "Setlist"), choice),
    newField,
    message,
    h(
      "div",
      { class: "dialog-actions" },
      h("button", { type: "submit", class: "primary" }, "Add"),
      h("button", { type: "button", onclick: () => dialog.close() }, "Cancel"),
    ),
  );
  const dialog = h("dialog", { class: "card add-dialog", "aria-labelledby": heading.id }, form);

  choice.addEventListener("change", () => {
    newField.hidden = choice.value !== "";
  });

  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    if (!sheet) return;
    let target;
    if (choice.value === "") {
      if (!newName.value.trim()) {
        message.textContent = "Give the new setlist a name.";
        newName.focus();
        return;
      }
      target = await setlists.create(newName.value, [sheet]);
    } else {
      target = await setlists.add(choice.value, sheet);
    }
    dialog.close();
    if (target) onAdded(sheet, target);
  });

  return {
    element: dialog,
    async open(s) {
      sheet = s;
      heading.textContent = `Add "${s.title || "(untitled)"}" to a setlist`;
      message.textContent = "";
      newName.value = "";
      const all = await setlists.all();
      choice.replaceChildren(
        ...all.map((x) => h("option", { value: x.id }, `${x.name} (${count(x.sheets.length)})`)),
        h("option", { value: "" }, "A new setlist…"),
      );
      newField.hidden = all.length > 0;
      dialog.showModal();
      (all.length ? choice : newName).focus();
    },
  };
}
