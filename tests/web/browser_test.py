#!/usr/bin/python3
"""The web client in a real browser: accounts, upload, search, the reader,
downloads, user text shown as text, the end of a token, and a large library.

    browser_test.py --server build/mirabend --root . --out build/tests/web
"""

import json
import os
import re
import sys
import time
import uuid as uuidlib

import harness
from harness import FRONT, KEY, XSS_TITLE, claims, make_token
from make_pdf import make_pdf

from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys


class Suite(harness.Harness):
    def __init__(self, args):
        super().__init__(args)
        self.small = make_pdf(3)
        self.large = make_pdf(4, padding=4 * 1024 * 1024)

    def prepare(self):
        assert self.api.register("bob", "secret2") == 201

    def checks(self):
        return [
            self.test_accounts,
            self.test_upload,
            self.test_find,
            self.test_reader_and_download,
            self.test_user_text_is_text,
            self.test_token_end,
            self.test_large_library,
            self.test_scanned_score,
        ]

    # --- the checks --------------------------------------------------------

    def test_accounts(self):
        b = self.browser
        b.get(FRONT + "/")
        create = self.region("Create an account")
        self.fill(create, {"User name": "anna", "E-mail address": "anna@example.com", "Password": "secret1"})
        self.button("Create account", create).click()
        self.wait_text("Account created for anna")
        self.assert_labelled()

        self.fill(create, {"User name": "anna", "E-mail address": "anna@example.com", "Password": "secret1"})
        self.button("Create account", create).click()
        self.wait_text("User already exists")

        # The validator's lines land beside the fields they name.
        self.fill(create, {"User name": "ben", "E-mail address": "ben@example", "Password": "12345"})
        self.button("Create account", create).click()
        self.wait(lambda: self.control("Password", create).get_attribute("aria-invalid") == "true", "the field messages")
        for label, words in (("E-mail address", "e-mail address such as"), ("Password", "at least 6 characters")):
            field = self.control(label, create)
            message = b.find_element(By.ID, field.get_attribute("aria-describedby")).text
            assert words in message.lower(), (label, message)
        assert self.control("User name", create).get_attribute("aria-invalid") is None

        login = self.region("Log in")
        self.fill(login, {"User name": "anna", "Password": "wrong-password"})
        self.button("Log in", login).click()
        self.wait_text("Invalid credentials")

        self.fill(login, {"User name": "anna", "Password": "secret1"})
        self.control("Keep me logged in", login).click()
        self.button("Log in", login).click()
        self.wait_text("Logged in as anna")
        kept = b.execute_script(
            "return [localStorage.getItem(arguments[0]) !== null, sessionStorage.getItem(arguments[0]) !== null];", KEY
        )
        assert kept == [True, False], kept

        self.button("Log out").click()
        self.button("Keep and log out").click()
        self.wait_text("You have logged out.")
        assert b.execute_script("return localStorage.getItem(arguments[0]);", KEY) is None

        self.fill(self.region("Log in"), {"User name": "anna", "Password": "secret1"})
        self.button("Log in", self.region("Log in")).click()
        self.wait_text("Logged in as anna")
        kept = b.execute_script(
            "return [localStorage.getItem(arguments[0]) !== null, sessionStorage.getItem(arguments[0]) !== null];", KEY
        )
        assert kept == [False, True], kept

    def test_upload(self):
        self.open_as("anna", "secret1")
        self.button("Upload a score").click()
        form = self.region("Upload a score")
        self.assert_labelled()

        # A name without ".pdf" is refused before anything is sent.
        uploads_before = self.server_log().count('"/api/sheets/upload"')
        self.fill(form, {"Title": "Notes"})
        self.choose_file(form, self.small, "notes.txt")
        self.button("Upload", form).click()
        self.wait_text('"notes.txt" is not accepted')
        time.sleep(0.3)
        assert self.server_log().count('"/api/sheets/upload"') == uploads_before

        for title, composer, content, name in (
            ("Cello Suite No. 1", "J. S. Bach", self.small, "cello.pdf"),
            ("Large score", "Gustav Mahler", self.large, "large.pdf"),
        ):
            self.fill(form, {"Title": title, "Composer": composer, "Description": f"{title} for the test"})
            self.choose_file(form, content, name)
            self.button("Upload", form).click()
            self.wait_text(f'"{title}" is in the library.', 60)
            bar = form.find_element(By.CSS_SELECTOR, "progress")
            assert bar.get_attribute("value") == "100", bar.get_attribute("value")
            assert "(100%)" in form.text, form.text
            self.wait(lambda: title in self.titles(), f"{title!r} in the list")

    def test_find(self):
        bob = self.api.login("bob", "secret2")
        self.api.upload(bob, "Ave Maria", self.small, composer="Franz Schubert", description="for Dvořák's choir")
        self.open_as("anna", "secret1")
        every = set(self.titles())
        assert {"Cello Suite No. 1", "Large score", "Ave Maria"} <= every, every

        for words, expected in (
            ("bach", {"Cello Suite No. 1"}),  # composer, any case
            ("BOB", {"Ave Maria"}),  # owner
            ("dvorak choir", {"Ave Maria"}),  # description, without accents, every word
            ("for the test", {"Cello Suite No. 1", "Large score"}),
            ("no such piece", set()),
        ):
            self.search(words)
            self.wait(lambda: set(self.titles()) == expected, f"search {words!r} to show {expected}")
        self.wait_text('No sheet matches "no such piece"')
        self.search("")

        self.control("Mine only").click()
        self.wait(lambda: set(self.titles()) == {"Cello Suite No. 1", "Large score"}, "only anna's sheets")
        user_id = claims(self.api.login("anna", "secret1"))["user_id"]
        assert f'"/api/sheets/list?user_id={user_id}"' in self.server_log()
        self.control("Mine only").click()
        self.wait(lambda: "Ave Maria" in self.titles(), "every sheet again")

        sort = self.control("Sort by")
        sort.send_keys("Title")
        self.wait(lambda: self.titles()[:3] == ["Ave Maria", "Cello Suite No. 1", "Large score"], "sorted by title")

    def test_reader_and_download(self):
        b = self.browser
        self.open_as("anna", "secret1")
        self.search("Large score")
        self.wait(lambda: self.titles() == ["Large score"], "the large score alone")
        uuid = b.find_element(By.CSS_SELECTOR, ".library-view li").get_attribute("data-uuid")
        self.button("Large score").click()

        reader = self.wait_region("Large score")
        self.wait(lambda: b.find_elements(By.CSS_SELECTOR, '.pages[data-drawn="1"]'), "page 1 drawn")
        assert "Page 1 of 4" in reader.text, reader.text
        self.assert_labelled()
        dark_1 = self.dark_pixels(1)
        assert dark_1 > 2000, f"page 1 looks blank ({dark_1} dark pixels)"

        # pdf.js read the file by ranges, through the front, with the token in a header.
        log = self.server_log()
        ranged = [l for l in log.splitlines() if f'"/api/sheets/get/{uuid}"' in l and "| 206 |" in l]
        assert ranged, "no 206 answer for the large score in the server's log"

        b.switch_to.active_element.send_keys(Keys.ARROW_RIGHT)
        self.wait(lambda: b.find_elements(By.CSS_SELECTOR, '.pages[data-drawn="2"]'), "page 2 drawn")
        assert "Page 2 of 4" in reader.text, reader.text
        dark_2 = self.dark_pixels(2)
        assert dark_2 > 2000 and dark_2 != dark_1, (dark_1, dark_2)
        b.switch_to.active_element.send_keys(Keys.PAGE_DOWN)
        self.wait(lambda: "Page 3 of 4" in reader.text, "page 3 by PageDown")
        b.switch_to.active_element.send_keys(Keys.ARROW_LEFT)
        self.wait(lambda: "Page 2 of 4" in reader.text, "page 2 again by ArrowLeft")

        # A tap on the right half turns forward, on the left half back.
        stage = b.find_element(By.CSS_SELECTOR, ".reader-view .stage")
        width = stage.size["width"]
        for offset, expected in ((width // 4, "Page 3 of 4"), (-width // 4, "Page 2 of 4")):
            ActionChains(b).move_to_element_with_offset(stage, offset, 0).click().perform()
            self.wait(lambda: expected in reader.text, f"{expected} after a tap")

        # Landscape shows two pages side by side, starting on an odd one.
        b.set_window_size(1400, 900)
        try:
            self.wait(lambda: b.find_elements(By.CSS_SELECTOR, '.pages[data-drawn="1,2"]'), "pages 1 and 2 side by side")
            assert "Pages 1–2 of 4" in reader.text, reader.text
            b.switch_to.active_element.send_keys(Keys.SPACE)
            self.wait(lambda: b.find_elements(By.CSS_SELECTOR, '.pages[data-drawn="3,4"]'), "pages 3 and 4 by space")
        finally:
            b.set_window_size(900, 1200)

        # Turning put the controls away; a tap at the top edge brings them back.
        assert not self.button_shown("Download", reader), "the controls stayed over the score"
        ActionChains(b).move_to_element_with_offset(stage, 0, -stage.size["height"] // 2 + 10).click().perform()
        self.wait(lambda: self.button_shown("Download", reader), "the controls back after a tap at the top edge")
        self.button("Download", reader).click()
        path = self.wait(lambda: self.downloaded(), "the download", 30)
        assert re.fullmatch(r"\d+_\d+(_\d+)?\.pdf", os.path.basename(path)), path
        with open(path, "rb") as f:
            assert f.read() == self.large, "the downloaded file differs from the upload"

        with open(self.front_log, "rb") as f:
            front = f.read().decode(errors="replace")
        token = b.execute_script("return JSON.parse(sessionStorage.getItem(arguments[0])).token;", KEY)
        assert token.split(".")[2] not in front, "the token is in the front's access log"
        assert f"/api/sheets/get/{uuid} " in front

        # pdf.js and the page kept within the front's Content-Security-Policy.
        blocked = [e["message"] for e in b.get_log("browser") if "Content Security Policy" in e["message"]]
        assert not blocked, blocked

        self.button("Library").click()
        self.wait(lambda: self.titles() == ["Large score"], "back in the library")

    def button_shown(self, name, scope):
        q = json.dumps(name)
        return any(e.is_displayed() for e in scope.find_elements(By.XPATH, f".//button[normalize-space()={q}]"))

    def downloaded(self):
        names = [n for n in os.listdir(self.downloads) if not n.endswith(".crdownload")]
        if not names:
            return None
        path = os.path.join(self.downloads, names[0])
        # Chromium renames the file into place once it is complete.
        return path if os.path.getsize(path) == len(self.large) else None

    def test_user_text_is_text(self):
        b = self.browser
        bob = self.api.login("bob", "secret2")
        self.api.upload(bob, XSS_TITLE, self.small, composer="<b>bold</b>", description="<script>alert(2)</script>")
        self.open_as("anna", "secret1")
        self.search("onerror")
        self.wait(lambda: self.titles() == [XSS_TITLE], "the title shown as typed")
        row = b.find_element(By.CSS_SELECTOR, ".library-view li")
        assert "<b>bold</b>" in row.text and "<script>alert(2)</script>" in row.text, row.text
        assert not b.find_elements(By.CSS_SELECTOR, "#app img, #app b, #app script")
        self.button(XSS_TITLE).click()
        self.wait(lambda: b.find_elements(By.CSS_SELECTOR, '.pages[data-drawn="1"]'), "the score drawn")
        assert b.find_element(By.CSS_SELECTOR, ".reader-view h1").text == XSS_TITLE
        assert not b.find_elements(By.CSS_SELECTOR, "#app img")
        assert b.execute_script("return window.__alerts;") == []
        try:
            b.switch_to.alert
            raise AssertionError("an alert is open")
        except NoAlertPresentException:
            pass
        # The score opened with the page to itself; "c" brings the controls.
        b.switch_to.active_element.send_keys("c")
        self.button("Library").click()

    def test_token_end(self):
        b = self.browser
        user_id = claims(self.api.login("anna", "secret1"))["user_id"]
        # Each token's exp counts from the moment it is stored, so the time
        # the cases before it took on a loaded machine never eats into the
        # last one's life.
        for what, exp_in, key, wait, note in (
            ("expired before the page opened", -60, None, 0, "expired"),
            ("refused by the server", 3600, "another key", 0, "no longer accepts"),
            # The page ends the session by itself when exp comes.
            ("expiring while open", 10, None, 10, "expired"),
        ):
            b.get(FRONT + "/")
            claim = {"exp": int(time.time()) + exp_in, "user_id": user_id}
            token = make_token(claim, key) if key else make_token(claim)
            b.execute_script(
                "sessionStorage.setItem(arguments[0], JSON.stringify({token: arguments[1], username: 'anna'}));", KEY, token
            )
            b.get(FRONT + "/")
            if wait:
                self.wait_text("Logged in as anna")
            self.wait(lambda: note in self.text() and self.region("Log in"), f"the login with a note, {what}", 15 + wait)
            assert b.execute_script("return sessionStorage.getItem(arguments[0]);", KEY) is None, what

    def test_large_library(self):
        """Ten thousand sheets: the list builds only the rows in view, and
        scrolling reaches the last one."""
        import sqlite3

        b = self.browser
        token = self.open_as("anna", "secret1")
        db = sqlite3.connect(os.path.join(self.dir, "server", "mirabend.db"), timeout=30)
        columns = [r[1] for r in db.execute("PRAGMA table_info(sheets)") if r[1] != "id"]
        template = db.execute("SELECT uuid FROM sheets WHERE title = 'Cello Suite No. 1'").fetchone()[0]
        picks = ", ".join("?" if c in ("uuid", "title") else f"`{c}`" for c in columns)
        rows = [(str(uuidlib.uuid4()), f"Etude {i:05d}") for i in range(10000)]
        sql = f"INSERT INTO sheets ({', '.join(f'`{c}`' for c in columns)}) SELECT {picks} FROM sheets WHERE uuid = ?"
        order = [c for c in columns if c in ("uuid", "title")]
        db.executemany(sql, [tuple(r[0] if c == "uuid" else r[1] for c in order) + (template,) for r in rows])
        db.commit()
        db.close()
        del token

        b.refresh()
        self.wait(lambda: re.search(r"\b10,0\d\d sheets\b", self.status()), "ten thousand sheets listed", 60)
        self.control("Sort by").send_keys("Title")
        built = len(b.find_elements(By.CSS_SELECTOR, ".library-view li"))
        assert 0 < built < 100, f"{built} rows built for 10,000 sheets"
        # The page scrolls as a whole, the list with it.
        b.execute_script("window.scrollTo(0, document.documentElement.scrollHeight);")
        self.wait(lambda: "Large score" in self.titles()[-3:] or "Etude 09999" in self.titles(), "the end of the list")
        self.search("etude 09999")
        self.wait(lambda: self.titles() == ["Etude 09999"], "one etude found among ten thousand")

    def test_scanned_score(self):
        """A scanned score, each page's dictionary an image apart: the
        reader asks the server for them all in a few requests of many ranges
        (pdf.js alone asks for each one in turn before the first page), and
        every page comes right."""
        b = self.browser
        pages = 24
        sheet = self.api.upload(self.api.login("bob", "secret2"), "Scanned partita", make_pdf(pages, scanned=48 * 1024))
        self.open_as("bob", "secret2")
        self.search("Scanned partita")
        self.wait(lambda: self.titles() == ["Scanned partita"], "the scanned score alone")
        self.button("Scanned partita").click()
        reader = self.wait_region("Scanned partita")
        self.wait(lambda: b.find_elements(By.CSS_SELECTOR, '.pages[data-drawn="1"]'), "page 1 drawn")
        requests = [l for l in self.server_log().splitlines() if f'"/api/sheets/get/{sheet["uuid"]}"' in l]
        assert all("| 206 |" in l for l in requests), requests
        assert len(requests) <= 8, f"{len(requests)} requests before page 1 of {pages}"
        first = self.dark_pixels(1)
        assert first > 2000, first
        b.switch_to.active_element.send_keys(Keys.END)
        self.wait(lambda: b.find_elements(By.CSS_SELECTOR, f'.pages[data-drawn="{pages}"]'), "the last page drawn")
        assert f"Page {pages} of {pages}" in reader.text, reader.text
        # Page N has N bars: the last page is not the first one again.
        last = self.dark_pixels(pages)
        assert last > first, (first, last)


if __name__ == "__main__":
    sys.exit(harness.main(Suite))
