#!/usr/bin/python3
"""The reader's pencil: a pen stroke (pointer events of type pen, sent
through the browser's input pipeline) kept across a reload on its page
only, undone and redone, erased, hidden; a finger turning pages while a
stylus marks, and marking without a stylus ended by Done; the marks in
place at another size, at Night and with half-page turns, offline and in
a setlist; a file of marks taken to a fresh browser, and files for
another score or damaged refused; a marked copy uploaded to the library,
whose PDF carries the ink and the texts (in any script) where they were
drawn; logging out with "remove" leaves no marks.

    pencil_test.py --server build/mirabend --root . --out build/tests/web
"""

import base64
import glob
import json
import os
import shutil
import subprocess
import sys
import time

import harness
from harness import FRONT
from make_pdf import make_pdf

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

USER = "anna"
PASSWORD = "secret1"
TITLE = "Serenade for strings"
OTHER = "Second serenade"
# Texts pencilled into a marked copy, the height (share of the page) each
# is placed at, and whether the copy keeps it as text: the PDF's standard
# fonts write the first; the second they cannot, and it must not come out
# as "?".
COPY_TEXTS = [("ritardando — poco", 0.6, True), ("Dvořák — ř", 0.8, False)]

# The red ink on a page canvas: how many pixels, and their centre as a share
# of the canvas's width and height.
RED_PROBE = """
const c = document.querySelector('.reader-view canvas.page[data-page="' + arguments[0] + '"]');
if (!c || !c.width) return null;
const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
let n = 0, sx = 0, sy = 0;
for (let i = 0; i < d.length; i += 4) {
  if (d[i] > 150 && d[i + 1] < 110 && d[i + 2] < 110) {
    const p = i / 4;
    n++; sx += p % c.width; sy += Math.floor(p / c.width);
  }
}
return n ? [n, sx / n / c.width, sy / n / c.height] : [0, 0, 0];
"""

# The box of the dark ink on a page canvas, in shares of its size.
INK_BOX = """
const c = document.querySelector('.reader-view canvas.page[data-page="' + arguments[0] + '"]');
const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
let x0 = c.width, y0 = c.height, x1 = -1, y1 = -1;
for (let y = 0; y < c.height; y++) for (let x = 0; x < c.width; x++) {
  const i = (y * c.width + x) * 4;
  if (d[i] < 90 && d[i + 1] < 90 && d[i + 2] < 90 && d[i + 3] > 128) {
    if (x < x0) x0 = x; if (x > x1) x1 = x; if (y < y0) y0 = y; if (y > y1) y1 = y;
  }
}
return [x0 / c.width, y0 / c.height, (x1 + 1) / c.width, (y1 + 1) / c.height];
"""

# The box of the blue ink within the band of heights y0..y1 (shares) of a
# page canvas, in shares of its size, or null where there is none.
BLUE_BOX = """
const c = document.querySelector('.reader-view canvas.page[data-page="' + arguments[0] + '"]');
if (!c || !c.width) return null;
const top = Math.floor(arguments[1] * c.height), bottom = Math.ceil(arguments[2] * c.height);
const d = c.getContext('2d').getImageData(0, top, c.width, bottom - top).data;
let x0 = c.width, y0 = c.height, x1 = -1, y1 = -1;
for (let i = 0; i < d.length; i += 4) {
  if (d[i + 2] > 150 && d[i] < 90 && d[i + 1] < 130) {
    const x = (i / 4) % c.width, y = top + Math.floor(i / 4 / c.width);
    if (x < x0) x0 = x; if (x > x1) x1 = x; if (y < y0) y0 = y; if (y > y1) y1 = y;
  }
}
return x1 < 0 ? null : [x0 / c.width, y0 / c.height, (x1 + 1) / c.width, (y1 + 1) / c.height];
"""

