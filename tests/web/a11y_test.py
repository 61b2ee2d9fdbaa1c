#!/usr/bin/python3
"""axe-core (web/'s dev dependency) run in a real browser on every view of
the web client: the login, the library, the upload form, the reader (with
its controls, at Night, in stand mode, the pedal keys), the setlists and
one setlist. Any violation fails its view, with axe's own
words for it.

    a11y_test.py --server build/mirabend --root . --out build/tests/web
"""

import json
import os
import sys

import harness
from harness import FRONT
from make_pdf import make_pdf

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys


class Suite(harness.Harness):
    def prepare(self):
        assert self.api.register("erin", "secret5") == 201
        token = self.api.login("erin", "secret5")
        self.sheet = self.api.upload(token, "Nocturne", make_pdf(2), composer="Field", description="For the evening")
        with open(os.path.join(self.args.root, "web", "node_modules", "axe-core", "axe.min.js"), encoding="utf-8") as f:
            self.axe = f.read()

    def checks(self):
        return [self.test_login, self.test_library, self.test_upload, self.test_reader, self.test_setlists]

    def audit(self, view):
        """Runs axe on the page as it is and fails on any violation."""
        b = self.browser
        if not b.execute_script("return typeof window.axe === 'object';"):
            b.execute_script(self.axe)
        result = b.execute_async_script(
            """
            const done = arguments[arguments.length - 1];
            axe.run(document, { resultTypes: ['violations'] })
              .then((r) => done(JSON.stringify(r.violations.map((v) => ({
                id: v.id, impact: v.impact, help: v.help,
                nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' ') + ': ' + n.failureSummary) })))))
              .catch((e) => done(JSON.stringify([{ id: 'axe-failed', help: String(e), nodes: [] }])));
            """
        )
        violations = json.loads(result)
        assert not violations, f"{view}: " + json.dumps(violations, indent=1)

    def test_login(self):
        self.browser.get(FRONT + "/")
        self.region("Log in")
        self.audit("login")

    def test_library(self):
        self.open_as("erin", "secret5")
        self.wait(lambda: self.titles() == ["Nocturne"], "the library listed")
        self.audit("library")
        self.control("View").send_keys("Grid")
        self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, ".thumb.drawn"), "the first page's thumbnail")
        self.audit("library as a grid")
        self.control("View").send_keys("List")

    def test_upload(self):
        self.button("Upload a score").click()
        self.region("Upload a score")
        self.audit("upload")
        self.button("Close upload").click()

    def test_reader(self):
        b = self.browser
        self.button("Nocturne").click()
        self.wait(lambda: b.find_elements(By.CSS_SELECTOR, '.pages[data-drawn="1"]'), "the first page drawn")
        self.audit("reader as it opens")
        b.switch_to.active_element.send_keys(" ")
        self.wait(lambda: b.find_elements(By.CSS_SELECTOR, '.pages[data-drawn="2"]'), "the second page drawn")
        self.audit("reader with its controls put away")
        b.switch_to.active_element.send_keys("c")
        self.audit("reader with its controls")
        self.control("Night").click()
        self.audit("reader at Night")
        self.control("Night").click()
        self.button("Pencil").click()
        self.wait(lambda: b.find_elements(By.CSS_SELECTOR, ".reader-view.marking"), "the pencil's tools")
        self.audit("reader with the pencil's tools")
        self.button("Text").click()
        ActionChains(b).move_to_element(b.find_element(By.CSS_SELECTOR, ".reader-view canvas.page")).click().perform()
        self.wait(lambda: b.find_elements(By.CSS_SELECTOR, "dialog[open]"), "the pencil's text dialog")
        self.audit("the pencil's text dialog")
        self.button("Cancel").click()
        self.button("Done").click()
        b.switch_to.active_element.send_keys("c")
        self.control("Stand mode").click()
        b.switch_to.active_element.send_keys(Keys.ARROW_LEFT)
        self.wait(lambda: b.find_elements(By.CSS_SELECTOR, '.reader-view.stand.bare'), "stand mode with the controls away")
        self.audit("reader in stand mode")
        b.switch_to.active_element.send_keys("c")
        self.control("Stand mode").click()
        self.button("Pedal keys").click()
        self.wait(lambda: b.find_elements(By.CSS_SELECTOR, "dialog[open]"), "the pedal keys dialog")
        self.button("Learn next").click()
        self.audit("pedal keys dialog")
        self.button("Done").click()
        # The tools' dialogs, with a bookmark and a jump made through them.
        self.button("Add bookmark").click()
        dialog = self.wait(lambda: b.find_elements(By.CSS_SELECTOR, ".reader-view dialog[open]"), "the bookmark dialog")[0]
        self.audit("add bookmark dialog")
        self.fill(dialog, {"Name": "Coda"})
        self.button("Add", dialog).click()
        self.button("Add jump").click()
        dialog = self.wait(lambda: b.find_elements(By.CSS_SELECTOR, ".reader-view dialog[open]"), "the jump dialog")[0]
        self.audit("add jump dialog")
        self.fill(dialog, {"Written on the page": "D.S.", "Goes to page": "2"})
        self.button("Place on the page", dialog).click()
        b.switch_to.active_element.send_keys(Keys.ENTER)
        self.wait(lambda: b.find_elements(By.CSS_SELECTOR, ".page-layer .jump"), "the jump on the page")
        self.audit("reader with a jump on the page")
        b.switch_to.active_element.send_keys("c")
        self.button("Bookmarks").click()
        self.wait(lambda: b.find_elements(By.CSS_SELECTOR, ".reader-view dialog[open] button.go"), "the bookmarks listed")
        self.audit("bookmarks dialog")
        self.button("Close").click()
        self.button("Adjust crop").click()
        self.wait(lambda: b.find_elements(By.CSS_SELECTOR, ".crop-box"), "the crop's frame")
        self.audit("adjusting the crop")
        self.button("Cancel").click()
        self.button("D.S.: to page 2").click()
        self.wait(lambda: b.find_elements(By.CSS_SELECTOR, '.pages[data-drawn="2"]'), "the second page drawn")
        self.audit("reader with its controls put away and Back")

    def test_setlists(self):
        b = self.browser
        b.get(FRONT + "/#/setlists")
        self.region("New setlist")
        self.audit("setlists, none yet")
        self.fill(self.region("New setlist"), {"New setlist": "Evening"})
        self.button("Create").click()
        self.wait(lambda: b.find_element(By.CSS_SELECTOR, ".setlist-view h1").text == "Evening", "the new setlist")
        b.get(FRONT + "/#/library")
        self.wait(lambda: self.titles() == ["Nocturne"], "the library again")
        self.button("Add to setlist: Nocturne").click()
        self.wait(lambda: b.find_elements(By.CSS_SELECTOR, "dialog[open]"), "the add dialog")
        self.audit("add to setlist dialog")
        self.button("Add", b.find_element(By.CSS_SELECTOR, "dialog[open]")).click()
        self.wait_text('"Nocturne" is in the setlist "Evening".')
        b.get(FRONT + "/#/setlists")
        self.button("Evening").click()
        self.wait(lambda: "Nocturne" in self.text(), "the setlist with its sheet")
        self.button("Share").click()
        self.audit("setlist")


if __name__ == "__main__":
    sys.exit(harness.main(Suite))
