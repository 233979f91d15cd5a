"""End to end: the example script set in examples/scripts, exactly as shipped, run by the
real quillane binary against the game-server double.

The proxy runs with the example files copied into its Resources tree and nothing else:
pages and chat must pass through byte for byte, the data-file script must leave data files
that the host's readers accept, the log parser must give the log page what it needs for
the upload, and the example bot must log in, load a page and print.
"""

import base64
import gzip
import hashlib
import json
import os
import sqlite3
import subprocess
import time
import unittest

from proxyharness import BINARY, SOURCE_DIR, ProxyTestCase, curl

EXAMPLES = os.path.join(SOURCE_DIR, "examples", "scripts")
TOKEN = "0123456789abcdef0123456789abcdef"  # the double's form token
RIGHT_DIGEST = hashlib.md5(b"hunter2").hexdigest()
# Outside addresses given without a trailing slash, as a user would write them.
ADDRESS_SETTINGS = ["QUILLANE_GAME_MAIN_ADDRESS", "QUILLANE_LOG_SHARING_ADDRESS",
                    "QUILLANE_KOLMAFIA_REPOSITORY_ADDRESS", "QUILLANE_FAXBOT_LIST_ADDRESS",
                    "QUILLANE_USERSCRIPT_SITE_ADDRESS", "QUILLANE_WEBSITE_ADDRESS"]
PROXY_SCRIPTS = ["browser-request.lua", "process-page.lua", "printer.lua", "chat.lua", "sendchat.lua",
                 "sentchat.lua", "update-datafiles.lua", "parselog.lua"]


def example(name):
    with open(os.path.join(EXAMPLES, name)) as fh:
        return fh.read()


