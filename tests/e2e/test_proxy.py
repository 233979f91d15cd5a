"""End to end: the real quillane binary in a temporary Resources tree, against the
game-server double, with curl and sqlite3 as clients.

Every test starts its own proxy (and the class shares one double, reset per test). The
proxy always runs with QUILLANE_LAUNCH_BROWSER=0, a free loopback port, QUILLANE_SERVER
pointing at the double, and every other outside address (data-file sources, latest
version, log sharing, the game's main address) pointing at the double too, so nothing
leaves the machine; tearDown kills whatever is still running, and every wait is bounded.

The proxy answers game pages through scripts/browser-request.lua and
scripts/process-page.lua, which the tests write: by default a browser-request script that
loads the requested page through the page function and a process-page script that keeps it.
"""

import glob
import hashlib
import os
import re
import socket
import sqlite3
import stat
import subprocess
import threading
import time
import unittest

from proxyharness import CURL_TIMEOUT, ProxyTestCase, closed_port, curl, free_port, without_update_lines

STARTUP_DIRECTORIES = ["cache", "cache/data", "cache/files", "logs", "logs/chat", "logs/scripts",
                       "logs/info", "logs/parsed", "scripts/custom-autoload"]
CHATLOG_TABLES = {"public", "private", "other", "unrecognized", "oldchat"}


