#!/usr/bin/python3
"""The web client as an installed app without a network: its manifest and
icons, the service worker in control, a start with the network gone that
shows the last listing and opens a kept score, a token that runs out
offline, a kept score gone from the server, logging out with "remove", and one user's listing and scores never
shown to the next.

    offline_test.py --server build/mirabend --root . --out build/tests/web
"""

import http.client
import json
import os
import struct
import sys
import time

import harness
from a11y_test import Suite as A11y
from harness import FRONT, FRONT_PORT, KEY, claims, make_token
from make_pdf import make_pdf

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

KEPT = "Kept etude"
OTHER = "Unkept etude"


def fetch(path, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", FRONT_PORT, timeout=30)
    conn.request("GET", path, headers=headers or {})
    response = conn.getresponse()
    body = response.read()
    conn.close()
    return response, body


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    assert data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


# What the page keeps, as the browser holds it: every cache with its entries
# (and whether one was filed with an Authorization header), and every
# IndexedDB database with the number of records in each store.
DEVICE_SCRIPT = """
const done = arguments[arguments.length - 1];
(async () => {
  const caches_ = {};
  for (const name of await caches.keys()) {
    const cache = await caches.open(name);
    caches_[name] = (await cache.keys()).map((r) => [new URL(r.url).pathname, r.headers.has('authorization')]);
  }
  const dbs = {};
  for (const info of await indexedDB.databases()) {
    const db = await new Promise((ok, fail) => {
      const req = indexedDB.open(info.name);
      req.onsuccess = () => ok(req.result);
      req.onerror = () => fail(req.error);
    });
    const stores = {};
    for (const store of db.objectStoreNames) {
      stores[store] = await new Promise((ok) => {
        const req = db.transaction(store).objectStore(store).count();
        req.onsuccess = () => ok(req.result);
      });
    }
    db.close();
    dbs[info.name] = stores;
  }
  return { caches: caches_, dbs };
})().then(done, (e) => done({ error: String(e) }));
"""


class Suite(harness.Harness):
    def __init__(self, args):
        super().__init__(args)
        self.five = make_pdf(5)
        self.two = make_pdf(2)

    def prepare(self):
        for name, password in (("anna", "secret1"), ("bob", "secret2")):
            assert self.api.register(name, password) == 201
        anna = self.api.login("anna", "secret1")
        self.kept = self.api.upload(anna, KEPT, self.five, composer="Czerny")
        self.other = self.api.upload(anna, OTHER, self.two, composer="Czerny")

    def checks(self):
        return [
            self.test_installable,
            self.test_offline_start,
            self.test_token_runs_out_offline,
            self.test_kept_score_gone_from_server,
            self.test_accessible,
            self.test_logout_remove,
            self.test_logout_while_keeping,
            self.test_next_user_sees_only_their_own,
            self.test_listing_late_for_its_logout,
        ]

    # --- helpers -----------------------------------------------------------

    def worker_ready(self):
        """Waits until the service worker has kept the shell and is active."""
        state = self.browser.execute_async_script(
            """
            const done = arguments[arguments.length - 1];
            navigator.serviceWorker.ready.then((r) => done(r.active && r.active.state), (e) => done(String(e)));
            """
        )
        assert state in ("activated", "activating"), state

    def device(self):
        result = self.browser.execute_async_script(DEVICE_SCRIPT)
        assert "error" not in result, result
        return result

    def row(self, title):
        rows = [
            li for li in self.browser.find_elements(By.CSS_SELECTOR, ".library-view li.sheet")
            if li.find_element(By.CSS_SELECTOR, "button.title").text == title
        ]
        return rows[0] if rows else None

    def row_text(self, title):
        row = self.row(title)
        return row.text if row else ""

    def keep(self, title):
        row = self.row(title)
        assert row, f"no row for {title!r}"
        box = self.control("Keep on this device", row)
        assert not box.is_selected()
        box.click()
        self.wait(lambda: "On this device" in self.row_text(title), f"{title!r} kept")

    def front_lines(self, needle):
        with open(self.front_log, "rb") as f:
            return [l for l in f.read().decode(errors="replace").splitlines() if needle in l]

    def log_out(self, choice):
        self.button("Log out").click()
        self.button(choice).click()
        self.wait_text("You have logged out.")

    # --- the checks --------------------------------------------------------

    def test_installable(self):
        b = self.browser
        response, body = fetch("/manifest.webmanifest")
        assert response.status == 200
        assert response.getheader("Content-Type").startswith("application/manifest+json"), response.getheader("Content-Type")
        manifest = json.loads(body)
        for field, want in (("name", "Mirabend"), ("short_name", "Mirabend"), ("start_url", "/"), ("display", "standalone")):
            assert manifest.get(field) == want, (field, manifest.get(field))
        assert manifest["theme_color"].startswith("#") and manifest["background_color"].startswith("#")
        sizes = set()
        for entry in manifest["icons"]:
            response, data = fetch(entry["src"])
            assert response.status == 200, entry
            assert response.getheader("Content-Type") == "image/png", entry
            width, height = png_size(data)
            assert f"{width}x{height}" == entry["sizes"], (entry, width, height)
            sizes.add((entry["sizes"], entry.get("purpose", "any")))
        assert {("192x192", "any"), ("512x512", "any"), ("512x512", "maskable")} <= sizes, sizes

        # The page names the manifest; the worker takes the page over at the
        # next load.
        b.get(FRONT + "/")
        self.wait(lambda: self.region("Log in"), "the login")
        assert b.execute_script("return document.querySelector('link[rel=manifest]').getAttribute('href');") == "/manifest.webmanifest"
        self.worker_ready()
        b.refresh()
        self.wait(lambda: b.execute_script("return navigator.serviceWorker.controller !== null;"), "the worker in control")
        script = b.execute_script("return navigator.serviceWorker.controller.scriptURL;")
        assert script == FRONT + "/sw.js", script
        # Chromium's own reading of the manifest, and its word on whether it
        # would offer to install the app.
        parsed = b.execute_cdp_cmd("Page.getAppManifest", {})
        assert not parsed.get("errors"), parsed.get("errors")
        errors = b.execute_cdp_cmd("Page.getInstallabilityErrors", {})["installabilityErrors"]
        assert not errors, errors

        # The login page loads neither pdf.js nor its worker.
        loaded = b.execute_script("return performance.getEntriesByType('resource').map((e) => e.name);")
        assert not [u for u in loaded if "pdf.worker" in u or "/reader-" in u], loaded

    def test_offline_start(self):
        b = self.browser
        self.open_as("anna", "secret1")
        self.worker_ready()
        self.wait(lambda: self.row(KEPT), "the listing")
        self.keep(KEPT)
        assert "On this device" not in self.row_text(OTHER)

        fetched = len(self.front_lines(f"/api/sheets/get/{self.kept['uuid']}"))
        self.network(offline=True)
        try:
            b.refresh()
            self.wait_text("Offline since")
            self.wait(lambda: self.row(KEPT) and self.row(OTHER), "the last listing, offline")
            assert "On this device" in self.row_text(KEPT)
            assert "Needs the network" in self.row_text(OTHER), self.row_text(OTHER)

            self.row(KEPT).find_element(By.CSS_SELECTOR, "button.title").click()
            self.wait(lambda: b.find_elements(By.CSS_SELECTOR, '.pages[data-drawn="1"]'), "page 1 of the kept score, offline")
            assert self.dark_pixels(1) > 2000, "page 1 looks blank"
            b.switch_to.active_element.send_keys(Keys.ARROW_RIGHT)
            self.wait(lambda: b.find_elements(By.CSS_SELECTOR, '.pages[data-drawn="2"]'), "page 2, offline")
            b.switch_to.active_element.send_keys(Keys.ARROW_RIGHT)
            self.wait(lambda: b.find_elements(By.CSS_SELECTOR, '.pages[data-drawn="3"]'), "page 3, offline")
            assert self.dark_pixels(3) > 2000, "page 3 looks blank"
        finally:
            self.network()
        # The kept score came from the device, not the server.
        assert len(self.front_lines(f"/api/sheets/get/{self.kept['uuid']}")) == fetched, "the kept score was fetched again"

    def test_token_runs_out_offline(self):
        b = self.browser
        self.open_as("anna", "secret1")
        self.wait(lambda: "On this device" in self.row_text(KEPT), "the kept score")
        user_id = claims(self.api.login("anna", "secret1"))["user_id"]
        self.network(offline=True)
        try:
            b.execute_script(
                "sessionStorage.setItem(arguments[0], JSON.stringify({token: arguments[1], username: 'anna'}));",
                KEY, make_token({"exp": int(time.time()) - 60, "user_id": user_id}),
            )
            b.refresh()
            self.wait_text("Offline since")
            self.wait_text("Your login has run out")
            self.row(KEPT).find_element(By.CSS_SELECTOR, "button.title").click()
            self.wait(lambda: b.find_elements(By.CSS_SELECTOR, '.pages[data-drawn="1"]'), "the kept score on a run-out token")
            b.back()
            self.wait(lambda: self.row(KEPT), "the library again")
        finally:
            self.network()
        # Back on the network, the first thing that needs the server brings
        # the login, on the server's word. That is either the library asking
        # again by itself, as it does when the browser finds the network, or
        # keeping a score, if the click comes before.
        clicked = False

        def login_shown():
            nonlocal clicked
            try:
                if "expired" in self.text() and self.region("Log in"):
                    return True
            except AssertionError:
                pass
            if not clicked and self.row(OTHER):
                try:
                    self.control("Keep on this device", self.row(OTHER)).click()
                    clicked = True
                except (AssertionError, WebDriverException):
                    pass  # the view changed under the click
            return False

        self.wait(login_shown, "the login once the server is there")
        sent = [l for l in self.front_lines('"GET /api/sheets/list') if " 401 " in l]
        assert sent, "no request asked the server"

    def test_kept_score_gone_from_server(self):
        import sqlite3

        b = self.browser
        anna = self.api.login("anna", "secret1")
        gone = self.api.upload(anna, "Withdrawn etude", self.two)
        self.open_as("anna", "secret1")
        self.wait(lambda: self.row(gone["title"]), "the listing")
        self.keep(gone["title"])
        db = sqlite3.connect(os.path.join(self.dir, "server", "mirabend.db"), timeout=30)
        db.execute("DELETE FROM sheets WHERE uuid = ?", (gone["uuid"],))
        db.commit()
        db.close()

        b.refresh()
        self.wait(lambda: "no longer in the library on the server" in self.row_text(gone["title"]), "the kept score marked as gone")
        assert "On this device" in self.row_text(KEPT) and "no longer" not in self.row_text(KEPT)
        self.row(gone["title"]).find_element(By.CSS_SELECTOR, "button.title").click()
        self.wait(lambda: b.find_elements(By.CSS_SELECTOR, '.pages[data-drawn="1"]'), "the gone score, read from the device")
        b.back()
        self.wait(lambda: self.row(gone["title"]), "the library again")
        # Removing it from the device is the last of it.
        self.control("Keep on this device", self.row(gone["title"])).click()
        self.wait(lambda: self.row(gone["title"]) is None, "the gone score removed")

    def test_accessible(self):
        """axe finds nothing on the offline library, the panel of kept
        scores and the question at logout."""
        with open(os.path.join(self.args.root, "web", "node_modules", "axe-core", "axe.min.js"), encoding="utf-8") as f:
            self.axe = f.read()
        self.open_as("anna", "secret1")
        self.wait(lambda: "On this device" in self.row_text(KEPT), "the kept score")
        self.network(offline=True)
        try:
            self.browser.refresh()
            self.wait_text("Offline since")
            self.wait(lambda: self.row(KEPT), "the last listing")
            self.button("On this device").click()
            self.wait_text("1 score kept")
            A11y.audit(self, "offline library with the kept scores")
            self.button("Log out").click()
            self.wait_text("Remove and log out")
            A11y.audit(self, "the question at logout")
            self.button("Cancel", self.browser.find_element(By.CSS_SELECTOR, "dialog[open]")).click()
        finally:
            self.network()

    def test_logout_remove(self):
        self.open_as("anna", "secret1")
        self.wait(lambda: "On this device" in self.row_text(KEPT), "the kept score")
        self.keep(OTHER)
        # The grid keeps first-page thumbnails on the device too.
        Select(self.control("View")).select_by_value("grid")
        self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, ".thumb.drawn"), "a thumbnail")
        Select(self.control("View")).select_by_value("list")
        self.wait(lambda: not self.browser.find_elements(By.CSS_SELECTOR, ".list.grid"), "the list again")
        # A score read with settings of its own names it on the device too.
        self.browser.execute_script(
            "localStorage.setItem('mirabend.reader.score.' + arguments[0], '{\"fit\":\"width\"}');", self.kept["uuid"]
        )
        before = self.device()
        kept = [k for k in before["caches"].get("mirabend-kept-scores", [])]
        assert len(kept) == 2, before
        held = {name for name, stores in before["dbs"].items() if any(stores.values())}
        assert {"mirabend-offline", "mirabend-thumbnails"} <= held, before["dbs"]

        self.log_out("Remove and log out")
        after = self.device()
        shell = [name for name in after["caches"] if name.startswith("mirabend-shell-")]
        assert len(shell) == 1, after["caches"].keys()
        assert set(after["caches"]) == set(shell), f"caches left: {list(after['caches'])}"
        left = {name: stores for name, stores in after["dbs"].items() if any(stores.values())}
        assert not left, f"databases left with records: {left}"
        own = self.browser.execute_script(
            "return Object.keys(localStorage).filter((k) => k.startsWith('mirabend.reader.score.'));"
        )
        assert not own, f"reader settings of scores left: {own}"
        # The app still starts from its shell.
        self.browser.refresh()
        self.wait(lambda: self.region("Log in"), "the login after removing")

    def test_logout_while_keeping(self):
        """Logging out while a score is still being kept stops that keep,
        whether what the device keeps is removed or kept: nothing of it is
        written after the logout, and its token is used no further."""
        b = self.browser
        title = "Long etude"
        content = make_pdf(2, padding=3 * 1024 * 1024)
        sheet = self.api.upload(self.api.login("anna", "secret1"), title, content)

        def left():
            device = self.device()
            caches = {n: e for n, e in device["caches"].items() if not n.startswith("mirabend-shell-") and e}
            dbs = {n: stores for n, stores in device["dbs"].items() if any(stores.values())}
            return caches, dbs

        for choice in ("Remove and log out", "Keep and log out"):
            self.open_as("anna", "secret1")
            self.wait(lambda: self.row(title), "the long score listed")
            # 256 KiB a second: the keep takes a dozen seconds.
            self.network(download=256 * 1024)
            try:
                self.control("Keep on this device", self.row(title)).click()
                self.wait(
                    lambda: (self.row(title).find_elements(By.CSS_SELECTOR, "progress") or [None])[0] is not None
                    and int(self.row(title).find_element(By.CSS_SELECTOR, "progress").get_attribute("value")) > 0,
                    "the keep under way",
                )
                self.log_out(choice)
            finally:
                self.network()
            # The network is whole again: a keep let go on would have its last
            # byte at once and write its record a moment later.
            until = time.monotonic() + 3
            while time.monotonic() < until:
                caches, dbs = left()
                assert not caches and not dbs, f"kept after {choice!r}: {caches} {dbs}"
                time.sleep(0.1)
            # The request was given up, not read to its end.
            finished = b.execute_script(
                "return performance.getEntriesByType('resource').filter((e) => e.name.includes(arguments[0]) && e.responseEnd > 0 && e.transferSize >= arguments[1]).length;",
                sheet["uuid"], len(content),
            )
            assert finished == 0, f"the score was fetched whole after {choice!r}"

    def test_next_user_sees_only_their_own(self):
        b = self.browser
        self.open_as("anna", "secret1")
        self.keep(KEPT)
        self.log_out("Keep and log out")

        # A sheet anna's last listing never had.
        bob_token = self.api.login("bob", "secret2")
        newer = self.api.upload(bob_token, "Bob's new piece", self.two)
        lists_before = len(self.front_lines('"GET /api/sheets/list'))
        self.open_as("bob", "secret2")
        self.wait(lambda: self.row("Bob's new piece"), "bob's listing")
        assert len(self.front_lines('"GET /api/sheets/list')) > lists_before, "bob's listing did not come from the server"
        assert "On this device" not in self.row_text(KEPT), "anna's kept score is shown as bob's"

        # Offline, bob sees his own last listing, and anna's score is not
        # readable for him.
        self.network(offline=True)
        try:
            b.refresh()
            self.wait_text("Offline since")
            self.wait(lambda: self.row(newer["title"]), "bob's last listing, offline")
            assert "Needs the network" in self.row_text(KEPT), self.row_text(KEPT)
            self.button("On this device").click()
            self.wait_text("0 scores kept")
        finally:
            self.network()

        # Nothing of the server's (no listing, no score, no token) is in the
        # worker's cache; kept scores are filed without any header.
        for name, entries in self.device()["caches"].items():
            for path, authorization in entries:
                assert not path.startswith(("/api/", "/auth/")), (name, path)
                assert not authorization, (name, path)
        self.log_out("Remove and log out")

    def test_listing_late_for_its_logout(self):
        """A listing still on its way when its user logs out is not shown to
        the next user, who gets a listing of their own."""
        b = self.browser
        self.open_as("anna", "secret1")
        self.wait(lambda: self.row(KEPT), "anna's listing")
        own = lambda: b.execute_script(
            "return performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/sheets/list?user_id=')).length;"
        )
        before = own()
        self.network(latency=3000)
        try:
            # Anna's own sheets only, asked for just before she leaves.
            self.control("Mine only").click()
            self.log_out("Keep and log out")
            self.wait(lambda: own() > before, "anna's own listing come back after her logout")
        finally:
            self.network()
        login = self.region("Log in")
        self.fill(login, {"User name": "bob", "Password": "secret2"})
        self.button("Log in", login).click()
        self.wait_text("Logged in as bob")
        self.wait(lambda: self.row("Bob's new piece"), "bob's own listing")
        assert not self.control("Mine only").is_selected()
        self.log_out("Keep and log out")


if __name__ == "__main__":
    sys.exit(harness.main(Suite))
