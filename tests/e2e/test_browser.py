"""End to end in a real browser: Debian's Chromium, headless, plays the whole road through
the real quillane binary and the example scripts against the game-server double.

Chromium is driven over the DevTools protocol on a pipe (--remote-debugging-pipe: JSON
messages ending in a NUL byte on its file descriptors 3 and 4), from the standard library
alone. It runs with a fresh profile, without background networking, and is pointed only at
the proxy on 127.0.0.1. The double serves TLS on port 443 of a loopback address of its own,
so the login form's password path goes over TLS as it does against the game.

Each step asserts the page's URL and a text of it, and that no request of the step failed
(a network error, or an answer of 400 or more); each saves a screenshot under the build
tree (e2e-screenshots/ beside bin/). A step that fails is reported and the road goes on,
so one run shows every broken step. The test is skipped only when Chromium is missing.
"""

import base64
import fcntl
import hashlib
import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from proxyharness import BINARY, SOURCE_DIR, ProxyTestCase

CHROMIUM = os.environ.get("QUILLANE_CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"
EXAMPLES = os.path.join(SOURCE_DIR, "examples", "scripts")
SCREENSHOTS = os.environ.get("QUILLANE_SCREENSHOT_DIR") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(BINARY))), "e2e-screenshots")
TOKEN = "0123456789abcdef0123456789abcdef"  # the double's form token
PASSWORD = "hunter2"
ADDRESS_SETTINGS = ["QUILLANE_GAME_MAIN_ADDRESS", "QUILLANE_LOG_SHARING_ADDRESS",
                    "QUILLANE_KOLMAFIA_REPOSITORY_ADDRESS", "QUILLANE_FAXBOT_LIST_ADDRESS",
                    "QUILLANE_USERSCRIPT_SITE_ADDRESS", "QUILLANE_WEBSITE_ADDRESS"]
# Flags for a headless run on a machine without outside network: no sandbox (root), no
# GPU, and nothing that calls home.
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--no-default-browser-check", "--no-proxy-server", "--disable-extensions",
                  "--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable,MediaRouter",
                  "--window-size=1024,768", "--remote-debugging-pipe"]
COMMAND_TIMEOUT = 20.0
LOAD_TIMEOUT = 20.0
QUIET = 0.15  # seconds without DevTools events after which a loaded page counts as settled


class DevToolsError(RuntimeError):
    pass


