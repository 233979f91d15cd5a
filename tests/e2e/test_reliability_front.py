"""The browser side of the real binary under hostile and heavy load, against the game-server
double: connections that send nothing or a byte now and then are closed at the request
deadline while other clients are served; a burst above the connection bound is answered at
once and the thread count stays bounded; big form posts are refused unread and memory stays
small; a graceful shutdown under load answers every request it took and loses no page-load
row; the targets real browsers send are repaired, not refused.
"""

import glob
import http.client
import os
import socket
import sqlite3
import threading
import time
import unittest

from proxyharness import ProxyTestCase

# The bounds the proxy keeps (its own constants).
HEAD_DEADLINE = 15.0
CONNECTION_BOUND = 128
BODY_BOUND = 4 * 1024 * 1024


def proc_status(pid, field):
    """A numeric field of /proc/<pid>/status (kB for the memory fields)."""
    with open("/proc/%d/status" % pid) as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


def connect(proxy, timeout=30.0):
    return socket.create_connection(("127.0.0.1", proxy.port), timeout=timeout)


def read_to_end(sock):
    """Everything until the proxy closes; raises what the socket raises (a reset)."""
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def read_to_end_quietly(sock):
    try:
        return read_to_end(sock)
    except OSError:
        return b""


def status_of(raw):
    if not raw.startswith(b"HTTP/"):
        return None
    return int(raw.split(b" ", 2)[1])


