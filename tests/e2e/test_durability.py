"""Durability of the page-load log: the real binary under 64 concurrent browser connections
for a few seconds, then kill -9. Every page the proxy answered before the kill must have
its row in the character's page-load log, except the rows of the last fraction of a
second (still queued or in the group being committed when the process died). The test
prints the figures: pages answered, rows present, rows lost.
"""

import glob
import os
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
        return None
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep or not head.startswith(b"HTTP/1.1 "):
        return None
    length = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length is not None and len(body) < length:
        return None
    return int(head.split(b" ")[1])


class DurabilityTest(ProxyTestCase):

    def log_rows(self, proxy):
        files = glob.glob(os.path.join(proxy.base, "**", "Testplayer-13.ascension-log.sqlite3"), recursive=True)
        if not files:
            return []
        db = sqlite3.connect(files[0], timeout=10)
        try:
            return [r[0] for r in db.execute("SELECT requestedurl FROM pageloads ORDER BY idx")]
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


if __name__ == "__main__":
    unittest.main()
