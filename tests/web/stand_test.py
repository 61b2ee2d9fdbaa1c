#!/usr/bin/python3
"""The client on a music stand, at the sizes it is held at (a tablet in
portrait and landscape, a phone): nothing covers the page, the reader's
messages lie on top, no text is clipped and no target is smaller than a
finger (a table over the views and sizes); the reader's settings kept
across a reload, for every score and for one; the keys and a learned
pedal key; the screen wake lock; stand mode; half-page turns with two
pages; a kept score downloaded offline; the offline note gone once the
server answers.

    stand_test.py --server build/mirabend --root . --out build/tests/web
"""

import contextlib
import os
import sys
import time

import harness
from harness import FRONT
from make_pdf import make_pdf

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

SIZES = ((768, 1024), (1024, 768), (390, 844))
TITLE = "Partita in a minor for the stand"
LONG_USER = "maximiliane_von_der_hohen_warte"

# What is wrong with the layout of the page as it is: texts cut by the box
# that holds them (or by themselves, but for the user's own words, which
# may end in an ellipsis), targets under 44 px, a page wider than the
# window. A tick box counts with its label, as one target.
LAYOUT_PROBE = """
const MIN = 44;
const problems = [];
const shown = (el) => el.checkVisibility({ checkVisibilityCSS: true }) && el.getClientRects().length > 0;
const name = (el) => (el.getAttribute('aria-label') || el.textContent || el.id || el.tagName).trim().slice(0, 40);
// The user's words: titles, names, descriptions.
const USER = '.title, .details, .description, .who, .reader-title, .kept-title, .kept-details, .where, .meta';
if (document.documentElement.scrollWidth > innerWidth + 1)
  problems.push(`the page is ${document.documentElement.scrollWidth} px wide in a window of ${innerWidth}`);
for (const el of document.querySelectorAll('#app *')) {
  if (!shown(el) || el.closest('canvas, .stage')) continue;
  const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
  if (!own) continue;
  const r = el.getBoundingClientRect();
  if (!el.closest(USER)) {
    if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== 'visible')
      problems.push(`"${name(el)}" cut at its own width`);
    for (let a = el.parentElement; a && a.id !== 'app'; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
      const box = a.getBoundingClientRect();
      // A box that scrolls shows what it cuts when scrolled to.
      if (a.scrollHeight > a.clientHeight + 1 && s.overflowY !== 'hidden') continue;
      if (r.top < box.top - 1 || r.bottom > box.bottom + 1 || r.left < box.left - 1 || r.right > box.right + 1)
        problems.push(`"${name(el)}" cut by its ${a.className || a.tagName}`);
      break;
    }
  }
}
for (const el of document.querySelectorAll('#app button, #app select, #app input, #app a[href], dialog[open] button')) {
  if (!shown(el)) continue;
  let r = el.getBoundingClientRect();
  let { left, top, right, bottom } = r;
  if (el.type === 'checkbox' || el.type === 'radio') {
    for (const label of el.labels) {
      const l = label.getBoundingClientRect();
      left = Math.min(left, l.left); top = Math.min(top, l.top);
      right = Math.max(right, l.right); bottom = Math.max(bottom, l.bottom);
    }
  }
  if (right - left < MIN - 0.5 || bottom - top < MIN - 0.5)
    problems.push(`"${name(el)}" is ${Math.round(right - left)}x${Math.round(bottom - top)} px`);
}
return [...new Set(problems)];
"""