class StartupTest(ProxyTestCase):

    def test_start_creates_directories_and_stops_from_the_shutdown_page(self):
        proxy = self.proxy()
        for d in STARTUP_DIRECTORIES:
            self.assertTrue(os.path.isdir(proxy.path(d)), d)
        self.assertEqual(stat.S_IMODE(os.stat(proxy.base).st_mode), 0o700)
        chatlog = os.path.join(proxy.base, "logs", "chat", "chat-log.sqlite3")
        tables = subprocess.run(["sqlite3", chatlog, "SELECT name FROM sqlite_master WHERE type='table'"],
                                stdout=subprocess.PIPE, check=True, timeout=10).stdout.decode().split()
        self.assertTrue(CHATLOG_TABLES <= set(tables), tables)
        for name in ("files-downloaded.txt", "timing-log.txt", "lua-log.txt", "http-log.txt"):
            self.assertTrue(os.path.isfile(proxy.path("logs", "info", name)), name)

        answer, code = proxy.shutdown()
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.text, '<html><body><p style="color: green">Closing.</p></body></html>')
        self.assertEqual(code, 0)
        out = proxy.output()
        self.assertEqual(out[0], "INFO: Starting...")
        self.assertEqual(out[-2:], ["Shutting down.", "INFO: Done! (main finished)"])

    def test_without_scripts_warns_and_creates_nothing(self):
        proxy = self.proxy(scripts=False, make_dirs=["logs/info"])
        self.assertEqual(proxy.get("/quillane-test").text, "Quillane is alive.")
        out = proxy.output_once(lambda l: l.startswith("         Did you unzip"), 1)
        self.assertEqual(out[:2], ['WARNING: Trying to start without required files in the "scripts" directory.',
                                   "         Did you unzip the files correctly?"])
        self.assertNotIn("INFO: Starting...", out)
        for d in STARTUP_DIRECTORIES:
            if d not in ("logs", "logs/info"):
                self.assertFalse(os.path.exists(proxy.path(d)), d)

    def test_without_scripts_in_an_empty_resources_folder_warns_and_still_serves(self):
        proxy = self.proxy(scripts=False)
        self.assertEqual(proxy.get("/quillane-test").text, "Quillane is alive.")
        out = proxy.output_once(lambda l: l.startswith("         Did you unzip"), 1)
        self.assertEqual(out[:2], ['WARNING: Trying to start without required files in the "scripts" directory.',
                                   "         Did you unzip the files correctly?"])
        self.assertFalse([l for l in out if l.startswith("DEBUG: runQuillane exception: ")], out)
        # Only the text logs' directory is made.
        self.assertTrue(os.path.isfile(proxy.path("logs", "info", "timing-log.txt")))
        for d in STARTUP_DIRECTORIES:
            if d not in ("logs", "logs/info"):
                self.assertFalse(os.path.exists(proxy.path(d)), d)

    def test_port_values(self):
        port = free_port()
        rows = [
            # (name, QUILLANE_PORT, listens on, failure text part)
            ("decimal with line feed", "%d\n" % port, port, None),
            ("blanks before", "  %d" % port, port, None),
            ("letters", "80a", None, "read_e error"),
            ("zero", "0", None, "1 to 65535"),
            ("negative", "-5", None, "1 to 65535"),
            ("too large", "70000", None, "1 to 65535"),
            ("empty", "", None, "read_e error"),
        ]
        for name, value, listens, failure in rows:
            with self.subTest(name):
                proxy = self.proxy(start=False, port=listens or 0, extra_env={"QUILLANE_PORT": value})
                if listens:
                    proxy.start()
                    self.assertEqual(proxy.get("/quillane-test").status, 200)
                    self.assertEqual(proxy.shutdown()[1], 0)
                else:
                    proxy.start(wait_listening=False)
                    self.assertEqual(proxy.wait_exit(), 0)
                    out = proxy.output()
                    errors = [l for l in out if l.startswith("DEBUG: runQuillane exception: ")]
                    self.assertEqual(len(errors), 1, out)
                    self.assertIn(failure, errors[0])
                    self.assertEqual(without_update_lines(out)[-1], "INFO: Done! (main finished)")

    def test_port_taken_is_reported_and_ends(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        try:
            proxy = self.proxy(start=False, port=holder.getsockname()[1])
            proxy.start(wait_listening=False)
            self.assertEqual(proxy.wait_exit(), 0)
        finally:
            holder.close()
        out = [l for l in proxy.output() if l.startswith("DEBUG: ")]
        self.assertEqual([l.split(" exception: ")[0] for l in out],
                         ["DEBUG: socket bind", "DEBUG: mklistensocket", "DEBUG: runQuillane"], out)
        self.assertEqual(without_update_lines(proxy.output())[-1], "INFO: Done! (main finished)")

    def test_https_game_server_is_refused(self):
        proxy = self.proxy(start=False, server_url="https://127.0.0.1:1/")
        proxy.start(wait_listening=False)
        self.assertEqual(proxy.wait_exit(), 0)
        out = proxy.output()
        error = [l for l in out if l.startswith("DEBUG: runQuillane exception: ")]
        self.assertEqual(len(error), 1, out)
        self.assertIn("https:", error[0])

    def test_game_main_address_that_is_not_an_http_url_is_refused(self):
        for value in ["https://127.0.0.1:1/", "127.0.0.1:1/", "http://127.0.0.1:1/?a=1"]:
            with self.subTest(value):
                proxy = self.proxy(start=False, extra_env={"QUILLANE_GAME_MAIN_ADDRESS": value})
                proxy.start(wait_listening=False)
                self.assertEqual(proxy.wait_exit(), 0)
                out = proxy.output()
                error = [l for l in out if l.startswith("DEBUG: runQuillane exception: ")]
                self.assertEqual(error, ['DEBUG: runQuillane exception: Internal error: QUILLANE_GAME_MAIN_ADDRESS "%s" '
                                         'is not an http: address such as http://www.kingdomofloathing.com/' % value], out)


class ControlPageTest(ProxyTestCase):

    def test_pages_with_right_wrong_and_no_key(self):
        proxy = self.proxy()
        key = proxy.secret_key()
        self.assertEqual(proxy.get("/quillane-test").text, "Quillane is alive.")
        self.assertEqual(proxy.get("/quillane-test", "-d", "a=1").text, "Quillane is alive.")
        troubleshooting = proxy.get("/quillane-troubleshooting")
        self.assertIn('href="/quillane-use-slow-http?secretkey=%s"' % key, troubleshooting.text)
        self.assertEqual(troubleshooting.header("Content-Type"), "text/html; charset=UTF-8")

        for page in ("/quillane-use-slow-http", "/quillane-shutdown"):
            for query in ("", "?secretkey=", "?secretkey=" + key.upper(), "?secretkey=bad&secretkey=" + key):
                with self.subTest(page=page, query=query):
                    answer = proxy.get(page + query)
                    self.assertEqual(answer.status, 403)
                    self.assertTrue(answer.text.startswith(
                        '<html><body><p style="color: darkorange">Denied.</p></body></html><br><br>'))
                    self.assertIn("/quillane-troubleshooting", answer.text)
        self.assertEqual(proxy.get("/quillane-test").status, 200)
        self.assertNotIn("INFO: Using slow server connections", proxy.output())

        for _ in range(2):
            answer = proxy.get("/quillane-use-slow-http?secretkey=" + key)
            self.assertEqual(answer.status, 200)
            self.assertIn("Switched to slow HTTP/1.0.", answer.text)
        self.assertEqual(proxy.get("/quillane-shutdown?secretkey=" + key).status, 200)
        self.assertEqual(proxy.wait_exit(), 0)

    def test_network_test_page(self):
        base = self.game.base_url + "/"
        proxy = self.proxy(extra_env={"QUILLANE_GAME_MAIN_ADDRESS": base,
                                      "QUILLANE_LATEST_VERSION_ADDRESS": base + "latest-version"})
        answer = proxy.get("/quillane-network-test")
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.text, "Simple network is OK?")
        out = proxy.output_once(lambda l: l.startswith("  result: ("), 6)
        tested = [l for l in out if l.startswith("Testing ")]
        self.assertEqual(tested[:2], ["Testing slow: " + base + "latest-version",
                                      "Testing fast: " + base + "latest-version"])
        self.assertEqual(len(tested), 6)
        self.assertEqual(sum(l.startswith("  result: (") for l in out), 6)
        agents = [dict(r["headers"]).get("User-Agent") for r in self.records()]
        self.assertEqual(agents, ["quillane-network-test"] * 6)

    def test_network_test_page_with_a_main_address_without_its_slash(self):
        # The game's page names are appended to the main address: "/" comes between.
        proxy = self.proxy(extra_env={"QUILLANE_GAME_MAIN_ADDRESS": self.game.base_url})
        answer = proxy.get("/quillane-network-test")
        self.assertEqual((answer.status, answer.text), (200, "Simple network is OK?"))
        out = proxy.output_once(lambda l: l.startswith("  result: ("), 6)
        tested = [l for l in out if l.startswith("Testing slow: ")]
        self.assertEqual(tested[1:], ["Testing slow: %s/messages.php" % self.game.base_url,
                                      "Testing slow: %s/login.php" % self.game.base_url])

    def test_network_test_failure_answers_500_and_server_goes_on(self):
        down = "http://127.0.0.1:%d/" % closed_port()
        proxy = self.proxy(extra_env={"QUILLANE_GAME_MAIN_ADDRESS": down,
                                      "QUILLANE_LATEST_VERSION_ADDRESS": down + "latest-version"})
        answer = proxy.get("/quillane-network-test")
        self.assertEqual(answer.status, 500)
        self.assertTrue(answer.text.startswith("Error:\n\n"), answer.text)
        self.assertEqual(proxy.get("/quillane-test").status, 200)


