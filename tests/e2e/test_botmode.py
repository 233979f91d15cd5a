"""End to end: bot mode of the real quillane binary ("--runbotscript" and a script path)
against the game-server double.

Each test runs the binary in a temporary Resources tree of its own, with the game's main
address pointing at the double, and waits (bounded) for it to end by itself. The password
digest is a secret: no test output, console line or text log may carry it.
"""

import hashlib
import os
import shutil
import subprocess
import tempfile
import threading
import unittest
import urllib.parse

from proxyharness import BINARY, harness

RUN_TIMEOUT = 60
DONE = "INFO: Done! (main finished)"
RIGHT_DIGEST = hashlib.md5(b"hunter2").hexdigest()
WRONG_DIGEST = hashlib.md5(b"not the password").hexdigest()

# Loads a page through the page submission and prints what came back.
PAGE_BOT = """return function(t)
  local callback = quillanecore_async_submit_page("GET", "/main.php", {{key = "bot", value = "yes"}})
  local text, url = callback()
  print("BOT GOT " .. url .. " " .. (text:match("<p id=session>([^<]*)</p>") or "no session"))
  print("BOT QUERY " .. (text:match("<p id=query>([^<]*)</p>") or "none"))
end
"""

# Reads the status after the login, waits for the test's go-ahead, loads a page, and reads
# the status again.
STATUS_BOT = """return function(t)
  local before = get_status_info()
  print("BOT STATUS " .. before.turnsplayed .. " " .. before.name)
  while true do
    local go = io.open("go")
    if go then go:close() break end
    quillanecore_sleep(0.02)
  end
  quillanecore_async_submit_page("GET", "/main.php", {})()
  print("BOT STATUS AFTER PAGE " .. get_status_info().turnsplayed)
end
"""

FAILING_BOT = """return function(t)
  print("BOT STARTED")
  error("bot gives up")
end
"""


def target_path(record):
    """The path of a recorded request; one-shot requests send the absolute form."""
    return urllib.parse.urlsplit(record["target"]).path


class BotRun:
    def __init__(self, code, stdout, stderr):
        self.code = code
        self.stdout = stdout
        self.stderr = stderr
        self.lines = stdout.splitlines()