class ExampleScriptsTest(ProxyTestCase):
    tmp_prefix = "quillane-examples-"

    def proxy(self, **kwargs):
        env = {name: self.game.base_url for name in ADDRESS_SETTINGS}
        scripts = {name: example(name) for name in os.listdir(EXAMPLES)}
        return super().proxy(extra_env=env, browser_request=scripts["browser-request.lua"],
                             process_page=scripts["process-page.lua"], more_scripts=scripts, **kwargs)

    def direct(self, path, *args):
        return curl(self.game.base_url + path, *args)

    def test_the_set_has_every_script_the_proxy_runs_and_each_says_what_it_gets_and_returns(self):
        names = os.listdir(EXAMPLES)
        for name in PROXY_SCRIPTS:
            self.assertIn(name, names)
        for name in names:
            with self.subTest(name):
                first = example(name).splitlines()[0]
                self.assertTrue(first.startswith("-- " + name + ":"), first)
                self.assertRegex(example(name), r"(?i)must return|ignore")

    def test_pages_pass_through_unchanged(self):
        proxy = self.proxy()
        sid = self.game.seed_session()
        cookie = "PHPSESSID=" + sid
        rows = [
            # (name, path, curl arguments)
            ("main page", "/main.php", []),
            ("query", "/inventory.php?which=2&x=a+b", []),
            ("empty query", "/inventory.php?", []),
            ("form", "/inv_use.php", ["--data-raw", "whichitem=25&note=two+words&pwd=" + TOKEN]),
        ]
        for name, path, args in rows:
            with self.subTest(name):
                through = proxy.get(path, "-b", cookie, *args)
                direct = self.direct(path, "-b", cookie, *args)
                self.assertEqual(direct.status, 200)
                self.assertEqual(through.status, 200)
                self.assertEqual(through.body, direct.body)

    def test_chat_passes_through_unchanged(self):
        proxy = self.proxy()
        cookie = "PHPSESSID=" + self.game.seed_session()
        poll = b'{"msgs":[{"msg":"caf\xc3\xa9 \\u00e9 <b>hi</b>","type":"public","mid":"7"}],"last":"7","delay":3000}'
        self.game.push_chat(poll)
        answer = proxy.get("/newchatmessages.php?lasttime=0&j=1", "-b", cookie)
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.body, poll)

        answer = proxy.get("/submitnewchat.php?graf=hello+there%21&pwd=" + TOKEN + "&j=1", "-b", cookie)
        self.assertEqual(answer.status, 200)
        self.assertEqual(json.loads(answer.body)["msgs"][0]["msg"], "hello there!")
        self.assertEqual(self.game.state()["chat"]["sent"], ["graf=hello+there%21&pwd=" + TOKEN + "&j=1"])

    def test_failed_login_answer_and_settings_page_pass_through_the_printer_unchanged(self):
        proxy = self.proxy()
        answer = proxy.get("/login.php", "--data-raw",
                           "loginname=testplayer&password=&challenge=00&response=00&secure=1&loggingin=Yup.")
        self.assertEqual(answer.status, 200)
        self.assertIn(b"<b>Login failed. Bad password.</b>", answer.body)

        cookie = "PHPSESSID=" + self.game.seed_session()
        answer = proxy.get("/custom-settings?pwd=" + TOKEN, "-b", cookie)
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.body, b"Empty page.")

    def test_data_files_are_made_from_the_downloads_and_read_by_the_host(self):
        proxy = self.proxy()
        self.assertIn("  Data files updated.", proxy.output())
        with open(proxy.path("cache", "files", "concoctions.txt"), "rb") as fh:
            concoctions = fh.read()
        self.assertIn(b"fakegame fixture: concoctions.txt", concoctions)
        for name, content in (("recipes", concoctions), ("choice-spoilers", b"[]"), ("pulverize-groups", b"[]")):
            with open(proxy.path("cache", "data", name), "rb") as fh:
                self.assertEqual(fh.read(), content, name)
        self.assertEqual([n for n in os.listdir(proxy.path("cache", "data")) if n.endswith(".tmp")], [])

        # The readers of the scripts' side accept what the data-file script wrote.
        proxy.write_script("readers.lua", """return function()
  local spoilers = 0
  for _ in pairs(get_fallback_choicespoilers()) do spoilers = spoilers + 1 end
  print("READERS " .. #get_recipes() .. " " .. spoilers .. " " .. #get_pulverize_groups())
end
""")
        run = self.run_bot(proxy, "scripts/readers.lua")
        self.assertIn("READERS %d 0 0" % len(concoctions), run.stdout.splitlines(), run.stdout)

    def test_example_bot_loads_a_page_and_prints(self):
        proxy = self.proxy()
        run = self.run_bot(proxy, "scripts/example-bot.lua")
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertIn("example-bot: loaded %s/main.php, " % self.game.base_url, run.stdout)
        self.assertIn(", title: /main.php\n", run.stdout)

    def test_log_parser_gives_the_log_page_what_it_uploads(self):
        proxy = self.proxy()
        cookie = "PHPSESSID=" + self.game.seed_session()
        for path in ("/main.php", "/charpane.php"):
            self.assertEqual(proxy.get(path, "-b", cookie).status, 200)
        log = os.path.join(proxy.base, "logs", "raw", "Testplayer-13.ascension-log.sqlite3")
        self.wait_rows(log, 2)

        listing = proxy.get("/custom-logs?pwd=" + TOKEN, "-b", cookie)
        self.assertIn(b'custom-logs?which=Testplayer-13&pwd=' + TOKEN.encode(), listing.body)
        answer = proxy.get("/custom-logs?which=Testplayer-13&pwd=" + TOKEN, "-b", cookie)
        self.assertIn(b"Log uploaded to server with ID: <tt>", answer.body)

        upload, = self.game.state()["log_uploads"]
        form = dict(upload["form"])
        with open(proxy.path("logs", "log-upload-key"), "rb") as fh:
            key = fh.read()
        self.assertRegex(key, rb"^[0-9a-f]{32}$")
        self.assertEqual((form["action"], form["playerid"], form["charactername"], form["ascensionnumber"],
                          form["secretkey"]),
                         ("store", "1234567", "Testplayer", "13", hashlib.md5(key).hexdigest()))
        parsed = json.loads(gzip.decompress(base64.b64decode(form["base64gzippedjsonlog"])))
        self.assertEqual([p["path"] for p in parsed["pages"]], ["/main.php", "/charpane.php"])
        self.assertEqual({p["turn"] for p in parsed["pages"]}, {4567})
        with open(proxy.path("logs", "parsed", "parsed-log-Testplayer-13.json")) as fh:
            self.assertEqual(json.load(fh), parsed)
        self.assertNotIn(key.decode(), "\n".join(proxy.output()))

        # A second parse keeps the same key, so the server sees the same owner.
        proxy.get("/custom-logs?which=Testplayer-13&pwd=" + TOKEN, "-b", cookie)
        self.assertEqual([dict(u["form"])["secretkey"] for u in self.game.state()["log_uploads"]],
                         [hashlib.md5(key).hexdigest()] * 2)

    # -- helpers -------------------------------------------------------------------

    def wait_rows(self, path, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        rows = 0
        while time.monotonic() < deadline:
            if os.path.exists(path):
                with sqlite3.connect(path, timeout=10) as db:
                    try:
                        rows = db.execute("SELECT count(*) FROM pageloads").fetchone()[0]
                    except sqlite3.OperationalError:
                        rows = 0
                if rows >= count:
                    return
            time.sleep(0.05)
        self.fail("%d page-log rows, wanted %d" % (rows, count))

    def run_bot(self, proxy, script):
        """Bot mode in the proxy's Resources tree (its logs/info exists from the proxy's start)."""
        env = dict(proxy.env)
        env.update({"QUILLANE_GAME_MAIN_ADDRESS": self.game.base_url + "/",
                    "QUILLANE_BOTSCRIPT_USERNAME": "testplayer",
                    "QUILLANE_BOTSCRIPT_PASSWORDMD5HASH": RIGHT_DIGEST})
        run = subprocess.run([BINARY, "--runbotscript", script], cwd=proxy.root, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        run.stdout = run.stdout.decode("latin-1")
        self.assertNotIn("Sanitizer", run.stdout)
        self.assertNotIn("runtime error:", run.stdout)
        return run


if __name__ == "__main__":
    unittest.main()