# The red ink in a screenshot (a PNG, base64) as a person sees it, after
# the page's filters: how many pixels, their centre as a share of the
# shot's width and height, their mean luminance and that of the rest.
SHOT_RED = """
const done = arguments[arguments.length - 1];
const bytes = Uint8Array.from(atob(arguments[0]), (ch) => ch.charCodeAt(0));
createImageBitmap(new Blob([bytes], { type: 'image/png' })).then((img) => {
  const c = new OffscreenCanvas(img.width, img.height);
  const ctx = c.getContext('2d');
  ctx.drawImage(img, 0, 0);
  const d = ctx.getImageData(0, 0, c.width, c.height).data;
  const lum = (i) => 0.2126 * d[i] + 0.7152 * d[i + 1] + 0.0722 * d[i + 2];
  let n = 0, sx = 0, sy = 0, ink = 0, rest = 0;
  for (let i = 0; i < d.length; i += 4) {
    if (d[i] > 100 && d[i] > d[i + 1] + 50 && d[i] > d[i + 2] + 40) {
      const p = i / 4;
      n++; sx += p % c.width; sy += Math.floor(p / c.width); ink += lum(i);
    } else rest += lum(i);
  }
  const others = d.length / 4 - n;
  done(n ? [n, sx / n / c.width, sy / n / c.height, ink / n, rest / others] : [0, 0, 0, 0, rest / others]);
}, (e) => done(String(e)));
"""

MARKS_DBS = """
const done = arguments[arguments.length - 1];
(async () => {
  const found = {};
  for (const info of await indexedDB.databases()) {
    if (!info.name.includes('marks')) continue;
    const db = await new Promise((ok, fail) => {
      const req = indexedDB.open(info.name);
      req.onsuccess = () => ok(req.result);
      req.onerror = () => fail(req.error);
    });
    let count = 0;
    for (const store of db.objectStoreNames) {
      count += await new Promise((ok) => {
        const req = db.transaction(store).objectStore(store).count();
        req.onsuccess = () => ok(req.result);
      });
    }
    db.close();
    found[info.name] = count;
  }
  return found;
})().then(done, (e) => done({ error: String(e) }));
"""


def share_code(name, sheets):
    text = json.dumps({"n": name, "s": [[s["uuid"], s["title"]] for s in sheets]})
    return base64.urlsafe_b64encode(text.encode()).rstrip(b"=").decode()


