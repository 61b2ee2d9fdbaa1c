#!/usr/bin/python3
"""The web client in a real browser: headless Chromium, driven by Selenium,
against the built server behind the real nginx front, both started here in a
fresh directory. Each check prints PASS or FAIL; a failed check leaves a
screenshot in the output directory and prints its path.

    browser_test.py --server build/mirabend --root . --out build/tests/web
"""

import argparse
import base64
import hashlib
import hmac
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import uuid as uuidlib

from make_pdf import make_pdf

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException, StaleElementReferenceException, TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

SECRET = "browser-test-secret"
FRONT_PORT = 8000
FRONT = f"http://localhost:{FRONT_PORT}"
KEY = "mirabend.session"
XSS_TITLE = "<img src=x onerror=alert(1)>"


def wait_port(port, what, proc, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} ended with status {proc.returncode} before it listened on {port}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"{what} did not listen on port {port} within {seconds} s")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_token(payload, secret=SECRET):
    head = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    body = b64url(json.dumps(payload).encode())
    signature = hmac.new(secret.encode(), f"{head}.{body}".encode(), hashlib.sha256).digest()
    return f"{head}.{body}.{b64url(signature)}"


def claims(token):
    part = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))


class Api:
    """The server's routes, called directly, to set the scene quickly."""

    def call(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", 8080, timeout=30)
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        data = response.read()
        conn.close()
        return response.status, data

    def register(self, username, password):
        body = json.dumps({"username": username, "email": f"{username}@example.com", "password": password})
        return self.call("POST", "/auth/register", body, {"Content-Type": "application/json"})[0]

    def login(self, username, password):
        body = json.dumps({"username": username, "password": password})
        status, data = self.call("POST", "/auth/login", body, {"Content-Type": "application/json"})
        assert status == 200, (status, data)
        return json.loads(data)["token"]

    def upload(self, token, title, content, composer="", description="", filename="score.pdf"):
        boundary = uuidlib.uuid4().hex
        parts = []
        for name, value in (("title", title), ("composer", composer), ("description", description)):
            parts.append(
                f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode()
            )
        parts.append(
            f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="{filename}"\r\n'
            "Content-Type: application/pdf\r\n\r\n".encode()
            + content
            + b"\r\n"
        )
        parts.append(f"--{boundary}--\r\n".encode())
        status, data = self.call(
            "POST",
            "/api/sheets/upload",
            b"".join(parts),
            {"Authorization": f"Bearer {token}", "Content-Type": f"multipart/form-data; boundary={boundary}"},
        )
        assert status == 201, (status, data)
        return json.loads(data)["sheet"]


class Suite:
    def __init__(self, args):
        self.args = args
        self.out = os.path.abspath(args.out)
        os.makedirs(self.out, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="mirabend-web-")
        self.downloads = os.path.join(self.dir, "downloads")
        os.makedirs(self.downloads)
        self.api = Api()
        self.procs = []
        self.small = make_pdf(3)
        self.large = make_pdf(4, padding=4 * 1024 * 1024)

    # --- processes -------------------------------------------------------

    def start(self):
        work = os.path.join(self.dir, "server")
        os.makedirs(work)
        env = dict(os.environ, MIRABEND_JWT_SECRET=SECRET, MIRABEND_MODE="test", TERM="dumb", TZ="UTC")
        self.server_out = os.path.join(self.dir, "server.out")
        server = subprocess.Popen(
            [os.path.abspath(self.args.server)],
            cwd=work,
            env=env,
            stdout=open(self.server_out, "wb"),
            stderr=open(os.path.join(self.dir, "server.err"), "wb"),
        )
        self.procs.append(server)
        wait_port(8080, "the server", server)

        front = os.path.join(self.dir, "front")
        subprocess.run([os.path.join(self.args.root, "scripts", "front-config"), front, str(FRONT_PORT)], check=True)
        self.front_log = os.path.join(front, "access.log")
        nginx = subprocess.Popen(
            [shutil.which("nginx") or "/usr/sbin/nginx", "-p", front, "-c", os.path.join(front, "nginx.conf"),
             "-e", os.path.join(front, "error.log")],
            stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(front, "nginx.stderr"), "wb"),
        )
        self.procs.append(nginx)
        wait_port(FRONT_PORT, "nginx", nginx)

        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        driver = shutil.which("chromedriver")
        if not chromium or not driver:
            raise RuntimeError("chromium and chromedriver must be on PATH (Debian: chromium, chromium-driver)")
        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for flag in (
            "--headless=new",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-dev-shm-usage",
            "--lang=en-US",
            f"--user-data-dir={os.path.join(self.dir, 'chromium')}",
            # Portrait, as a tablet on a music stand: one page at a time.
            "--window-size=900,1200",
        ):
            options.add_argument(flag)
        if os.geteuid() == 0:
            # Chromium refuses to start its sandbox as root.
            options.add_argument("--no-sandbox")
        options.add_experimental_option(
            "prefs",
            {
                "download.default_directory": self.downloads,
                "download.prompt_for_download": False,
                "safebrowsing.enabled": False,
            },
        )
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.browser = webdriver.Chrome(
            service=Service(driver, log_path=os.path.join(self.dir, "chromedriver.log")), options=options
        )
        self.browser.execute_cdp_cmd(
            "Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": self.downloads}
        )
        # Any alert() that ran would be counted here instead of blocking.
        self.browser.execute_cdp_cmd(
            "Page.addScriptToEvaluateOnNewDocument",
            {"source": "window.__alerts = []; window.alert = (m) => window.__alerts.push(String(m));"},
        )

    def stop(self):
        browser = getattr(self, "browser", None)
        if browser:
            try:
                browser.quit()
            except Exception:
                pass
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    # --- the page ----------------------------------------------------------

    def wait(self, condition, what, seconds=20):
        def check(_):
            try:
                return condition()
            except StaleElementReferenceException:
                return False

        try:
            return WebDriverWait(self.browser, seconds, poll_frequency=0.05).until(check)
        except TimeoutException:
            raise AssertionError(f"timed out waiting for {what}") from None

    def region(self, label):
        """A form or section by its accessible name."""
        b = self.browser
        for el in b.find_elements(By.CSS_SELECTOR, "form, section"):
            if not el.is_displayed():
                continue
            name = el.get_attribute("aria-label")
            if name is None and el.get_attribute("aria-labelledby"):
                name = b.find_element(By.ID, el.get_attribute("aria-labelledby")).text
            if (name or "").strip() == label:
                return el
        raise AssertionError(f"no visible region named {label!r}")

    def control(self, label, scope=None):
        scope = scope or self.browser
        labels = [l for l in scope.find_elements(By.XPATH, f".//label[normalize-space()={json.dumps(label)}]") if l.is_displayed()]
        assert labels, f"no control labelled {label!r}"
        return self.browser.find_element(By.ID, labels[0].get_attribute("for"))

    def button(self, name, scope=None):
        scope = scope or self.browser
        q = json.dumps(name)
        found = [
            b for b in scope.find_elements(By.XPATH, f".//button[normalize-space()={q} or @aria-label={q}]") if b.is_displayed()
        ]
        assert found, f"no visible button named {name!r}"
        return found[0]

    def fill(self, scope, values):
        for label, value in values.items():
            el = self.control(label, scope)
            el.clear()
            el.send_keys(value)

    def text(self):
        return self.browser.find_element(By.TAG_NAME, "body").text

    def wait_text(self, text, seconds=20):
        self.wait(lambda: text in self.text(), f"the text {text!r}", seconds)

    def open_as(self, username, password):
        """Logs in through the API and hands the page the session, as a
        returning visitor's tab would have it."""
        token = self.api.login(username, password)
        b = self.browser
        b.get(FRONT + "/")
        b.execute_script(
            "sessionStorage.setItem(arguments[0], JSON.stringify({token: arguments[1], username: arguments[2]}));",
            KEY, token, username,
        )
        b.get(FRONT + "/")
        self.wait_text(f"Logged in as {username}")
        self.wait(lambda: "Loading" not in self.status(), "the library to load")
        return token

    def status(self):
        return self.browser.find_element(By.CSS_SELECTOR, ".library-view [role=status]").text

    def titles(self):
        return [b.text for b in self.browser.find_elements(By.CSS_SELECTOR, ".library-view li button.title")]

    def search(self, words):
        box = self.control("Search")
        box.clear()
        box.send_keys(words)

    def server_log(self):
        with open(self.server_out, "rb") as f:
            return f.read().decode(errors="replace")

    def choose_file(self, scope, content, name):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(content)
        self.control("PDF file", scope).send_keys(path)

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

        reader = self.region("Large score")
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

    def assert_labelled(self):
        """Every visible control has a name that a screen reader (or a test)
        finds it by: a label, aria-label or its own text."""
        missing = self.browser.execute_script(
            """
            return [...document.querySelectorAll('button, input, select, textarea, progress, [tabindex]')]
              .filter((el) => el.offsetParent !== null || el === document.fullscreenElement)
              .filter((el) => !((el.labels && el.labels.length) || el.getAttribute('aria-label') ||
                                el.getAttribute('aria-labelledby') || (el.tagName === 'BUTTON' && el.textContent.trim())))
              .map((el) => el.outerHTML.slice(0, 120));
            """
        )
        assert not missing, f"controls without a label: {missing}"

    def dark_pixels(self, page):
        return self.browser.execute_script(
            """
            const c = document.querySelector('canvas.page[data-page="' + arguments[0] + '"]');
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let dark = 0;
            for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 0 && d[i] < 100 && d[i + 1] < 100 && d[i + 2] < 100) dark++;
            return dark;
            """,
            page,
        )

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
        assert b.find_element(By.CSS_SELECTOR, ".reader-view h2").text == XSS_TITLE
        assert not b.find_elements(By.CSS_SELECTOR, "#app img")
        assert b.execute_script("return window.__alerts;") == []
        try:
            b.switch_to.alert
            raise AssertionError("an alert is open")
        except NoAlertPresentException:
            pass
        self.button("Library").click()

    def test_token_end(self):
        b = self.browser
        user_id = claims(self.api.login("anna", "secret1"))["user_id"]
        now = int(time.time())
        for what, token, wait, note in (
            ("expired before the page opened", make_token({"exp": now - 60, "user_id": user_id}), 0, "expired"),
            ("refused by the server", make_token({"exp": now + 3600, "user_id": user_id}, "another key"), 0, "no longer accepts"),
            # The page ends the session by itself when exp comes.
            ("expiring while open", make_token({"exp": now + 4, "user_id": user_id}), 4, "expired"),
        ):
            b.get(FRONT + "/")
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
        b.execute_script("const l = document.querySelector('.library-view .list'); l.scrollTop = l.scrollHeight;")
        self.wait(lambda: "Large score" in self.titles()[-3:] or "Etude 09999" in self.titles(), "the end of the list")
        self.search("etude 09999")
        self.wait(lambda: self.titles() == ["Etude 09999"], "one etude found among ten thousand")

    # --- running -----------------------------------------------------------

    def run(self):
        checks = [
            self.test_accounts,
            self.test_upload,
            self.test_find,
            self.test_reader_and_download,
            self.test_user_text_is_text,
            self.test_token_end,
            self.test_large_library,
        ]
        passed = failed = 0
        try:
            self.start()
            assert self.api.register("bob", "secret2") == 201
        except Exception:
            traceback.print_exc()
            self.dump_logs()
            self.stop()
            print(f"0 passed, {len(checks)} failed")
            return 1
        try:
            for check in checks:
                name = check.__name__
                started = time.monotonic()
                try:
                    check()
                    passed += 1
                    print(f"PASS {name} ({time.monotonic() - started:.1f} s)", flush=True)
                except Exception:
                    failed += 1
                    print(f"FAIL {name}", flush=True)
                    traceback.print_exc()
                    shot = os.path.join(self.out, f"{name}.png")
                    try:
                        self.browser.save_screenshot(shot)
                        print(f"  screenshot: {shot}")
                    except Exception as e:
                        print(f"  no screenshot: {e}")
                    self.dump_logs()
        finally:
            self.stop()
        print(f"{passed} passed, {failed} failed")
        return 0 if failed == 0 else 1

    def dump_logs(self):
        browser = getattr(self, "browser", None)
        if browser:
            try:
                for entry in browser.get_log("browser")[-20:]:
                    print(f"  console: {entry['level']} {entry['message']}")
            except Exception:
                pass
        for name in ("server.err", "server.out", "front/error.log"):
            path = os.path.join(self.dir, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    lines = f.read().decode(errors="replace").splitlines()[-15:]
                print(f"  --- {name} (last lines)")
                for line in lines:
                    print(f"  {line}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    if not os.path.exists(os.path.join(args.root, "web", "dist", "index.html")):
        print("web/dist is not built (cmake --build builds it)", file=sys.stderr)
        print("0 passed, 1 failed")
        return 1
    return Suite(args).run()


if __name__ == "__main__":
    sys.exit(main())
