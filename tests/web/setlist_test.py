#!/usr/bin/python3
"""Setlists in a real browser: made from the library, reordered by buttons,
keys and drag, kept offline and played through with the keyboard across
every piece with the network gone, and shared by a link that another
device (a fresh browser profile) imports, with the sheet it cannot find
listed. Also the addresses of the views (Back, reload, going to a page),
the reader's look-ahead, Night and half-page turns, the library's grid of
first pages, and cancelling an upload.

    setlist_test.py --server build/mirabend --root . --out build/tests/web
"""

import base64
import json
import os
import sqlite3
import sys
import time

import harness
from harness import FRONT, XSS_TITLE
from make_pdf import make_pdf

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

def setlists_code(name, uuids):
    """The code of a shared setlist's link, as the page writes it."""
    text = json.dumps({"n": name, "s": [[u, ""] for u in uuids]})
    return base64.urlsafe_b64encode(text.encode()).decode().rstrip("=")


# Title and page count of each score, in the order they are added.
SCORES = (("Overture", 2), ("Aria", 3), ("Finale", 2))


class Suite(harness.Harness):
    def prepare(self):
        assert self.api.register("carla", "secret3") == 201
        assert self.api.register("dan", "secret4") == 201
        token = self.api.login("carla", "secret3")
        self.sheets = {title: self.api.upload(token, title, make_pdf(pages)) for title, pages in SCORES}
        self.gone = self.api.upload(token, "Encore", make_pdf(1))

    def checks(self):
        return [
            self.test_make_and_reorder,
            self.test_keep_offline_and_play,
            self.test_shared_link,
            self.test_shared_link_offline,
            self.test_addresses,
            self.test_back_while_opening,
            self.test_storage_switched_off,
            self.test_look_ahead_and_modes,
            self.test_pages_let_go,
            self.test_grid,
            self.test_cancel_upload,
            self.test_log_out_while_keeping_a_setlist,
            self.test_log_out_while_drawing_thumbnails,
        ]

    # --- helpers -----------------------------------------------------------

    def add_to_setlist(self, title, setlist, new=False):
        self.search(title)
        self.wait(lambda: self.titles() == [title], f"{title} alone in the library")
        self.button(f"Add to setlist: {title}").click()
        dialog = self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, "dialog[open]"), "the dialog")[0]
        if new:
            self.control("Setlist", dialog).send_keys("A new setlist")
            self.fill(dialog, {"Name of the new setlist": setlist})
        else:
            self.control("Setlist", dialog).send_keys(setlist)
        self.button("Add", dialog).click()
        self.wait_text(f'"{title}" is in the setlist "{setlist}".')

    def order(self):
        return [e.text for e in self.browser.find_elements(By.CSS_SELECTOR, ".setlist-view li.setlist-item .title")]

    def open_setlist(self, name):
        self.browser.get(FRONT + "/#/setlists")
        self.button(name).click()
        self.wait(lambda: self.browser.find_element(By.CSS_SELECTOR, ".setlist-view h1").text == name, f"the setlist {name}")

    # --- the checks --------------------------------------------------------

    def test_make_and_reorder(self):
        b = self.browser
        self.open_as("carla", "secret3")
        self.add_to_setlist("Aria", "Concert", new=True)
        for title in ("Overture", "Finale", "Encore"):
            self.add_to_setlist(title, "Concert")
        # Adding a sheet twice leaves it in once.
        self.add_to_setlist("Aria", "Concert")
        self.open_setlist("Concert")
        self.assert_labelled()
        self.wait(lambda: self.order() == ["Aria", "Overture", "Finale", "Encore"], "the order of adding")

        self.button("Move up: Overture").click()
        self.wait(lambda: self.order() == ["Overture", "Aria", "Finale", "Encore"], "Overture moved up by its button")
        # The moved sheet keeps the focus, so the keys go on moving it.
        b.switch_to.active_element.send_keys(Keys.ALT, Keys.ARROW_DOWN)
        self.wait(lambda: self.order() == ["Aria", "Overture", "Finale", "Encore"], "Overture moved down by Alt+Down")
        handle = b.find_elements(By.CSS_SELECTOR, ".setlist-view li.setlist-item .handle")[0]
        handle.send_keys(Keys.ALT, Keys.ARROW_DOWN)
        self.wait(lambda: self.order() == ["Overture", "Aria", "Finale", "Encore"], "Aria moved down by Alt+Down")

        # Dragging the last sheet onto the first puts it first.
        b.execute_script(
            """
            const items = document.querySelectorAll('.setlist-view li.setlist-item');
            const data = new DataTransfer();
            const fire = (el, type) => el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
            fire(items[3], 'dragstart'); fire(items[0], 'dragover'); fire(items[0], 'drop'); fire(items[3], 'dragend');
            """
        )
        self.wait(lambda: self.order() == ["Encore", "Overture", "Aria", "Finale"], "Encore dragged to the top")

        self.fill(self.region("Rename setlist"), {"Name": XSS_TITLE})
        self.button("Rename").click()
        self.wait(lambda: b.find_element(By.CSS_SELECTOR, ".setlist-view h1").text == XSS_TITLE, "the new name shown as typed")
        assert not b.find_elements(By.CSS_SELECTOR, "#app img")
        self.fill(self.region("Rename setlist"), {"Name": "Concert"})
        self.button("Rename").click()
        self.wait(lambda: b.find_element(By.CSS_SELECTOR, ".setlist-view h1").text == "Concert", "renamed back")

        # A setlist made to be deleted: one press asks, the second deletes.
        b.get(FRONT + "/#/setlists")
        self.fill(self.region("New setlist"), {"New setlist": "Scratch"})
        self.button("Create").click()
        self.wait(lambda: b.find_element(By.CSS_SELECTOR, ".setlist-view h1").text == "Scratch", "the new setlist")
        self.button("Delete setlist").click()
        self.button("Press again to delete").click()
        self.wait(lambda: "setlist on this device" in self.text() or "setlists on this device" in self.text(), "the list of setlists")
        assert "Scratch" not in self.text()
        self.button("Concert")
        # The reload reads them back from the device.
        b.refresh()
        self.wait_text("1 setlist on this device")

    def test_keep_offline_and_play(self):
        b = self.browser
        self.open_setlist("Concert")
        self.button("Remove: Encore").click()
        self.wait(lambda: self.order() == ["Overture", "Aria", "Finale"], "Encore removed")
        self.button("Keep this setlist offline").click()
        self.wait_text("All 3 kept on this device.", 60)
        assert b.find_element(By.CSS_SELECTOR, ".setlist-view progress").get_attribute("value") == "100"
        self.wait(lambda: self.text().count("kept on this device") >= 4, "each sheet marked as kept")

        self.network(offline=True)
        try:
            self.button("Play").click()
            expected = []
            for piece, (title, pages) in enumerate(SCORES, 1):
                expected += [(piece, title, page, pages) for page in range(1, pages + 1)]
            # Forward through every page of every piece, then back across
            # each boundary to the first page.
            walk = expected + expected[-2::-1]
            for step, (piece, title, page, pages) in enumerate(walk):
                if step:
                    self.key(Keys.ARROW_RIGHT if step < len(expected) else Keys.ARROW_LEFT)
                text = f"Piece {piece} of 3 · {title} · page {page} of {pages}"
                self.wait(lambda: self.where() == text, text)
                self.wait(lambda: b.find_elements(By.CSS_SELECTOR, f'.pages[data-drawn="{page}"]'), f"{text} drawn")
                assert self.dark_pixels(page) > 2000, f"{text} looks blank"
                assert f"#/setlist/" in b.current_url and f"piece={piece}&page={page}" in b.current_url, b.current_url
            # Past the last page of the last piece there is nowhere to go.
            self.key(Keys.END)
            self.wait(lambda: self.where().startswith("Piece 1 of 3 · Overture · page 2 of 2"), "End in the first piece")
        finally:
            self.network()
        requests = [l for l in self.server_log().splitlines() if "/api/sheets/get/" in l]
        # Keeping fetched each score once; playing fetched nothing.
        assert len(requests) == 3, requests

    def test_shared_link(self):
        b = self.browser
        self.open_setlist("Concert")
        # Encore comes back into the setlist, then goes from the server.
        b.get(FRONT + "/")
        self.add_to_setlist("Encore", "Concert")
        self.open_setlist("Concert")
        self.button("Share").click()
        link = self.control("Link to this setlist").get_attribute("value")
        assert link.startswith(FRONT + "/#/import/"), link
        db = sqlite3.connect(os.path.join(self.dir, "server", "mirabend.db"), timeout=30)
        db.execute("DELETE FROM sheets WHERE uuid = ?", (self.gone["uuid"],))
        db.commit()
        db.close()

        first = self.browser
        self.browser = self.new_browser()
        try:
            self.open_as("dan", "secret4")
            self.browser.get(link)
            self.wait_text('Imported "Concert" with 3 of 4 sheets. 1 is not in the library.')
            self.wait(lambda: self.order() == ["Overture", "Aria", "Finale"], "the found sheets in order")
            missing = [e.text for e in self.browser.find_elements(By.CSS_SELECTOR, ".setlist-view .missing li")]
            assert missing == [f"Encore ({self.gone['uuid']})"], missing
            # The link is data: a damaged one imports nothing, and a reload
            # of the imported setlist does not import it again.
            self.browser.refresh()
            self.wait(lambda: self.order() == ["Overture", "Aria", "Finale"], "the setlist after a reload")
            self.browser.get(FRONT + "/#/import/" + "not-a-setlist")
            self.wait_text("This setlist link is damaged")
            self.browser.get(FRONT + "/#/setlists")
            self.wait_text("1 setlist on this device")
            with open(self.front_log, "rb") as f:
                assert b"/import/" not in f.read(), "the shared link reached the front's log"
        finally:
            self.browser.quit()
            self.browsers.remove(self.browser)
            self.browser = first

    def test_shared_link_offline(self):
        """A shared link opened on a device that cannot reach the server
        finds its sheets in the listing that device last fetched, instead of
        importing every one of them as missing."""
        uuids = [self.sheets[t]["uuid"] for t, _ in SCORES] + [self.gone["uuid"]]
        link = FRONT + "/#/import/" + setlists_code("Travelling", uuids)
        first = self.browser
        self.browser = b = self.new_browser()
        try:
            self.open_as("dan", "secret4")
            self.wait(lambda: "Finale" in self.titles(), "the library, fetched once")
            b.execute_async_script(
                "const done = arguments[arguments.length - 1]; navigator.serviceWorker.ready.then(() => done(true));"
            )
            b.get("about:blank")
            self.network(offline=True)
            try:
                b.get(link)
                self.wait_text('Imported "Travelling"')
                said = 'Imported "Travelling" with 3 of 4 sheets. 1 is not in the library.'
                assert said in self.text(), self.text()[:300]
                self.wait(lambda: self.order() == ["Overture", "Aria", "Finale"], "the found sheets in order")
            finally:
                self.network()
        finally:
            b.quit()
            self.browsers.remove(b)
            self.browser = first

    def test_addresses(self):
        b = self.browser
        self.open_as("carla", "secret3")
        self.search("Aria")
        self.wait(lambda: self.titles() == ["Aria"], "Aria found")
        self.wait(lambda: b.current_url.endswith("#/library?q=Aria"), "the search in the address")
        self.button("Aria").click()
        self.wait(lambda: b.find_elements(By.CSS_SELECTOR, '.pages[data-drawn="1"]'), "Aria's first page")
        self.key("c")
        self.fill(self.region("Go to page"), {"Page": "3"})
        self.button("Go").click()
        self.wait(lambda: b.find_elements(By.CSS_SELECTOR, '.pages[data-drawn="3"]'), "page 3 by its number")
        assert b.current_url.endswith(f"#/score/{self.sheets['Aria']['uuid']}?page=3"), b.current_url
        b.refresh()
        self.wait(lambda: b.find_elements(By.CSS_SELECTOR, '.pages[data-drawn="3"]'), "page 3 again after a reload")
        assert self.where() == "Page 3 of 3"
        b.back()
        self.wait(lambda: self.titles() == ["Aria"], "Back to the library with its search")
        assert b.current_url.startswith(FRONT), b.current_url
        b.forward()
        self.wait(lambda: b.find_elements(By.CSS_SELECTOR, '.pages[data-drawn="3"]'), "Forward to the score")

        # A bookmarked score opened in a new tab: Back still lands in the library.
        b.get("about:blank")
        b.get(f"{FRONT}/#/score/{self.sheets['Finale']['uuid']}?page=2")
        self.wait(lambda: b.find_elements(By.CSS_SELECTOR, '.pages[data-drawn="2"]'), "the bookmarked page")
        b.back()
        self.wait(lambda: "Finale" in self.titles(), "the library under the bookmark")

        # An address that names no sheet is not sent on to the server: ".."
        # would take the score's request, with its token, to another path.
        for bad in ("..", ".", "not-a-sheet"):
            b.get("about:blank")
            b.get(f"{FRONT}/#/score/{bad}?page=1")
            self.wait(lambda: b.current_url.endswith("#/library") and "Finale" in self.titles(), f"the library for {bad!r}")
        with open(self.front_log, "rb") as f:
            needles = ('"GET /api/sheets/ ', '"GET /api/sheets/get/ ', "/api/sheets/get/.", "/api/sheets/get/not-a-sheet")
            stray = [l for l in f.read().decode(errors="replace").splitlines() if any(n in l for n in needles)]
        assert not stray, stray

    def test_back_while_opening(self):
        """Leaving a setlist, played or shown, while it is still being read
        from the device leaves the library shown, with nothing opened over
        it afterwards."""
        b = self.browser
        self.open_setlist("Concert")
        setlist = b.current_url.split("#", 1)[1]
        for address in (setlist + "/play?piece=1&page=1", setlist):
            b.get(FRONT + "/#/library")
            self.wait(lambda: self.titles(), "the library")
            shown = b.execute_async_script(
                """
                const [address, done] = arguments;
                const id = address.split('/')[2];
                location.hash = address;
                location.hash = '#/library';
                // Once a read of the same setlist has come back, and two
                // frames later, the view left would be open had it been let.
                const open = indexedDB.open('mirabend-setlists');
                open.onsuccess = () => {
                  const req = open.result.transaction('setlists').objectStore('setlists').get(id);
                  req.onsuccess = () => {
                    open.result.close();
                    const shown = (sel) => !document.querySelector(sel).hidden;
                    requestAnimationFrame(() => requestAnimationFrame(() => done({
                      found: Boolean(req.result),
                      reader: shown('.reader-view'),
                      setlist: shown('.setlist-view'),
                      library: shown('.library-view'),
                      hash: location.hash,
                    })));
                  };
                };
                """,
                address,
            )
            expected = {"found": True, "reader": False, "setlist": False, "library": True, "hash": "#/library"}
            assert shown == expected, (address, shown)

    def test_storage_switched_off(self):
        """Where the browser keeps nothing for the site (IndexedDB switched
        off), an address of a setlist view, or a shared link, brings the
        library with a word on what failed, not an empty page."""
        link = "#/import/" + setlists_code("Away", [self.sheets["Aria"]["uuid"]])
        first = self.browser
        self.browser = b = self.new_browser(storage=False)
        try:
            self.open_as("carla", "secret3")
            for address in ("#/setlists", "#/setlist/abc", "#/setlist/abc/play?piece=1&page=1", link):
                b.get(FRONT + "/#/library")
                self.wait(lambda: self.titles(), "the library")
                b.execute_script("location.hash = arguments[0];", address)
                try:
                    self.wait(lambda: b.current_url.endswith("#/library") and "Storage is switched off." in self.text(), "")
                except AssertionError:
                    raise AssertionError(f"for {address}, the page shows {self.text()[:200]!r} at {b.current_url}") from None
                assert self.titles(), address
            uncaught = [e["message"] for e in b.get_log("browser") if "Uncaught" in e["message"]]
            assert not uncaught, uncaught
        finally:
            b.quit()
            self.browsers.remove(b)
            self.browser = first

    def turn_at_once(self, key):
        """Presses `key` once the reader has drawn ahead, and returns what
        the page shows within that key's own task: the pages it names as
        drawn and the reader's place."""
        b = self.browser
        self.wait(lambda: b.find_elements(By.CSS_SELECTOR, '.pages[data-ahead="ready"]'), "the pages drawn ahead")
        return b.execute_script(
            """
            document.querySelector('.reader-view .stage').dispatchEvent(
              new KeyboardEvent('keydown', { key: arguments[0], bubbles: true, cancelable: true }));
            return [document.querySelector('.reader-view .pages').dataset.drawn || '',
                    document.querySelector('.reader-view .where').textContent];
            """,
            key,
        )

    def test_look_ahead_and_modes(self):
        b = self.browser
        self.open_setlist("Concert")
        self.button("Play").click()
        self.wait(lambda: self.where() == "Piece 1 of 4 · Overture · page 1 of 2", "the first piece")
        # Every turn, within a piece and into the next one, shows a page
        # already drawn.
        assert self.turn_at_once("ArrowRight") == ["2", "Piece 1 of 4 · Overture · page 2 of 2"]
        assert self.turn_at_once("ArrowRight") == ["1", "Piece 2 of 4 · Aria · page 1 of 3"]
        assert self.turn_at_once("ArrowLeft") == ["2", "Piece 1 of 4 · Overture · page 2 of 2"]
        assert self.turn_at_once("ArrowRight") == ["1", "Piece 2 of 4 · Aria · page 1 of 3"]

        # The controls went away with the turns; a key brings them back.
        assert not self.control_shown("Night")
        self.key("c")
        self.wait(lambda: self.control_shown("Night"), "the controls back by a key")
        light = self.dark_pixels(1)
        self.control("Night").click()
        filtered = b.execute_script(
            "return getComputedStyle(document.querySelector('.reader-view canvas.page')).filter;"
        )
        assert "invert(1)" in filtered, filtered
        self.control("Night").click()

        # Half-page turns: page 1, then its lower half over the top of page
        # 2, then page 2.
        self.control("Half-page turns").click()
        stage = b.find_element(By.CSS_SELECTOR, ".reader-view .stage")
        ActionChains(b).move_to_element_with_offset(stage, stage.size["width"] // 4, 0).click().perform()
        self.wait(lambda: self.where() == "Piece 2 of 4 · Aria · page 1 of 3, turning to 2", "half a turn on")
        halves = b.execute_script(
            "return [...document.querySelectorAll('.half-clip canvas')].map((c) => c.dataset.page);"
        )
        assert halves == ["1", "2"], halves
        assert b.find_element(By.CSS_SELECTOR, ".pages").get_attribute("data-half") == "true"
        assert self.turn_at_once("ArrowRight") == ["2", "Piece 2 of 4 · Aria · page 2 of 3"]
        assert self.turn_at_once("ArrowLeft")[1] == "Piece 2 of 4 · Aria · page 1 of 3, turning to 2"
        self.key("c")
        self.control("Half-page turns").click()
        assert light > 2000

        # Encore is gone from the server: it says so, and the turns pass it.
        self.key(Keys.END)
        self.key(Keys.ARROW_RIGHT)
        self.wait(lambda: self.where() == "Piece 3 of 4 · Finale · page 1 of 2", "the third piece")
        self.key(Keys.ARROW_RIGHT)
        self.key(Keys.ARROW_RIGHT)
        self.wait(lambda: self.where() == "Piece 4 of 4 · Encore · cannot be opened", "the missing piece named")
        self.wait_text("This score cannot be shown")
        self.key(Keys.ARROW_LEFT)
        self.wait(lambda: self.where() == "Piece 3 of 4 · Finale · page 2 of 2", "back past it")

    def live_canvases(self):
        """The canvases in the page that still hold pixels, counted from the
        browser's heap (those let go have no size)."""
        b = self.browser
        b.execute_cdp_cmd("HeapProfiler.collectGarbage", {})
        proto = b.execute_cdp_cmd("Runtime.evaluate", {"expression": "HTMLCanvasElement.prototype"})["result"]["objectId"]
        found = b.execute_cdp_cmd("Runtime.queryObjects", {"prototypeObjectId": proto})["objects"]["objectId"]
        counted = b.execute_cdp_cmd(
            "Runtime.callFunctionOn",
            {
                "objectId": found,
                "functionDeclaration": "function () { return this.filter((c) => c.width > 0 && c.height > 0).length; }",
                "returnByValue": True,
            },
        )
        return counted["result"]["value"]

    def test_pages_let_go(self):
        """Reading through a long score keeps only a few drawn pages, not
        every page turned through, also with the drawing ahead off."""
        b = self.browser
        token = self.api.login("carla", "secret3")
        sheet = self.api.upload(token, "Long sonata", make_pdf(40))
        self.open_as("carla", "secret3")
        for lookahead in ("off", "on"):
            b.execute_script("localStorage.setItem('mirabend.reader.lookahead', arguments[0]);", lookahead)
            b.get(f"{FRONT}/#/score/{sheet['uuid']}?page=1")
            b.refresh()
            for page in range(1, 31):
                if page > 1:
                    self.key(Keys.ARROW_RIGHT)
                self.wait(lambda: b.find_elements(By.CSS_SELECTOR, f'.pages[data-drawn="{page}"]'), f"page {page} drawn")
            if lookahead == "on":
                self.wait(lambda: b.find_elements(By.CSS_SELECTOR, '.pages[data-ahead="ready"]'), "the pages drawn ahead")
            live = self.live_canvases()
            assert 1 <= live <= 10, f"{live} drawn pages held after 30 turns, look-ahead {lookahead}"
        b.execute_script("localStorage.removeItem('mirabend.reader.lookahead');")

    def control_shown(self, label):
        labels = self.browser.find_elements(By.XPATH, f"//label[normalize-space()={json.dumps(label)}]")
        return any(l.is_displayed() for l in labels)

    def test_grid(self):
        """Thumbnails are drawn only for the cards in view, kept on the
        device, and shown from there after a reload."""
        b = self.browser
        db = sqlite3.connect(os.path.join(self.dir, "server", "mirabend.db"), timeout=30)
        columns = [r[1] for r in db.execute("PRAGMA table_info(sheets)") if r[1] != "id"]
        picks = ", ".join("?" if c in ("uuid", "title") else f"`{c}`" for c in columns)
        sql = f"INSERT INTO sheets ({', '.join(f'`{c}`' for c in columns)}) SELECT {picks} FROM sheets WHERE uuid = ?"
        order = [c for c in columns if c in ("uuid", "title")]
        rows = [(str(__import__("uuid").uuid4()), f"Study {i:03d}") for i in range(300)]
        db.executemany(sql, [tuple(r[0] if c == "uuid" else r[1] for c in order) + (self.sheets["Aria"]["uuid"],) for r in rows])
        db.commit()
        db.close()

        self.open_as("carla", "secret3")
        # The search stays in the address, so the reload shows the same cards.
        self.search("Study")
        self.wait(lambda: "Study" in self.status() or "300 of" in self.status(), "the studies found")
        self.control("View").send_keys("Grid")
        self.wait(lambda: len(b.find_elements(By.CSS_SELECTOR, ".thumb.drawn")) >= 4, "the first thumbnails")
        visible = b.execute_script(
            """
            const list = document.querySelector('.library-view .list').getBoundingClientRect();
            return [...document.querySelectorAll('.thumb img')].filter((img) => {
              const r = img.getBoundingClientRect();
              // The page scrolls, not the list: what is in the window.
              return r.bottom > Math.max(list.top, 0) && r.top < Math.min(list.bottom, innerHeight);
            }).length;
            """
        )
        self.wait(lambda: len(b.find_elements(By.CSS_SELECTOR, ".thumb.drawn")) >= visible, "every visible thumbnail")
        fetched = self.quiet_fetches()
        kept = b.execute_async_script(
            """
            const done = arguments[0];
            const open = indexedDB.open('mirabend-thumbnails');
            open.onsuccess = () => {
              const req = open.result.transaction('thumbs').objectStore('thumbs').count();
              req.onsuccess = () => { open.result.close(); done(req.result); };
            };
            open.onerror = () => done(-1);
            """
        )
        assert 0 < visible <= kept < 60, f"{kept} thumbnails drawn for {visible} visible cards of 300"
        b.refresh()
        self.wait(lambda: len(b.find_elements(By.CSS_SELECTOR, ".thumb.drawn")) >= visible, "the thumbnails after a reload")
        again = self.quiet_fetches()
        assert again == fetched, "thumbnails kept on the device were fetched again"
        self.control("View").send_keys("List")

    def quiet_fetches(self):
        """The number of score fetches in the server's log, once it has
        stopped growing for a second."""
        count, since = -1, time.monotonic()
        while time.monotonic() - since < 1:
            now = sum(1 for l in self.server_log().splitlines() if "/api/sheets/get/" in l)
            if now != count:
                count, since = now, time.monotonic()
            time.sleep(0.1)
        return count

    def test_cancel_upload(self):
        b = self.browser
        self.open_as("carla", "secret3")
        before = len(self.api_list())
        self.button("Upload a score").click()
        form = self.region("Upload a score")
        self.fill(form, {"Title": "Too long to wait for"})
        self.choose_file(form, make_pdf(2, padding=3 * 1024 * 1024), "long.pdf")
        # 256 KiB a second: the upload takes a dozen seconds.
        self.network(upload=256 * 1024)
        try:
            self.button("Upload", form).click()
            self.wait(lambda: "%)" in form.text and "(0%)" not in form.text, "the upload under way")
            self.button("Cancel upload", form).click()
            self.wait(lambda: "The upload was cancelled." in form.text, "the upload cancelled")
        finally:
            self.network()
        assert self.control("Title", form).get_attribute("value") == "Too long to wait for"
        assert not self.button_shown("Cancel upload", form)
        assert len(self.api_list()) == before, "a cancelled upload left a sheet"

    def test_log_out_while_keeping_a_setlist(self):
        """Logging out with "remove" while a setlist is being kept offline
        stops the whole of it: the keep under way, and the sheets after it,
        which are not fetched and kept afresh once the removal is done."""
        b = self.browser
        token = self.api.login("carla", "secret3")
        titles = ("Long prelude", "Long fugue")
        for title in titles:
            self.api.upload(token, title, make_pdf(2, padding=3 * 1024 * 1024))
        self.open_as("carla", "secret3")
        self.add_to_setlist(titles[0], "Long programme", new=True)
        self.add_to_setlist(titles[1], "Long programme")
        self.open_setlist("Long programme")
        progress = lambda: b.execute_script("return document.querySelector('.setlist-view .progress-text').textContent;")
        # 256 KiB a second: each keep takes a dozen seconds.
        self.network(download=256 * 1024)
        try:
            self.button("Keep this setlist offline").click()
            self.wait(lambda: progress().startswith("Keeping 1 of 2") and "(0%)" not in progress(), "the first keep under way")
            # The keep goes on in the library, where the logout is.
            self.button("Setlists").click()
            self.button("Library").click()
            self.button("Log out").click()
            self.button("Remove and log out").click()
            self.wait_text("You have logged out.")
        finally:
            self.network()
        # With the network whole again, a keep that went on to the next
        # sheet would finish it at once; the setlist's keep says when it
        # has ended either way.
        self.wait(lambda: not progress().startswith("Keeping "), f"the setlist's keep ended (it says {progress()!r})")
        left = b.execute_async_script(
            """
            const done = arguments[arguments.length - 1];
            (async () => {
              const found = [];
              for (const name of await caches.keys()) {
                if (name.startsWith('mirabend-shell-')) continue;
                const n = (await (await caches.open(name)).keys()).length;
                if (n) found.push(`${name}: ${n}`);
              }
              for (const info of await indexedDB.databases()) found.push(info.name);
              return found;
            })().then(done, (e) => done([String(e)]));
            """
        )
        assert left == [], f"kept after the logout: {left}"

    def test_log_out_while_drawing_thumbnails(self):
        """Logging out with "remove" while first pages are still being drawn
        for the grid: none of them is written to the device afterwards, and
        their score is not read on with the last user's token."""
        b = self.browser
        self.open_as("carla", "secret3")
        # Cards the grid check did not draw.
        self.search("Study 29")
        self.wait(lambda: "Study 295" in self.titles(), "the later studies found")
        uuids = b.execute_script("return [...document.querySelectorAll('.library-view li.sheet')].map((li) => li.dataset.uuid);")
        fetched = lambda: b.execute_script(
            "return performance.getEntriesByType('resource').filter((e) => arguments[0].some((u) => e.name.includes(u))).length;",
            uuids,
        )
        before = fetched()
        # Every range pdf.js asks for takes a second to come.
        self.network(latency=1000)
        try:
            self.control("View").send_keys("Grid")
            self.wait(lambda: fetched() > before, "a first page being read", 40)
            self.button("Log out").click()
            self.button("Remove and log out").click()
            self.wait_text("You have logged out.", 40)
        finally:
            self.network()
        after = fetched()
        # With the network whole again, a drawing let go on would finish in
        # a moment and keep its thumbnail.
        until = time.monotonic() + 3
        while time.monotonic() < until:
            kept = b.execute_async_script(
                """
                const done = arguments[arguments.length - 1];
                indexedDB.databases().then((all) => done(all.map((d) => d.name)), (e) => done([String(e)]));
                """
            )
            assert "mirabend-thumbnails" not in kept, f"a thumbnail kept after the logout: {kept}"
            time.sleep(0.1)
        assert fetched() == after, "the score was read on after the logout"
        b.get(FRONT + "/")
        self.wait(lambda: self.region("Log in"), "the login")

    def api_list(self):
        token = self.api.login("carla", "secret3")
        status, data = self.api.call("GET", "/api/sheets/list", headers={"Authorization": f"Bearer {token}"})
        assert status == 200, status
        return json.loads(data)["sheets"]

    def button_shown(self, name, scope):
        return any(e.is_displayed() for e in scope.find_elements(By.XPATH, f".//button[normalize-space()={json.dumps(name)}]"))


if __name__ == "__main__":
    sys.exit(harness.main(Suite))
