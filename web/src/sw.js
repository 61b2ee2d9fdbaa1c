// The service worker: keeps the app shell (the page, its scripts and
// styles, pdf.js with its worker and fonts, the icons) so that the app
// starts without a network, and serves it from there.
//
// It is written by hand rather than built with Workbox: all it needs is one
// cache filled at install and read first, and Workbox's build tooling would
// bring a large tree of packages for that. It never answers a request to
// the server (/api/, /auth/): those go to the network as if it were not
// there, so no listing, score or token of anyone ever lands in its cache.
// Scores a person keeps are stored by the page itself (offline.js).

import { SHELL_PREFIX } from "./names.js";

/* global __MIRABEND_SHELL__, __MIRABEND_VERSION__ */
const SHELL = __MIRABEND_SHELL__;
const CACHE = `${SHELL_PREFIX}${__MIRABEND_VERSION__}`;

self.addEventListener("install", (event) => {
  event.waitUntil(
    caches.open(CACHE).then((cache) =>
      // Past the browser's HTTP cache: the files must be this build's.
      cache.addAll(SHELL.map((url) => new Request(url, { cache: "reload" }))),
    ),
  );
});

self.addEventListener("activate", (event) => {
  event.waitUntil(
    (async () => {
      const keys = await caches.keys();
      await Promise.all(keys.filter((k) => k.startsWith(SHELL_PREFIX) && k !== CACHE).map((k) => caches.delete(k)));
      await self.clients.claim();
    })(),
  );
});

function serverPath(path) {
  return path.startsWith("/api/") || path.startsWith("/auth/");
}

async function fromShell(request, key) {
  const cache = await caches.open(CACHE);
  const hit = await cache.match(key);
  if (hit) return hit;
  const response = await fetch(request);
  // Files under /assets/ carry their content's hash in their name, so one
  // fetched later (pdf.js's character maps) is kept as it is. One that
  // cannot be kept (the site's storage is full of kept scores) is still
  // the page's answer.
  if (response.status === 200 && new URL(request.url).pathname.startsWith("/assets/")) {
    await cache.put(key, response.clone()).catch(() => {});
  }
  return response;
}

self.addEventListener("fetch", (event) => {
  const request = event.request;
  if (request.method !== "GET") return;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin || serverPath(url.pathname)) return;
  if (request.mode === "navigate") {
    // Every address of the app is the same page.
    event.respondWith(fromShell(request, "/index.html"));
  } else if (url.pathname.startsWith("/assets/") || SHELL.includes(url.pathname)) {
    event.respondWith(fromShell(request, url.pathname));
  }
});
