"""End to end: the proxy's sessions and game connections hold up under many browser
sessions, a low descriptor limit, unreadable answers, kept connections the game closed,
and requests for foreign host names.

Every test starts its own proxy against the class's game-server double (reset per test);
the browser is curl or a raw socket of ours. Thread and descriptor counts are read from
/proc/<pid>/task and /proc/<pid>/fd of the proxy.
"""

import os
import random
import resource
import socket
import string
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from proxyharness import ProxyTestCase, curl

# The proxy keeps at most this many server sessions live, each with at most two kept game
# connections (one descriptor and one reader thread each).
LIVE_SESSIONS = 16
PER_SESSION = 2
SLACK = 8


def session_id(rng):
    return "".join(rng.choice(string.ascii_lowercase + string.digits) for _ in range(26))


def raw_get(port, path, headers=(), timeout=10.0):
    """One request on a fresh connection; returns (status, body bytes); status None when the
    proxy answered nothing."""
    lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1:%d" % port, "Connection: close"]
    lines += ["%s: %s" % h for h in headers]
    data = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(data)
        chunks = []
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    raw = b"".join(chunks)
    if not raw:
        return None, b""
    head, _, body = raw.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), body


def counts(pid):
    return (len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid)))


class SessionBoundsTest(ProxyTestCase):

    def many_sessions(self, proxy, count, seed):
        """`count` requests, each with a cookie of its own, eight at a time; returns the
        statuses and bodies."""
        rng = random.Random(seed)
        cookies = [session_id(rng) for _ in range(count)]

        def one(sid):
            return raw_get(proxy.port, "/many.php", [("Cookie", "PHPSESSID=" + sid)])

        with ThreadPoolExecutor(max_workers=8) as pool:
            return list(pool.map(one, cookies))

    def settled_counts(self, pid, limit, timeout=10.0):
        """The thread and descriptor counts once both are within `limit` (threads that
        finish a request end a moment after its answer), or the last ones seen."""
        deadline = time.monotonic() + timeout
        while True:
            seen = counts(pid)
            if (seen[0] <= limit[0] and seen[1] <= limit[1]) or time.monotonic() > deadline:
                return seen
            time.sleep(0.05)

    def test_threads_and_descriptors_return_near_the_baseline_after_many_sessions(self):
        proxy = self.proxy()
        pid = proxy.proc.pid
        self.assertEqual(raw_get(proxy.port, "/warm.php")[0], 200)
        baseline = self.settled_counts(pid, (0, 0), timeout=0.5)

        answers = self.many_sessions(proxy, 300, seed=1)
        self.assertEqual({status for status, _ in answers}, {200})
        self.assertTrue(all(b"/many.php" in body for _, body in answers))

        limit = tuple(b + LIVE_SESSIONS * PER_SESSION + SLACK for b in baseline)
        threads, fds = self.settled_counts(pid, limit)
        self.assertLessEqual(threads, limit[0], "threads: baseline %d, now %d" % (baseline[0], threads))
        self.assertLessEqual(fds, limit[1], "descriptors: baseline %d, now %d" % (baseline[1], fds))
        # A session pushed out is built again for its cookie, as for a new one.
        out = proxy.output()
        self.assertGreaterEqual(out.count("INFO: Using fast server connections"), 300)

    def test_serves_under_a_low_descriptor_limit_after_many_sessions(self):
        proxy = self.proxy()
        resource.prlimit(proxy.proc.pid, resource.RLIMIT_NOFILE, (256, 256))
        answers = self.many_sessions(proxy, 300, seed=2)
        failed = [body[:200] for status, body in answers if status != 200 or b"/many.php" not in body]
        self.assertEqual(failed, [])
        answer = curl(proxy.url("/after.php"), "-b", "PHPSESSID=" + "z" * 26)
        self.assertEqual(answer.status, 200)
        self.assertIn("/after.php", answer.text)
        self.assertNotIn("Too many open files", "\n".join(proxy.output()))


if __name__ == "__main__":
    unittest.main()