class ReliabilityFrontTest(ProxyTestCase):

    def test_silent_and_dripping_connections_end_at_the_deadline_while_others_are_served(self):
        proxy = self.proxy()
        ended = {}

        def silent():
            start = time.monotonic()
            with connect(proxy) as s:
                raw = read_to_end(s)
            ended["silent"] = (time.monotonic() - start, raw)

        def dripping_one_byte_a_second():
            start = time.monotonic()
            request = b"GET /main.php HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X-Slow: " + b"a" * 100 + b"\r\n\r\n"
            raw = b""
            with connect(proxy) as s:
                for byte in request:
                    try:
                        s.sendall(bytes([byte]))
                    except OSError:
                        break
                    s.settimeout(1.0)
                    try:
                        chunk = s.recv(65536)
                    except socket.timeout:
                        continue
                    except OSError:
                        break
                    raw += chunk
                    if not chunk:
                        break
                    s.settimeout(30.0)
                    raw += read_to_end_quietly(s)
                    break
            ended["dripping"] = (time.monotonic() - start, raw)

        threads = [threading.Thread(target=silent), threading.Thread(target=dripping_one_byte_a_second)]
        for t in threads:
            t.start()
        # Other clients are served throughout.
        served = []
        while any(t.is_alive() for t in threads):
            served.append(proxy.get("/quillane-test").status)
            time.sleep(0.5)
        for t in threads:
            t.join()
        self.assertGreater(len(served), 20)
        self.assertEqual(set(served), {200})
        for name in ("silent", "dripping"):
            held, raw = ended[name]
            self.assertGreater(held, HEAD_DEADLINE - 1, name)
            self.assertLess(held, HEAD_DEADLINE + 5, name)
            # Answered as a request that did not arrive in time (browsers send it again).
            self.assertEqual(status_of(raw), 408, (name, raw))

    def test_burst_above_the_bound_is_answered_at_once_while_a_request_in_flight_is_served(self):
        proxy = self.proxy()
        self.game.set_fault("delay", {"value": 2, "path": "/slow.php"})
        baseline_threads = proc_status(proxy.proc.pid, "Threads")
        slow = {}

        def slow_request():
            slow["answer"] = proxy.get("/slow.php?x=1")

        in_flight = threading.Thread(target=slow_request)
        in_flight.start()
        time.sleep(0.3)
        burst = []
        refused = 0
        try:
            start = time.monotonic()
            for _ in range(CONNECTION_BOUND + 72):
                burst.append(connect(proxy, timeout=5.0))
            # The connections above the bound are answered without waiting for a request.
            for s in burst:
                s.setblocking(False)
            deadline = time.monotonic() + 5.0
            pending = list(burst)
            while pending and time.monotonic() < deadline:
                still = []
                for s in pending:
                    try:
                        raw = s.recv(65536)
                    except BlockingIOError:
                        still.append(s)
                        continue
                    if status_of(raw) == 503 and b"too many connections" in raw:
                        refused += 1
                pending = still
                if refused >= 72:
                    break
                time.sleep(0.05)
            answered_in = time.monotonic() - start
            threads = proc_status(proxy.proc.pid, "Threads")
            self.assertGreaterEqual(refused, 72 - 1)
            self.assertLessEqual(refused, 72 + 1)
            self.assertLess(answered_in, 3.0)
            self.assertLessEqual(threads, baseline_threads + CONNECTION_BOUND + 16)
        finally:
            for s in burst:
                s.close()
        in_flight.join(20)
        self.assertEqual(slow["answer"].status, 200)
        self.assertIn(b"<p id=query>x=1</p>", slow["answer"].body)
        # The places come back as the burst goes away.
        deadline = time.monotonic() + 5
        status = None
        while time.monotonic() < deadline:
            status = proxy.get("/quillane-test").status
            if status == 200:
                break
            time.sleep(0.1)
        self.assertEqual(status, 200)

    def test_big_posts_are_refused_unread_and_memory_stays_small(self):
        proxy = self.proxy()
        size = 60 * 1024 * 1024
        results = [None] * 8

        def post(i):
            piece = b"a" * (1024 * 1024)
            head = ("POST /inv.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded"
                    "\r\nContent-Length: %d\r\n\r\n" % size).encode()
            with connect(proxy) as s:
                s.sendall(head)
                sent = 0
                try:
                    while sent < size:
                        s.sendall(piece)
                        sent += len(piece)
                except OSError:
                    pass
                try:
                    results[i] = (sent, read_to_end(s))
                except OSError as e:
                    results[i] = (sent, repr(e).encode())

        threads = [threading.Thread(target=post, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        peak_kb = proc_status(proxy.proc.pid, "VmHWM")
        for sent, raw in results:
            self.assertEqual(status_of(raw), 413, raw[:200])
            self.assertIn(b"Request body exceeds the limit of %d bytes" % BODY_BOUND, raw)
        self.assertLess(peak_kb, 200 * 1024, "peak RSS %d kB" % peak_kb)
        # A form within the bound still goes through.
        sid = self.game.seed_session()
        answer = proxy.get("/inv.php", "-b", "PHPSESSID=" + sid, "--data", "a=1&b=2")
        self.assertEqual(answer.status, 200)
        self.assertIn(b"<td>a</td><td>1</td>", answer.body)

    def test_browser_query_bytes_are_repaired_not_refused(self):
        proxy = self.proxy()
        with connect(proxy) as s:
            s.sendall(b"GET /x.php?a={1}&b=|&c=^&d=\"<>\\`&e=\xc3\xa9 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            raw = read_to_end(s)
        self.assertEqual(status_of(raw), 200, raw[:300])
        targets = [r["target"] for r in self.records("/x.php")]
        self.assertEqual(len(targets), 1, targets)
        self.assertTrue(targets[0].endswith("/x.php?a=%7B1%7D&b=%7C&c=%5E&d=%22%3C%3E%5C%60&e=%C3%A9"), targets)

    def test_graceful_shutdown_under_load_answers_what_it_took_and_loses_no_row(self):
        sid = self.game.seed_session()
        proxy = self.proxy()
        key = proxy.secret_key()
        stop = threading.Event()
        lock = threading.Lock()
        answered = []   # URLs answered with the game page
        refused = []    # 503 shutting down, or no connection any more
        broken = []     # anything else: a reset, an empty answer, a time-out

        def client(n):
            i = 0
            while not stop.is_set():
                url = "/load%d_%d.php" % (n, i)
                i += 1
                conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=30)
                try:
                    conn.request("GET", url, headers={"Cookie": "PHPSESSID=" + sid})
                    response = conn.getresponse()
                    body = response.read()
                    with lock:
                        if response.status == 200 and b"<p id=path>" in body:
                            answered.append(url)
                        elif response.status == 503 and b"shutting down" in body:
                            refused.append(url)
                        else:
                            broken.append((url, response.status, body[:200]))
                except ConnectionRefusedError:
                    with lock:
                        refused.append(url)
                    return
                except (OSError, http.client.HTTPException) as e:
                    with lock:
                        broken.append((url, repr(e)))
                finally:
                    conn.close()

        clients = [threading.Thread(target=client, args=(n,)) for n in range(48)]
        for t in clients:
            t.start()
        time.sleep(1.0)
        shutdown = proxy.get("/quillane-shutdown?secretkey=" + key)
        stop.set()
        code = proxy.wait_exit(timeout=30)
        for t in clients:
            t.join(35)
        self.assertEqual(shutdown.status, 200)
        self.assertEqual(code, 0)
        self.assertEqual(broken, [])
        self.assertGreater(len(answered), 50)
        out = proxy.output()
        # Every request finished, and the queues were drained (which needs the database
        # owners to keep up with the load: rows committed in groups).
        self.assertFalse([l for l in out if "dropped action" in l or "not drained" in l or "at shutdown." in l],
                         out[-20:])
        files = glob.glob(os.path.join(proxy.base, "logs", "raw", "Testplayer-13.ascension-log.sqlite3"))
        self.assertEqual(len(files), 1)
        db = sqlite3.connect(files[0], timeout=5)
        try:
            logged = {row[0] for row in db.execute("SELECT requestedurl FROM pageloads")}
        finally:
            db.close()
        lost = [url for url in answered if url not in logged]
        print("graceful shutdown under load: %d pages answered, %d rows lost, %d refused"
              % (len(answered), len(lost), len(refused)))
        self.assertEqual(lost, [], "%d of %d answered pages have no row" % (len(lost), len(answered)))


if __name__ == "__main__":
    unittest.main()
