// Every request the page makes goes through here: the paths, the bearer
// header, reading the server's answers, and what a refused token means.
import * as network from "./network.js";
import * as session from "./session.js";

export class ApiError extends Error {
  // `fields` maps a form field ("username", "email", "password") to the
  // validator's tag for it ("required", "email", "min"), when the server
  // refused the input field by field.
  constructor(status, message, { fields = null, sessionEnded = false, aborted = false } = {}) {
    super(message);
    this.status = status;
    this.fields = fields;
    this.sessionEnded = sessionEnded;
    this.aborted = aborted;
  }
}

const SHEET_PATH = "/api/sheets/get/";

function bearer() {
  const token = session.token();
  if (token) return `Bearer ${token}`;
  if (session.held()) throw new ApiError(0, session.HELD_NOTE);
  throw new ApiError(401, session.EXPIRED_NOTE, { sessionEnded: true });
}

// A 401 on an /api route means the token is no good any more, whatever the
// page thought of it; the login takes over.
function refused(status) {
  if (status !== 401) return false;
  // Two requests refused at once end the session once.
  if (session.active()) session.end(session.held() ? session.EXPIRED_NOTE : session.REFUSED_NOTE);
  return true;
}

// "Key: 'RegisterRequest.Email' Error:Field validation for 'Email' failed on
// the 'email' tag", one line per field.
const VALIDATOR_LINE = /^Key: '[^'.]+\.([^']+)' Error:Field validation for '[^']+' failed on the '([^']+)' tag$/;

function validatorFields(message) {
  const lines = message.split("\n");
  const fields = {};
  for (const line of lines) {
    const m = VALIDATOR_LINE.exec(line);
    if (!m) return null;
    fields[m[1].toLowerCase()] = m[2];
  }
  return fields;
}

// An answer that is not JSON still says something; its text becomes the error.
function parseBody(text, status) {
  try {
    return JSON.parse(text);
  } catch {
    return { error: text.trim() || `The server answered ${status}` };
  }
}

async function readJson(response) {
  return parseBody(await response.text(), response.status);
}

function failure(status, data) {
  const message = typeof data?.error === "string" && data.error ? data.error : `The server answered ${status}`;
  return new ApiError(status, message, { fields: status === 400 ? validatorFields(message) : null });
}

async function send(path, init) {
  let response;
  try {
    response = await fetch(path, { ...init, credentials: "omit", cache: "no-store" });
  } catch (err) {
    if (err?.name === "AbortError") throw new ApiError(0, "Stopped.", { aborted: true });
    network.reached(false);
    throw new ApiError(0, "The server cannot be reached. Check the connection and try again.");
  }
  network.reached(true);
  return response;
}

async function postJson(path, body) {
  const response = await send(path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  const data = await readJson(response);
  if (!response.ok) throw failure(response.status, data);
  return data;
}

// A held token (see session.js) is not sent: the request goes without one,
// so that the server's 401 ends the session once the server is there again,
// while no answer at all leaves the musician with what the device holds.
async function authorized(path, init = {}) {
  const headers = { ...(init.headers || {}) };
  if (!session.held()) headers.Authorization = bearer();
  const response = await send(path, { ...init, headers });
  if (refused(response.status)) {
    throw new ApiError(401, session.REFUSED_NOTE, { sessionEnded: true });
  }
  return response;
}

export async function register(username, email, password) {
  const data = await postJson("/auth/register", { username, email, password });
  return data.message;
}

export async function login(username, password) {
  const data = await postJson("/auth/login", { username, password });
  if (typeof data.token !== "string") throw new ApiError(500, "The server sent no token.");
  return data.token;
}

// Every sheet, or only those of the logged-in user.
export async function listSheets({ mineOnly = false } = {}) {
  let path = "/api/sheets/list";
  if (mineOnly) {
    const id = session.userId();
    if (id === null) return [];
    path += `?user_id=${id}`;
  }
  const response = await authorized(path);
  const data = await readJson(response);
  if (!response.ok) throw failure(response.status, data);
  return Array.isArray(data.sheets) ? data.sheets : [];
}

// Sends the form with the file; `progress(sent, total)` follows the body
// as it leaves. fetch cannot report upload progress, XMLHttpRequest can.
// Aborting `signal` stops the upload; the server keeps nothing of it.
export function uploadSheet({ title, composer, description, file }, progress, { signal } = {}) {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(new ApiError(0, "The upload was cancelled.", { aborted: true }));
      return;
    }
    let auth;
    try {
      auth = bearer();
    } catch (e) {
      reject(e);
      return;
    }
    const form = new FormData();
    form.append("title", title);
    form.append("composer", composer);
    form.append("description", description);
    form.append("file", file, file.name);

    const xhr = new XMLHttpRequest();
    xhr.open("POST", "/api/sheets/upload");
    xhr.setRequestHeader("Authorization", auth);
    let total = 0;
    xhr.upload.addEventListener("progress", (e) => {
      if (!e.lengthComputable) return;
      total = e.total;
      progress(e.loaded, e.total);
    });
    xhr.upload.addEventListener("load", () => {
      if (total > 0) progress(total, total);
    });
    xhr.addEventListener("error", () => reject(new ApiError(0, "The upload was cut off. Check the connection and try again.")));
    xhr.addEventListener("abort", () =>
      reject(signal?.aborted ? new ApiError(0, "The upload was cancelled.", { aborted: true }) : new ApiError(0, "The upload was stopped.")),
    );
    signal?.addEventListener("abort", () => xhr.abort(), { once: true });
    xhr.addEventListener("load", () => {
      const data = parseBody(xhr.responseText, xhr.status);
      if (refused(xhr.status)) {
        reject(new ApiError(401, session.REFUSED_NOTE, { sessionEnded: true }));
      } else if (xhr.status === 201 && data?.sheet) {
        resolve(data.sheet);
      } else {
        reject(failure(xhr.status, data));
      }
    });
    xhr.send(form);
  });
}

// The name in `Content-Disposition: attachment; filename="7_1700000000.pdf"`.
function dispositionName(header) {
  if (!header) return null;
  const star = /filename\*\s*=\s*UTF-8''([^;]+)/i.exec(header);
  if (star) {
    try {
      return decodeURIComponent(star[1].trim());
    } catch {
      // Fall through to the plain form.
    }
  }
  const quoted = /filename\s*=\s*"((?:[^"\\]|\\.)*)"/i.exec(header);
  if (quoted) return quoted[1].replace(/\\(.)/g, "$1");
  const bare = /filename\s*=\s*([^;\s]+)/i.exec(header);
  return bare ? bare[1] : null;
}

// The server's answer for the file, its body not yet read: the whole file,
// or with a Range header ("bytes=-32768", "bytes=0-2047,8192-10239") a 206.
export async function sheetResponse(uuid, { signal, headers } = {}) {
  const response = await authorized(SHEET_PATH + encodeURIComponent(uuid), { signal, headers });
  if (!response.ok) throw failure(response.status, await readJson(response));
  return response;
}

// The whole file with the name the server gives it.
export async function downloadSheet(uuid) {
  const response = await sheetResponse(uuid);
  const blob = await response.blob();
  return { blob, filename: dispositionName(response.headers.get("Content-Disposition")) || "score.pdf" };
}

// pdf.js reports only a status when the server refuses the file; this asks
// the server once more, for one byte, to show its own words.
export async function sheetProblem(uuid, status) {
  if (refused(status)) return session.REFUSED_NOTE;
  try {
    const response = await authorized(SHEET_PATH + encodeURIComponent(uuid), { headers: { Range: "bytes=0-0" } });
    if (response.ok) return null;
    return failure(response.status, await readJson(response)).message;
  } catch (e) {
    return e.message;
  }
}
