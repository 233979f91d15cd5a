"""End to end in real browsers: Debian's Chromium and Debian's Firefox ESR, headless, each
play the road a player plays through the real quillane binary and the example scripts
against the game-server double.

After login the browser sits in the game's frameset ("/game.php"): the top menu, the
character pane, the main pane and the chat pane load at once, the chat pane's script polls
"/newchatmessages.php" while the player clicks, so the proxy's serial queue serves the
pages with chat polls beside them, as in play. The double serves TLS on port 443 of a
loopback address of its own, so the login form's password path goes over TLS as it does
against the game. The drivers are in browsers.py (Chromium over the DevTools pipe, Firefox
over WebDriver BiDi).

Each step waits until the documents it replaces are new and loaded and its requests have
ended, then asserts the page of the top level and of every frame (its URL and a text of
it) and that no request of the step failed (a network error, or an answer of 400 or
more); each saves a screenshot under the build tree (e2e-screenshots/ beside bin/, named
after the engine). A step that fails is reported and the road goes on, so one run shows
every broken step. An engine that is not installed is skipped.
"""

import hashlib
import json
import os
import re
import tempfile
import time
import unittest
import urllib.parse

import browsers
from proxyharness import BINARY, SOURCE_DIR, ProxyTestCase

EXAMPLES = os.path.join(SOURCE_DIR, "examples", "scripts")
SCREENSHOTS = os.environ.get("QUILLANE_SCREENSHOT_DIR") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(BINARY))), "e2e-screenshots")
TOKEN = "0123456789abcdef0123456789abcdef"  # the double's form token
PASSWORD = "hunter2"
ADDRESS_SETTINGS = ["QUILLANE_GAME_MAIN_ADDRESS", "QUILLANE_LOG_SHARING_ADDRESS",
                    "QUILLANE_KOLMAFIA_REPOSITORY_ADDRESS", "QUILLANE_FAXBOT_LIST_ADDRESS",
                    "QUILLANE_USERSCRIPT_SITE_ADDRESS", "QUILLANE_WEBSITE_ADDRESS"]
STEP_TIMEOUT = float(os.environ.get("QUILLANE_BROWSER_STEP_TIMEOUT", "20"))
FRAMES = ("menupane", "charpane", "mainpane", "chatpane")
SESSION_ID = re.compile(r"^[0-9a-z]{26}$")

# What the page of one document must show. `path`: the URL's path; `text`: a text in
# the page (a compiled pattern is searched instead); `query`: the URL's query parameters;
# `game`: the double's echo page, reached with a logged-in session (its #path shows the
# path and #query what reached the double); `title`: the document's title.
def page(path, text=None, query=None, game=False, title=None):
    return {"path": path, "text": text, "query": query, "game": game, "title": title}


# Reads the top-level document and each frame's: URL, readiness, whether it is still the
# document marked before the step (`old`), title, text and the echo page's fields.
STATE = """(() => {
  const one = (w) => {
    try {
      const d = w.document, field = (n) => { const e = d.getElementById(n); return e ? e.textContent : null; };
      return {url: w.location.href, ready: d.readyState, old: d.__road === true, title: d.title,
              text: d.body ? d.body.innerText : "", path: field("path"), session: field("session"),
              query: field("query")};
    } catch (e) { return {error: String(e)}; }
  };
  const frames = {};
  for (const f of document.querySelectorAll("frame, iframe")) frames[f.name] = one(f.contentWindow);
  return {top: one(window), frames: frames};
})()"""

# Marks the documents in place now, so that a step can tell when each is replaced.
MARK = """(() => {
  const mark = (w) => { try { w.document.__road = true; } catch (e) {} };
  mark(window);
  for (const f of document.querySelectorAll("frame, iframe")) mark(f.contentWindow);
  return true;
})()"""


def frame(name):
    return "document.querySelector('frame[name=%s]').contentWindow" % name