class Chromium:
    """One headless Chromium with one page, driven over the DevTools pipe."""

    def __init__(self, work_dir):
        self.work_dir = work_dir
        self.proc = None
        self.next_id = 0
        self.buffer = b""
        self.events = []     # every event of the page session, in arrival order
        self.session = None

    def start(self):
        # Our ends: write commands to `to_browser`, read answers from `from_browser`. The
        # browser's ends go to its descriptors 3 and 4; they are moved above 9 first, so
        # that placing one cannot overwrite the other.
        browser_in, to_browser = os.pipe()
        from_browser, browser_out = os.pipe()
        high_in = fcntl.fcntl(browser_in, fcntl.F_DUPFD_CLOEXEC, 10)
        high_out = fcntl.fcntl(browser_out, fcntl.F_DUPFD_CLOEXEC, 10)
        for fd in (browser_in, browser_out):
            os.close(fd)

        def place_pipes():
            os.dup2(high_in, 3)
            os.dup2(high_out, 4)

        self.to_browser = to_browser
        self.from_browser = from_browser
        profile = os.path.join(self.work_dir, "profile")
        os.makedirs(profile)
        self.log = open(os.path.join(self.work_dir, "chromium.log"), "wb")
        try:
            # Its own process group, so that stop() ends its helpers too. Should this test
            # process die first, Chromium reads the end of its command pipe and quits.
            self.proc = subprocess.Popen([CHROMIUM] + CHROMIUM_FLAGS + ["--user-data-dir=" + profile, "about:blank"],
                                         stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                         close_fds=False, preexec_fn=place_pipes, start_new_session=True)
        finally:
            os.close(high_in)
            os.close(high_out)
        target = self.command("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.command("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Network", "Runtime"):
            self.page(domain + ".enable")
        return self

    def stop(self):
        """Ends Chromium and every process of its group; safe after a failed start."""
        if self.proc is None:
            for fd in (getattr(self, "to_browser", None), getattr(self, "from_browser", None)):
                if fd is not None:
                    os.close(fd)
            self.to_browser = self.from_browser = None
            return
        try:
            self.command("Browser.close", timeout=5)
        except (DevToolsError, OSError):
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            pass
        # Its helper processes (zygote, renderer, utility) share its process group.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.proc = None
        for fd in (self.to_browser, self.from_browser):
            os.close(fd)
        self.to_browser = self.from_browser = None
        self.log.close()

    # -- protocol ------------------------------------------------------------------

    def command(self, method, params=None, session=None, timeout=COMMAND_TIMEOUT):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        data = json.dumps(message).encode() + b"\0"
        while data:
            data = data[os.write(self.to_browser, data):]
        deadline = time.monotonic() + timeout
        while True:
            reply = self._read_message(deadline)
            if reply is None:
                raise DevToolsError("no answer to %s within %.0f s" % (method, timeout))
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise DevToolsError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})
            if "method" in reply and reply.get("sessionId") == self.session:
                self.events.append(reply)

    def page(self, method, params=None, timeout=COMMAND_TIMEOUT):
        return self.command(method, params, session=self.session, timeout=timeout)

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.from_browser], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.from_browser, 1 << 20)
            if not chunk:
                raise DevToolsError("Chromium closed its pipe (exit %s)" % self.proc.poll())
            self.buffer += chunk
        raw, _, self.buffer = self.buffer.partition(b"\0")
        return json.loads(raw)

    def wait_event(self, predicate, since, timeout=LOAD_TIMEOUT):
        """The first event from index `since` on that satisfies predicate, or None."""
        deadline = time.monotonic() + timeout
        while True:
            for event in self.events[since:]:
                if predicate(event):
                    return event
            since = len(self.events)
            message = self._read_message(deadline)
            if message is None:
                return None
            if "method" in message and message.get("sessionId") == self.session:
                self.events.append(message)

    # -- page helpers --------------------------------------------------------------

    def evaluate(self, expression):
        result = self.page("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise DevToolsError("script failed: %s" % result["exceptionDetails"])
        return result["result"].get("value")

    def loaded_after(self, since):
        """Waits until the main frame has a new document loaded after event index since,
        and every request started since then (the favicon too) has ended."""
        event = self.wait_event(lambda e: e["method"] == "Page.loadEventFired", since)
        if event is None:
            raise DevToolsError("no page load within %.0f s" % LOAD_TIMEOUT)
        deadline = time.monotonic() + LOAD_TIMEOUT
        quiet_since = time.monotonic()
        while time.monotonic() < deadline:
            if not self.requests_in_flight(since) and time.monotonic() - quiet_since >= QUIET:
                return
            message = self._read_message(time.monotonic() + QUIET / 2)
            if message is not None and "method" in message and message.get("sessionId") == self.session:
                self.events.append(message)
                quiet_since = time.monotonic()
        raise DevToolsError("requests still open after %.0f s: %s" % (LOAD_TIMEOUT, self.requests_in_flight(since)))

    def requests_in_flight(self, since):
        started = {}
        for event in self.events[since:]:
            params = event.get("params", {})
            if event["method"] == "Network.requestWillBeSent":
                started[params["requestId"]] = params["request"]["url"]
            elif event["method"] in ("Network.loadingFinished", "Network.loadingFailed"):
                started.pop(params["requestId"], None)
        return sorted(started.values())

    def navigate(self, url):
        since = len(self.events)
        result = self.page("Page.navigate", {"url": url})
        if result.get("errorText"):
            raise DevToolsError("navigation to %s failed: %s" % (url, result["errorText"]))
        self.loaded_after(since)

    def act_and_wait(self, expression):
        """Runs an action that leads to a new page (a click, a form submission) and waits for it."""
        since = len(self.events)
        self.evaluate(expression)
        self.loaded_after(since)

    def screenshot(self, path):
        data = self.page("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as fh:
            fh.write(base64.b64decode(data))

    def url(self):
        return self.evaluate("location.href")

    def text(self):
        return self.evaluate("document.body ? document.body.innerText : ''")

    def failed_requests(self, since):
        """(url, reason) of every request since event index since that failed: a network
        error, or an answer with status 400 or more."""
        urls = {}
        failed = []
        for event in self.events[since:]:
            params = event.get("params", {})
            if event["method"] == "Network.requestWillBeSent":
                urls[params["requestId"]] = params["request"]["url"]
            elif event["method"] == "Network.responseReceived" and params["response"]["status"] >= 400:
                failed.append((params["response"]["url"], "status %d" % params["response"]["status"]))
            elif event["method"] == "Network.loadingFailed" and not params.get("canceled"):
                failed.append((urls.get(params["requestId"], "?"), params.get("errorText", "failed")))
        return failed


@unittest.skipUnless(os.path.exists(CHROMIUM), "chromium is not installed")
class BrowserRoadTest(ProxyTestCase):
    game_options = {"tls": True}
    tmp_prefix = "quillane-browser-"

    def setUp(self):
        super().setUp()
        # Runs even when the rest of setUp fails (tearDown would not).
        self.addCleanup(lambda: [proxy.stop() for proxy in self.proxies])
        env = {name: self.game.base_url for name in ADDRESS_SETTINGS}
        env["SSL_CERT_FILE"] = self.game.ca_file
        scripts = {}
        for name in os.listdir(EXAMPLES):
            with open(os.path.join(EXAMPLES, name)) as fh:
                scripts[name] = fh.read()
        self.quillane = self.proxy(extra_env=env, browser_request=scripts["browser-request.lua"],
                                   process_page=scripts["process-page.lua"], more_scripts=scripts)
        os.makedirs(SCREENSHOTS, exist_ok=True)
        for old in os.listdir(SCREENSHOTS):
            if old.endswith(".png"):
                os.remove(os.path.join(SCREENSHOTS, old))
        self.browser = Chromium(tempfile.mkdtemp(dir=self.tmp))
        self.addCleanup(self.browser.stop)
        self.browser.start()
        self.step_number = 0
        self.step_results = []  # (label, passed) per step

    def tearDown(self):
        if not all(ok for _, ok in self.step_results):
            with open(os.path.join(self.browser.work_dir, "chromium.log"), "rb") as fh:
                lines = [l for l in fh.read().decode("utf-8", "replace").splitlines() if "dbus" not in l.lower()]
            print("chromium log (tail, without its D-Bus complaints):\n" + "\n".join(lines[-30:]))
        # Chromium writes its profile until it ends, and the base class removes the test's
        # folder: stopped only by the cleanups, which run after this, it left that profile
        # behind in the temporary directory on every run.
        self.browser.stop()
        super().tearDown()

    def address(self, path):
        return "http://127.0.0.1:%d%s" % (self.quillane.port, path)

    def step(self, name, action, path, text, query=None):
        """Runs one step of the road: its action, then the checks of the page it lands on
        (path, query parameters and a text), with a screenshot whatever the outcome."""
        self.step_number += 1
        label = "%02d-%s" % (self.step_number, name)
        since = len(self.browser.events)
        started = time.monotonic()
        ok = False
        with self.subTest(label):
            try:
                action()
                url = urllib.parse.urlsplit(self.browser.url())
                self.assertEqual((url.hostname, url.port), ("127.0.0.1", self.quillane.port), url)
                self.assertEqual(url.path, path)
                if query is not None:
                    self.assertEqual(dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True)), query)
                page = self.browser.text()
                if callable(text):
                    text(page)
                else:
                    self.assertIn(text, page)
                self.assertEqual(self.browser.failed_requests(since), [])
                ok = True
            finally:
                try:
                    self.browser.screenshot(os.path.join(SCREENSHOTS, label + ".png"))
                except (DevToolsError, OSError) as e:
                    print("%s: no screenshot: %s" % (label, e))
                print("browser step %s: %s in %.2f s" % (label, "ok" if ok else "FAILED", time.monotonic() - started))
                self.step_results.append((label, ok))

    def fill_login_form(self, password, response=""):
        """Fills the game's own login form and submits it as the player's click would.
        "Secure login" is unticked, so the page's script sends the form as filled: each
        path is chosen here (test_trial_login.py plays the page's own hashing)."""
        self.browser.act_and_wait(
            "(() => { const f = document.forms['Login']; f.secure.checked = false;"
            " f.loginname.value = 'testplayer'; f.password.value = %s; f.response.value = %s;"
            " f.querySelector('input[type=submit]').click(); })()" % (json.dumps(password), json.dumps(response)))

    def test_a_player_logs_in_plays_chats_changes_a_setting_and_logs_out(self):
        b = self.browser
        started = time.monotonic()

        self.step("login-page", lambda: b.navigate(self.address("/")), "/",
                  lambda page: self.assertEqual(b.evaluate("document.title"), "The Kingdom of Loathing"))

        # The password path: the form goes to the game over TLS and the browser lands in the game.
        self.step("password-login-over-tls", lambda: self.fill_login_form(PASSWORD), "/main.php",
                  lambda page: self.assert_game_page(page, "/main.php"))
        self.assertEqual([r["tls"] for r in self.login_posts()], [True], "the password login went over TLS")

        # The empty-password path: the page's challenge answered as the game's own login
        # script does, sent over plain HTTP.
        def challenge_login():
            b.navigate(self.address("/login.php"))
            challenge = b.evaluate("document.forms['Login'].challenge.value")
            digest = hashlib.md5((hashlib.md5(PASSWORD.encode()).hexdigest() + ":" + challenge).encode()).hexdigest()
            self.fill_login_form("", digest)
        self.step("empty-password-login", challenge_login, "/main.php",
                  lambda page: self.assert_game_page(page, "/main.php"))
        self.assertEqual([r["tls"] for r in self.login_posts()], [True, False],
                         "the empty-password login went over plain HTTP")

        self.step("main", lambda: b.navigate(self.address("/main.php")), "/main.php",
                  lambda page: self.assert_game_page(page, "/main.php"))
        self.step("charpane", lambda: b.navigate(self.address("/charpane.php")), "/charpane.php",
                  lambda page: self.assert_game_page(page, "/charpane.php"))
        self.step("inventory", lambda: b.navigate(self.address("/inventory.php?which=2")), "/inventory.php",
                  lambda page: self.assert_game_page(page, "/inventory.php", {"which": "2"}), query={"which": "2"})

        # A link as game pages hold them, with bytes that browsers send unescaped in a query.
        link_query = {"a": "{1}", "b": "x|y", "c": "^z"}
        self.step("link-with-braces-bar-caret", lambda: b.act_and_wait(
            "(() => { const a = document.createElement('a');"
            " a.href = '/desc_item.php?a={1}&b=x|y&c=^z'; a.textContent = 'item';"
            " document.body.appendChild(a); a.click(); })()"),
            "/desc_item.php", lambda page: self.assert_game_page(page, "/desc_item.php", link_query), query=link_query)

        self.game.push_chat('{"msgs":[{"msg":"hello from the double","type":"public","mid":"1001",'
                            '"who":{"name":"Someone","id":"7","color":"black"},"channel":"clan"}],'
                            '"last":"1001","delay":3000}')
        self.step("chat-poll", lambda: b.navigate(self.address("/newchatmessages.php?lasttime=0&j=1")),
                  "/newchatmessages.php", "hello from the double")
        self.step("chat-send", lambda: b.navigate(self.address(
            "/submitnewchat.php?graf=hello+from+the+browser&pwd=%s&j=1" % TOKEN)),
            "/submitnewchat.php", "hello from the browser")
        self.assertIn("graf=hello+from+the+browser&pwd=%s&j=1" % TOKEN, self.game.state()["chat"]["sent"])

        self.step("custom-settings", lambda: b.navigate(self.address(
            "/custom-settings?pwd=%s&action=set+state&stateset=character&name=trial&value=1" % TOKEN)),
            "/custom-settings", lambda page: self.assertEqual(page.strip(), "Empty page."))

        self.step("logout", lambda: b.navigate(self.address("/logout.php")), "/logout.php",
                  "You have been logged out.")
        self.assertNotIn(self.last_session, self.game.state()["sessions"])

        # The browser spoke to the proxy alone.
        urls = {e["params"]["request"]["url"] for e in b.events if e["method"] == "Network.requestWillBeSent"}
        self.assertEqual([u for u in urls if not u.startswith(self.address("/"))], [])
        print("browser road: %d steps in %.2f s, screenshots in %s"
              % (self.step_number, time.monotonic() - started, SCREENSHOTS))

    def login_posts(self):
        return [r for r in self.game.requests()
                if r["method"] == "POST" and urllib.parse.urlsplit(r["target"]).path == "/login.php"]

    def assert_game_page(self, page, path, query=None):
        """The double's page for `path`, reached with a logged-in session."""
        self.assertEqual(self.browser.evaluate("document.getElementById('path') && "
                                               "document.getElementById('path').textContent"), path, page)
        session = self.browser.evaluate("document.getElementById('session').textContent")
        self.assertRegex(session, r"^[0-9a-z]{26}$")
        self.last_session = session
        if query is not None:
            sent = self.browser.evaluate("document.getElementById('query').textContent")
            self.assertEqual(dict(urllib.parse.parse_qsl(sent, keep_blank_values=True)), query)


if __name__ == "__main__":
    unittest.main()
