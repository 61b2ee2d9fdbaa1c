// Puts the views together and switches between them: the login, the
// library with its upload panel, and the reader.
import * as session from "./session.js";
import * as api from "./api.js";
import { h } from "./dom.js";
import { createLogin } from "./login.js";
import { createLibrary } from "./library.js";
import { createUpload } from "./upload.js";
import { createReader } from "./reader.js";

const app = document.getElementById("app");
const notice = h("p", { class: "notice", role: "alert" });

async function saveSheet(sheet) {
  notice.textContent = "";
  try {
    const { blob, filename } = await api.downloadSheet(sheet.uuid);
    const url = URL.createObjectURL(blob);
    const link = h("a", { href: url, download: filename, hidden: true });
    document.body.append(link);
    link.click();
    link.remove();
    // The browser has taken the file once the click is handled; the URL
    // would keep the whole blob in memory.
    setTimeout(() => URL.revokeObjectURL(url), 60_000);
  } catch (err) {
    if (!err.sessionEnded) notice.textContent = `Download failed: ${err.message}`;
  }
}

const login = createLogin({ onLoggedIn: showLibrary });
const upload = createUpload({ onUploaded: () => library.refresh() });
const reader = createReader({ onClose: closeReader, onDownload: saveSheet });
const library = createLibrary({
  onOpen: openReader,
  onDownload: saveSheet,
  uploadPanel: upload,
  onLogout: () => session.end(null),
});

app.append(notice, login.element, library.element, reader.element);

function showLogin(note) {
  reader.close();
  library.hide();
  library.reset();
  notice.textContent = "";
  login.element.hidden = false;
  login.show(note);
}

function showLibrary() {
  login.element.hidden = true;
  library.show();
  library.refresh();
}

let returnFocus = null;

function openReader(sheet) {
  returnFocus = document.activeElement;
  library.hide();
  reader.open(sheet);
}

async function closeReader() {
  await reader.close();
  library.show();
  if (returnFocus?.isConnected) returnFocus.focus();
}

session.onEnd((note) => showLogin(note || "You have logged out."));
// A token that ran out is tried on the server once more: its 401 brings the
// login, no answer at all leaves what the device holds.
session.onHeld(() => library.refresh());

// A file dropped anywhere on the library goes to the upload form.
document.addEventListener("dragover", (e) => {
  if (!library.element.hidden && e.dataTransfer?.types.includes("Files")) {
    e.preventDefault();
    e.dataTransfer.dropEffect = "copy";
  }
});
document.addEventListener("drop", (e) => {
  if (library.element.hidden) return;
  const file = e.dataTransfer?.files?.[0];
  if (!file) return;
  e.preventDefault();
  library.openUpload(file);
});

const note = session.restore();
if (session.active()) showLibrary();
else showLogin(note);
