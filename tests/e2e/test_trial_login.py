"""End to end in a real browser: a player's first login in the offline trial of `./dev
trial`, as a player who is not root has it (no TLS on port 443 for the double).

The trial runs as an unprivileged user when the test runs as root. Headless Chromium
(Debian's) opens the trial's address, the player types the name and password into the
double's login page and clicks "Log In": the page's own script answers the challenge
(md5(md5(password) + ":" + challenge)) and sends the password field empty, so the proxy
logs in over plain HTTP and the browser lands in the game. The page's MD5 is checked
against Python's on texts around its block boundaries. Chromium is driven over the DevTools
protocol on a pipe (JSON messages ending in NUL on its descriptors 3 and 4), standard
library only, with a fresh profile and no background networking. Skipped without Chromium.
"""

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

from proxyharness import BINARY
from trialharness import Trial

CHROMIUM = os.environ.get("QUILLANE_CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--no-default-browser-check", "--no-proxy-server", "--disable-extensions",
         "--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable,MediaRouter",
         "--remote-debugging-pipe"]
WAIT = 20.0
NOBODY = 65534


class Chromium:
    """One headless Chromium with one page; commands and answers over the DevTools pipe."""

    def __init__(self, folder):
        browser_in, self.to_browser = os.pipe()
        self.from_browser, browser_out = os.pipe()
        # The browser's ends go to its descriptors 3 and 4, moved above 9 first so that
        # placing one cannot overwrite the other.
        high = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10) for fd in (browser_in, browser_out)]
        for fd in (browser_in, browser_out):
            os.close(fd)

        def place():
            os.dup2(high[0], 3)
            os.dup2(high[1], 4)
        self.log = open(os.path.join(folder, "chromium.log"), "wb")
        try:
            self.proc = subprocess.Popen([CHROMIUM] + FLAGS + ["--user-data-dir=" + os.path.join(folder, "profile"),
                                                               "about:blank"],
                                         stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                         close_fds=False, preexec_fn=place, start_new_session=True)
        finally:
            for fd in high:
                os.close(fd)
        self.next_id = 0
        self.buffer = b""
        self.session = None
        target = self.command("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.command("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]

    def command(self, method, params=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if self.session:
            message["sessionId"] = self.session
        data = json.dumps(message).encode() + b"\0"
        while data:
            data = data[os.write(self.to_browser, data):]
        deadline = time.monotonic() + WAIT
        while True:
            while b"\0" not in self.buffer:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([self.from_browser], [], [], left)[0]:
                    raise AssertionError("no answer to %s within %.0f s" % (method, WAIT))
                chunk = os.read(self.from_browser, 1 << 20)
                if not chunk:
                    raise AssertionError("Chromium closed its pipe (exit %s)" % self.proc.poll())
                self.buffer += chunk
            raw, _, self.buffer = self.buffer.partition(b"\0")
            reply = json.loads(raw)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise AssertionError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})

    def evaluate(self, expression):
        result = self.command("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise AssertionError("script failed: %s" % result["exceptionDetails"])
        return result["result"].get("value")

    def wait_page(self, path):
        """Waits until the page at `path` has loaded; returns its URL."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                url, state = self.evaluate("[location.href, document.readyState]")
                if urllib.parse.urlsplit(url).path == path and state == "complete":
                    return url
            except AssertionError:
                pass  # the document is being replaced
            time.sleep(0.05)
        raise AssertionError("no page %s within %.0f s" % (path, WAIT))

    def stop(self):
        try:
            self.command("Browser.close")
            self.proc.wait(10)
        except (AssertionError, OSError, subprocess.TimeoutExpired):
            pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)  # its helpers share its process group
        except ProcessLookupError:
            pass
        self.proc.wait()
        for fd in (self.to_browser, self.from_browser):
            os.close(fd)
        self.log.close()


@unittest.skipUnless(os.path.exists(CHROMIUM), "chromium is not installed")
@unittest.skipUnless(os.path.exists(BINARY), "no quillane binary at %s" % BINARY)
class TrialLoginTest(unittest.TestCase):

    def setUp(self):
        self.trial = Trial(as_user=NOBODY)
        self.addCleanup(self.trial.kill)
        self.addCleanup(lambda: self.assertEqual(self.trial.sanitizer_reports(), [], "sanitizer reports from quillane"))
        self.trial.start().wait_running()
        folder = tempfile.mkdtemp(prefix="quillane-trial-chromium-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.browser = Chromium(folder)
        self.addCleanup(self.browser.stop)

    def open(self, path):
        self.browser.command("Page.navigate", {"url": "http://localhost:%d%s" % (self.trial.port, path)})
        return self.browser.wait_page(path)

    def test_player_types_name_and_password_and_lands_in_the_game(self):
        out = self.trial.output()
        if not self.trial.double_ready()["https"]:
            # Without TLS, the trial tells the player to keep the page's own hashing.
            self.assertTrue([l for l in out if 'Keep "Secure login" ticked' in l], out)
        self.open("/")
        b = self.browser
        self.assertEqual(b.evaluate("document.title"), "The Kingdom of Loathing")
        self.assertTrue(b.evaluate("document.forms['Login'].secure.checked"))
        challenge = b.evaluate("document.forms['Login'].challenge.value")

        # What a player does: type, click.
        b.evaluate("(() => { const f = document.forms['Login']; f.loginname.value = 'testplayer';"
                   " f.password.value = 'hunter2'; f.querySelector('input[type=submit]').click(); })()")
        b.wait_page("/main.php")
        self.assertRegex(b.evaluate("document.getElementById('session').textContent"), r"^[0-9a-z]{26}$")

        # The double got the challenge answer over plain HTTP, the password field empty.
        login, = [r for r in self.trial.double_requests()
                  if r["method"] == "POST" and urllib.parse.urlsplit(r["target"]).path == "/login.php"]
        self.assertFalse(login["tls"])
        form = dict(urllib.parse.parse_qsl(login["body"], keep_blank_values=True))
        right = hashlib.md5((hashlib.md5(b"hunter2").hexdigest() + ":" + challenge).encode()).hexdigest()
        self.assertEqual((form["loginname"], form["password"], form["challenge"], form["response"]),
                         ("testplayer", "", challenge, right))
        self.assertNotIn("hunter2", login["body"])
        self.assertIn("Logging in...", self.trial.output())
        self.assertIn("INFO: Logging in as Testplayer (ascension 13)", self.trial.output())

    def test_page_md5_matches_around_its_block_boundaries(self):
        self.open("/")
        texts = ["", "a", "hunter2", "x" * 55, "x" * 56, "x" * 63, "x" * 64, "x" * 65, "y" * 119, "y" * 120,
                 "z" * 1000, "0123456789abcdef0123456789abcdef:" + "f" * 32, "pässwörd €"]
        got = self.browser.evaluate("%s.map(md5hex)" % json.dumps(texts))
        self.assertEqual(got, [hashlib.md5(t.encode("utf-8")).hexdigest() for t in texts])


if __name__ == "__main__":
    unittest.main()
