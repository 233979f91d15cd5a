"""The proxy's network edge, tried from outside this computer's loopback: a network
namespace of the test's own, joined to this one by a veth pair that carries two private
addresses of a /30 (10.213.x.y) and nothing else.

- Listening on every interface, the control pages that show or use the key (and the
  network test) answer 403 to a browser in the namespace, while "/quillane-test" and the
  player's own pages still answer it; from loopback they answer as before.
- A game server on the pair's private address redirects to this computer's loopback (by
  address and by a name that resolves there) and to the proxy's own port: refused, with
  the refusal's text for the browser, and nothing reaches the target. A redirect to
  another port of the game's own private address (the same kind) is followed.

Needs root and iproute2; skips cleanly otherwise. The pair and the namespace are removed
after the class, also when a test fails.
"""

import html
import http.server
import os
import random
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

from proxyharness import CURL_TIMEOUT, ProxyTestCase, curl


def ip(*args):
    return subprocess.run(["ip"] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)


class VethPair:
    """A namespace "qng<n>" and a veth pair: 10.213.a.b/30 here, the next address inside."""

    def __init__(self):
        tag = "%d%d" % (os.getpid() % 10000, random.randrange(100))
        self.namespace = "qng" + tag
        self.here_link = "qngh" + tag
        self.inside_link = "qngi" + tag
        third, block = random.randrange(256), random.randrange(64)
        self.here_address = "10.213.%d.%d" % (third, 4 * block + 1)
        self.inside_address = "10.213.%d.%d" % (third, 4 * block + 2)
        self.made_namespace = self.made_link = False

    def create(self):
        """True when the pair is up; otherwise everything made is removed again."""
        if os.geteuid() != 0:
            return False
        try:
            steps = [
                ("netns", "add", self.namespace),
                ("link", "add", self.here_link, "type", "veth", "peer", "name", self.inside_link),
                ("link", "set", self.inside_link, "netns", self.namespace),
                ("addr", "add", self.here_address + "/30", "dev", self.here_link),
                ("link", "set", self.here_link, "up"),
                ("-n", self.namespace, "addr", "add", self.inside_address + "/30", "dev", self.inside_link),
                ("-n", self.namespace, "link", "set", self.inside_link, "up"),
                ("-n", self.namespace, "link", "set", "lo", "up"),
            ]
            for i, step in enumerate(steps):
                if ip(*step).returncode != 0:
                    self.remove()
                    return False
                self.made_namespace = True
                self.made_link = self.made_link or i >= 1
        except (OSError, subprocess.SubprocessError):
            self.remove()
            return False
        return self.wait_reachable()

    def wait_reachable(self):
        # The link may need a moment before the first connection crosses it.
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            listener.bind((self.here_address, 0))
            listener.listen(8)
            probe = "import socket; socket.create_connection((%r, %d), 1).close()" % listener.getsockname()
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                if subprocess.run(["ip", "netns", "exec", self.namespace, sys.executable, "-c", probe],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10).returncode == 0:
                    return True
                time.sleep(0.1)
        except (OSError, subprocess.SubprocessError):
            pass
        finally:
            listener.close()
        self.remove()
        return False

    def remove(self):
        if self.made_link:
            ip("link", "del", self.here_link)  # takes its peer along
        if self.made_namespace:
            ip("netns", "del", self.namespace)
        self.made_namespace = self.made_link = False

    def curl_inside(self, url, *args):
        """curl run inside the namespace: a browser on another computer of the network."""
        out = subprocess.run(["ip", "netns", "exec", self.namespace, "curl", "-s", "-i", "--max-time",
                              str(CURL_TIMEOUT), "--noproxy", "*"] + list(args) + [url],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=CURL_TIMEOUT + 5)
        raw = out.stdout
        if not raw:
            return None, b""
        head, _, body = raw.partition(b"\r\n\r\n")
        return int(head.split(b"\r\n")[0].split()[1]), body


class NetworkTestCase(ProxyTestCase):
    veth = None

    @classmethod
    def setUpClass(cls):
        veth = VethPair()
        if not veth.create():
            raise unittest.SkipTest("cannot make a network namespace with a veth pair here (needs root and iproute2)")
        cls.veth = veth
        try:
            cls.configure_game(veth)
            super().setUpClass()
        except BaseException:
            veth.remove()
            raise

    @classmethod
    def configure_game(cls, veth):
        pass

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            if cls.veth is not None:
                cls.veth.remove()


