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


# The game's form token in the double's status answer: it must never reach the browser as
# the answer to another page.
FORM_TOKEN = "0123456789abcdef0123456789abcdef"


# Six pages submitted together, the fourth a form; answers "p1=ok p2=ok ..." (FAIL for a
# page that did not arrive as asked), and passes other requests through.
SIX_PAGES_FORM_FOURTH = """return function(input)
  local run = input.request_path:match("^/six(%d+)")
  if run == nil then
    local text, url, failed_url = quillanecore_async_submit_page(input.request_type, input.request_path, nil)()
    if text == nil then return url, failed_url end
    return text, url
  end
  local pages = {}
  for i = 1, 6 do
    pages[i] = quillanecore_async_submit_page(i == 4 and "POST" or "GET", "/p" .. i .. ".php", {{key = "run", value = run}})
  end
  local out = {}
  for i = 1, 6 do
    local text = pages[i]()
    local ok = text ~= nil and text:find("<p id=path>/p" .. i .. ".php</p>", 1, true) ~= nil
    out[i] = "p" .. i .. "=" .. (ok and "ok" or "FAIL")
  end
  return table.concat(out, " "), "/six.php"
end
"""


class GameConnectionTest(ProxyTestCase):

    def logged_in(self):
        proxy = self.proxy()
        cookie = "PHPSESSID=" + self.game.seed_session()
        answer = proxy.get("/warm.php", "-b", cookie)
        self.assertEqual(answer.status, 200)
        self.assertIn("/warm.php", answer.text)
        return proxy, cookie

    def test_an_unreadable_answer_is_never_replaced_by_the_next_pipelined_one(self):
        proxy, cookie = self.logged_in()
        for raw in ("garbage", "garbage\r\n", "garbage\r\n\r\n"):
            with self.subTest(raw=raw):
                self.game.set_fault("raw_answer", {"value": raw, "path": "/evil.php"})
                answer = proxy.get("/evil.php", "-b", cookie)
                self.assertNotIn(FORM_TOKEN, answer.text)
                self.assertNotIn('"playerid"', answer.text)
                self.assertIn("Network connection error while loading /evil.php", answer.text)
                self.assertIn("parse failure: garbage", answer.text)
                self.game.clear_fault("raw_answer")
                after = proxy.get("/after.php", "-b", cookie)
                self.assertEqual(after.status, 200)
                self.assertIn("/after.php", after.text)
                self.assertNotIn("Network connection error", after.text)

    def test_a_kept_connection_closed_by_the_game_while_idle(self):
        proxy, cookie = self.logged_in()
        self.game.set_fault("idle_close", 1.0)
        first = proxy.get("/first.php", "-b", cookie)
        self.assertIn("/first.php", first.text)
        time.sleep(1.4)
        # A click after the pause: sent once more on a fresh connection, answered normally.
        click = proxy.get("/click.php", "-b", cookie)
        self.assertEqual(click.status, 200)
        self.assertIn("/click.php", click.text)
        self.assertNotIn("Network connection error", click.text)
        clicks = self.records("/click.php")
        self.assertEqual(len(clicks), 1)
        self.assertNotEqual(clicks[0]["conn"], self.records("/first.php")[0]["conn"])
        time.sleep(1.4)
        # A form after the pause too: the closed connection is found before the write, so
        # the form reaches the game once, on a fresh connection.
        form = proxy.get("/form.php", "-b", cookie, "--data", "a=1")
        self.assertEqual(form.status, 200)
        self.assertIn("/form.php", form.text)
        self.assertNotIn("Network connection error", form.text)
        forms = self.records("/form.php")
        self.assertEqual(len(forms), 1)
        self.assertEqual(forms[0]["method"], "POST")
        self.assertNotIn(forms[0]["conn"], (clicks[0]["conn"], self.records("/first.php")[0]["conn"]))
        self.assertEqual([l for l in proxy.output() if l.startswith("log_http:")], [])

    def test_pages_pipelined_behind_a_closing_answer_are_sent_again(self):
        # The game ends each connection after three answers and processes nothing pipelined
        # behind the third: a script's six pages with a form fourth all arrive, once each.
        proxy = self.proxy(browser_request=SIX_PAGES_FORM_FOURTH)
        cookie = "PHPSESSID=" + self.game.seed_session()
        self.assertIn("/warm.php", proxy.get("/warm.php", "-b", cookie).text)
        self.game.set_fault("close_after", 3)
        for run in range(3):
            with self.subTest(run=run):
                answer = proxy.get("/six%d.php" % run, "-b", cookie)
                self.assertEqual(answer.text, " ".join("p%d=ok" % i for i in range(1, 7)))
                for i in range(1, 7):
                    seen = [r for r in self.records("/p%d.php" % i) if ("run=%d" % run) in (r["target"] + r["body"])]
                    self.assertEqual(len(seen), 1, "p%d" % i)
                    self.assertEqual(seen[0]["method"], "POST" if i == 4 else "GET")


class HostCheckTest(ProxyTestCase):

    def test_requests_for_other_host_names_are_refused(self):
        proxy = self.proxy()
        key = proxy.secret_key()
        for path in ("/quillane-secretkey", "/quillane-test", "/main.php",
                     "/quillane-shutdown?secretkey=" + key):
            with self.subTest(path=path):
                answer = proxy.get(path, "-H", "Host: attacker.example:%d" % proxy.port)
                self.assertEqual(answer.status, 403)
                self.assertNotIn(key, answer.text)
                self.assertIn("Request refused: its Host header does not name this computer.", answer.text)
        self.assertEqual(self.records(), [])
        for host in ("localhost:%d" % proxy.port, "127.0.0.1:%d" % proxy.port, "127.0.0.1"):
            with self.subTest(host=host):
                self.assertEqual(proxy.get("/quillane-test", "-H", "Host: " + host).text, "Quillane is alive.")
        # An HTTP/1.0 request without a Host header is refused too.
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as sock:
            sock.sendall(b"GET /quillane-secretkey HTTP/1.0\r\n\r\n")
            raw = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                raw += chunk
        self.assertTrue(raw.startswith(b"HTTP/1.1 403"), raw[:100])
        self.assertNotIn(key.encode(), raw)
        self.assertEqual(proxy.proc.poll(), None)


if __name__ == "__main__":
    unittest.main()
