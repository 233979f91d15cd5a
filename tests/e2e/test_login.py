"""End to end: the login through the proxy and the local pages behind the form token.

The real quillane binary runs in a temporary Resources tree against the game-server double,
which serves TLS on port 443 of a loopback address of its own (127.0.0.N); the binary trusts
the double's test CA through SSL_CERT_FILE. Every outside address setting points at the
double. Each test starts its own proxy; the class shares one double, reset per test.
"""

import hashlib
import json
import os
import re
import sqlite3
import time
import unittest
import urllib.request

from proxyharness import ProxyTestCase

TOKEN = "0123456789abcdef0123456789abcdef"  # the double's form token
PASSWORD = "hunter2"
FOOTER = ('<br><br>{&nbsp;<a href="/quillane-troubleshooting">Click here for quillane '
          'troubleshooting.</a>&nbsp;}')
# Outside addresses given without the trailing slash the harness uses.
ADDRESS_SETTINGS = ["QUILLANE_GAME_MAIN_ADDRESS", "QUILLANE_LOG_SHARING_ADDRESS",
                    "QUILLANE_KOLMAFIA_REPOSITORY_ADDRESS", "QUILLANE_FAXBOT_LIST_ADDRESS",
                    "QUILLANE_USERSCRIPT_SITE_ADDRESS", "QUILLANE_WEBSITE_ADDRESS"]

PRINTER_SCRIPT = 'return function(t) return "PRINTED:" .. t.text end\n'
BROWSER_REQUEST_SCRIPT = 'return function(t) return "BROWSER:" .. t.request_path, t.request_path end\n'