# Points over the drawn pages that something else lies on.
COVERED_PROBE = """
const covered = [];
for (const c of document.querySelectorAll('.reader-view canvas.page')) {
  const r = c.getBoundingClientRect();
  const clip = c.parentElement.getBoundingClientRect();
  const top = Math.max(r.top, clip.top, 0), bottom = Math.min(r.bottom, clip.bottom, innerHeight);
  for (let i = 1; i < 10; i++) for (let j = 1; j < 10; j++) {
    const x = r.left + (r.width * i) / 10, y = top + ((bottom - top) * j) / 10;
    const hit = document.elementFromPoint(x, y);
    if (!hit || !hit.closest('.pages')) covered.push([Math.round(x), Math.round(y), hit ? (hit.className || hit.tagName) : null]);
  }
  // What lets taps through but is still drawn over the page, as a label.
  for (const el of document.querySelectorAll('.reader-view *')) {
    if (el.closest('.pages') || el.contains(c) || !el.firstChild) continue;
    const s = getComputedStyle(el);
    if (s.visibility !== 'visible' || Number(s.opacity) === 0 || s.display === 'none') continue;
    const o = el.getBoundingClientRect();
    if (o.width > 1 && o.height > 1 && o.left < r.right && o.right > r.left && o.top < Math.min(r.bottom, innerHeight) && o.bottom > Math.max(r.top, 0))
      covered.push([Math.round(o.left), Math.round(o.top), el.className || el.tagName]);
  }
}
return covered;
"""

# A stand-in for the screen wake lock that counts what is asked of it.
WAKE_LOCK = """
window.__wake = { requests: 0, releases: 0, held: 0 };
const sentinels = [];
Object.defineProperty(navigator, 'wakeLock', { configurable: true, value: {
  request(type) {
    window.__wake.requests += 1;
    window.__wake.held += 1;
    const listeners = [];
    const sentinel = {
      type, released: false,
      addEventListener(kind, fn) { if (kind === 'release') listeners.push(fn); },
      async release() {
        if (sentinel.released) return;
        sentinel.released = true;
        window.__wake.releases += 1;
        window.__wake.held -= 1;
        for (const fn of listeners) fn();
      },
    };
    sentinels.push(sentinel);
    window.__wakeSentinels = sentinels;
    return Promise.resolve(sentinel);
  },
}});
"""