class BotModeTest(unittest.TestCase):
    game = None

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(BINARY):
            raise unittest.SkipTest("no quillane binary at %s" % BINARY)
        cls.game = harness.FakeGame(address="127.0.0.1").start()

    @classmethod
    def tearDownClass(cls):
        if cls.game is not None:
            cls.game.stop()

    def setUp(self):
        self.game.reset()
        self.root = tempfile.mkdtemp(prefix="quillane-bot-")
        self.resources = os.path.join(self.root, "Resources")
        os.makedirs(os.path.join(self.resources, "scripts"))
        os.makedirs(os.path.join(self.resources, "logs", "info"))

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def write_script(self, name, text):
        with open(os.path.join(self.resources, "scripts", name), "w") as fh:
            fh.write(text)
        return "scripts/" + name

    def bot_env(self, username="testplayer", digest=RIGHT_DIGEST):
        env = {name: value for name, value in os.environ.items() if not name.startswith("QUILLANE_")}
        env.update({
            "QUILLANE_RESOURCES": self.resources,
            "QUILLANE_DIRECTORY": os.path.join(self.root, "base"),
            "QUILLANE_GAME_MAIN_ADDRESS": self.game.base_url + "/",
            # Bot mode must not read these: a proxy setting would point nowhere useful.
            "QUILLANE_SERVER": "http://127.0.0.1:9/",
            "QUILLANE_PORT": "not a port",
        })
        if username is not None:
            env["QUILLANE_BOTSCRIPT_USERNAME"] = username
        if digest is not None:
            env["QUILLANE_BOTSCRIPT_PASSWORDMD5HASH"] = digest
        return env

    def run_bot(self, args, username="testplayer", digest=RIGHT_DIGEST):
        env = self.bot_env(username, digest)
        out = subprocess.run([BINARY] + args, cwd=self.root, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
        run = BotRun(out.returncode, out.stdout.decode("latin-1"), out.stderr.decode("latin-1"))
        for text in (run.stdout, run.stderr, self.text_logs()):
            for digest_text in (RIGHT_DIGEST, WRONG_DIGEST):
                self.assertNotIn(digest_text, text)
        self.assertFalse([l for l in run.stdout.splitlines() + run.stderr.splitlines()
                          if "Sanitizer" in l or "runtime error:" in l], run.stderr)
        return run

    def start_bot(self, args):
        return subprocess.Popen([BINARY] + args, cwd=self.root, env=self.bot_env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    @staticmethod
    def read_until(proc, prefix):
        """The first output line that starts with `prefix` (bounded by the run timeout)."""
        timer = threading.Timer(RUN_TIMEOUT, proc.kill)
        timer.start()
        try:
            for raw in proc.stdout:
                line = raw.decode("latin-1").rstrip("\n")
                if line.startswith(prefix):
                    return line
        finally:
            timer.cancel()
        return None

    def text_logs(self):
        info = os.path.join(self.resources, "logs", "info")
        texts = []
        for name in sorted(os.listdir(info)) if os.path.isdir(info) else []:
            with open(os.path.join(info, name), "rb") as fh:
                texts.append(fh.read().decode("latin-1"))
        return "\n".join(texts)

    def login_posts(self):
        return [r for r in self.game.requests() if r["method"] == "POST" and target_path(r) == "/login.php"]

    def test_bot_logs_in_loads_a_page_and_prints(self):
        script = self.write_script("bot.lua", PAGE_BOT)
        run = self.run_bot(["--runbotscript", script])
        self.assertEqual(run.code, 0, run.stdout + run.stderr)
        got = [l for l in run.lines if l.startswith("BOT GOT ")]
        self.assertEqual(len(got), 1, run.stdout)
        url, _, session = got[0][len("BOT GOT "):].partition(" ")
        self.assertTrue(url.endswith("/main.php?bot=yes"), url)
        self.assertRegex(session, r"^[0-9a-z]+$")
        self.assertIn("BOT QUERY bot=yes", run.lines)
        self.assertEqual(run.lines[-1], DONE)

        # The login was the challenge-response form, never the digest itself.
        posts = self.login_posts()
        self.assertEqual(len(posts), 1)
        self.assertIn("challenge=", posts[0]["body"])
        self.assertNotIn(RIGHT_DIGEST, posts[0]["body"])
        # Every request carried the bot User-Agent; the page went with the login's cookie.
        agents = {dict((n.lower(), v) for n, v in r["headers"]).get("user-agent") for r in self.game.requests()}
        self.assertEqual(len(agents), 1, agents)
        agent = agents.pop()
        self.assertTrue(agent.startswith("quillane/") and agent.endswith(" (macosx) BotScript/0.1 (scripts/bot.lua)"),
                        agent)
        page = [r for r in self.game.requests() if target_path(r) == "/main.php"]
        self.assertEqual(len(page), 1)
        cookie = dict((n.lower(), v) for n, v in page[0]["headers"]).get("cookie", "")
        self.assertIn("PHPSESSID=" + session, cookie)

        # The bot's HTTP line reached the text log under the tag "b"; no start-up directory
        # was made, no listening port read.
        with open(os.path.join(self.resources, "logs", "info", "http-log.txt"), "rb") as fh:
            http_log = fh.read().decode("latin-1")
        self.assertTrue([l for l in http_log.splitlines() if "main.php" in l and " b " in l], http_log)
        self.assertFalse(os.path.exists(os.path.join(self.resources, "cache")))

    def test_status_is_loaded_after_the_login_and_behind_every_page(self):
        self.game.seed_account(turnsplayed="100")
        script = self.write_script("status.lua", STATUS_BOT)
        proc = self.start_bot(["--runbotscript", script])
        try:
            first = self.read_until(proc, "BOT STATUS ")
            self.assertEqual(first, "BOT STATUS 100 Testplayer")
            self.game.seed_account(turnsplayed="101")
            open(os.path.join(self.resources, "go"), "w").close()
            out, _ = proc.communicate(timeout=RUN_TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        lines = out.decode("latin-1").splitlines()
        self.assertEqual(proc.returncode, 0, lines)
        self.assertIn("BOT STATUS AFTER PAGE 101", lines)
        self.assertEqual(lines[-1], DONE)
        # One status load after the login, one behind the page, each after what preceded it.
        paths = [target_path(r) for r in self.game.requests() if target_path(r) in ("/api.php", "/main.php")]
        self.assertEqual(paths, ["/api.php", "/main.php", "/api.php"])

    def test_failing_script_still_ends_normally(self):
        script = self.write_script("fails.lua", FAILING_BOT)
        run = self.run_bot(["--runbotscript", script])
        self.assertEqual(run.code, 0, run.stderr)
        self.assertIn("BOT STARTED", run.lines)
        self.assertTrue([l for l in run.lines if "bot gives up" in l], run.stdout)
        self.assertEqual(run.lines[-1], DONE)

    def test_missing_credentials_abort_before_login(self):
        script = self.write_script("bot.lua", PAGE_BOT)
        for name, username, digest, variable in [
                ("no user name", None, RIGHT_DIGEST, "QUILLANE_BOTSCRIPT_USERNAME"),
                ("no digest", "testplayer", None, "QUILLANE_BOTSCRIPT_PASSWORDMD5HASH")]:
            with self.subTest(name):
                self.game.reset()
                run = self.run_bot(["--runbotscript", script], username=username, digest=digest)
                self.assertEqual(run.code, 1)
                self.assertNotIn(DONE, run.lines)
                self.assertIn(variable, run.stderr)
                self.assertEqual(self.game.requests(), [])

    def test_wrong_password_aborts(self):
        script = self.write_script("bot.lua", PAGE_BOT)
        run = self.run_bot(["--runbotscript", script], digest=WRONG_DIGEST)
        self.assertEqual(run.code, 1)
        self.assertNotIn(DONE, run.lines)
        self.assertIn("Login refused", run.stderr)
        self.assertFalse([l for l in run.lines if l.startswith("BOT ")])
        self.assertFalse([r for r in self.game.requests() if target_path(r) == "/main.php"])

    def test_missing_log_directory_aborts_saying_what_is_missing(self):
        shutil.rmtree(os.path.join(self.resources, "logs"))
        script = self.write_script("bot.lua", PAGE_BOT)
        run = self.run_bot(["--runbotscript", script])
        self.assertEqual(run.code, 1)
        self.assertNotIn(DONE, run.lines)
        self.assertEqual(self.game.requests(), [])
        # One line naming the folder and where it is missing, not a bare file-open error;
        # bot mode makes no folder itself.
        self.assertEqual(run.stderr.splitlines(), [
            'quillane: Internal error: bot mode writes its text logs to logs/info/ in the resources folder "%s", '
            'which has no such folder; start the proxy there once (it creates its folders) or create it'
            % os.path.realpath(self.resources)])
        self.assertEqual(os.listdir(self.resources), ["scripts"])

    def test_game_main_address_that_is_not_http_aborts_before_anything(self):
        script = self.write_script("bot.lua", PAGE_BOT)
        env = self.bot_env()
        env["QUILLANE_GAME_MAIN_ADDRESS"] = "https" + self.game.base_url[len("http"):] + "/"
        out = subprocess.run([BINARY, "--runbotscript", script], cwd=self.root, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
        self.assertEqual(out.returncode, 1)
        self.assertIn(b"QUILLANE_GAME_MAIN_ADDRESS", out.stderr)
        self.assertEqual(self.game.requests(), [])
        self.assertEqual(os.listdir(os.path.join(self.resources, "logs", "info")), [])


if __name__ == "__main__":
    unittest.main()