class LoginTestCase(ProxyTestCase):
    game_options = {"tls": True}
    tmp_prefix = "quillane-login-"

    def proxy(self):
        base = self.game.base_url
        env = {name: base for name in ADDRESS_SETTINGS}
        env["SSL_CERT_FILE"] = self.game.ca_file
        return super().proxy(extra_env=env, browser_request=BROWSER_REQUEST_SCRIPT,
                             more_scripts={"printer.lua": PRINTER_SCRIPT})

    def login_records(self):
        return [r for r in self.game.requests()
                if r["method"] == "POST" and r["target"].split("?")[0].endswith("/login.php")]

    def wait_records(self, path, count=1, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.records(path)
            if len(found) >= count:
                return found
            time.sleep(0.05)
        return self.records(path)


class LoginTest(LoginTestCase):

    def test_password_login_goes_over_tls_and_hands_the_games_cookies_to_the_browser(self):
        proxy = self.proxy()
        answer = proxy.get("/login.php", "-b", "PHPSESSID=fromthebrowser",
                           "--data-raw", "loginname=testplayer&password=%s&secure=0&loggingin=Yup." % PASSWORD)
        self.assertEqual(answer.status, 302)
        cookies = [v for n, v in answer.headers if n.lower() == "set-cookie"]
        self.assertEqual([c.split("=")[0] for c in cookies], ["PHPSESSID", "AWSALB"])
        # The redirect target comes along, so the browser lands in the game.
        self.assertEqual(answer.header("Location"), "/main.php")
        self.assertEqual(answer.header("Content-Type"), "text/html; charset=UTF-8")
        self.assertEqual(answer.header("Cache-Control"), "no-cache")

        login, = self.login_records()
        self.assertTrue(login["tls"])
        self.assertEqual(login["version"], "HTTP/1.0")
        self.assertNotIn("Cookie", dict(login["headers"]))
        self.assertEqual(login["body"], "loginname=testplayer&password=%s&secure=0&loggingin=Yup." % PASSWORD)

        # The state is loaded under the new cookie and the account copy fetched with it.
        sid = cookies[0].split(";")[0].split("=", 1)[1]
        out = proxy.output_once(lambda l: l.startswith("INFO: settings loaded: "), 1)
        for path in ("/api.php", "/actionbar.php"):
            found = self.records(path)
            self.assertTrue(found, path)
            self.assertIn("PHPSESSID=" + sid, dict(found[-1]["headers"]).get("Cookie", ""), path)
        self.assertIn("Logging in over https...", out)
        self.assertIn("INFO: Logging in as Testplayer (ascension 13)", out)
        self.assertIn("INFO: settings loaded: nothing", out)
        self.assertTrue(any(l.startswith("  new cookie: Just \"PHPSESSID=") for l in out), out)

        # Neither the password nor a cookie value reaches the console or the text logs.
        proxy.shutdown()
        logs = "\n".join(proxy.read_log(n) for n in ("files-downloaded.txt", "timing-log.txt", "http-log.txt"))
        for secret in (PASSWORD, sid, "fromthebrowser"):
            self.assertFalse([l for l in proxy.output() if secret in l], secret)
            self.assertNotIn(secret, logs)

    def test_a_character_name_with_control_bytes_is_refused_and_forges_no_console_line(self):
        forged = "INFO: Logging in as Admin (ascension 1)"
        self.game.seed_account(name="Evil\r\n" + forged)
        proxy = self.proxy()
        answer = proxy.get("/login.php", "--data-raw", "loginname=testplayer&password=%s" % PASSWORD)
        # The game's own answer still reaches the browser, as for any failure after the login.
        self.assertEqual(answer.status, 302)
        refusal = ('Error: Failed to log in. Exception: Internal error: Invalid character name for a file name: '
                   '"Evil\\r\\nINFO: Logging in as Admin (ascension 1)"')
        out = proxy.output_once(lambda l: l == refusal, 1)
        self.assertIn(refusal, out)
        self.assertFalse([l for l in out if l.startswith(forged) or l.startswith("INFO: Logging in as")], out)
        # No file of the character was made.
        for folder, _, files in os.walk(proxy.base):
            for name in files:
                self.assertNotIn("Evil", name, folder)

    def test_empty_password_field_goes_over_plain_http(self):
        proxy = self.proxy()
        with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
                self.game.base_url + "/login.php", timeout=10) as page:
            challenge = re.search(r'name=challenge value="([0-9a-f]+)"', page.read().decode()).group(1)
        digest = hashlib.md5(PASSWORD.encode()).hexdigest()
        response = hashlib.md5((digest + ":" + challenge).encode()).hexdigest()
        answer = proxy.get("/login.php", "--data-raw",
                           "loginname=testplayer&password=&challenge=%s&response=%s&secure=1" % (challenge, response))
        self.assertEqual(answer.status, 302)
        self.assertEqual(answer.header("Location"), "/main.php")
        login, = self.login_records()
        self.assertFalse(login["tls"])
        out = proxy.output_once(lambda l: l.startswith("INFO: settings loaded: "), 1)
        self.assertIn("Logging in...", out)

    def test_wrong_password_answers_the_games_page_through_the_printer(self):
        proxy = self.proxy()
        answer = proxy.get("/login.php", "--data-raw", "loginname=testplayer&password=wrong")
        self.assertEqual(answer.status, 200)
        self.assertTrue(answer.text.startswith("PRINTED:"), answer.text)
        self.assertIn("challenge", answer.text)
        self.assertIsNone(answer.header("Set-Cookie"))
        out = proxy.output_once(lambda l: l.startswith("  url: "), 1)
        self.assertIn("Error: No cookie from logging in!", out)
        self.assertIn("  url: " + self.game.base_url + "/login.php", out)
        self.assertFalse([l for l in out if "wrong" in l])

    def test_login_php_without_a_form_is_an_ordinary_request(self):
        proxy = self.proxy()
        answer = proxy.get("/login.php")
        self.assertEqual(answer.text, "BROWSER:/login.php")
        self.assertEqual(self.login_records(), [])


