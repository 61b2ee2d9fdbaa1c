// Whether the server could be reached by the last request. The browser's
// own word (navigator.onLine) is not taken: it says only whether some
// network is there, and on a stand in a church loft the Wi-Fi may be up
// while the server is not, or a private network be there without a route
// that the browser counts. Its "online" event is taken as a hint to ask
// the server again.

let unreachable = false;
let told = null; // what listeners last heard
const listeners = new Set();

export function offline() {
  return unreachable;
}

function tell() {
  const now = offline();
  if (now === told) return;
  told = now;
  for (const fn of listeners) fn(now);
}

// Called with every request's outcome: true when an answer came back,
// whatever its status, false when none did.
export function reached(ok) {
  unreachable = !ok;
  tell();
}

// `fn(isOffline)` runs whenever that changes, and with false when the
// browser finds a network again.
export function onChange(fn) {
  if (told === null) told = offline();
  listeners.add(fn);
  return () => listeners.delete(fn);
}

if (typeof window !== "undefined") {
  window.addEventListener("online", () => {
    unreachable = false;
    told = null;
    tell();
  });
}
