// The one owner of the login: the token, what its payload says, and where it
// is kept. Views ask this module; none of them reads storage.
//
// A token that runs out is held instead of ended at once: no request
// carries it any more, but while the server cannot be reached the musician
// keeps the library as last seen and the scores kept on the device. The
// first answer from the server ends it (see api.js); onHeld tells the views
// to ask.

const KEY = "mirabend.session";
// setTimeout takes at most a signed 32-bit number of milliseconds.
const MAX_TIMER_MS = 2 ** 31 - 1;

export const EXPIRED_NOTE = "Your session has expired. Please log in again.";
export const REFUSED_NOTE = "The server no longer accepts your login. Please log in again.";
export const HELD_NOTE = "Your login has run out. Log in again once the server can be reached.";

let state = null; // { token, username, claims }
let timer = 0;
const listeners = new Set();
const heldListeners = new Set();

function decodePart(part) {
  const base64 = part.replace(/-/g, "+").replace(/_/g, "/").padEnd(Math.ceil(part.length / 4) * 4, "=");
  const binary = atob(base64);
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  return JSON.parse(new TextDecoder().decode(bytes));
}

// The payload of a JSON Web Token, or null for anything that is not one.
// The signature is the server's business; the page only needs to know when
// the token runs out and whose it is.
export function claimsOf(token) {
  if (typeof token !== "string") return null;
  const parts = token.split(".");
  if (parts.length !== 3) return null;
  try {
    const claims = decodePart(parts[1]);
    return claims && typeof claims === "object" ? claims : null;
  } catch {
    return null;
  }
}

// A token without exp never expires.
function expired(claims, now = Date.now()) {
  return typeof claims.exp === "number" && claims.exp * 1000 <= now;
}

function storages() {
  const found = [];
  for (const name of ["sessionStorage", "localStorage"]) {
    try {
      if (window[name]) found.push(window[name]);
    } catch {
      // Storage can be switched off; the login then lasts as long as the page.
    }
  }
  return found;
}

function forget() {
  for (const s of storages()) {
    try {
      s.removeItem(KEY);
    } catch {
      // Nothing to forget where nothing could be kept.
    }
  }
}

function schedule() {
  clearTimeout(timer);
  // A token held from the start is the page's first request's business.
  if (!state || typeof state.claims.exp !== "number" || expired(state.claims)) return;
  const wait = state.claims.exp * 1000 - Date.now();
  timer = setTimeout(() => {
    if (!state) return;
    if (!expired(state.claims)) schedule();
    else for (const fn of heldListeners) fn();
  }, Math.min(Math.max(wait, 0), MAX_TIMER_MS));
}

function adopt(token, username) {
  const claims = claimsOf(token);
  if (!claims) return false;
  state = { token, username: username || "", claims };
  schedule();
  return true;
}

// Starts a session from a fresh token. `keep` keeps it across browser
// restarts (localStorage) instead of for this tab only (sessionStorage).
export function start(token, username, keep) {
  forget();
  if (!adopt(token, username)) return false;
  try {
    (keep ? window.localStorage : window.sessionStorage).setItem(KEY, JSON.stringify({ token, username }));
  } catch {
    // Without storage the session still lasts until the page is closed.
  }
  return true;
}

// Takes up a session kept by an earlier page. One that has run out is held
// (see above) until the server says so; the note it then brings is the
// login's. Returns null, or a note for the login to show.
export function restore() {
  for (const s of storages()) {
    let kept = null;
    try {
      kept = JSON.parse(s.getItem(KEY) || "null");
    } catch {
      kept = null;
    }
    if (!kept || typeof kept.token !== "string") continue;
    const claims = claimsOf(kept.token);
    if (!claims) continue;
    adopt(kept.token, kept.username);
    return null;
  }
  return null;
}

// The token to send, or null when there is none: a token that has run out
// never goes out.
export function token() {
  if (!state || expired(state.claims)) return null;
  return state.token;
}

// Someone is logged in, perhaps on a held token.
export function active() {
  return state !== null;
}

// The token has run out, and the server has not been asked since.
export function held() {
  return state !== null && expired(state.claims);
}

export function userId() {
  const id = state?.claims.user_id;
  return Number.isInteger(id) && id >= 0 ? id : null;
}

export function username() {
  return state?.username || "";
}

// Ends the session; `note` says why (null for a plain logout).
export function end(note = null) {
  const had = state !== null;
  state = null;
  clearTimeout(timer);
  forget();
  if (had || note) for (const fn of listeners) fn(note);
}

export function onEnd(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

// `fn()` runs when the token runs out while the page is open.
export function onHeld(fn) {
  heldListeners.add(fn);
  return () => heldListeners.delete(fn);
}