class LocalPagesTest(LoginTestCase):

    def wait_state_value(self, proxy, name, wanted, timeout=5.0):
        """The character value `name` in the state database (None when absent) once it is
        `wanted`, or the last one read when the time is up: its owner thread writes later."""
        path = os.path.join(proxy.base, "state", "character-Testplayer.state.sqlite3")
        deadline = time.monotonic() + timeout
        seen = "no database"
        while True:
            if os.path.exists(path):
                try:
                    with sqlite3.connect(path, timeout=1) as db:
                        rows = db.execute("SELECT value FROM character WHERE name = ?", (name,)).fetchall()
                    seen = rows[0][0] if rows else None
                except sqlite3.OperationalError as e:
                    seen = str(e)
            if seen == wanted or time.monotonic() >= deadline:
                return seen
            time.sleep(0.05)

    def test_pages_need_the_form_token(self):
        cookie = "PHPSESSID=" + self.game.seed_session()
        proxy = self.proxy()
        for path in ("/custom-settings", "/custom-logs", "/custom-clear-lua-script-cache",
                     "/quillane-automation-script"):
            for query in ("", "?pwd=wrong", "?pwd=" + TOKEN + "x"):
                with self.subTest(path=path, query=query):
                    answer = proxy.get(path + query, "-b", cookie)
                    self.assertEqual(answer.status, 200)
                    self.assertEqual(answer.text, "Invalid pwd field" + FOOTER)
        # A query pwd comes before a form pwd of the same name.
        answer = proxy.get("/custom-settings?pwd=wrong", "-b", cookie, "--data-raw", "pwd=" + TOKEN)
        self.assertEqual(answer.text, "Invalid pwd field" + FOOTER)
        self.assertEqual(proxy.get("/quillane-automation-script?pwd=" + TOKEN, "-b", cookie).text,
                         "BROWSER:/quillane-automation-script")

    def test_settings_write_and_delete_a_character_variable(self):
        cookie = "PHPSESSID=" + self.game.seed_session()
        proxy = self.proxy()
        answer = proxy.get("/custom-settings?pwd=%s&action=set+state&stateset=character&name=x&value=5" % TOKEN,
                           "-b", cookie)
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.text, "PRINTED:Empty page.")
        self.assertEqual(self.wait_state_value(proxy, "x", "5"), "5")
        # A character variable is lasting: the account copy went to the game too.
        bar = self.game.actionbar()
        self.assertGreaterEqual(bar["sets"], 1)
        self.assertIn('("x","5")', json.loads(bar["text"])["quillane state"]["character"]["state"])

        answer = proxy.get("/custom-settings", "-b", cookie, "--data-raw",
                           "pwd=%s&action=set+state&stateset=character&name=x&value=" % TOKEN)
        self.assertEqual(answer.text, "PRINTED:Empty page.")
        self.assertIsNone(self.wait_state_value(proxy, "x", None))

        # No action: nothing changes; a missing value: nothing changes.
        self.assertEqual(proxy.get("/custom-settings?pwd=" + TOKEN, "-b", cookie).text, "PRINTED:Empty page.")
        self.assertEqual(proxy.get("/custom-settings?pwd=%s&action=set+state&stateset=character&name=x" % TOKEN,
                                   "-b", cookie).text, "PRINTED:Empty page.")
        self.assertIsNone(self.wait_state_value(proxy, "x", "never", timeout=0.5))

    def test_unknown_settings_action_is_the_error_answer(self):
        cookie = "PHPSESSID=" + self.game.seed_session()
        proxy = self.proxy()
        answer = proxy.get("/custom-settings?pwd=%s&action=delete&stateset=character&name=x&value=" % TOKEN,
                           "-b", cookie)
        self.assertEqual(answer.status, 500)
        self.assertEqual(answer.text, "Error:\n\nInternal error: Custom settings action not recognized: delete")

    def test_cache_reset_and_log_page(self):
        cookie = "PHPSESSID=" + self.game.seed_session()
        proxy = self.proxy()
        answer = proxy.get("/custom-clear-lua-script-cache?pwd=" + TOKEN, "-b", cookie)
        self.assertEqual((answer.status, answer.text), (200, "Cleared Lua script cache."))
        logs = proxy.get("/custom-logs?pwd=" + TOKEN, "-b", cookie)
        self.assertEqual(logs.status, 200)
        self.assertNotIn("Invalid pwd field", logs.text)
        refused = proxy.get("/custom-logs?pwd=%s&which=..%%2F..%%2Fetc%%2Fpasswd" % TOKEN, "-b", cookie)
        self.assertEqual(refused.status, 500)


if __name__ == "__main__":
    unittest.main()