def vm_hwm_kib(pid):
    """The peak resident memory of a process, in KiB."""
    with open("/proc/%d/status" % pid) as fh:
        for line in fh:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


class RelayTest(ProxyTestCase):

    def test_get_and_post_with_cookie_reach_the_game(self):
        proxy = self.proxy()
        browser_ua = "Mozilla/5.0 (Macintosh) AppleWebKit/605 Version/17 Safari/605"
        answer = proxy.get("/inv.php?which=2", "-H", "Cookie: PHPSESSID=abc123; other=1", "-A", browser_ua)
        self.assertEqual(answer.status, 200)
        self.assertIn("<p id=path>/inv.php</p>", answer.text)
        self.assertIn("<p id=query>which=2</p>", answer.text)

        posted = proxy.get("/craft.php", "-H", "Cookie: PHPSESSID=abc123; other=1", "-A", "curl-test",
                           "--data-raw", "b=2&a=x+y&c=%26&pass=secret")
        self.assertEqual(posted.status, 200)
        self.assertIn("<tr><td>a</td><td>x y</td></tr>", posted.text)

        get_record, = self.records("/inv.php")
        post_record, = self.records("/craft.php")
        get_headers = dict(get_record["headers"])
        self.assertEqual(get_record["method"], "GET")
        self.assertEqual(get_headers["Cookie"], "PHPSESSID=abc123; other=1")
        self.assertRegex(get_headers["User-Agent"],
                         r"^quillane/\S+ \(macosx\) " + re.escape(browser_ua) +
                         re.escape(" NginxSafariBugWorkaround/1.0 (Faking Chrome/version)") + "$")
        post_headers = dict(post_record["headers"])
        self.assertEqual(post_record["method"], "POST")
        self.assertRegex(post_headers["User-Agent"], r"^quillane/\S+ \(macosx\) curl-test$")
        self.assertEqual(post_headers["Cookie"], "PHPSESSID=abc123; other=1")
        self.assertEqual(post_record["body"], "b=2&a=x+y&c=%26&pass=secret")
        self.assertEqual(post_headers["Content-Type"], "application/x-www-form-urlencoded")
        # Both went on the session's page connection.
        self.assertEqual(get_record["conn"], post_record["conn"])

        downloads = proxy.read_log_when("files-downloaded.txt", '"proxy:/inv.php?which=2"  Nothing', "/craft.php")
        self.assertIn('"proxy:/inv.php?which=2"  Nothing', downloads)
        self.assertNotIn("secret", downloads)
        timing = proxy.read_log_when("timing-log.txt", "request: /inv.php?which=2", "creating response for: /craft.php")
        self.assertIn("request: /inv.php?which=2", timing)
        self.assertIn("creating response for: /craft.php", timing)
        http_lines = proxy.read_log_when("http-log.txt", "/inv.php?which=2", "/craft.php").splitlines()
        self.assertTrue(any(re.match(r"^\[.{35,}\] s \[ *[\d.]+ms\] /inv\.php\?which=2$", l) for l in http_lines),
                        http_lines)

    def test_a_form_of_too_many_fields_is_refused_before_it_costs_anything(self):
        sid = self.game.seed_session()
        proxy = self.proxy()
        before = vm_hwm_kib(proxy.proc.pid)
        body = os.path.join(self.tmp, "amps")
        with open(body, "wb") as fh:
            fh.write(b"&" * (4 * 1024 * 1024))  # 4 MiB of empty fields, within the body bound
        # A cross-site no-cors fetch sends such a body as text/plain; it is a form all the same.
        answer = proxy.get("/inventory.php", "-b", "PHPSESSID=" + sid, "-H", "Content-Type: text/plain",
                           "--data-binary", "@" + body)
        self.assertEqual(answer.status, 413)
        self.assertEqual(answer.text, "Error getting request from browser: the form has more than 10000 fields")
        out = proxy.output_once(lambda l: l.startswith("WARNING: Refused a request whose form"), 1)
        self.assertIn("WARNING: Refused a request whose form has more than 10000 fields: "
                      "4194304 bytes of body, 14 bytes of target", out)
        # Some 150 bytes a body byte before (over 600 MB); now the body itself and little more.
        self.assertLess(vm_hwm_kib(proxy.proc.pid) - before, 150 * 1024)
        self.assertEqual(self.records("/inventory.php"), [])
        # A form of 10,000 fields is a form still, and the proxy goes on serving.
        posted = proxy.get("/inventory.php", "-b", "PHPSESSID=" + sid,
                           "--data-raw", "&".join("f%d=v" % i for i in range(10000)))
        self.assertEqual(posted.status, 200)
        record, = self.records("/inventory.php")
        self.assertEqual(record["body"].count("&"), 9999)
        downloads = proxy.read_log_when("files-downloaded.txt", '("f9999","v")')
        # Only the accepted form reached the text log (the refused one was a 33 MB line).
        lines = [l for l in downloads.splitlines() if "inventory.php" in l]
        self.assertTrue(lines)
        self.assertFalse([l[:100] for l in lines if '("f9999","v")' not in l])

    def test_redirects_are_followed_on_the_page_connection(self):
        proxy = self.proxy()
        answer = proxy.get("/redirect.php?kind=to&url=/landing.php")
        self.assertEqual(answer.status, 200)
        self.assertIn("<p id=path>/landing.php</p>", answer.text)
        # The browser gets the script's page, never the game's redirect headers.
        self.assertIsNone(answer.header("Location"))
        self.assertEqual(answer.header("Content-Type"), "text/html; charset=UTF-8")
        hops = self.records("/redirect.php") + self.records("/landing.php")
        self.assertEqual(len({r["conn"] for r in hops}), 1)

    def test_slow_http_switch_relays_over_http_1_0(self):
        proxy = self.proxy()
        self.assertEqual(proxy.get("/before.php", "-b", "PHPSESSID=abc").status, 200)
        key = proxy.secret_key()
        self.assertEqual(proxy.get("/quillane-use-slow-http?secretkey=" + key).status, 200)
        after = proxy.get("/after.php", "-b", "PHPSESSID=abc")
        self.assertEqual(after.status, 200)
        self.assertIn("<p id=path>/after.php</p>", after.text)
        before, = self.records("/before.php")
        slow, = self.records("/after.php")
        self.assertEqual(before["version"], "HTTP/1.1")
        self.assertEqual(slow["version"], "HTTP/1.0")
        out = proxy.output_once(lambda l: l.startswith("INFO: Using "), 2)
        self.assertEqual(out.count("INFO: Using fast server connections"), 1)
        self.assertEqual(out.count("INFO: Using slow server connections"), 1)

    def test_chat_paths_use_the_chat_connection_and_log_nothing(self):
        sid = self.game.seed_session()
        proxy = self.proxy()
        cookie = "PHPSESSID=" + sid
        self.assertEqual(proxy.get("/main.php", "-b", cookie).status, 200)
        chat = proxy.get("/newchatmessages.php?lasttime=0", "-b", cookie)
        self.assertEqual(chat.status, 200)
        self.assertIn(b'"msgs"', chat.body)
        self.assertEqual(proxy.get("/favicon.ico", "-b", cookie).status, 200)
        page, = self.records("/main.php")
        chats = self.records("/newchatmessages.php") + self.records("/favicon.ico")
        self.assertEqual(len(chats), 2)
        for record in chats:
            self.assertNotEqual(record["conn"], page["conn"])
        self.assertEqual(chats[0]["conn"], chats[1]["conn"])
        out = proxy.output_once(lambda l: l == "INFO: Using fast server connections", 1)
        self.assertEqual(out.count("INFO: Using fast server connections"), 1)
        proxy.shutdown()
        timing = proxy.read_log("timing-log.txt") + proxy.read_log("files-downloaded.txt")
        self.assertIn("/main.php", timing)
        self.assertNotIn("newchatmessages", timing)
        self.assertNotIn("favicon", timing)
        # Their HTTP lines still reach the text log, with the chat connection's tag.
        http_log = proxy.read_log("http-log.txt")
        self.assertRegex(http_log, r"\] w \[ *[\d.]+ms\] /newchatmessages\.php\?lasttime=0\n")
        self.assertRegex(http_log, r"\] s \[ *[\d.]+ms\] /main\.php\n")

    def test_two_browser_sessions_get_two_server_sessions(self):
        proxy = self.proxy()
        for sid in ("aaaa1111", "bbbb2222", "aaaa1111"):
            self.assertEqual(proxy.get("/s.php?sid=" + sid, "-b", "PHPSESSID=" + sid).status, 200)
        out = proxy.output_once(lambda l: l == "INFO: Using fast server connections", 2)
        self.assertEqual(out.count("INFO: Using fast server connections"), 2)
        conns = {}
        for record in self.records("/s.php"):
            conns.setdefault(record["target"].split("?")[1], set()).add(record["conn"])
        self.assertEqual(len(conns["sid=aaaa1111"]), 1)
        self.assertNotEqual(conns["sid=aaaa1111"], conns["sid=bbbb2222"])


