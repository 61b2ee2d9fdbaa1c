#!/usr/bin/python3
"""What every browser test of the web client shares: the built server and
the real nginx front started in a fresh directory, headless Chromium driven
by Selenium, the server's routes called directly to set a scene, and helpers
that find things on the page the way a person does, by their names.

A test file subclasses Harness, lists its checks in `checks()` and ends with
`sys.exit(harness.main(TheSuite))`; run as

    some_test.py --server build/mirabend --root . --out build/tests/web

Each check prints PASS or FAIL; a failed check leaves a screenshot in the
output directory and prints its path.
"""

import argparse
import base64
import hashlib
import hmac
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import uuid as uuidlib

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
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


class Harness:
    def __init__(self, args):
        self.args = args
        self.out = os.path.abspath(args.out)
        os.makedirs(self.out, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="mirabend-web-")
        self.downloads = os.path.join(self.dir, "downloads")
        os.makedirs(self.downloads)
        self.api = Api()
        self.procs = []
        self.browsers = []
        self.profiles = 0

    # --- processes -------------------------------------------------------

    def start(self):
        self.start_services()
        self.browser = self.new_browser()

    def start_services(self):
        """The server and the front, without a browser."""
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

    def new_browser(self, storage=True):
        """A Chromium of its own, on a fresh profile, as another device
        would be; with `storage` False, one whose IndexedDB refuses to open,
        as where the browser keeps nothing for the site. The harness quits
        every one it made at the end."""
        self.profiles += 1
        profile = os.path.join(self.dir, f"chromium-{self.profiles}")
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
            f"--user-data-dir={profile}",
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
        browser = webdriver.Chrome(
            service=Service(driver, log_path=os.path.join(self.dir, f"chromedriver-{self.profiles}.log")), options=options
        )
        browser.execute_cdp_cmd(
            "Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": self.downloads}
        )
        # Any alert() that ran would be counted here instead of blocking.
        browser.execute_cdp_cmd(
            "Page.addScriptToEvaluateOnNewDocument",
            {"source": "window.__alerts = []; window.alert = (m) => window.__alerts.push(String(m));"},
        )
        if not storage:
            browser.execute_cdp_cmd(
                "Page.addScriptToEvaluateOnNewDocument",
                {"source": "IDBFactory.prototype.open = function () { throw new DOMException('Storage is switched off.', 'SecurityError'); };"},
            )
        self.browsers.append(browser)
        return browser

    def stop(self):
        for browser in self.browsers:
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

    def network(self, offline=False, latency=0, download=-1, upload=-1):
        """The browser's network as Chromium emulates it: cut off, or each
        request `latency` ms late and throughputs capped (bytes a second,
        -1 for no cap). network() gives the whole network back."""
        b = self.browser
        b.execute_cdp_cmd("Network.enable", {})
        b.execute_cdp_cmd(
            "Network.emulateNetworkConditions",
            {"offline": offline, "latency": latency, "downloadThroughput": download, "uploadThroughput": upload},
        )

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

    def wait_region(self, label, seconds=20):
        """A region that may still be on its way (the reader loads with the
        first score opened)."""

        def found():
            try:
                return self.region(label)
            except AssertionError:
                return None

        return self.wait(found, f"the region {label!r}", seconds)

    def control(self, label, scope=None):
        scope = scope or self.browser
        labels = [l for l in scope.find_elements(By.XPATH, f".//label[normalize-space()={json.dumps(label)}]") if l.is_displayed()]
        assert labels, f"no control labelled {label!r}"
        return self.browser.find_element(By.ID, labels[0].get_attribute("for"))

    # --- the reader --------------------------------------------------------

    def size(self, width, height):
        """The page's viewport, as a device of that size."""
        self.browser.execute_cdp_cmd(
            "Emulation.setDeviceMetricsOverride", {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False}
        )

    def key(self, key):
        self.browser.switch_to.active_element.send_keys(key)

    def where(self):
        """Where the reader says it is, whether its label is shown or not."""
        return self.browser.find_element(By.CSS_SELECTOR, ".reader-view .where").get_attribute("textContent")

    def drawn(self, pages, what=None):
        """Waits until the reader shows `pages` ("1", or "1,2" side by side) drawn."""
        self.wait(
            lambda: self.browser.find_elements(By.CSS_SELECTOR, f'.reader-view .pages[data-drawn="{pages}"]'),
            what or f"pages {pages} drawn",
        )

    def read(self, sheet, page=1):
        """Opens the reader afresh on `sheet`, from the library."""
        b = self.browser
        b.execute_script("location.hash = '#/library';")
        self.wait(lambda: b.find_element(By.CSS_SELECTOR, ".reader-view").get_attribute("hidden") is not None, "the reader closed")
        b.execute_script("location.hash = arguments[0];", f"#/score/{sheet['uuid']}?page={page}")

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

    # --- helpers -----------------------------------------------------------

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

    # --- running -----------------------------------------------------------

    def checks(self):
        """The checks to run, in order."""
        return []

    def prepare(self):
        """Sets the scene once the server, the front and the browser run."""

    def run(self):
        checks = self.checks()
        passed = failed = 0
        try:
            self.start()
            self.prepare()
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


def main(suite):
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    if not os.path.exists(os.path.join(args.root, "web", "dist", "index.html")):
        print("web/dist is not built (cmake --build builds it)", file=sys.stderr)
        print("0 passed, 1 failed")
        return 1
    return suite(args).run()

