// Every view has an address in the URL's fragment, so that Back, reload and
// bookmarks work, the app shell is one page whatever the view, and nothing
// of it reaches the front's log:
//   #/library?q=words            the library with its search
//   #/score/UUID?page=N          a score at a page
//   #/setlists                   the setlists on this device
//   #/setlist/ID                 one setlist
//   #/setlist/ID/play?piece=N&page=M   a setlist played from a piece and page
//   #/import/CODE                a shared setlist to take in

const listeners = new Set();

function whole(text, fallback = 1) {
  const n = Number(text);
  return Number.isInteger(n) && n >= 1 ? n : fallback;
}

function segment(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return "";
  }
}

export function parse(hash) {
  const raw = String(hash || "").replace(/^#\/?/, "");
  const q = raw.indexOf("?");
  const path = (q < 0 ? raw : raw.slice(0, q)).split("/").filter(Boolean).map(segment);
  const query = new URLSearchParams(q < 0 ? "" : raw.slice(q + 1));
  const [head, id, tail] = path;
  if (head === "score" && id) return { view: "score", uuid: id, page: whole(query.get("page")) };
  if (head === "setlists") return { view: "setlists" };
  if (head === "setlist" && id && tail === "play")
    return { view: "play", id, piece: whole(query.get("piece")), page: whole(query.get("page")) };
  if (head === "setlist" && id) return { view: "setlist", id };
  if (head === "import" && id) return { view: "import", code: id };
  return { view: "library", q: query.get("q") || "" };
}

export function format(route) {
  const enc = encodeURIComponent;
  switch (route.view) {
    case "score":
      return `#/score/${enc(route.uuid)}?page=${whole(route.page)}`;
    case "setlists":
      return "#/setlists";
    case "setlist":
      return `#/setlist/${enc(route.id)}`;
    case "play":
      return `#/setlist/${enc(route.id)}/play?piece=${whole(route.piece)}&page=${whole(route.page)}`;
    case "import":
      return `#/import/${route.code}`;
    default:
      return route.q ? `#/library?${new URLSearchParams({ q: route.q })}` : "#/library";
  }
}

export function current() {
  return parse(location.hash);
}

function tell() {
  const route = current();
  for (const fn of listeners) fn(route);
}

// A new history entry for a new view; `replace` for a change within one
// (a page turned, a search typed), so Back goes to the view before.
export function go(route, { replace = false, quiet = false } = {}) {
  const url = format(route);
  if (url === location.hash) return;
  const state = { app: true };
  if (replace) history.replaceState(state, "", url);
  else history.pushState(state, "", url);
  if (!quiet) tell();
}

// Back within the app when there is a view of it to go back to; otherwise
// straight to the library.
export function back() {
  if (history.state?.app && history.length > 1 && history.state.depth !== 0) history.back();
  else go({ view: "library" }, { replace: true });
}

// An address opened from outside (a bookmark, a reload, a shared link) gets
// the library under it, so Back returns to the library instead of leaving.
export function start() {
  const route = current();
  if (route.view !== "library" && !history.state?.app) {
    const url = location.hash;
    history.replaceState({ app: true, depth: 0 }, "", format({ view: "library" }));
    history.pushState({ app: true }, "", url);
  } else if (!history.state?.app) {
    history.replaceState({ app: true, depth: 0 }, "", location.hash || "#/library");
  }
  return current();
}

export function onChange(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

window.addEventListener("popstate", tell);