class FailureTest(ProxyTestCase):

    def test_game_server_down_shows_the_error_page_and_server_keeps_serving(self):
        proxy = self.proxy(server_url="http://127.0.0.1:%d/" % closed_port())
        answer = proxy.get("/main.php")
        # The failed load reaches the browser-request script as a value; the script shows it.
        self.assertEqual(answer.status, 200)
        self.assertIn("process-page.lua exception: ", answer.text)
        self.assertIn("{ Quillane page processing. }", answer.text)
        self.assertIn("/quillane-troubleshooting", answer.text)
        out = proxy.output_once(lambda l: l.startswith("Exception while processing page[/main.php]: "), 1)
        self.assertTrue(any(l.startswith("loadstate exception: ") for l in out), out)
        self.assertEqual(proxy.get("/quillane-test").status, 200)
        self.assertIn("process-page.lua exception: ", proxy.get("/other.php").text)

    def test_failure_of_the_handler_answers_500(self):
        # Without a browser-request script the handler fails; the worker answers the error.
        proxy = self.proxy()
        os.remove(proxy.path("scripts", "browser-request.lua"))
        answer = proxy.get("/main.php")
        self.assertEqual(answer.status, 500)
        self.assertTrue(answer.text.startswith("Error:\n\n"), answer.text)
        self.assertIn("browser-request.lua", answer.text)
        self.assertEqual(answer.header("Content-Type"), "text/plain; charset=UTF-8")
        self.assertEqual(proxy.get("/quillane-test").status, 200)

    def test_game_server_dropping_the_connection(self):
        proxy = self.proxy()
        for fault in ("drop_head", "drop_body"):
            with self.subTest(fault):
                self.game.set_fault(fault, True)
                answer = proxy.get("/drop.php")
                self.assertEqual(answer.status, 200)
                self.assertIn("process-page.lua exception: ", answer.text)
                self.game.clear_fault(fault)
                self.assertEqual(proxy.get("/after.php").status, 200)
        self.assertEqual(proxy.get("/quillane-test").status, 200)

    def test_shutdown_with_a_burst_in_flight(self):
        proxy = self.proxy()
        for i in range(10):
            self.assertEqual(proxy.get("/seq%d.php" % i).status, 200)
        key = proxy.secret_key()
        self.game.set_fault("delay", 0.05)
        statuses = []
        lock = threading.Lock()

        def one(i):
            answer = curl(proxy.url("/burst%d.php" % i))
            with lock:
                statuses.append(answer.status)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(30)]
        for t in threads[:15]:
            t.start()
        time.sleep(0.1)
        shutdown = proxy.get("/quillane-shutdown?secretkey=" + key)
        for t in threads[15:]:
            t.start()
        code = proxy.wait_exit(timeout=15)
        for t in threads:
            t.join(CURL_TIMEOUT + 5)
        self.assertEqual(shutdown.status, 200)
        self.assertEqual(code, 0)
        out = proxy.output()
        # Requests still in the serial worker may print around the main thread's last lines
        # (the process ends while they run); those two come in this order.
        self.assertIn("Shutting down.", out)
        self.assertIn("INFO: Done! (main finished)", out)
        self.assertLess(out.index("Shutting down."), out.index("INFO: Done! (main finished)"), out)
        self.assertFalse([l for l in out if "Sanitizer" in l or "runtime error" in l], out)
        timing = proxy.read_log("timing-log.txt")
        for i in range(10):
            self.assertIn("request: /seq%d.php\n" % i, timing)
            self.assertIn("creating response for: /seq%d.php (" % i, timing)
        for line in timing.splitlines():
            self.assertTrue(line.startswith("request: ") or line.startswith("  ["), line)


