// How the reader is set up, kept on this device like the library's view:
// one set for every score, and the scores that the musician gave their own
// set ("Just for this score"). Stand mode and the pedal keys belong to the
// device, not to a score.
//
// localStorage holds them: they are a few bytes, read synchronously on
// every turn. Like the other device settings they stay when a user logs
// out, but for the scores' own sets: those name what was read, and go
// when the device's things are removed at logout.

const ALL_KEY = "mirabend.reader.settings";
const SCORE_PREFIX = "mirabend.reader.score.";
// Look-ahead had a key of its own before the rest were kept; it stays the
// one for every score ("off" switches it off).
const LOOKAHEAD_KEY = "mirabend.reader.lookahead";
const DEVICE_KEY = "mirabend.reader.device";

export const FITS = ["page", "width", "height"];
const DEFAULTS = { fit: "page", spread: true, half: false, night: false, lookahead: true };
const DEVICE_DEFAULTS = { stand: false, next: null, previous: null };

function read(key) {
  try {
    const text = localStorage.getItem(key);
    return text ? JSON.parse(text) : null;
  } catch {
    return null;
  }
}

function write(key, value) {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // The choice lasts for this page.
  }
}

// Only the known settings, each of its own type: what is stored is data
// another version (or a hand) may have written.
function clean(stored) {
  const out = {};
  if (!stored || typeof stored !== "object") return out;
  if (FITS.includes(stored.fit)) out.fit = stored.fit;
  for (const name of ["spread", "half", "night", "lookahead"]) if (typeof stored[name] === "boolean") out[name] = stored[name];
  return out;
}

function keyText(value) {
  return typeof value === "string" && value.length > 0 && value.length <= 40 ? value : null;
}

let all = null;
const scores = new Map(); // uuid -> its own settings, or null for none

function everyScore() {
  if (all) return all;
  all = { ...DEFAULTS, ...clean(read(ALL_KEY)) };
  try {
    all.lookahead = localStorage.getItem(LOOKAHEAD_KEY) !== "off";
  } catch {
    // The default stands.
  }
  return all;
}

function ownOf(uuid) {
  if (!uuid) return null;
  if (!scores.has(uuid)) {
    const stored = read(SCORE_PREFIX + uuid);
    scores.set(uuid, stored ? { ...everyScore(), ...clean(stored) } : null);
  }
  return scores.get(uuid);
}

// The settings a score is read with: { fit, spread, half, night, lookahead }.
export function of(uuid) {
  return ownOf(uuid) ?? everyScore();
}

// Whether the score has a set of its own.
export function own(uuid) {
  return ownOf(uuid) !== null;
}

// Sets one setting for the score (when it has its own set) or for every
// score.
export function set(uuid, name, value) {
  const mine = ownOf(uuid);
  if (mine) {
    mine[name] = value;
    write(SCORE_PREFIX + uuid, mine);
    return;
  }
  const every = everyScore();
  every[name] = value;
  const { lookahead, ...rest } = every;
  write(ALL_KEY, rest);
  try {
    if (lookahead) localStorage.removeItem(LOOKAHEAD_KEY);
    else localStorage.setItem(LOOKAHEAD_KEY, "off");
  } catch {
    // The choice lasts for this page.
  }
}

// Gives the score a set of its own, starting from what it is read with, or
// takes it away (the score follows every score's set again).
export function setOwn(uuid, on) {
  if (!uuid) return;
  if (on) {
    const mine = { ...of(uuid) };
    scores.set(uuid, mine);
    write(SCORE_PREFIX + uuid, mine);
  } else {
    scores.set(uuid, null);
    write(SCORE_PREFIX + uuid, null);
  }
}

// { stand, next, previous }: stand mode, and the learned pedal keys (null
// for none).
export function device() {
  const stored = read(DEVICE_KEY) || {};
  return {
    stand: typeof stored.stand === "boolean" ? stored.stand : DEVICE_DEFAULTS.stand,
    next: keyText(stored.next),
    previous: keyText(stored.previous),
  };
}

export function setDevice(changes) {
  write(DEVICE_KEY, { ...device(), ...changes });
}

// Removes every score's own set.
export function forgetScores() {
  try {
    for (const key of Object.keys(localStorage)) if (key.startsWith(SCORE_PREFIX)) localStorage.removeItem(key);
  } catch {
    // Nothing is kept where nothing can be read.
  }
  scores.clear();
}

// Forgets what was read, for a test or another tab's change to show.
export function reload() {
  all = null;
  scores.clear();
}
