"""The logs the proxy keeps, against the real binary: the page-load log's durability, its
row values, and the privacy of the text logs.

Durability: the real binary under 64 concurrent browser connections for a few seconds,
then kill -9. Every page the proxy answered before the kill must have
its row in the character's page-load log, except the rows of the last fraction of a
second (still queued or in the group being committed when the process died). The test
prints the figures: pages answered, rows present, rows lost.
"""

import glob
import json
import os
import random
import socket
import sqlite3
import threading
import time
import unittest

from proxyharness import ProxyTestCase

CLIENTS = 64
LOAD_SECONDS = 4.0
# Rows the proxy may lose at a kill: those of the pages answered in this last stretch of
# time. A row is queued once the status load after its page is back, and the database
# owner commits a group at least every 0.2 s, plus the commit itself; on a loaded machine
# (the suite runs in parallel, under sanitizers too) each of these takes longer, hence the
# margin. Without group commit most rows of the whole run were lost.
LOSS_WINDOW_SECONDS = 2.0


def fetch(port, path, cookie, timeout=15.0):
    """One browser request on its own connection; the status code, or None when the
    connection failed or closed without a whole answer."""
    return fetch_body(port, path, cookie, timeout)[0]


def fetch_body(port, path, cookie, timeout=15.0):
    """As `fetch`: (status, body text), or (None, None) when there is no whole answer."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\nConnection: close\r\n\r\n"
                       % (path, port, cookie)).encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return None, None
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep or not head.startswith(b"HTTP/1.1 "):
        return None, None
    length = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length is not None and len(body) < length:
        return None, None
    return int(head.split(b" ")[1]), body.decode("latin-1")


class DurabilityTest(ProxyTestCase):

    def log_rows(self, proxy):
        files = glob.glob(os.path.join(proxy.base, "**", "Testplayer-13.ascension-log.sqlite3"), recursive=True)
        if not files:
            return []
        db = sqlite3.connect(files[0], timeout=10)
        try:
            return [r[0] for r in db.execute("SELECT requestedurl FROM pageloads ORDER BY idx")]
        except sqlite3.OperationalError as failure:
            # The file exists a moment before its owner has created the table.
            if "no such table" in str(failure):
                return []
            raise
        finally:
            db.close()

    def test_kill_during_load_loses_only_the_last_moment_of_rows(self):
        sid = self.game.seed_session()
        cookie = "PHPSESSID=" + sid
        proxy = self.proxy()
        # The first page loads the character state and opens the log database.
        self.assertEqual(fetch(proxy.port, "/main.php?warm=1", cookie), 200)
        deadline = time.monotonic() + 10
        while not self.log_rows(proxy) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.log_rows(proxy), ["/main.php?warm=1"])

        answered = []  # (time answered, path)
        lock = threading.Lock()
        stop = threading.Event()

        def client(n):
            i = 0
            while not stop.is_set():
                path = "/main.php?c=%d&i=%d" % (n, i)
                i += 1
                if fetch(proxy.port, path, cookie) == 200:
                    with lock:
                        answered.append((time.monotonic(), path))

        threads = [threading.Thread(target=client, args=(n,), daemon=True) for n in range(CLIENTS)]
        for t in threads:
            t.start()
        time.sleep(LOAD_SECONDS)
        killed_at = time.monotonic()
        proxy.proc.kill()  # SIGKILL: nothing is drained or flushed
        proxy.proc.wait(10)
        stop.set()
        for t in threads:
            t.join(20)

        with lock:
            done = [(at, path) for at, path in answered if at <= killed_at]
        rows = set(self.log_rows(proxy))
        lost = [path for _, path in done if path not in rows]
        recent = sum(1 for at, _ in done if at > killed_at - LOSS_WINDOW_SECONDS)
        print("\nkill -9 after %.1f s of %d clients: %d pages answered, %d rows present, %d rows lost "
              "(%d pages answered in the last %.1f s)"
              % (LOAD_SECONDS, CLIENTS, len(done), len(rows) - 1, len(lost), recent, LOSS_WINDOW_SECONDS))
        self.assertGreater(len(done), CLIENTS, "the load did not run")
        self.assertLessEqual(len(lost), recent, lost[:10])


class PageLogValuesTest(ProxyTestCase):
    """The status and state columns of page-load rows hold the values around the page:
    the status current when the page was asked for and the one loaded after it, the state
    read before the page and after its processing script changed it."""

    def wait_until_the_game_is_quiet(self, quiet=0.3, bound=10.0):
        """Until the double has seen no new request for `quiet` seconds (at most `bound`)."""
        deadline = time.monotonic() + bound
        seen, since = len(self.game.requests()), time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.05)
            now = len(self.game.requests())
            if now != seen:
                seen, since = now, time.monotonic()
            elif time.monotonic() - since >= quiet:
                return
        self.fail("the proxy kept asking the game for %.0f s" % bound)

    def test_status_and_state_columns_hold_the_values_before_and_after_the_page(self):
        sid = self.game.seed_session()
        cookie = "PHPSESSID=" + sid
        proxy = self.proxy(process_page="return function(input)\n"
                                        "  set_state('character', 'last page', input.path)\n"
                                        "  return input.text\n"
                                        "end\n")
        self.assertEqual(fetch(proxy.port, "/first.php", cookie), 200)
        # The script's state write stores the account copy, whose own status load may still
        # be on its way when the browser has the page; that status is the next page's
        # "before". The game moves on only once the proxy has stopped asking it things.
        self.wait_until_the_game_is_quiet()
        self.game.seed_account(turnsplayed="4568")  # the game moves on between the pages
        self.assertEqual(fetch(proxy.port, "/second.php", cookie), 200)

        deadline = time.monotonic() + 10
        rows = []
        while len(rows) < 2 and time.monotonic() < deadline:
            files = glob.glob(os.path.join(proxy.base, "**", "Testplayer-13.ascension-log.sqlite3"), recursive=True)
            if files:
                db = sqlite3.connect(files[0], timeout=10)
                try:
                    rows = db.execute("SELECT requestedurl, statusbefore, statusafter, statebefore, stateafter "
                                      "FROM pageloads ORDER BY idx").fetchall()
                finally:
                    db.close()
            time.sleep(0.05)
        self.assertEqual([r[0] for r in rows], ["/first.php", "/second.php"])
        (_, before1, after1, state_before1, state_after1), (_, before2, after2, state_before2, state_after2) = rows
        status = [json.loads(text)["status"] for text in (before1, after1, before2, after2)]
        self.assertEqual([s["name"] for s in status], ["Testplayer"] * 4)
        self.assertEqual([s["turnsplayed"] for s in status], ["4567", "4567", "4567", "4568"])
        self.assertEqual(before2, after1)  # the second page starts from the status the first left
        def state(last_page):
            character = '("last page","%s")' % last_page if last_page else ""
            return '[("character",fromList [%s]),("ascension",fromList []),("day",fromList [])]' % character
        self.assertEqual([state_before1, state_after1, state_before2, state_after2],
                         [state(None), state("/first.php"), state("/first.php"), state("/second.php")])


class PrivateLogsTest(ProxyTestCase):

    def test_logs_tree_is_owner_only_and_holds_no_form_token_or_password(self):
        sid = self.game.seed_session()
        cookie = "PHPSESSID=" + sid
        proxy = self.proxy()
        token = "0123456789abcdef0123456789abcdef"  # the double's form token
        self.assertEqual(fetch(proxy.port, "/inv_use.php?pwd=%s&which=3&newpassword=hunter2" % token, cookie), 200)
        proxy.shutdown()
        for name in ("logs", "logs/chat", "logs/scripts", "logs/info", "logs/parsed"):
            self.assertEqual(os.stat(proxy.path(name)).st_mode & 0o777, 0o700, name)
        for name in ("files-downloaded.txt", "timing-log.txt", "lua-log.txt", "http-log.txt"):
            self.assertEqual(os.stat(proxy.path("logs", "info", name)).st_mode & 0o777, 0o600, name)
            text = proxy.read_log(name)
            self.assertNotIn(token, text, name)
            self.assertNotIn("hunter2", text, name)
        self.assertIn("/inv_use.php?pwd=********&which=3&newpassword=********", proxy.read_log("http-log.txt"))


class UnopenableLogTest(ProxyTestCase):
    """A page-load log that cannot be opened (a folder where its file should be) is one
    lasting fault, whatever the number of pages: the opening line and one warning that
    names the file and says rows are being lost. Once the folder is gone, the log opens
    again by itself (tried at most once a second) and the end of the fault is printed once,
    with the rows lost."""

    def test_a_log_that_cannot_be_opened_is_reported_once_and_opens_again(self):
        cookie = "PHPSESSID=" + self.game.seed_session()
        proxy = self.proxy(start=False)
        path = os.path.join(proxy.base, "logs", "raw", "Testplayer-13.ascension-log.sqlite3")
        os.makedirs(path)
        proxy.start()
        pages = ["/lost.php?n=%d" % n for n in range(6)]
        for page in pages:
            self.assertEqual(fetch(proxy.port, page, cookie), 200)
        self.assertTrue(proxy.wait_line(lambda l: "rows are being lost" in l, timeout=10), proxy.output())
        time.sleep(0.3)  # the rows of the last pages reach the log's owner
        os.rmdir(path)
        time.sleep(1.5)  # past the owner's next attempt to open the file
        kept_pages = ["/kept.php?n=%d" % n for n in range(3)]
        for page in kept_pages:
            self.assertEqual(fetch(proxy.port, page, cookie), 200)
        pages += kept_pages
        _, code = proxy.shutdown()
        self.assertEqual(code, 0)
        out = proxy.output()

        db = sqlite3.connect(path)
        try:
            kept = [r[0] for r in db.execute("SELECT requestedurl FROM pageloads ORDER BY idx")]
        finally:
            db.close()
        # The rows kept are the last ones: every page after the mend, perhaps one just before.
        self.assertEqual(kept, pages[len(pages) - len(kept):])
        self.assertGreaterEqual(len(kept), len(kept_pages))
        lost = len(pages) - len(kept)
        self.assertGreaterEqual(lost, 1)

        self.assertEqual([l for l in out if l.startswith("DB: Opening log database: ")],
                         ["DB: Opening log database: Testplayer-13.ascension-log.sqlite3"])
        starts = [l for l in out if "rows are being lost" in l]
        self.assertEqual(len(starts), 1, out)
        self.assertTrue(starts[0].startswith("WARNING: vrn:dblogchan exception: "), starts[0])
        self.assertTrue(starts[0].endswith('(database "%s"; rows are being lost)' % path), starts[0])
        ends = [l for l in out if "rows were lost" in l]
        self.assertEqual(ends, ['WARNING: vrn:dblogchan: the database "%s" is written again; %d rows were lost.'
                                % (path, lost)], out)
        self.assertFalse([l for l in out if "logresult exception" in l], out)
        print("\nunopenable page-load log, %d pages: %d opening line, %d warning at the start, %d at the end, "
              "%d rows lost, %d kept" % (len(pages), 1, len(starts), len(ends), lost, len(kept)))


if __name__ == "__main__":
    unittest.main()


def filled_database(path):
    """A database of some 100 KiB with a table of rows; its bytes."""
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE kv(name TEXT PRIMARY KEY, value TEXT)")
    db.executemany("INSERT INTO kv VALUES(?, ?)", [(str(n), chr(97 + n % 26) * 100) for n in range(1000)])
    db.commit()
    db.close()
    with open(path, "rb") as fh:
        return fh.read()


def scrambled(data, start, end):
    rng = random.Random(7)
    return data[:start] + bytes(rng.randrange(256) for _ in range(end - start)) + data[end:]


DAMAGES = [
    ("half its length", lambda good: good[:len(good) // 2]),
    ("a random header", lambda good: scrambled(good, 0, 100)),
    ("random bytes from 8 KiB", lambda good: scrambled(good, 8192, len(good))),
]

# Writes a character value on every page and answers with what the state then holds.
STATE_PAGE = ("return function(input)\n"
              "  set_state('character', 'last page', input.path)\n"
              "  return 'last page: ' .. tostring(get_state('character', 'last page'))\n"
              "end\n")


class DamagedDatabaseTest(ProxyTestCase):
    """A damaged state or page-load database is moved aside (its bytes kept), one line names
    both files, and a fresh database serves the pages from then on."""

    def plant(self, proxy, folder, name, damage):
        os.makedirs(os.path.join(proxy.base, folder), exist_ok=True)
        path = os.path.join(proxy.base, folder, name)
        damaged = damage(filled_database(path))
        with open(path, "wb") as fh:
            fh.write(damaged)
        return path, damaged

    def assert_set_aside(self, proxy, path, damaged):
        lines = [l for l in proxy.output() if l.startswith('WARNING: The database "%s" is damaged (' % path)]
        self.assertEqual(len(lines), 1, proxy.output())
        asides = glob.glob(path + ".damaged-*")
        self.assertEqual(len(asides), 1, asides)
        self.assertIn('; it was moved to "%s" and a fresh one is used in its place.' % asides[0], lines[0])
        with open(asides[0], "rb") as fh:
            self.assertEqual(fh.read(), damaged)

    def test_a_damaged_state_database_is_set_aside_and_state_works(self):
        for label, damage in DAMAGES:
            with self.subTest(damage=label):
                cookie = "PHPSESSID=" + self.game.seed_session()
                proxy = self.proxy(start=False, process_page=STATE_PAGE)
                path, damaged = self.plant(proxy, "state", "character-Testplayer.state.sqlite3", damage)
                proxy.start()
                for page in ("/first.php", "/second.php"):
                    status, body = fetch_body(proxy.port, page, cookie)
                    self.assertEqual((status, body), (200, "last page: " + page), proxy.output())
                self.assert_set_aside(proxy, path, damaged)
                proxy.stop()

    def test_a_damaged_page_load_log_is_set_aside_and_rows_are_kept(self):
        cookie = "PHPSESSID=" + self.game.seed_session()
        proxy = self.proxy(start=False)
        path, damaged = self.plant(proxy, os.path.join("logs", "raw"), "Testplayer-13.ascension-log.sqlite3",
                                   lambda good: scrambled(good, 0, 100))
        proxy.start()
        for page in ("/first.php", "/second.php"):
            self.assertEqual(fetch(proxy.port, page, cookie), 200)
        proxy.shutdown()
        self.assert_set_aside(proxy, path, damaged)
        db = sqlite3.connect(path)
        try:
            urls = [r[0] for r in db.execute("SELECT requestedurl FROM pageloads ORDER BY idx")]
        finally:
            db.close()
        self.assertEqual(urls, ["/first.php", "/second.php"])
        self.assertFalse([l for l in proxy.output() if "ErrorNotADatabase" in l and "db exception" in l])


class DatabaseModesTest(ProxyTestCase):
    """Under umask 022, a base directory and database files an earlier run left readable by
    others are owner-only once the proxy has started and written its databases."""

    def test_databases_and_their_folders_are_owner_only(self):
        cookie = "PHPSESSID=" + self.game.seed_session()
        proxy = self.proxy(start=False, process_page=STATE_PAGE)
        folders = ["", "state", "logs", os.path.join("logs", "raw"), os.path.join("logs", "chat")]
        for folder in folders:
            os.makedirs(os.path.join(proxy.base, folder), exist_ok=True)
            os.chmod(os.path.join(proxy.base, folder), 0o755)
        files = [os.path.join("state", "character-Testplayer.state.sqlite3"),
                 os.path.join("logs", "chat", "chat-log.sqlite3")]
        for name in files:
            sqlite3.connect(os.path.join(proxy.base, name)).close()
            os.chmod(os.path.join(proxy.base, name), 0o644)
        saved = os.umask(0o022)
        try:
            proxy.start()
        finally:
            os.umask(saved)
        self.assertEqual(fetch(proxy.port, "/first.php", cookie), 200)
        proxy.shutdown()
        files.append(os.path.join("logs", "raw", "Testplayer-13.ascension-log.sqlite3"))
        for folder in folders:
            self.assertEqual(os.stat(os.path.join(proxy.base, folder)).st_mode & 0o777, 0o700, folder or "base")
        for name in files:
            self.assertEqual(os.stat(os.path.join(proxy.base, name)).st_mode & 0o777, 0o600, name)
