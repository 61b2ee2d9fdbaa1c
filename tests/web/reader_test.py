#!/usr/bin/python3
"""The reader's tools in a real browser: crop to the ink (automatic, kept
per score, and set by dragging the frame's edges), zoom by keys with
panning by drag, bookmarks found from another page, jumps followed and gone
back from, all kept on the device, carried in a shared setlist's link to a
fresh browser profile, and removed by logging out with "remove".

    reader_test.py --server build/mirabend --root . --out build/tests/web
"""

import base64
import json
import sys
import time

import harness
from harness import FRONT, XSS_TITLE
from make_pdf import make_pdf

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

# The bounds of a page canvas's dark pixels, in CSS pixels: { left, top,
# right, bottom, width, height } of the ink and the canvas's own size.
INK_SCRIPT = """
const c = document.querySelector('.reader-view canvas.page[data-page="' + arguments[0] + '"]');
if (!c) return null;
const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
let x0 = c.width, y0 = c.height, x1 = -1, y1 = -1;
for (let y = 0; y < c.height; y += 1) for (let x = 0; x < c.width; x += 1) {
  const i = (y * c.width + x) * 4;
  if (d[i + 3] > 0 && d[i] < 100 && d[i + 1] < 100 && d[i + 2] < 100) {
    if (x < x0) x0 = x; if (x > x1) x1 = x; if (y < y0) y0 = y; if (y > y1) y1 = y;
  }
}
const k = c.getBoundingClientRect().width / c.width;
return { left: x0 * k, top: y0 * k, right: (c.width - 1 - x1) * k, width: (x1 - x0 + 1) * k, height: (y1 - y0 + 1) * k,
         canvas: c.getBoundingClientRect().width };
"""


