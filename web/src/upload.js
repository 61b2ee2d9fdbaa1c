// Adding a score: its title, composer and description, and the PDF chosen
// or dropped on the page, sent with a progress bar.
import * as api from "./api.js";
import { bytes } from "./format.js";
import { field, h, uid } from "./dom.js";

export function createUpload({ onUploaded }) {
  let file = null;

  const heading = h("h2", { id: uid("upload-heading") }, "Upload a score");
  const title = field("Title", h("input", { name: "title", required: true, autocomplete: "off" }));
  const composer = field("Composer", h("input", { name: "composer", autocomplete: "off" }));
  const description = field("Description", h("textarea", { name: "description", rows: "2" }));
  const picker = h("input", { type: "file", name: "file", accept: ".pdf,application/pdf", class: "file-input" });
  // The file input cannot show a dropped file; this line names either kind.
  const chosen = h("p", { class: "chosen", "aria-live": "polite" });
  const pickerField = field("PDF file", picker, { hint: "Choose a file, or drop one anywhere on this page." });
  const progress = h("progress", { max: "100", value: "0", "aria-label": "Upload progress", hidden: true });
  const progressText = h("output", { class: "progress-text", "aria-live": "polite" });
  const message = h("p", { class: "form-message", role: "alert" });
  const submit = h("button", { type: "submit", class: "primary" }, "Upload");
  let running = null; // the AbortController of the upload under way
  const cancel = h("button", { type: "button", hidden: true, onclick: () => running?.abort() }, "Cancel upload");

  const form = h(
    "form",
    { class: "card upload", "aria-labelledby": heading.id, novalidate: true },
    heading,
    title.element,
    composer.element,
    description.element,
    pickerField.element,
    chosen,
    h("div", { class: "progress" }, progress, progressText),
    message,
    h("div", { class: "upload-actions" }, submit, cancel),
  );

  function choose(f) {
    file = f || null;
    chosen.textContent = file ? `To upload: ${file.name} (${bytes(file.size)})` : "";
    if (!f) picker.value = "";
    pickerField.say("");
    message.textContent = "";
  }

  picker.addEventListener("change", () => choose(picker.files[0]));

  function showProgress(sent, total) {
    const share = total > 0 ? Math.min(sent / total, 1) : 0;
    const percent = Math.round(share * 100);
    progress.hidden = false;
    progress.value = percent;
    // The body is the file plus a little form framing; the bytes shown are
    // the file's, at the share of the body sent so far.
    const fileSent = Math.round(share * file.size);
    progressText.textContent = `${bytes(fileSent)} of ${bytes(file.size)} (${percent}%)`;
  }

  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    message.textContent = "";
    title.say("");
    pickerField.say("");
    let ok = true;
    if (!title.control.value.trim()) {
      title.say("A title is required.");
      ok = false;
    }
    if (!file) {
      pickerField.say("Choose a PDF file.");
      ok = false;
    } else if (!file.name.endsWith(".pdf")) {
      // The server takes only names ending in ".pdf", lower case; saying so
      // here spares sending a large file only to have it refused.
      pickerField.say(`"${file.name}" is not accepted: the file's name must end in .pdf.`);
      ok = false;
    }
    if (!ok) return;

    submit.disabled = true;
    running = new AbortController();
    cancel.hidden = false;
    showProgress(0, 1);
    try {
      const sheet = await api.uploadSheet(
        { title: title.control.value, composer: composer.control.value, description: description.control.value, file },
        showProgress,
        { signal: running.signal },
      );
      form.reset();
      choose(null);
      message.textContent = `"${sheet.title}" is in the library.`;
      onUploaded(sheet);
    } catch (err) {
      if (err.aborted) {
        // The form keeps what was filled in, for another try.
        progress.hidden = true;
        progressText.textContent = "";
      }
      if (!err.sessionEnded) message.textContent = err.message;
    } finally {
      running = null;
      cancel.hidden = true;
      submit.disabled = false;
    }
  });

  return {
    element: form,
    // A file dropped anywhere on the library page lands here.
    take(f) {
      picker.value = "";
      choose(f);
      title.control.focus();
    },
    focus() {
      title.control.focus();
    },
  };
}
