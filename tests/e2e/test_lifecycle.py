"""The proxy's lifecycle as the real binary lives it, against the game-server double: the
shutdown frees the port at once and ends within its bounds whatever the browser connections
do (silent, half a request head, a page whose game is slow); each browser connection holds
one descriptor; under a desktop's 256-descriptor limit with 126 half-open connections held,
further pages are answered at once and logged; after a burst the threads go back down.
"""

import glob
import http.client
import os
import resource
import socket
import sqlite3
import threading
import time
import unittest

from proxyharness import ProxyTestCase

# The proxy's own bounds (its defaults).
REQUESTS_BOUND = 10.0
MAX_IDLE_ACCEPTORS = 16
# What "at once" means here: far above what the proxy needs, far below any of its bounds.
AT_ONCE = 1.0


def connect(proxy, timeout=30.0):
    return socket.create_connection(("127.0.0.1", proxy.port), timeout=timeout)


def read_to_end(sock):
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except OSError:
            return data
        if not chunk:
            return data
        data += chunk


def port_can_be_bound(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as the proxy binds it
    try:
        s.bind(("127.0.0.1", port))
        s.listen(1)
        return True
    except OSError:
        return False
    finally:
        s.close()


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def wait_until(condition, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return condition()


class LifecycleTest(ProxyTestCase):

    def page(self, proxy, path, sid, timeout=30):
        conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=timeout)
        try:
            conn.request("GET", path, headers={"Cookie": "PHPSESSID=" + sid})
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    def logged_urls(self, proxy):
        files = glob.glob(os.path.join(proxy.base, "logs", "raw", "*.ascension-log.sqlite3"))
        self.assertEqual(len(files), 1, files)
        db = sqlite3.connect(files[0], timeout=5)
        try:
            return {row[0] for row in db.execute("SELECT requestedurl FROM pageloads")}
        finally:
            db.close()

    def shut_down_and_time(self, proxy):
        """Sends the shutdown page; returns (seconds to a free port, seconds to exit)."""
        key = proxy.secret_key()
        start = time.monotonic()
        with connect(proxy) as s:
            s.sendall(("GET /quillane-shutdown?secretkey=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % key).encode())
            self.assertIn(b"Closing.", read_to_end(s))
        freed = None
        while time.monotonic() - start < REQUESTS_BOUND + 10:
            if freed is None and port_can_be_bound(proxy.port):
                freed = time.monotonic() - start
            if proxy.proc.poll() is not None:
                break
            time.sleep(0.005)
        ended = time.monotonic() - start
        self.assertIsNotNone(proxy.proc.poll(), "still running")
        self.assertEqual(proxy.wait_exit(), 0)
        return freed if freed is not None else ended, ended

    def test_shutdown_with_connections_waiting_for_their_request_ends_at_once(self):
        proxy = self.proxy()
        silent = connect(proxy)
        half = connect(proxy)
        half.sendall(b"GET /main.php HTTP/1.1\r\nHost: 127.0.")
        time.sleep(0.2)  # both are being served
        freed, ended = self.shut_down_and_time(proxy)
        print("shutdown, a silent and a half-sent connection: port free after %.3f s, exit after %.3f s"
              % (freed, ended))
        self.assertLess(freed, AT_ONCE)
        self.assertLess(ended, AT_ONCE)
        # The silent one is told the truth; the half head was read as far as it came.
        self.assertIn(b"Quillane is shutting down.", read_to_end(silent))
        self.assertTrue(read_to_end(half).startswith(b"HTTP/1.1 "))
        silent.close()
        half.close()
        out = proxy.output()
        self.assertIn("Shutting down.", out)
        # Quillane starts again on the same port.
        again = self.proxy(port=proxy.port)
        self.assertEqual(again.get("/quillane-test").status, 200)

    def test_a_slow_game_page_does_not_stretch_the_shutdown_past_its_bound(self):
        sid = self.game.seed_session()
        proxy = self.proxy()
        self.assertEqual(self.page(proxy, "/answered.php", sid)[0], 200)
        self.game.set_fault("delay", {"value": 40, "path": "/slow.php"})
        slow = connect(proxy, timeout=60)
        slow.sendall(("GET /slow.php HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: PHPSESSID=%s\r\n\r\n" % sid).encode())
        time.sleep(0.5)  # the request waits on the game
        freed, ended = self.shut_down_and_time(proxy)
        print("shutdown with a 40 s game page in flight: port free after %.3f s, exit after %.3f s" % (freed, ended))
        self.assertLess(freed, AT_ONCE)
        self.assertGreater(ended, REQUESTS_BOUND - 1)
        self.assertLess(ended, REQUESTS_BOUND + 3)
        slow.close()
        out = proxy.output()
        self.assertIn("WARNING: 1 browser connections still open at shutdown.", out)
        self.assertIn("/answered.php", self.logged_urls(proxy))

    def test_one_descriptor_per_connection_and_threads_back_down_after_a_burst(self):
        sid = self.game.seed_session()
        proxy = self.proxy()
        self.assertEqual(self.page(proxy, "/warm.php", sid)[0], 200)
        time.sleep(0.3)
        pid = proxy.proc.pid
        fds_before, threads_before = descriptors(pid), threads(pid)
        held = [connect(proxy) for _ in range(100)]
        self.assertTrue(wait_until(lambda: descriptors(pid) >= fds_before + 100, 5))
        time.sleep(0.2)
        fds_held, threads_held = descriptors(pid), threads(pid)
        print("100 idle connections: descriptors %d -> %d, threads %d -> %d"
              % (fds_before, fds_held, threads_before, threads_held))
        self.assertLessEqual(fds_held, fds_before + 100 + 4)
        for s in held:
            s.close()
        # A burst of 150 pages at once, then quiet.
        results = []
        lock = threading.Lock()

        def one(i):
            status = self.page(proxy, "/burst%d.php" % i, sid)[0]
            with lock:
                results.append(status)

        burst = [threading.Thread(target=one, args=(i,)) for i in range(150)]
        for t in burst:
            t.start()
        for t in burst:
            t.join(60)
        # Every one answered: the page, or (beyond the 128 served at once, on a slow
        # machine) the busy answer.
        self.assertEqual(len(results), 150)
        self.assertLessEqual(set(results), {200, 503}, results)
        self.assertGreaterEqual(results.count(200), 128, results)
        quiet = time.monotonic()
        back = wait_until(lambda: threads(pid) <= threads_before + MAX_IDLE_ACCEPTORS, 2.0)
        print("after a burst of 150: threads %d (%.2f s later), descriptors %d"
              % (threads(pid), time.monotonic() - quiet, descriptors(pid)))
        self.assertTrue(back, threads(pid))
        self.assertTrue(wait_until(lambda: descriptors(pid) <= fds_before + 4, 2.0), descriptors(pid))

    def test_under_256_descriptors_126_half_open_connections_leave_room_for_pages(self):
        sid = self.game.seed_session()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))  # inherited by the proxy
        try:
            proxy = self.proxy()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        self.assertEqual(self.page(proxy, "/warm.php", sid)[0], 200)
        held = []
        for _ in range(126):
            s = connect(proxy)
            s.sendall(b"GET /main.php HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            held.append(s)
        time.sleep(0.5)
        slowest = 0.0
        for i in range(20):
            start = time.monotonic()
            status, _ = self.page(proxy, "/room%d.php" % i, sid, timeout=10)
            slowest = max(slowest, time.monotonic() - start)
            self.assertEqual(status, 200, i)
        print("126 half-open connections under 256 descriptors: 20 pages, slowest %.3f s, descriptors %d"
              % (slowest, descriptors(proxy.proc.pid)))
        self.assertLess(slowest, AT_ONCE)
        for s in held:
            s.close()
        out = proxy.output()
        self.assertFalse([l for l in out if "Too many open files" in l or "ErrorCan't" in l], out[-10:])
        proxy.shutdown()
        logged = self.logged_urls(proxy)
        self.assertEqual([i for i in range(20) if "/room%d.php" % i not in logged], [])


if __name__ == "__main__":
    unittest.main()