class Suite(harness.Harness):
    def prepare(self):
        assert self.api.register("flo", "secret6") == 201
        assert self.api.register("gus", "secret7") == 201
        token = self.api.login("flo", "secret6")
        self.wide = self.api.upload(token, "Wide margins", make_pdf(3, ink=0.6))
        self.five = self.api.upload(token, "Five pages", make_pdf(5))

    def checks(self):
        return [
            self.test_crop,
            self.test_zoom_keys_and_panning,
            self.test_bookmark,
            self.test_jump_and_back,
            self.test_shared_link_carries_them,
            self.test_offline,
            self.test_storage_switched_off,
            self.test_logout_removes_them,
        ]

    # --- helpers -----------------------------------------------------------

    def open_score(self, sheet, page=1):
        self.browser.get(f"{FRONT}/#/score/{sheet['uuid']}?page={page}")
        self.drawn(page)

    def ink(self, page=1):
        return self.browser.execute_script(INK_SCRIPT, str(page))

    def controls_out(self):
        """The controls shown, as a tap at the top edge brings them."""
        if "bare" in self.browser.find_element(By.CSS_SELECTOR, ".reader-view").get_attribute("class"):
            self.key("c")
        self.wait(lambda: "bare" not in self.browser.find_element(By.CSS_SELECTOR, ".reader-view").get_attribute("class"), "the controls")

    def dialog(self):
        return self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, ".reader-view dialog[open]"), "a dialog")[0]

    def tap_page(self, page, fx, fy):
        """A tap at a fraction of the page canvas's width and height."""
        c = self.browser.find_element(By.CSS_SELECTOR, f'.reader-view canvas.page[data-page="{page}"]')
        w, h = c.size["width"], c.size["height"]
        ActionChains(self.browser).move_to_element_with_offset(c, int(w * (fx - 0.5)), int(h * (fy - 0.5))).click().perform()

    def add_bookmark(self, name):
        self.controls_out()
        self.button("Add bookmark").click()
        dialog = self.dialog()
        self.fill(dialog, {"Name": name})
        self.button("Add", dialog).click()
        self.wait(lambda: not self.browser.find_elements(By.CSS_SELECTOR, ".reader-view dialog[open]"), "the dialog closed")

    def add_jump(self, label, to, fx, fy, page):
        self.controls_out()
        self.button("Add jump").click()
        dialog = self.dialog()
        self.fill(dialog, {"Written on the page": label, "Goes to page": str(to)})
        self.button("Place on the page", dialog).click()
        self.wait_text(f'Tap where "{label}" is written on the page')
        self.tap_page(page, fx, fy)
        return self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, ".page-layer .jump"), "the jump's area")[0]

    # --- the checks --------------------------------------------------------

    def test_crop(self):
        b = self.browser
        self.open_as("flo", "secret6")
        b.set_window_size(768, 1024)
        self.open_score(self.wide)
        plain = self.ink()
        self.controls_out()
        self.control("Crop margins").click()
        self.wait(lambda: self.ink()["width"] >= plain["width"] * 1.15, "the ink drawn larger")
        cropped = self.ink()
        assert cropped["height"] >= plain["height"] * 1.15, (plain, cropped)
        # Cropped to the ink with a little room left, not into it.
        assert 2 <= cropped["left"] <= 0.05 * cropped["canvas"], cropped

        # Kept for the score: after a reload, and on the next page, drawn
        # ahead cropped.
        b.refresh()
        self.drawn(1)
        self.wait(lambda: self.ink()["width"] >= plain["width"] * 1.15, "the crop after a reload")
        self.controls_out()
        assert self.control("Crop margins").is_selected()
        self.key(" ")
        self.drawn(2)
        assert self.ink(2)["width"] >= plain["width"] * 1.15, self.ink(2)

        # By hand: the right edge dragged into the music, then kept.
        self.controls_out()
        self.button("Adjust crop").click()
        self.wait(lambda: abs(self.ink(2)["width"] - plain["width"]) < 3, "the page shown whole for adjusting")
        handle = self.button("Right edge of the crop")
        ActionChains(b).drag_and_drop_by_offset(handle, -int(plain["canvas"] * 0.3), 0).perform()
        self.button("Done").click()
        self.wait(lambda: self.ink(2)["right"] < 2, "the music cut at the dragged edge")
        b.refresh()
        self.drawn(2)
        self.wait(lambda: self.ink(2)["right"] < 2, "the frame set by hand after a reload")

        self.controls_out()
        self.control("Crop margins").click()
        self.wait(lambda: abs(self.ink(2)["width"] - plain["width"]) < 3, "the whole page again")

    def test_zoom_keys_and_panning(self):
        b = self.browser
        self.open_score(self.five)
        width = lambda: b.find_element(By.CSS_SELECTOR, '.reader-view canvas.page[data-page="1"]').size["width"]
        fit = width()
        stage = b.find_element(By.CSS_SELECTOR, ".reader-view .stage")
        for keys, factor in (("+", 1.25), ("+", 1.5625), ("-", 1.25), ("0", 1), ("-", 1), ("=", 1.25)):
            self.key(keys)
            self.wait(lambda: abs(width() - fit * factor) <= 2, f"the page at {factor} of its fit after {keys!r}")
        self.key("+")
        self.wait(lambda: abs(width() - fit * 1.5625) <= 2, "zoomed in twice")
        # A drag pans the zoomed page and turns nothing.
        ActionChains(b).move_to_element(stage).click_and_hold().move_by_offset(-120, -150).release().perform()
        time.sleep(0.3)
        left, top = b.execute_script("const s = arguments[0]; return [s.scrollLeft, s.scrollTop];", stage)
        assert left > 50 and top > 50, (left, top)
        assert b.find_element(By.CSS_SELECTOR, ".reader-view .pages").get_attribute("data-drawn") == "1"
        # The zoom stays through a turn; 0 fits again.
        self.key(" ")
        self.drawn(2)
        assert abs(b.find_element(By.CSS_SELECTOR, '.reader-view canvas.page[data-page="2"]').size["width"] - fit * 1.5625) <= 2
        self.key("0")
        self.wait(lambda: abs(b.find_element(By.CSS_SELECTOR, '.reader-view canvas.page[data-page="2"]').size["width"] - fit) <= 2, "fit again")
        # Two fingers moving apart zoom in (touches from the browser's input
        # pipeline, as a tablet sends them), and turn nothing.
        box = stage.rect
        cx, cy = box["x"] + box["width"] / 2, box["y"] + box["height"] / 2
        touch = lambda kind, d: b.execute_cdp_cmd("Input.dispatchTouchEvent", {
            "type": kind,
            "touchPoints": [] if kind == "touchEnd" else [{"x": cx - d, "y": cy, "id": 1}, {"x": cx + d, "y": cy, "id": 2}],
        })
        touch("touchStart", 50)
        for d in (70, 90, 110):
            touch("touchMove", d)
        touch("touchEnd", 0)
        page2 = lambda: b.find_element(By.CSS_SELECTOR, '.reader-view canvas.page[data-page="2"]').size["width"]
        self.wait(lambda: page2() >= fit * 1.8, "the page zoomed by the pinch")
        self.drawn(2)
        time.sleep(0.3)
        assert b.find_element(By.CSS_SELECTOR, ".reader-view .pages").get_attribute("data-drawn") == "2"
        self.key("0")
        self.wait(lambda: abs(page2() - fit) <= 2, "fit after the pinch")

    def test_bookmark(self):
        b = self.browser
        self.open_score(self.five, 3)
        self.add_bookmark("Coda")
        self.add_bookmark(XSS_TITLE)
        self.key(Keys.HOME)
        self.drawn(1)
        self.controls_out()
        self.button("Bookmarks").click()
        dialog = self.dialog()
        names = [e.text for e in dialog.find_elements(By.CSS_SELECTOR, "button.go")]
        assert names == ["Coda, page 3", f"{XSS_TITLE}, page 3"], names
        assert not b.find_elements(By.CSS_SELECTOR, ".reader-view dialog img"), "a name became markup"
        self.button("Coda, page 3", dialog).click()
        self.drawn(3)
        # Kept on the device: there after a reload, and one goes when deleted.
        b.refresh()
        self.drawn(3)
        self.controls_out()
        self.button("Bookmarks").click()
        dialog = self.dialog()
        self.button(f"Delete bookmark: {XSS_TITLE}", dialog).click()
        self.wait(lambda: [e.text for e in dialog.find_elements(By.CSS_SELECTOR, "button.go")] == ["Coda, page 3"], "one bookmark left")
        self.button("Close", dialog).click()

    def test_jump_and_back(self):
        b = self.browser
        self.open_score(self.five, 5)
        area = self.add_jump("D.S.", 2, 0.8, 0.85, 5)
        assert area.text == "D.S."
        # The jump's area lies where it was tapped, on page 5 only.
        box = b.execute_script("return arguments[0].parentElement.getBoundingClientRect().toJSON();", area)
        mid = area.location["x"] + area.size["width"] / 2 - box["x"]
        assert 0.7 < mid / box["width"] < 0.9, (mid, box)
        area.click()
        self.drawn(2)
        assert not b.find_elements(By.CSS_SELECTOR, ".page-layer .jump"), "page 2 shows page 5's jump"
        self.button("Back").click()
        self.drawn(5)
        assert not self.browser.find_element(By.CSS_SELECTOR, ".jump-back").is_displayed()
        # Kept: followed again after a reload, and Back as many times as jumped.
        b.refresh()
        self.drawn(5)
        self.button("D.S.: to page 2").click()
        self.drawn(2)
        self.key(" ")
        self.drawn(3)
        self.button("Back").click()
        self.drawn(5)

    def test_shared_link_carries_them(self):
        """A setlist's link carries each sheet's bookmarks and jumps; on a
        fresh profile the imported setlist plays through the jump and on to
        the next piece."""
        b = self.browser
        b.get(FRONT + "/#/setlists")
        self.fill(self.region("New setlist"), {"New setlist": "Gig"})
        self.button("Create").click()
        self.wait(lambda: b.find_element(By.CSS_SELECTOR, ".setlist-view h1").text == "Gig", "the new setlist")
        b.get(FRONT + "/#/library")
        for title in ("Five pages", "Wide margins"):
            self.wait(lambda: title in self.titles(), f"{title} listed")
            self.button(f"Add to setlist: {title}").click()
            dialog = self.wait(lambda: b.find_elements(By.CSS_SELECTOR, "dialog[open]"), "the add dialog")[0]
            self.button("Add", dialog).click()
            self.wait_text(f'"{title}" is in the setlist "Gig".')
        b.get(FRONT + "/#/setlists")
        self.button("Gig").click()
        self.wait(lambda: "Wide margins" in self.text(), "the setlist")
        self.button("Share").click()
        link = self.control("Link to this setlist").get_attribute("value")
        code = link.split("#/import/")[1]
        data = json.loads(base64.urlsafe_b64decode(code + "=" * (-len(code) % 4)))
        first, second = data["s"]
        assert first[0] == self.five["uuid"] and first[2]["b"] == [[3, "Coda"]], first
        assert [j[0] for j in first[2]["j"]] == [5] and first[2]["j"][0][5:] == [2, "D.S."], first
        assert len(second) == 2, second

        mine = self.browser
        self.browser = self.new_browser()
        try:
            self.open_as("gus", "secret7")
            self.browser.get(link)
            self.wait_text('Imported "Gig" with 2 of 2 sheets.')
            self.button("Play").click()
            self.drawn(1)
            self.controls_out()
            self.button("Bookmarks").click()
            dialog = self.dialog()
            self.button("Coda, page 3", dialog).click()
            self.drawn(3)
            for page in (4, 5):
                self.key(" ")
                self.drawn(page)
            self.button("D.S.: to page 2").click()
            self.drawn(2)
            self.button("Back").click()
            self.drawn(5)
            self.key(" ")
            self.wait(lambda: "Piece 2 of 2 · Wide margins" in self.browser.find_element(By.CSS_SELECTOR, ".reader-view .where").get_attribute("textContent"),
                      "the next piece after the jump's way")
            assert not self.browser.find_element(By.CSS_SELECTOR, ".jump-back").is_displayed()
        finally:
            self.browser.quit()
            self.browsers.remove(self.browser)
            self.browser = mine

    def test_offline(self):
        """A kept score opened without a network has its bookmarks and jumps."""
        b = self.browser
        b.get(FRONT + "/#/library")
        self.wait(lambda: b.execute_script("return navigator.serviceWorker.controller !== null;"), "the worker in control")
        row = lambda: [li for li in b.find_elements(By.CSS_SELECTOR, ".library-view li.sheet")
                       if li.find_element(By.CSS_SELECTOR, "button.title").text == "Five pages"]
        self.control("Keep on this device", self.wait(row, "the row")[0]).click()
        self.wait(lambda: "On this device" in row()[0].text, "the score kept")
        self.network(offline=True)
        try:
            b.get(f"{FRONT}/#/score/{self.five['uuid']}?page=1")
            b.refresh()
            self.drawn(1)
            self.controls_out()
            self.button("Bookmarks").click()
            self.button("Coda, page 3", self.dialog()).click()
            self.drawn(3)
            self.browser.get(f"{FRONT}/#/score/{self.five['uuid']}?page=5")
            self.drawn(5)
            self.button("D.S.: to page 2").click()
            self.drawn(2)
        finally:
            self.network()

    def test_storage_switched_off(self):
        """Where the browser keeps nothing for the site, the score reads
        uncropped and unmarked, and a bookmark says it is not kept."""
        first = self.browser
        self.browser = b = self.new_browser(storage=False)
        try:
            self.open_as("flo", "secret6")
            self.open_score(self.five)
            self.add_bookmark("Coda")
            self.wait_text("This is not kept on this device: Storage is switched off.")
            uncaught = [e["message"] for e in b.get_log("browser") if "Uncaught" in e["message"]]
            assert not uncaught, uncaught
        finally:
            b.quit()
            self.browsers.remove(b)
            self.browser = first

    def test_logout_removes_them(self):
        b = self.browser
        count = """
        const done = arguments[arguments.length - 1];
        indexedDB.databases().then((dbs) => done(dbs.map((d) => d.name)));
        """
        assert "mirabend-places" in b.execute_async_script(count)
        b.get(FRONT + "/#/library")
        self.wait(lambda: self.titles(), "the library")
        self.button("Log out").click()
        self.button("Remove and log out").click()
        self.wait_text("You have logged out.")
        assert "mirabend-places" not in b.execute_async_script(count)


if __name__ == "__main__":
    sys.exit(harness.main(Suite))