GAME_PWD = "0123456789abcdef0123456789abcdef"  # the double's form token


class MainHandlerTest(ProxyTestCase):

    def pageload_rows(self, proxy, count, timeout=5.0):
        """The rows of the character's page-load log, once at least `count` are there."""
        deadline = time.monotonic() + timeout
        rows = []
        while time.monotonic() < deadline:
            files = glob.glob(os.path.join(proxy.base, "**", "Testplayer-13.ascension-log.sqlite3"), recursive=True)
            if files:
                db = sqlite3.connect(files[0], timeout=5)
                try:
                    rows = db.execute("SELECT requestedurl, retrievedurl, sessionid, parameters, pagetext, "
                                      "statusbefore IS NOT NULL, statusafter IS NOT NULL FROM pageloads "
                                      "ORDER BY idx").fetchall()
                except sqlite3.OperationalError:
                    rows = []
                finally:
                    db.close()
                if len(rows) >= count:
                    return rows
            time.sleep(0.05)
        return rows

    def test_script_fetches_a_page_that_process_page_rewrites_and_the_load_is_logged(self):
        sid = self.game.seed_session()
        proxy = self.proxy(process_page="return function(input)\n"
                                        "  return (input.text:gsub('<p id=path>', '<p id=path>rewritten:'))\n"
                                        "end\n")
        answer = proxy.get("/inv.php?which=2", "-b", "PHPSESSID=" + sid)
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.header("Content-Type"), "text/html; charset=UTF-8")
        self.assertIn("<p id=path>rewritten:/inv.php</p>", answer.text)
        self.assertIn("<p id=query>which=2</p>", answer.text)

        rows = self.pageload_rows(proxy, 1)
        self.assertEqual(len(rows), 1, rows)
        requested, retrieved, sessionid, parameters, pagetext, status_before, status_after = rows[0]
        self.assertEqual(requested, "/inv.php?which=2")
        self.assertEqual(retrieved, self.game.base_url + "/inv.php?which=2")
        self.assertEqual(sessionid, hashlib.md5(sid.encode()).hexdigest())
        self.assertIsNone(parameters)
        self.assertIn("<p id=path>/inv.php</p>", pagetext)  # the page as the game sent it
        self.assertEqual((status_before, status_after), (1, 1))
        labels = ("make ref for: ", "run handler for: ", "browser request: ", "fetchpage: ", "processing: ")
        timing = proxy.read_log_when("timing-log.txt", *(label + "/inv.php?which=2" for label in labels))
        for label in labels:
            self.assertIn(label + "/inv.php?which=2", timing)

    def test_a_posted_password_is_masked_in_the_page_load_log(self):
        sid = self.game.seed_session()
        proxy = self.proxy()
        # The game decodes names, so an encoded one names a password field as well.
        posted = proxy.get("/account.php", "-b", "PHPSESSID=" + sid,
                           "--data-raw", "action=pw&p%2561ssword=first&newpassword=second&pwd=tok&%2570wd=tik&which=2")
        self.assertEqual(posted.status, 200)
        rows = self.pageload_rows(proxy, 1)
        self.assertEqual(len(rows), 1, rows)
        parameters = rows[0][3]
        self.assertEqual(parameters, '[("action","pw"),("p%61ssword","********"),("newpassword","********"),'
                                     '("pwd","********"),("%70wd","********"),("which","2")]')
        downloads = proxy.read_log_when("files-downloaded.txt", "/account.php")
        self.assertIn(parameters, downloads)  # the same rule and mask text as the text log
        for secret in ("first", "second", "tok", "tik"):
            self.assertNotIn(secret, downloads)

    def test_logged_out_request_closes_its_fresh_instances_inside_its_own_section(self):
        # Without a session the state is not readable, so the browser-request and
        # process-page scripts each run in a fresh instance, closed inside "close lua" right
        # after its call: inside the request's section, one level deeper, before it closes;
        # and every line is in the file after shutdown.
        proxy = self.proxy()
        answer = proxy.get("/loggedout.php")
        self.assertEqual(answer.status, 200)
        _, code = proxy.shutdown()
        self.assertEqual(code, 0)
        lines = [l[38:] for l in proxy.read_log("timing-log.txt").splitlines()]
        request = [i for i, l in enumerate(lines) if l.endswith("] creating response for: /loggedout.php")
                   or "] creating response for: /loggedout.php (" in l]
        self.assertEqual(len(request), 2, lines)
        opened, closed = request
        marks = lines[opened][:lines[opened].index(">")]
        inside = [l[:l.index("] ")] for l in lines[opened + 1:closed] if l.split("] ", 1)[1].startswith("close lua")]
        # The process-page instance closes inside "processing: ", the browser-request one
        # inside "browser request: ", each deeper than the request's own section.
        self.assertEqual([m[-1] for m in inside], [">", "<", ">", "<"], lines[opened:closed + 1])
        self.assertTrue(all(m.startswith(marks + ":") for m in inside), inside)
        after = [l for l in lines[closed + 1:] if l.split("] ", 1)[1].startswith("close lua")]
        self.assertEqual(after, [])

    def test_script_errors_are_shown_in_the_page(self):
        sid = self.game.seed_session()
        cookie = "PHPSESSID=" + sid
        proxy = self.proxy(process_page="return function(input) error('page script broke') end\n")
        answer = proxy.get("/fight.php", "-b", cookie)
        self.assertEqual(answer.status, 200)
        self.assertIn('<pre style="color: red">process-page.lua error: error running code (scripts/process-page.lua):',
                      answer.text)
        self.assertIn("page script broke", answer.text)
        self.assertIn("<p id=path>/fight.php</p>", answer.text)  # the game's page is kept
        out = proxy.output_once(lambda l: l.startswith("Error processing page[/fight.php]: "), 1)
        self.assertTrue(any(l.startswith("Error processing page[/fight.php]: ") for l in out), out)

        proxy.write_script("browser-request.lua", "return function(input) error('request script broke') end\n")
        self.assertEqual(proxy.get("/custom-clear-lua-script-cache?pwd=" + GAME_PWD, "-b", cookie).text,
                         "Cleared Lua script cache.")
        answer = proxy.get("/main.php", "-b", cookie)
        self.assertEqual(answer.status, 200)
        self.assertTrue(answer.text.startswith("error running code (scripts/browser-request.lua):\n"), answer.text)
        self.assertIn("request script broke", answer.text)
        self.assertIn('<a href="/quillane-troubleshooting">', answer.text)

    def test_local_pages_need_the_form_token(self):
        sid = self.game.seed_session()
        cookie = "PHPSESSID=" + sid
        proxy = self.proxy(browser_request="return function(input)\n"
                                           "  return 'script:' .. input.request_path, '/x'\n"
                                           "end\n")
        rows = [
            ("right token", "/custom-clear-lua-script-cache?pwd=" + GAME_PWD, "Cleared Lua script cache."),
            ("wrong token", "/custom-clear-lua-script-cache?pwd=bad", "Invalid pwd field"),
            ("no token", "/custom-settings", "Invalid pwd field"),
            ("other letter case", "/Custom-Logs?pwd=" + GAME_PWD, "script:/Custom-Logs"),
            ("automation", "/quillane-automation-script?pwd=" + GAME_PWD, "script:/quillane-automation-script"),
            ("login without form", "/login.php", "script:/login.php"),
        ]
        for name, path, start in rows:
            with self.subTest(name):
                answer = proxy.get(path, "-b", cookie)
                self.assertEqual(answer.status, 200)
                self.assertTrue(answer.text.startswith(start), answer.text)
        self.assertEqual(self.records("/custom-clear-lua-script-cache"), [])

    def test_data_file_update_runs_against_the_double(self):
        proxy = self.proxy()
        self.assertTrue(os.path.isfile(proxy.path("cache", "data", "last_attempt")))
        downloads = [r for r in self.game.requests() if "/p/kolmafia/" in r["target"]]
        self.assertEqual(len(downloads), 18)
        self.assertEqual(proxy.get("/main.php").status, 200)
        # The first request starts one more update, which ends at the recent attempt stamp.
        time.sleep(0.2)
        self.assertEqual(len([r for r in self.game.requests() if "/p/kolmafia/" in r["target"]]), 18)


if __name__ == "__main__":
    unittest.main()