class ControlPagesFromAnotherComputer(NetworkTestCase):
    REFUSAL = b"served only to a web browser on the computer Quillane runs on"

    def test_key_pages_answer_only_loopback_peers(self):
        proxy = self.proxy(extra_env={"QUILLANE_LISTEN_PUBLIC": "1"})
        key = proxy.secret_key()
        lan_url = "http://%s:%d" % (self.veth.here_address, proxy.port)
        for path in ["/quillane-secretkey", "/quillane-troubleshooting", "/quillane-use-slow-http?secretkey=" + key,
                     "/quillane-shutdown?secretkey=" + key, "/quillane-network-test"]:
            status, body = self.veth.curl_inside(lan_url + path)
            self.assertEqual(status, 403, path)
            self.assertIn(self.REFUSAL, body, path)
            self.assertNotIn(key.encode(), body, path)
        # Nothing changed: still running, still on fast connections.
        self.assertIsNone(proxy.proc.poll())
        self.assertFalse(any("Switched to slow" in l or "Using slow" in l for l in proxy.output()))
        # The liveness page and the player's own pages are everybody's.
        self.assertEqual(self.veth.curl_inside(lan_url + "/quillane-test"), (200, b"Quillane is alive."))
        status, body = self.veth.curl_inside(lan_url + "/landing.php")
        self.assertEqual(status, 200)
        self.assertIn(b"<p id=path>/landing.php</p>", body)
        # From this computer's loopback the key pages answer as ever.
        self.assertEqual(proxy.get("/quillane-troubleshooting").status, 200)
        answer, code = proxy.shutdown()
        self.assertEqual(answer.status, 200)
        self.assertEqual(code, 0)


class LocalService:
    """A web server on 127.0.0.1 standing for a service of the player's own computer."""
    BODY = b"PRIVATE-SERVICE-SECRET"

    def __init__(self):
        service = self
        self.paths = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                service.paths.append(self.path)
                self.send_response(200)
                self.send_header("Content-Length", str(len(LocalService.BODY)))
                self.end_headers()
                self.wfile.write(LocalService.BODY)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class RedirectsIntoThePlayersNetwork(NetworkTestCase):
    REFUSED = "Refused to follow a redirect of the game server to "

    @classmethod
    def configure_game(cls, veth):
        # The game on a private address: loopback is of another kind.
        cls.game_options = {"address": veth.here_address}

    def setUp(self):
        super().setUp()
        self.service = LocalService()

    def tearDown(self):
        self.service.stop()
        super().tearDown()

    def redirect_to(self, proxy, url):
        return proxy.get("/redirect.php?kind=to&url=" + urllib.parse.quote(url, safe=""))

    def test_redirects_to_this_computer_are_refused_and_the_games_own_kind_followed(self):
        proxy = self.proxy()
        rows = [
            ("loopback address", "http://127.0.0.1:%d/private" % self.service.port, "a loopback address"),
            ("name that resolves to loopback", "http://localhost:%d/private" % self.service.port,
             "a loopback address"),
            ("the proxy's own page", "http://127.0.0.1:%d/main.php" % proxy.port, "which is Quillane itself"),
        ]
        for name, url, reason in rows:
            started = time.monotonic()
            answer = self.redirect_to(proxy, url)
            elapsed = time.monotonic() - started
            self.assertIsNotNone(answer.status, name)
            self.assertLess(elapsed, 10, name)  # the proxy's own page used to hold the load 120 s
            self.assertNotIn(LocalService.BODY, answer.body, name)
            self.assertIn(self.REFUSED + url, html.unescape(answer.text), name)
            self.assertIn(reason, answer.text, name)
        self.assertEqual(self.service.paths, [])

        # Another port of the game's own private address: followed.
        landed = self.redirect_to(proxy, "http://%s:%d/landed.php?redirected=absolute"
                                  % (self.veth.here_address, self.game.other_port))
        self.assertEqual(landed.status, 200)
        self.assertIn("/landed.php", landed.text)
        self.assertNotIn(self.REFUSED, landed.text)


if __name__ == "__main__":
    unittest.main()