class Suite(harness.Harness):
    def prepare(self):
        assert self.api.register(LONG_USER, "secret7") == 201
        token = self.api.login(LONG_USER, "secret7")
        self.score = self.api.upload(token, TITLE, make_pdf(6), composer="Johann Sebastian Bach",
                                     description="With the repeats written out, for a long evening")
        self.other = self.api.upload(token, "Short study", make_pdf(3), composer="Czerny")
        self.pdf = make_pdf(2)
        self.kept = self.api.upload(token, "Kept minuet", self.pdf, composer="Petzold")
        self.setlist = None

    def checks(self):
        return [
            self.test_layout,
            self.test_settings_kept,
            self.test_keys_and_pedal,
            self.test_wake_lock,
            self.test_stand_mode,
            self.test_half_turns_with_two_pages,
            self.test_kept_download_offline,
            self.test_offline_note_goes,
        ]

    # --- helpers -----------------------------------------------------------

    def library(self):
        b = self.browser
        b.execute_script("location.hash = '#/library';")
        self.wait(lambda: TITLE in self.titles(), "the library")

    def controls_shown(self):
        return self.browser.execute_script(
            "const v = document.querySelector('.reader-view'); return !v.hidden && !v.classList.contains('bare');"
        )

    @contextlib.contextmanager
    def landscape(self):
        """The score open at 1024x768, two pages side by side, with its
        controls out; the window and the settings as they were after."""
        b = self.browser
        self.size(1024, 768)
        try:
            self.read(self.score)
            self.drawn("1,2")
            self.key("c")
            yield
        finally:
            b.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
            b.execute_script("localStorage.clear();")

    def layout(self, view):
        return [f"{view}: {p}" for p in self.browser.execute_script(LAYOUT_PROBE)]

    # --- the checks --------------------------------------------------------

    def test_layout(self):
        b = self.browser
        problems = []
        b.get(FRONT + "/")
        self.region("Log in")
        try:
            for width, height in SIZES:
                self.size(width, height)
                time.sleep(0.3)
                problems += self.layout(f"{width}x{height} login")
        finally:
            b.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        self.open_as(LONG_USER, "secret7")
        self.button(f"Add to setlist: {TITLE}").click()
        dialog = self.wait(lambda: b.find_elements(By.CSS_SELECTOR, "dialog[open]"), "the add dialog")[0]
        self.control("Setlist", dialog).send_keys("A new setlist")
        self.fill(dialog, {"Name of the new setlist": "Sunday evening"})
        self.button("Add", dialog).click()
        self.wait_text(f'"{TITLE}" is in the setlist "Sunday evening".')
        try:
            for width, height in SIZES:
                self.size(width, height)
                at = f"{width}x{height}"
                self.library()
                b.execute_script("window.scrollTo(0, 0);")
                time.sleep(0.3)
                problems += self.layout(f"{at} library")
                search = b.execute_script("return document.querySelector('.library-view input[type=search]').getBoundingClientRect().width;")
                if search < 0.4 * width:
                    problems.append(f"{at} library: the search box is {search:.0f} px wide")

                self.control("View").send_keys("Grid")
                self.wait(lambda: b.find_elements(By.CSS_SELECTOR, ".list.grid .sheet"), "the grid")
                time.sleep(0.3)
                problems += self.layout(f"{at} library as a grid")
                self.control("View").send_keys("List")

                self.button("On this device").click()
                self.wait_text("Scores on this device")
                problems += self.layout(f"{at} library with the device panel")
                scrollers = b.execute_script(
                    """
                    return [...document.querySelectorAll('#app *')].filter((el) => {
                      const s = getComputedStyle(el);
                      return ['auto', 'scroll'].includes(s.overflowY) && el.scrollHeight > el.clientHeight + 1 && el.checkVisibility();
                    }).map((el) => el.className);
                    """
                )
                if scrollers:
                    problems.append(f"{at} library with the device panel: a second scroll bar in {scrollers}")
                self.button("On this device").click()

                self.button("Upload a score").click()
                self.region("Upload a score")
                problems += self.layout(f"{at} library with the upload form")
                self.button("Close upload").click()

                self.button(f"Add to setlist: {TITLE}").click()
                self.wait(lambda: b.find_elements(By.CSS_SELECTOR, "dialog[open]"), "the add dialog")
                problems += self.layout(f"{at} add to setlist")
                b.find_element(By.CSS_SELECTOR, "dialog[open]").send_keys(Keys.ESCAPE)

                b.execute_script("location.hash = '#/setlists';")
                self.wait(lambda: self.region("New setlist"), "the setlists")
                problems += self.layout(f"{at} setlists")
                self.button("Sunday evening").click()
                self.wait(lambda: TITLE in self.text(), "the setlist")
                problems += self.layout(f"{at} setlist")

                # The reader, 1.5 s after it opens: the page is all there is.
                self.read(self.score)
                self.drawn("1,2" if width > height else "1", f"the score at {at}")
                time.sleep(1.5)
                covered = b.execute_script(COVERED_PROBE)
                if covered:
                    problems.append(f"{at} reader: {len(covered)} of the points over the page hit something else, as {covered[:3]}")
                problems += self.layout(f"{at} reader")
                self.key("c")
                self.wait(self.controls_shown, "the controls")
                problems += self.layout(f"{at} reader with its controls")
                self.button("Pedal keys").click()
                problems += self.layout(f"{at} pedal keys")
                self.button("Done").click()
                self.button("Pencil").click()
                self.wait(lambda: b.find_elements(By.CSS_SELECTOR, ".reader-view.marking .pencil"), "the pencil's tools")
                problems += self.layout(f"{at} reader with the pencil's tools")
                self.button("Done").click()
                self.key(Keys.ESCAPE)
                self.wait(lambda: TITLE in self.titles(), "the library after one Escape")

                # Offline, a score not kept says why it is not shown, on top.
                self.network(offline=True)
                try:
                    self.read(self.other)
                    self.wait_text("This score cannot be shown")
                    b.execute_script("document.querySelector('.reader-view').classList.remove('bare');")
                    top = b.execute_script(
                        """
                        const m = document.querySelector('.reader-message');
                        const r = m.getBoundingClientRect();
                        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
                        return [!!(hit && m.contains(hit)), r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth];
                        """
                    )
                    if top != [True, True]:
                        problems.append(f"{at} reader offline: the message is not on top and whole ({top})")
                    problems += self.layout(f"{at} reader offline")
                finally:
                    self.network()
        finally:
            b.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        assert not problems, "\n".join(problems)

    def test_settings_kept(self):
        b = self.browser
        with self.landscape():
            # Night and one page for every score; fit width for this one.
            self.control("Night").click()
            self.control("Two pages in landscape").click()
            self.drawn("1")
            self.control("Just for this score").click()
            Select(self.control("Fit")).select_by_visible_text("Fit width")
            self.wait(lambda: b.find_elements(By.CSS_SELECTOR, ".pages:not(.centred)"), "fit width")
            b.refresh()
            self.drawn("1", "the score after a reload")
            # At fit width the page runs past the bottom edge:
            # a moment after opening, nothing is drawn over it there either.
            time.sleep(1.5)
            covered = b.execute_script(COVERED_PROBE)
            assert not covered, f"at fit width something lies over the page: {covered[:3]}"
            state = b.execute_script(
                """
                const v = document.querySelector('.reader-view');
                const box = (label) => [...v.querySelectorAll('label')].find((l) => l.textContent === label).control;
                return [v.classList.contains('night'), box('Two pages in landscape').checked,
                        v.querySelector('select').value, box('Just for this score').checked,
                        getComputedStyle(v.querySelector('.reader-bar')).backgroundColor];
                """
            )
            assert state[:4] == [True, False, "width", True], state
            # The controls follow Night.
            assert state[4] == "rgb(27, 26, 24)", state
            self.read(self.other)
            self.drawn("1", "the other score")
            other = b.execute_script(
                "const v = document.querySelector('.reader-view');"
                "return [v.classList.contains('night'), v.querySelector('select').value];"
            )
            assert other == [True, "page"], other

    def test_keys_and_pedal(self):
        b = self.browser
        self.read(self.score)
        self.drawn("1")
        self.key(Keys.ARROW_DOWN)
        self.drawn("2", "page 2 by ArrowDown")
        self.key(Keys.ARROW_UP)
        self.drawn("1", "page 1 by ArrowUp")

        self.key("c")
        self.button("Pedal keys").click()
        dialog = b.find_element(By.CSS_SELECTOR, "dialog[open]")
        self.button("Learn next", dialog).click()
        b.switch_to.active_element.send_keys("b")
        self.wait(lambda: '"b"' in dialog.text, "the learned key shown")
        self.button("Learn previous", dialog).click()
        b.switch_to.active_element.send_keys("v")
        self.wait(lambda: '"v"' in dialog.text, "the learned key for previous shown")
        self.button("Done", dialog).click()
        b.execute_script("document.querySelector('.reader-view .stage').focus();")
        self.key("b")
        self.drawn("2", "page 2 by the learned pedal key")
        self.key("b")
        self.drawn("3", "page 3 by the learned pedal key")
        self.key("v")
        self.drawn("2", "page 2 by the learned previous key")

        self.key("c")
        self.button("Pedal keys").click()
        dialog = b.find_element(By.CSS_SELECTOR, "dialog[open]")
        self.button("Reset to defaults", dialog).click()
        self.wait(lambda: '"b"' not in dialog.text, "the defaults shown")
        self.button("Done", dialog).click()
        b.execute_script("document.querySelector('.reader-view .stage').focus();")
        self.key("b")
        time.sleep(0.5)
        assert self.where() == "Page 2 of 6", self.where()

        # After a turn, one Escape closes the reader.
        self.key(Keys.ARROW_RIGHT)
        self.drawn("3")
        self.key(Keys.ESCAPE)
        self.wait(lambda: TITLE in self.titles(), "the library after one Escape")

    def test_wake_lock(self):
        b = self.browser
        b.execute_script(WAKE_LOCK)
        self.read(self.score)
        self.drawn("1")
        self.wait(lambda: b.execute_script("return window.__wake.held;") == 1, "the wake lock held")
        # Out of view the browser lets go of it; back in view it is taken again.
        b.execute_script(
            """
            for (const s of window.__wakeSentinels) s.release();
            let state = 'hidden';
            Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
            document.dispatchEvent(new Event('visibilitychange'));
            state = 'visible';
            document.dispatchEvent(new Event('visibilitychange'));
            """
        )
        self.wait(lambda: b.execute_script("return window.__wake;") == {"requests": 2, "releases": 1, "held": 1}, "the lock taken again")
        self.key(Keys.ESCAPE)
        self.wait(lambda: TITLE in self.titles(), "the library")
        self.wait(lambda: b.execute_script("return window.__wake.held;") == 0, "the wake lock released on close")
        b.execute_script("delete document.visibilityState;")

    def test_stand_mode(self):
        b = self.browser
        self.read(self.score)
        self.drawn("1")
        self.key("c")
        self.control("Stand mode").click()
        stage = b.find_element(By.CSS_SELECTOR, ".reader-view .stage")
        # A tap mid-page turns and puts the controls away.
        ActionChains(b).move_to_element(stage).click().perform()
        self.drawn("2", "page 2 by a tap mid-page")
        assert not self.controls_shown()
        # A tap where the bar would be turns too, and brings no controls.
        edge = -stage.size["height"] // 2 + 10
        ActionChains(b).move_to_element_with_offset(stage, -stage.size["width"] // 4, edge).click().perform()
        self.drawn("1", "page 1 by a tap on the top edge")
        assert not self.controls_shown(), "a tap at the top opened the controls in stand mode"
        # A long press at the top edge brings them.
        ActionChains(b).move_to_element_with_offset(stage, 0, edge).click_and_hold().pause(1.0).release().perform()
        self.wait(self.controls_shown, "the controls after a long press")
        assert self.where() == "Page 1 of 6", self.where()
        self.control("Stand mode").click()
        self.key(Keys.ESCAPE)

    def test_half_turns_with_two_pages(self):
        with self.landscape():
            self.control("Half-page turns").click()
            # Each half turns one page: the left one first, then the right.
            self.key(Keys.ARROW_RIGHT)
            self.drawn("3,2", "page 3 in place of page 1")
            assert self.where() == "Pages 2–3 of 6, 3 on the left", self.where()
            self.key(Keys.ARROW_RIGHT)
            self.drawn("3,4", "page 4 in place of page 2")
            self.key(Keys.ARROW_LEFT)
            self.drawn("3,2", "back half a turn")
            self.key(Keys.ARROW_LEFT)
            self.drawn("1,2", "back to the start")

    def test_kept_download_offline(self):
        b = self.browser
        self.library()
        self.search("Kept minuet")
        self.wait(lambda: self.titles() == ["Kept minuet"], "the kept minuet alone")
        row = b.find_element(By.CSS_SELECTOR, ".library-view li.sheet")
        self.control("Keep on this device", row).click()
        self.wait(lambda: "On this device" in b.find_element(By.CSS_SELECTOR, ".library-view li.sheet").text, "kept")
        for name in os.listdir(self.downloads):
            os.remove(os.path.join(self.downloads, name))
        self.network(offline=True)
        try:
            self.button("Download Kept minuet").click()

            def done():
                names = [n for n in os.listdir(self.downloads) if not n.endswith(".crdownload")]
                return names and os.path.getsize(os.path.join(self.downloads, names[0])) == len(self.pdf) and names[0]

            name = self.wait(done, "the download from the device", 30)
            with open(os.path.join(self.downloads, name), "rb") as f:
                assert f.read() == self.pdf
            assert name == "Kept minuet.pdf", name
        finally:
            self.network()
        self.search("")

    def test_offline_note_goes(self):
        """The server out of reach while the browser sees a network (so no
        "online" event comes): the note goes once the server answers."""
        b = self.browser
        b.execute_cdp_cmd("Network.enable", {})
        b.execute_cdp_cmd("Network.setBlockedURLs", {"urls": ["*/api/*"]})
        try:
            b.refresh()
            self.wait_text("Offline since")
        finally:
            b.execute_cdp_cmd("Network.setBlockedURLs", {"urls": []})
        started = time.monotonic()
        self.wait(lambda: "Offline since" not in self.text(), "the offline note gone", 10)
        took = time.monotonic() - started
        assert took <= 2.0, f"the note stayed {took:.1f} s after the server was back"

if __name__ == "__main__":
    sys.exit(harness.main(Suite))