class BrowserRoad:
    """The road, whatever the engine; a subclass names the engine's driver."""

    driver = None
    outside_held = False    # True: the engine's own outside requests are shown, not failed
    game_options = {"tls": True}
    tmp_prefix = "quillane-browser-"

    def setUp(self):
        super().setUp()
        # Runs even when the rest of setUp fails (tearDown would not).
        self.addCleanup(lambda: [proxy.stop() for proxy in self.proxies])
        self.game.seed_account(landing="/game.php")
        env = {name: self.game.base_url for name in ADDRESS_SETTINGS}
        env["SSL_CERT_FILE"] = self.game.ca_file
        scripts = {}
        for name in os.listdir(EXAMPLES):
            with open(os.path.join(EXAMPLES, name)) as fh:
                scripts[name] = fh.read()
        self.quillane = self.proxy(extra_env=env, browser_request=scripts["browser-request.lua"],
                                   process_page=scripts["process-page.lua"], more_scripts=scripts)
        os.makedirs(SCREENSHOTS, exist_ok=True)
        # This engine's screenshots of an earlier run, and those named before there were
        # two engines ("01-login-page.png"); the other engine's stay.
        for old in os.listdir(SCREENSHOTS):
            if old.endswith(".png") and (old.startswith(self.driver.engine + "-") or old[:1].isdigit()):
                os.remove(os.path.join(SCREENSHOTS, old))
        self.sink = browsers.OutsideSink()
        self.addCleanup(self.sink.stop)
        self.browser = self.driver(tempfile.mkdtemp(dir=self.tmp), self.sink.port)
        self.addCleanup(self.browser.stop)
        self.browser.start()
        self.step_number = 0
        self.checked = 0        # requests before this index have been checked by a step
        self.step_results = []  # (label, passed, seconds) per step

    def tearDown(self):
        if not all(ok for _, ok, _ in self.step_results):
            print("%s log (tail, without its D-Bus complaints):\n%s" % (self.driver.engine, self.browser.log_tail()))
        # The browser writes its profile until it ends, and the base class removes the
        # test's folder: it is stopped here, before that, not only by the cleanups.
        self.browser.stop()
        super().tearDown()

    def address(self, path):
        return "http://127.0.0.1:%d%s" % (self.quillane.port, path)

    # -- one step ----------------------------------------------------------------------

    def step(self, name, action, expect, fresh):
        """Runs one step of the road: marks the documents in place, runs the action, waits
        until every document named in `fresh` is a new one, fully loaded, every page of
        `expect` shows, and the step's requests have ended; then checks each page and that
        no request failed. A screenshot is saved whatever the outcome."""
        b = self.browser
        self.step_number += 1
        label = "%s-%02d-%s" % (b.engine, self.step_number, name)
        started = time.monotonic()
        ok = False
        with self.subTest(label):
            try:
                # The step answers for every request since the previous one was checked, so
                # that one started just after that check (a favicon) is not missed.
                since = self.checked
                b.evaluate(MARK)
                action()
                b.wait_until(lambda: self.settled(b.evaluate(STATE), expect, fresh), STEP_TIMEOUT)
                b.wait_until(lambda: not b.in_flight(since), STEP_TIMEOUT)
                self.checked = until = b.mark()
                state = b.evaluate(STATE)
                for where, want in expect.items():
                    self.check_page(where, self.document(state, where), want)
                for where in fresh:
                    self.assertFalse(self.document(state, where).get("old"), "%s: still the old page" % where)
                self.assertEqual(b.in_flight(since, until), [], "requests still open after %.0f s" % STEP_TIMEOUT)
                self.assertEqual(b.failed(since, until), [])
                ok = True
            finally:
                try:
                    b.screenshot(os.path.join(SCREENSHOTS, label + ".png"))
                except (browsers.BrowserError, OSError) as e:
                    print("%s: no screenshot: %s" % (label, e))
                seconds = time.monotonic() - started
                print("browser step %s: %s in %.2f s" % (label, "ok" if ok else "FAILED", seconds))
                self.step_results.append((label, ok, seconds))

    @staticmethod
    def document(state, where):
        return (state["top"] if where == "top" else state["frames"].get(where)) or {}

    def settled(self, state, expect, fresh):
        for where in fresh:
            doc = self.document(state, where)
            if doc.get("old", True) or doc.get("ready") != "complete":
                return False
        for where, want in expect.items():
            doc = self.document(state, where)
            if doc.get("ready") != "complete" or urllib.parse.urlsplit(doc.get("url", "")).path != want["path"]:
                return False
            if not self.text_matches(doc.get("text", ""), want["text"]):
                return False
        return True

    @staticmethod
    def text_matches(text, want):
        if want is None:
            return True
        if isinstance(want, re.Pattern):
            return want.search(text) is not None
        return want in text

    def check_page(self, where, doc, want):
        self.assertNotIn("error", doc, where)
        url = urllib.parse.urlsplit(doc.get("url", ""))
        self.assertEqual((url.hostname, url.port), ("127.0.0.1", self.quillane.port), "%s: %s" % (where, doc))
        self.assertEqual(url.path, want["path"], where)
        if want["query"] is not None:
            self.assertEqual(dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True)), want["query"], where)
        self.assertTrue(self.text_matches(doc["text"], want["text"]),
                        "%s: %r not in %r" % (where, want["text"], doc["text"]))
        if want["title"] is not None:
            self.assertEqual(doc["title"], want["title"], where)
        if want["game"]:
            self.assertEqual(doc["path"], want["path"], where)
            self.assertRegex(doc["session"] or "", SESSION_ID, where)
            self.last_session = doc["session"]
            if want["query"] is not None:
                self.assertEqual(dict(urllib.parse.parse_qsl(doc["query"], keep_blank_values=True)),
                                 want["query"], where)

    # -- actions -----------------------------------------------------------------------

    def load(self, path):
        """A top-level load of the proxy's path, waited for."""
        b = self.browser
        b.evaluate(MARK)
        b.navigate(self.address(path))
        if not b.wait_until(lambda: b.evaluate("!document.__road && document.readyState === 'complete'"),
                            STEP_TIMEOUT):
            raise AssertionError("%s did not load within %.0f s" % (path, STEP_TIMEOUT))

    def click(self, window, selector):
        self.browser.evaluate("%s.document.querySelector(%s).click()" % (window, json.dumps(selector)))

    def fill_login_form(self, password, response=""):
        """Fills the game's own login form and submits it as the player's click would.
        "Secure login" is unticked, so a login script of the page sends the form as
        filled: each login path is chosen here (test_trial_login.py plays the page's own
        hashing)."""
        self.browser.evaluate(
            "(() => { const f = document.forms['Login']; f.secure.checked = false;"
            " f.loginname.value = 'testplayer'; f.password.value = %s; f.response.value = %s;"
            " f.querySelector('input[type=submit]').click(); return true; })()"
            % (json.dumps(password), json.dumps(response)))

    def challenge_login(self):
        """The empty-password path: the page's challenge answered as the game's own login
        script does, sent over plain HTTP."""
        self.load("/login.php")
        challenge = self.browser.evaluate("document.forms['Login'].challenge.value")
        digest = hashlib.md5((hashlib.md5(PASSWORD.encode()).hexdigest() + ":" + challenge).encode()).hexdigest()
        self.fill_login_form("", digest)

    def login_posts(self):
        return [r for r in self.game.requests()
                if r["method"] == "POST" and urllib.parse.urlsplit(r["target"]).path == "/login.php"]

    # -- the road ----------------------------------------------------------------------

    def test_a_player_logs_in_plays_in_the_frames_chats_changes_a_setting_and_logs_out(self):
        b = self.browser
        started = time.monotonic()
        # The frameset as it stands after login; each step changes the frames it names.
        frames = {
            "top": page("/game.php", title="The Kingdom of Loathing"),
            "menupane": page("/topmenu.php", "inventory"),
            "charpane": page("/charpane.php", game=True),
            "mainpane": page("/main.php", game=True),
            "chatpane": page("/mchat.php", re.compile(r"Chat: [1-9][0-9]* polls")),
        }
        everything = ("top",) + FRAMES

        self.step("login-page", lambda: self.load("/"),
                  {"top": page("/", title="The Kingdom of Loathing")}, ["top"])

        # The password path: the form goes to the game over TLS and the browser lands in
        # the frameset, whose four pages load at once while the chat pane starts polling.
        self.step("password-login-over-tls", lambda: self.fill_login_form(PASSWORD), frames, everything)
        self.assertEqual([r["tls"] for r in self.login_posts()], [True], "the password login went over TLS")

        self.step("empty-password-login", self.challenge_login, frames, everything)
        self.assertEqual([r["tls"] for r in self.login_posts()], [True, False],
                         "the empty-password login went over plain HTTP")

        frames["mainpane"] = page("/inventory.php", query={"which": "2"}, game=True)
        self.step("menu-inventory", lambda: self.click(frame("menupane"), "#menu-inventory"),
                  frames, ["mainpane"])

        # A link as game pages hold them, with bytes that browsers send unescaped in a query.
        link_query = {"a": "{1}", "b": "x|y", "c": "^z"}
        frames["mainpane"] = page("/desc_item.php", query=link_query, game=True)
        self.step("link-with-braces-bar-caret", lambda: b.evaluate(
            "(() => { const d = %s.document, a = d.createElement('a');"
            " a.href = '/desc_item.php?a={1}&b=x|y&c=^z'; a.textContent = 'item';"
            " d.body.appendChild(a); a.click(); return true; })()" % frame("mainpane")),
            frames, ["mainpane"])

        # Back, forward and reload within the frames, as engines keep their own history and
        # cache: back and forward may bring a kept document again, so only the page counts.
        desc_item = frames["mainpane"]
        frames["mainpane"] = page("/inventory.php", query={"which": "2"}, game=True)
        self.step("back", lambda: b.evaluate("history.back()"), frames, [])
        frames["mainpane"] = desc_item
        self.step("forward", lambda: b.evaluate("history.forward()"), frames, [])
        self.step("reload-main-pane", lambda: b.evaluate("%s.location.reload()" % frame("mainpane")),
                  frames, ["mainpane"])

        # After an action the game's main page reloads the character pane.
        self.step("charpane-refresh", lambda: b.evaluate(
            "%s.eval(\"top.charpane.location.href = 'charpane.php'\")" % frame("mainpane")),
            frames, ["charpane"])

        frames["mainpane"] = page("/main.php", game=True)
        self.step("menu-main", lambda: self.click(frame("menupane"), "#menu-main"), frames, ["mainpane"])

        # The chat pane's own poll brings the message the game has for it.
        polls_before = self.game.state()["chat"]["polls"]
        self.game.push_chat('{"msgs":[{"msg":"hello from the double","type":"public","mid":"1001",'
                            '"who":{"name":"Someone","id":"7","color":"black"},"channel":"clan"}],'
                            '"last":"1001","delay":3000}')
        frames["chatpane"] = page("/mchat.php", "Someone: hello from the double")
        self.step("chat-poll", lambda: None, frames, [])
        self.assertGreater(self.game.state()["chat"]["polls"], polls_before)

        frames["chatpane"] = page("/mchat.php", "Testplayer: hello from the browser")
        self.step("chat-send", lambda: b.evaluate(
            "(() => { const f = %s.document.forms.chat; f.graf.value = 'hello from the browser';"
            " f.querySelector('input[type=submit]').click(); return true; })()" % frame("chatpane")),
            frames, [])
        self.assertIn("graf=hello+from+the+browser&pwd=%s&j=1" % TOKEN, self.game.state()["chat"]["sent"])

        frames["mainpane"] = page("/custom-settings", "Empty page.")
        self.step("custom-settings", lambda: b.evaluate(
            "%s.location.href = %s" % (frame("mainpane"), json.dumps(
                "/custom-settings?pwd=%s&action=set+state&stateset=character&name=trial&value=1" % TOKEN))),
            frames, ["mainpane"])

        self.step("logout", lambda: self.click(frame("menupane"), "#menu-logout"),
                  {"top": page("/logout.php", "You have been logged out.")}, ["top"])
        self.assertNotIn(self.last_session, self.game.state()["sessions"])

        # The browser spoke to the proxy alone; what the browser itself tried to reach
        # outside ended at the sink.
        self.assertEqual([r["url"] for r in b.requests if not r["url"].startswith(self.address("/"))], [])
        outside = sorted(set(line.split("?")[0] for line in self.sink.seen()))
        if self.outside_held:
            print("%s tried outside addresses, all held at the sink: %s" % (b.engine, outside))
        else:
            self.assertEqual(outside, [])
        polls = sum(1 for r in b.requests if urllib.parse.urlsplit(r["url"]).path == "/newchatmessages.php")
        pages = sum(1 for r in b.requests if urllib.parse.urlsplit(r["url"]).path != "/newchatmessages.php")
        print("browser road (%s): %d steps in %.2f s, %d page requests and %d chat polls; screenshots in %s"
              % (b.engine, self.step_number, time.monotonic() - started, pages, polls, SCREENSHOTS))


@unittest.skipUnless(os.path.exists(browsers.CHROMIUM), "chromium is not installed")
class ChromiumRoadTest(BrowserRoad, ProxyTestCase):
    driver = browsers.Chromium
    # Whatever its flags and profile say, Chromium still asks its vendor's sign-in service
    # for the accounts of the profile and asks for one component on demand at start; both
    # reach only the sink, so they are shown instead of failing the road.
    outside_held = True


@unittest.skipUnless(os.path.exists(browsers.FIREFOX), "firefox-esr is not installed")
class FirefoxRoadTest(BrowserRoad, ProxyTestCase):
    driver = browsers.Firefox


if __name__ == "__main__":
    unittest.main()