class Suite(harness.Harness):
    def prepare(self):
        assert self.api.register(USER, PASSWORD) == 201
        self.token = self.api.login(USER, PASSWORD)
        self.pdf = make_pdf(3)
        self.score = self.api.upload(self.token, TITLE, self.pdf, composer="Dvořák", description="Op. 22")
        self.other = self.api.upload(self.token, OTHER, make_pdf(2), composer="Tchaikovsky")
        # The music in the middle of the page, wide margins around it.
        self.wide = self.api.upload(self.token, "Wide margins", make_pdf(2, ink=0.6))

    def checks(self):
        return [
            self.test_pen_stroke,
            self.test_finger_turns_and_mouse_mode,
            self.test_sizes,
            self.test_modes,
            self.test_offline_and_setlist,
            self.test_export_import,
            self.test_marked_copy,
            self.test_logout_removes_marks,
        ]

    # --- helpers -----------------------------------------------------------

    def red(self, page):
        return self.browser.execute_script(RED_PROBE, page) or [0, 0, 0]

    def wait_red(self, page, present, what):
        return self.wait(lambda: (r := self.red(page)) and ((r[0] > 20) == present) and r, what)

    def controls(self):
        b = self.browser
        if b.execute_script("return document.querySelector('.reader-view').classList.contains('bare');"):
            self.browser.find_element(By.CSS_SELECTOR, ".reader-view .stage").send_keys("c")

    def pencil(self):
        self.controls()
        self.button("Pencil").click()
        self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, ".reader-view.marking"), "the pencil's tools")
        # The page is laid out anew above the tools.
        time.sleep(0.3)
        self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, ".pages[data-drawn]"), "the page laid out again")

    def tool(self, name):
        self.button(name, self.browser.find_element(By.CSS_SELECTOR, ".pencil")).click()

    def point(self, page, x, y):
        """The viewport point at shares (x, y) of page `page`'s canvas."""
        r = self.browser.execute_script(
            "const r = document.querySelector('.reader-view canvas.page[data-page=\"' + arguments[0] + '\"]')"
            ".getBoundingClientRect(); return [r.left, r.top, r.width, r.height];",
            page,
        )
        return r[0] + r[2] * x, r[1] + r[3] * y

    def stroke(self, page, start, end, kind="pen", steps=12, to_page=None):
        """A stroke from `start` to `end` (shares of the page, or of
        `to_page` for the end) with a stylus (`kind` "pen") or a mouse."""
        b = self.browser
        (x0, y0), (x1, y1) = self.point(page, *start), self.point(to_page or page, *end)
        extra = {"pointerType": kind, "force": 0.6} if kind == "pen" else {}
        send = lambda kind_, x, y, buttons: b.execute_cdp_cmd(
            "Input.dispatchMouseEvent",
            {"type": kind_, "x": x, "y": y, "button": "left", "buttons": buttons, "clickCount": 1, **extra},
        )
        send("mouseMoved", x0, y0, 0)
        send("mousePressed", x0, y0, 1)
        for i in range(1, steps + 1):
            send("mouseMoved", x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps, 1)
        send("mouseReleased", x1, y1, 0)

    def tap(self, page, at, kind="mouse"):
        self.stroke(page, at, at, kind, steps=0)

    def finger(self, page, at):
        """A tap of a finger (touch events)."""
        x, y = self.point(page, *at)
        for kind, points in (("touchStart", [{"x": x, "y": y}]), ("touchEnd", [])):
            self.browser.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": kind, "touchPoints": points})

    def done(self):
        self.tool("Done")
        self.wait(lambda: not self.browser.find_elements(By.CSS_SELECTOR, ".reader-view.marking"), "marking ended")
        self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, ".pages[data-drawn]"), "the page laid out again")

    def ink_width(self, page):
        """The dark ink's width on the page, in CSS pixels."""
        box = self.browser.execute_script(INK_BOX, page)
        return (box[2] - box[0]) * self.browser.find_element(By.CSS_SELECTOR, f'.reader-view canvas.page[data-page="{page}"]').size["width"]

    def red_mark(self, sheet, start=(0.3, 0.35), end=(0.6, 0.35), kind="pen"):
        """Opens `sheet` and draws a red stroke on page 1."""
        self.read(sheet)
        self.drawn("1")
        self.pencil()
        self.tool("Colour Red")
        self.stroke(1, start, end, kind)
        return self.wait_red(1, True, "the red stroke on page 1")

    def clear_marks(self):
        self.browser.execute_async_script(
            "const done = arguments[0]; const r = indexedDB.deleteDatabase('mirabend-marks');"
            "r.onsuccess = r.onerror = r.onblocked = () => done();"
        )

    # --- the checks --------------------------------------------------------

    def test_pen_stroke(self):
        b = self.browser
        self.open_as(USER, PASSWORD)
        self.read(self.score)
        self.drawn("1")
        assert self.red(1)[0] == 0
        self.pencil()
        self.tool("Colour Red")
        self.stroke(1, (0.3, 0.35), (0.6, 0.35))
        n, x, y = self.wait_red(1, True, "ink on page 1")
        assert abs(x - 0.45) < 0.03 and abs(y - 0.35) < 0.03, (x, y)
        # The live ink is gone once the stroke is in the page.
        assert b.execute_script("return document.querySelector('.pencil-ink').hidden;")

        b.execute_script("document.querySelector('.reader-view .stage').focus();")
        ActionChains(b).key_down(Keys.CONTROL).send_keys("z").key_up(Keys.CONTROL).perform()
        self.wait_red(1, False, "the stroke undone")
        ActionChains(b).key_down(Keys.CONTROL).key_down(Keys.SHIFT).send_keys("z").key_up(Keys.SHIFT).key_up(Keys.CONTROL).perform()
        self.wait_red(1, True, "the stroke redone")
        assert "Page 1" in self.where(), self.where()
        b.refresh()
        self.drawn("1")
        n2, x2, y2 = self.wait_red(1, True, "the stroke after a reload")
        assert abs(x2 - x) < 0.01 and abs(y2 - y) < 0.01, ((x, y), (x2, y2))
        b.find_element(By.CSS_SELECTOR, ".reader-view .stage").send_keys(Keys.ARROW_RIGHT)
        self.drawn("2")
        assert self.red(2)[0] == 0, "page 2 has ink of its own"
        b.find_element(By.CSS_SELECTOR, ".reader-view .stage").send_keys(Keys.ARROW_LEFT)
        self.drawn("1")
        self.wait_red(1, True, "the stroke back on page 1")

        self.pencil()
        self.tool("Eraser")
        self.stroke(1, (0.45, 0.25), (0.45, 0.45))
        self.wait_red(1, False, "the stroke erased")
        self.tool("Undo")
        self.wait_red(1, True, "the erasing undone")

        self.done()
        self.controls()
        self.control("Hide marks").click()
        self.wait_red(1, False, "the marks hidden")
        self.control("Hide marks").click()
        self.wait_red(1, True, "the marks shown again")

    def test_finger_turns_and_mouse_mode(self):
        b = self.browser
        self.read(self.other)
        self.drawn("1")
        self.pencil()
        # A stylus hovering over the page shows there is one: from then on a
        # finger (or a mouse) on the page turns it, and draws nothing.
        x, y = self.point(1, 0.5, 0.5)
        b.execute_cdp_cmd("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": x, "y": y, "pointerType": "pen"})
        self.finger(1, (0.8, 0.5))
        self.drawn("2")
        assert self.red(2)[0] == 0
        self.tap(2, (0.2, 0.5))
        self.drawn("1")
        self.done()

        # Without a stylus (a fresh page), marking is a mode: the mouse
        # draws until Done, and a tap then turns again.
        b.refresh()
        self.drawn("1")
        self.pencil()
        self.tool("Colour Red")
        self.stroke(1, (0.2, 0.6), (0.5, 0.6), kind="mouse")
        self.wait_red(1, True, "the mouse's stroke")
        self.tool("Fermata")
        self.tap(1, (0.8, 0.5))
        time.sleep(0.3)
        assert "Page 1" in self.where(), self.where()
        # A text, typed in its dialog, placed where the page was tapped.
        before = self.red(1)[0]
        self.tool("Text")
        self.tap(1, (0.5, 0.85))
        dialog = self.wait(lambda: b.find_elements(By.CSS_SELECTOR, "dialog[open]"), "the text's dialog")[0]
        self.fill(dialog, {"Text on the page": "watch!"})
        self.button("Place", dialog).click()
        self.wait(lambda: self.red(1)[0] > before + 20 and self.red(1)[2] > 0.6, "the text on the page")
        self.done()
        self.tap(1, (0.8, 0.5))
        self.drawn("2")

        # With keys only: a sign chosen with Enter is moved by the arrows,
        # which turn no page meanwhile, and placed with Enter.
        self.pencil()
        self.tool("Colour Red")
        self.button("Fingering 3").send_keys(Keys.ENTER)
        self.wait_text("Arrow keys move the mark")
        keys = ActionChains(b)
        for _ in range(2):
            keys.key_down(Keys.SHIFT).send_keys(Keys.ARROW_DOWN).key_up(Keys.SHIFT)
        for _ in range(3):
            keys.key_down(Keys.SHIFT).send_keys(Keys.ARROW_RIGHT).key_up(Keys.SHIFT)
        keys.send_keys(Keys.ENTER).perform()
        _, x, y = self.wait_red(2, True, "the sign placed with keys")
        assert abs(x - 0.65) < 0.03 and abs(y - 0.6) < 0.03, (x, y)
        assert "Page 2" in self.where(), self.where()
        self.done()

    def on_music(self, page):
        """The red ink's centre as a share of the box of the page's dark ink
        (the music), which is the same on the page at any size and crop."""
        r = self.red(page)
        box = self.browser.execute_script(INK_BOX, page)
        return ((r[1] - box[0]) / (box[2] - box[0]), (r[2] - box[1]) / (box[3] - box[1]))

    def test_sizes(self):
        """A mark made at 1024x768 lies on the same spot of the music at
        768x1024, and with the margins cropped."""
        b = self.browser
        self.clear_marks()
        b.refresh()
        try:
            self.size(1024, 768)
            self.read(self.wide)
            self.drawn("1,2")
            self.pencil()
            self.tool("Colour Red")
            self.stroke(1, (0.35, 0.5), (0.55, 0.5))
            self.wait_red(1, True, "the stroke at 1024x768")
            at = self.on_music(1)
            # A stroke that runs off page 1 far over page 2 is kept along
            # the edge, and spoils none of the page's marks.
            self.tool("Colour Blue")
            self.stroke(1, (0.8, 0.8), (0.95, 0.8), to_page=2)
            time.sleep(0.3)
            self.done()
            b.refresh()
            self.drawn("1,2")
            self.wait_red(1, True, "the stroke after a reload")

            def same(what):
                self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, ".pages[data-drawn]"), "the page laid out")
                self.wait_red(1, True, f"the stroke {what}")
                now = self.on_music(1)
                assert abs(now[0] - at[0]) < 0.01 and abs(now[1] - at[1]) < 0.01, (what, at, now)

            self.size(768, 1024)
            b.execute_script("window.dispatchEvent(new Event('resize'));")
            time.sleep(0.4)
            same("at 768x1024")
            plain = self.ink_width(1)
            self.controls()
            self.control("Crop margins").click()
            self.wait(lambda: self.ink_width(1) > 1.15 * plain, "the page cropped")
            same("with crop on")
            stage = b.find_element(By.CSS_SELECTOR, ".reader-view .stage")
            wide = b.find_element(By.CSS_SELECTOR, '.reader-view canvas.page[data-page="1"]').size["width"]
            b.execute_script("arguments[0].focus();", stage)
            ActionChains(b).send_keys("+").perform()
            self.wait(lambda: b.find_element(By.CSS_SELECTOR, '.reader-view canvas.page[data-page="1"]').size["width"] > wide * 1.2,
                      "the page zoomed")
            same("zoomed, with crop on")
            ActionChains(b).send_keys("0").perform()
            self.controls()
            self.control("Crop margins").click()
        finally:
            b.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def seen_red(self, page):
        """The red ink of page `page` on the screen (a screenshot of the part
        of its canvas in view): how many pixels, their centre as a share of
        the whole canvas, their luminance and the rest's."""
        r = self.browser.execute_script(
            "const c = document.querySelector('.reader-view canvas.page[data-page=\"' + arguments[0] + '\"]');"
            "const a = c.getBoundingClientRect(), b = c.parentElement.closest('.half-clip, .stage').getBoundingClientRect();"
            "const x0 = Math.max(a.left, b.left, 0), y0 = Math.max(a.top, b.top, 0);"
            "const x1 = Math.min(a.right, b.right, innerWidth), y1 = Math.min(a.bottom, b.bottom, innerHeight);"
            "return [a.left, a.top, a.width, a.height, x0, y0, x1 - x0, y1 - y0];",
            page,
        )
        left, top, width, height, x, y, w, h = r
        shot = self.browser.execute_cdp_cmd(
            "Page.captureScreenshot", {"format": "png", "clip": {"x": x, "y": y, "width": w, "height": h, "scale": 1}}
        )
        n, sx, sy, ink, rest = self.browser.execute_async_script(SHOT_RED, shot["data"])
        return n, (x - left + sx * w) / width, (y - top + sy * h) / height, ink, rest

    def test_modes(self):
        """A stroke drawn on page 1 at Night and with half-page turns (on
        the page's lower half, shown over the next one's top) lies where it
        was drawn, on the page and on the screen."""
        b = self.browser
        for mode in ("Night", "Half-page turns"):
            self.clear_marks()
            b.refresh()
            self.read(self.score)
            self.drawn("1")
            self.controls()
            self.control(mode).click()
            try:
                if mode == "Half-page turns":
                    b.find_element(By.CSS_SELECTOR, ".reader-view .stage").send_keys(Keys.ARROW_RIGHT)
                    self.drawn("1,2")
                self.pencil()
                self.tool("Colour Red")
                self.stroke(1, (0.3, 0.75), (0.6, 0.75))
                self.wait_red(1, True, f"the stroke with {mode}")
                self.done()
                if mode == "Half-page turns":
                    assert b.find_element(By.CSS_SELECTOR, ".pages").get_attribute("data-half") == "true"
                _, x, y = self.red(1)
                seen = self.seen_red(1)
                assert abs(x - 0.45) < 0.02 and abs(y - 0.75) < 0.02, (mode, x, y)
                assert seen[0] > 20 and abs(seen[1] - x) < 0.02 and abs(seen[2] - y) < 0.02, (mode, (x, y), seen)
                if mode == "Night":
                    # Red still, and light against the dark page.
                    assert seen[3] - seen[4] > 80, seen
            finally:
                self.controls()
                self.control(mode).click()

    def test_offline_and_setlist(self):
        b = self.browser
        self.clear_marks()
        b.refresh()
        self.red_mark(self.score, (0.2, 0.2), (0.4, 0.2))
        self.done()
        self.red_mark(self.other, (0.5, 0.8), (0.8, 0.8))
        self.done()

        b.get(FRONT + "/#/import/" + share_code("Concert", [self.score, self.other]))
        self.wait(lambda: "/setlist/" in b.current_url, "the setlist taken in")
        setlist = b.current_url.split("/setlist/")[1].split("/")[0].split("?")[0]
        b.execute_script("location.hash = arguments[0];", f"#/setlist/{setlist}/play?piece=1&page=1")
        self.drawn("1")
        _, x, y = self.wait_red(1, True, "the first piece's mark")
        assert y < 0.3, y
        stage = b.find_element(By.CSS_SELECTOR, ".reader-view .stage")
        for _ in range(3):
            stage.send_keys(Keys.ARROW_RIGHT)
            time.sleep(0.3)
        self.wait(lambda: "Piece 2 of 2" in self.where() and "page 1 of" in self.where(), "the second piece")
        self.drawn("1")
        _, x, y = self.wait_red(1, True, "the second piece's own mark")
        assert y > 0.7, y

        # Kept, and offline: the marks are on the page.
        b.execute_script("location.hash = '#/library';")
        self.wait(lambda: TITLE in self.titles(), "the library")
        row = lambda: [li for li in b.find_elements(By.CSS_SELECTOR, ".library-view li.sheet")
                       if li.find_element(By.CSS_SELECTOR, "button.title").text == TITLE][0]
        self.control("Keep on this device", row()).click()
        self.wait(lambda: "On this device" in row().text, "the score kept")
        self.network(offline=True)
        try:
            self.read(self.score)
            self.drawn("1")
            self.wait_red(1, True, "the mark offline")
        finally:
            self.network()

    def test_export_import(self):
        b = self.browser
        self.read(self.score)
        self.drawn("1")
        before = self.wait_red(1, True, "the mark to export")
        for old in glob.glob(os.path.join(self.downloads, "*.json")):
            os.remove(old)
        self.controls()
        self.button("Export marks").click()
        self.wait(lambda: glob.glob(os.path.join(self.downloads, "*(marks).json")), "the marks file")
        path = glob.glob(os.path.join(self.downloads, "*(marks).json"))[0]
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        assert data["score"] == self.score["uuid"] and data["pages"]["1"], data

        damaged = os.path.join(self.dir, "damaged.json")
        with open(damaged, "w") as f:
            f.write(json.dumps(data)[:-40])
        forged = os.path.join(self.dir, "forged.json")
        with open(forged, "w") as f:
            json.dump({**data, "pages": {"1": [{**data["pages"]["1"][0], "points": [["<b>", 1]]}]}}, f)
        another = os.path.join(self.dir, "another.json")
        with open(another, "w") as f:
            json.dump({**data, "score": self.other["uuid"], "title": OTHER}, f)
        large = os.path.join(self.dir, "large.json")
        with open(large, "w") as f:
            f.write(json.dumps(data)[:-1] + ', "padding": "' + "x" * (5 << 20) + '"}')
        texts = os.path.join(self.dir, "texts.json")
        with open(texts, "w") as f:
            mark = {"id": "t1", "kind": "text", "text": harness.XSS_TITLE, "colour": "#c0262d", "width": 1.6, "x": 0.5, "y": 0.9}
            json.dump({**data, "pages": {"2": [mark]}}, f)

        # A fresh browser, as another device.
        first = self.browser
        self.browser = self.new_browser()
        try:
            self.open_as(USER, PASSWORD)
            self.read(self.score)
            self.drawn("1")
            assert self.red(1)[0] == 0
            self.controls()
            picker = self.browser.find_element(By.CSS_SELECTOR, ".marks-row input[type=file]")
            note = lambda: self.browser.find_element(By.CSS_SELECTOR, ".marks-note").text
            for path, said in (
                (damaged, "is not a marks file of Mirabend, or it is damaged"),
                (forged, "is not a marks file of Mirabend, or it is damaged"),
                (another, f'These marks belong to another score ("{OTHER}")'),
                (large, "This file is too large for a file of marks"),
            ):
                picker.send_keys(path)
                self.wait(lambda: said in note(), f"{os.path.basename(path)} refused")
                assert self.red(1)[0] == 0
            picker.send_keys(glob.glob(os.path.join(self.downloads, "*(marks).json"))[0])
            self.wait(lambda: "imported" in note(), "the marks imported")
            _, x, y = self.wait_red(1, True, "the imported mark")
            assert abs(x - before[1]) < 0.01 and abs(y - before[2]) < 0.01, (before, x, y)
            self.browser.refresh()
            self.drawn("1")
            self.wait_red(1, True, "the imported mark after a reload")
            # A text mark is drawn as its characters; nothing of it runs.
            self.controls()
            self.browser.find_element(By.CSS_SELECTOR, ".marks-row input[type=file]").send_keys(texts)
            self.wait(lambda: "imported" in self.browser.find_element(By.CSS_SELECTOR, ".marks-note").text, "the text imported")
            self.browser.find_element(By.CSS_SELECTOR, ".reader-view .stage").send_keys(Keys.ARROW_RIGHT)
            self.drawn("2")
            self.wait_red(2, True, "the text drawn on page 2")
            assert not self.browser.find_elements(By.CSS_SELECTOR, "#app img"), "the text became markup"
            assert self.browser.execute_script("return window.__alerts.length;") == 0
        finally:
            self.browser.quit()
            self.browsers.remove(self.browser)
            self.browser = first

    def blue_box(self, page, y):
        return self.browser.execute_script(BLUE_BOX, page, y - 0.06, y + 0.06)

    def pdf_text(self, data):
        """The text items of each page of the PDF `data`, read by pdf.js."""
        path = os.path.join(self.dir, "copy.pdf")
        with open(path, "wb") as f:
            f.write(data)
        script = os.path.join(self.args.root, "tests", "web", "pdf_text.mjs")
        out = subprocess.run([shutil.which("node"), script, path], capture_output=True, check=True, timeout=60)
        return json.loads(out.stdout)

    def test_marked_copy(self):
        b = self.browser
        self.read(self.score)
        self.drawn("1")
        self.pencil()
        self.tool("Colour Blue")
        for text, y, _ in COPY_TEXTS:
            self.tool("Text")
            self.tap(1, (0.5, y), kind="pen")
            dialog = self.wait(lambda: b.find_elements(By.CSS_SELECTOR, "dialog[open]"), "the text's dialog")[0]
            self.fill(dialog, {"Text on the page": text})
            self.button("Place", dialog).click()
            self.wait(lambda: self.blue_box(1, y), f"{text!r} on the page")
        self.done()
        placed = {text: self.blue_box(1, y) for text, y, _ in COPY_TEXTS}
        _, x, y = self.wait_red(1, True, "the mark to flatten")
        self.controls()
        self.button("Upload a marked copy").click()
        dialog = self.wait(lambda: b.find_elements(By.CSS_SELECTOR, "dialog[open]"), "the upload dialog")[0]
        title = f"{TITLE} (marked by {USER})"
        self.wait(lambda: f'"{title}" is in the library.' in dialog.text, "the marked copy uploaded", 60)
        assert b.execute_script("return document.querySelector('dialog[open] progress').value;") == 100
        self.button("Close", dialog).click()

        status, body = self.api.call("GET", "/api/sheets/list", headers={"Authorization": f"Bearer {self.token}"})
        assert status == 200, status
        listing = json.loads(body)
        sheets = listing["sheets"] if isinstance(listing, dict) else listing
        copies = [s for s in sheets if s["title"] == title]
        assert len(copies) == 1, [s["title"] for s in sheets]
        copy = copies[0]
        assert copy["composer"] == self.score["composer"], copy
        assert self.score["uuid"] in copy["description"], copy["description"]
        # The original is untouched.
        status, original = self.api.call("GET", f"/api/sheets/get/{self.score['uuid']}",
                                         headers={"Authorization": f"Bearer {self.token}"})
        assert status == 200 and original == self.pdf, status
        status, marked = self.api.call("GET", f"/api/sheets/get/{copy['uuid']}",
                                       headers={"Authorization": f"Bearer {self.token}"})
        assert status == 200 and marked.startswith(b"%PDF") and marked != self.pdf

        # The copy, drawn by pdf.js in the reader (it has no marks of its
        # own on the device), carries the ink where it was drawn.
        b.execute_script("location.hash = '#/library';")
        self.wait(lambda: title in self.titles(), "the copy in the library")
        self.read(copy)
        self.drawn("1")
        _, x2, y2 = self.wait_red(1, True, "the ink in the copy")
        assert abs(x2 - x) < 0.015 and abs(y2 - y) < 0.015, ((x, y), (x2, y2))
        assert self.red(1)[0] > 0
        # Each text in its place, as written: what the standard fonts write
        # as text, the rest drawn as on the screen; none of it as "?".
        words = self.pdf_text(marked)[0]
        assert not any("?" in w for w in words), words
        for text, y, as_text in COPY_TEXTS:
            was, now = placed[text], self.blue_box(1, y)
            assert now, f"{text!r} not in the copy"
            centre = lambda box: ((box[0] + box[2]) / 2, (box[1] + box[3]) / 2)
            assert all(abs(a - b) < 0.015 for a, b in zip(centre(was), centre(now))), (text, was, now)
            if as_text:
                assert text in words, (text, words)
            else:
                assert abs((now[2] - now[0]) / (was[2] - was[0]) - 1) < 0.05, (text, was, now)
        b.execute_script("location.hash = '#/library';")

    def test_logout_removes_marks(self):
        b = self.browser
        self.read(self.score)
        self.drawn("1")
        self.wait_red(1, True, "the marks before the logout")
        b.execute_script("location.hash = '#/library';")
        self.wait(lambda: TITLE in self.titles(), "the library")
        found = b.execute_async_script(MARKS_DBS)
        assert found.get("mirabend-marks", 0) > 0, found
        self.button("Log out").click()
        self.button("Keep and log out").click()
        self.wait_text("You have logged out.")
        found = b.execute_async_script(MARKS_DBS)
        assert found.get("mirabend-marks", 0) > 0, f"kept marks gone: {found}"
        self.open_as(USER, PASSWORD)
        self.button("Log out").click()
        self.button("Remove and log out").click()
        self.wait_text("You have logged out.")
        found = b.execute_async_script(MARKS_DBS)
        assert not any(found.values()), f"marks left: {found}"


if __name__ == "__main__":
    sys.exit(harness.main(Suite))
