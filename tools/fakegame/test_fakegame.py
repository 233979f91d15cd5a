"""Tests of the game-server double: ordering under pipelining, the login, TLS, each fault
switch seen from a raw socket, and the game answers the proxy parses."""

import hashlib
import json
import os
import re
import socket
import ssl
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Conn:
    """A raw client connection that reads answers the strict way: CR LF heads, framing
    by Content-Length or chunks, or to the end of the stream."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buf += data

    def line(self):
        while b"\n" not in self.buf:
            self._fill()
        line, _, self.buf = self.buf.partition(b"\n")
        return line + b"\n"

    def exact(self, n):
        while len(self.buf) < n:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def rest(self):
        try:
            while True:
                self._fill()
        except EOFError:
            pass
        data, self.buf = self.buf, b""
        return data

    def response(self):
        """(status line, [(name, value)], body, raw head lines)."""
        lines = [self.line()]
        while lines[-1] not in (b"\r\n", b"\n"):
            lines.append(self.line())
        headers = []
        for raw in lines[1:-1]:
            name, _, value = raw.decode("latin-1").partition(":")
            headers.append((name.strip(), value.strip()))
        h = {n.lower(): v for n, v in headers}
        code = lines[0].split()[1] if len(lines[0].split()) > 1 else b""
        if code.startswith(b"1") or code in (b"204", b"304"):
            body = b""
        elif "transfer-encoding" in h:
            body = b""
            while True:
                size = int(self.line().split(b";")[0].strip(), 16)
                if size == 0:
                    self.line()
                    break
                body += self.exact(size)
                self.line()
        elif "content-length" in h:
            body = self.exact(int(h["content-length"]))
        else:
            body = self.rest()
        return lines[0].decode("latin-1").rstrip("\r\n"), headers, body, lines


def get(path, sid=None, extra=""):
    cookie = "Cookie: PHPSESSID=%s\r\n" % sid if sid else ""
    return ("GET %s HTTP/1.1\r\nHost: game\r\n%s%s\r\n" % (path, cookie, extra)).encode("latin-1")


def post(path, fields, sid=None):
    body = urllib.parse.urlencode(fields)
    cookie = "Cookie: PHPSESSID=%s\r\n" % sid if sid else ""
    return ("POST %s HTTP/1.1\r\nHost: game\r\n%sContent-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: %d\r\n\r\n%s" % (path, cookie, len(body), body)).encode("latin-1")


class FakeGameTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fixtures = tempfile.TemporaryDirectory()
        os.makedirs(os.path.join(cls.fixtures.name, "quillane"))
        with open(os.path.join(cls.fixtures.name, "quillane", "latest-version"), "w") as fh:
            fh.write("0.2-test\n")
        cls.game = harness.FakeGame(fixtures=cls.fixtures.name).start()

    @classmethod
    def tearDownClass(cls):
        cls.game.stop()
        cls.fixtures.cleanup()

    def setUp(self):
        self.game.reset()

    def conn(self):
        c = Conn(self.game.connect())
        self.addCleanup(c.sock.close)
        return c

    def test_pipelined_burst_is_answered_in_order(self):
        c = self.conn()
        c.send(b"".join(get("/p%d.php?n=%d" % (i, i)) for i in range(20)) +
               post("/p20.php", {"k": "v w"}))
        for i in range(21):
            status, _, body, _ = c.response()
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertIn(b"<p id=path>/p%d.php</p>" % i, body)
        self.assertIn(b"<td>v w</td>", body)
        records = self.game.requests()
        self.assertEqual([r["index"] for r in records], list(range(1, 22)))
        self.assertEqual(len({r["conn"] for r in records}), 1)
        self.assertEqual(records[20]["body"], "k=v+w")
        self.assertEqual(records[20]["headers"][0], ["Host", "game"])

    def test_http10_is_closed_and_absolute_form_recorded(self):
        c = self.conn()
        c.send(b"GET http://www.example.test:8080/x.php?a=1 HTTP/1.0\r\nHost: www.example.test:8080\r\n\r\n")
        status, headers, body, _ = c.response()
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertIn(b"<p id=path>/x.php</p>", body)
        self.assertEqual(c.rest(), b"")  # closed after the answer
        self.assertEqual(self.game.requests()[0]["target"], "http://www.example.test:8080/x.php?a=1")

    def test_login(self):
        def challenge():
            _, _, page, _ = self.conn_once(get("/login.php"))
            found = re.findall(rb'<input type=hidden name=challenge value="([0-9a-f]*)">', page)
            self.assertEqual(len(found), 1)
            return found[0].decode()

        def other(ch):  # a challenge never handed out: ch with its first digit changed
            return ("1" if ch[0] == "0" else "0") + ch[1:]

        right_hash = md5("hunter2")
        cases = [
            ("challenge right", lambda ch: {"loginname": "Testplayer", "challenge": ch,
                                            "response": md5(right_hash + ":" + ch), "secure": "1",
                                            "loggingin": "Yup."}, True),
            ("challenge wrong", lambda ch: {"loginname": "testplayer", "challenge": ch,
                                            "response": md5(md5("nope") + ":" + ch), "secure": "1",
                                            "loggingin": "Yup."}, False),
            ("unknown challenge", lambda ch: {"loginname": "testplayer", "challenge": other(ch),
                                              "response": md5(right_hash + ":" + other(ch))}, False),
            ("plain password", lambda ch: {"loginname": "testplayer", "password": "hunter2",
                                           "loggingin": "Yup."}, True),
            ("plain wrong", lambda ch: {"loginname": "testplayer", "password": "hunter3"}, False),
        ]
        for name, form, ok in cases:
            with self.subTest(name):
                status, headers, body, _ = self.conn_once(post("/login.php", form(challenge())))
                cookies = [v for n, v in headers if n == "Set-Cookie"]
                if ok:
                    self.assertTrue(status.startswith("HTTP/1.1 302"), status)
                    self.assertIn(("Location", "/main.php"), headers)
                    self.assertEqual(len(cookies), 2)
                    sid = re.match(r"PHPSESSID=([a-z0-9]+);", cookies[0]).group(1)
                    _, _, page, _ = self.conn_once(get("/main.php", sid))
                    self.assertIn(("<p id=session>%s</p>" % sid).encode(), page)
                else:
                    self.assertTrue(status.startswith("HTTP/1.1 200"), status)
                    self.assertEqual(cookies, [])
                    self.assertEqual(len(re.findall(rb"name=challenge", body)), 1)

    def conn_once(self, data):
        c = self.conn()
        c.send(data)
        return c.response()

    def test_game_answers(self):
        sid = self.game.seed_session()
        _, _, body, _ = self.conn_once(get("/api.php?what=status,inventory&for=quillane+0.1+by+x&format=json", sid))
        api = json.loads(body)
        for key in ("name", "playerid", "ascensions", "daysthisrun", "turnsplayed", "pwd"):
            self.assertIn(key, api["status"])
        self.assertEqual(api["inventory"]["25"], "7")
        status, headers, _, _ = self.conn_once(get("/api.php?what=status"))
        self.assertIn(("Location", "/login.php"), headers)

        pid = json.loads(self.conn_once(get("/api.php?what=status", sid))[2])["playerid"]
        whois = self.conn_once(get("/submitnewchat.php?pwd=x&graf=%2Fwhois+Testplayer", sid))[2]
        self.assertEqual(re.findall(rb'<a target=mainpane href="showplayer.php\?who=([0-9]+)">', whois),
                         [pid.encode()])

        pwd = api["status"]["pwd"]
        self.assertIn(("Location", "/login.php"),
                      self.conn_once(post("/actionbar.php", {"action": "set", "bar": "{}", "pwd": "bad"}, sid))[1])
        self.conn_once(post("/actionbar.php", {"action": "set", "bar": '{"a":1}', "pwd": pwd}, sid))
        self.assertEqual(self.conn_once(get("/actionbar.php?action=fetch", sid))[2], b'{"a":1}')
        self.assertEqual(self.game.actionbar(), {"text": '{"a":1}', "fetches": 1, "sets": 1})

        self.game.push_chat('{"msgs":[{"type":"event","msg":"hi","time":"1"}]}')
        self.assertIn(b'"hi"', self.conn_once(get("/newchatmessages.php", sid))[2])
        self.assertIn(b'"msgs":[]', self.conn_once(get("/newchatmessages.php", sid))[2])

        upload = self.conn_once(post("/quillane/ascension-log", {"action": "store", "playerid": "1"}))[2]
        self.assertRegex(upload.decode(), r"logid: [0-9a-z]{40}\n")
        self.assertEqual(self.conn_once(get("/quillane/latest-version"))[2], b"0.2-test\n")
        self.assertEqual(self.conn_once(get("/../etc/passwd"))[0], "HTTP/1.1 404 Not Found")

        loc = lambda path: dict(self.conn_once(get(path))[1]).get("Location")
        self.assertEqual(loc("/redirect.php?kind=relative"), "main.php?redirected=relative")
        self.assertEqual(loc("/redirect.php?kind=absolute"), self.game.other_url + "/landed.php?redirected=absolute")
        self.assertEqual(loc("/redirect.php?kind=chain&n=2"), "/redirect.php?kind=chain&n=1")
        self.assertEqual(loc("/redirect.php?kind=loop"), "/redirect.php?kind=loop")

        self.conn_once(get("/logout.php", sid))
        self.assertIn(("Location", "/login.php"), self.conn_once(get("/main.php", sid))[1])

    def test_frameset_and_the_pages_behind_its_frames(self):
        """A login that lands on "/game.php" gets the frameset; each frame's page needs the
        session, and the chat pane polls and sends with the form token."""
        self.game.seed_account(landing="/game.php")
        _, _, page, _ = self.conn_once(get("/login.php"))
        ch = re.search(rb'name=challenge value="([0-9a-f]+)"', page).group(1).decode()
        status, headers, _, _ = self.conn_once(post("/login.php", {
            "loginname": "testplayer", "challenge": ch, "response": md5(md5("hunter2") + ":" + ch)}))
        self.assertTrue(status.startswith("HTTP/1.1 302"), status)
        self.assertIn(("Location", "/game.php"), headers)
        cookies = [v for n, v in headers if n == "Set-Cookie"]
        sid = re.match(r"PHPSESSID=([a-z0-9]+);", cookies[0]).group(1)

        frameset = self.conn_once(get("/game.php", sid))[2].decode()
        frames = re.findall(r'<frame name=(\w+) src="([^"]+)">', frameset)
        self.assertEqual(frames, [("menupane", "topmenu.php"), ("charpane", "charpane.php"),
                                  ("mainpane", "main.php"), ("chatpane", "mchat.php")])
        # (page, a text it must hold once logged in)
        behind = [("/topmenu.php", '<a id=menu-inventory href="inventory.php?which=2" target=mainpane>'),
                  ("/topmenu.php", '<a id=menu-logout href="logout.php" target=_top>'),
                  ("/charpane.php", "<p id=session>%s</p>" % sid),
                  ("/main.php", "<p id=session>%s</p>" % sid),
                  ("/mchat.php", 'x.open("GET", "newchatmessages.php?lasttime=" + lasttime + "&j=1")'),
                  ("/mchat.php", 'var pwd = "0123456789abcdef0123456789abcdef"'),
                  ("/mchat.php", "setTimeout(poll, 750)")]
        for path, text in behind:
            with self.subTest(path, text=text):
                status, headers, body, _ = self.conn_once(get(path, sid))
                self.assertEqual(status, "HTTP/1.1 200 OK")
                self.assertIn(("Content-Type", "text/html; charset=UTF-8"), headers)
                self.assertIn(text, body.decode())
        for path in ["/game.php"] + [p for p, _ in behind]:
            with self.subTest(path, session=None):
                self.assertIn(("Location", "/login.php"), self.conn_once(get(path))[1])

    def test_fault_switches(self):
        sid = self.game.seed_session()
        page = get("/f.php")

        def one(name, value):
            self.game.reset()
            self.game.set_fault(name, value)
            c = self.conn()
            c.send(page + page)
            return c

        # chunked
        status, headers, body, _ = one("chunked", True).response()
        self.assertIn(("Transfer-Encoding", "chunked"), headers)
        self.assertIn(b"<p id=path>/f.php</p>", body)
        # no framing: read to close
        c = one("no_framing", True)
        status, headers, body, _ = c.response()
        self.assertNotIn("content-length", [n.lower() for n, _ in headers])
        self.assertTrue(body.endswith(b"</html>\n"))
        # Connection: close on the 2nd answer, in upper case
        c = one("connection_close", {"n": 2, "spelling": "CLOSE"})
        self.assertNotIn("Connection", dict(c.response()[1]))
        self.assertEqual(dict(c.response()[1])["Connection"], "CLOSE")
        self.assertEqual(c.rest(), b"")
        # drop mid-head
        c = one("drop_head", 1)
        raw = c.rest()
        self.assertTrue(raw.startswith(b"HTTP/1.1 200"))
        self.assertNotIn(b"\r\n\r\n", raw)
        # drop mid-body
        c = one("drop_body", 1)
        head, _, partial = c.rest().partition(b"\r\n\r\n")
        length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
        self.assertLess(len(partial), length)
        # 100 Continue first
        c = one("continue_100", True)
        self.assertEqual(c.response()[0], "HTTP/1.1 100 Continue")
        self.assertEqual(c.response()[0], "HTTP/1.1 200 OK")
        # a status line to refuse
        self.assertEqual(one("bad_status", True).response()[0], "HTTP/1.1 600 Unknown")
        # LF-only line ends
        lines = one("lf_only", True).response()[3]
        self.assertTrue(all(not l.endswith(b"\r\n") for l in lines))
        # invalid Content-Length
        c = one("bad_content_length", True)
        head = [c.line()]
        while head[-1] != b"\r\n":
            head.append(c.line())
        self.assertIn(b"Content-Length: 12abc\r\n", head)
        # a canned answer, byte for byte
        c = one("raw_answer", "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\n")
        self.assertEqual(c.line(), b"HTTP/1.1 204 No Content\r\n")
        # delay, limited to one path
        self.game.reset()
        self.game.set_fault("delay", {"value": 0.3, "path": "/slow.php"})
        c = self.conn()
        c.sock.settimeout(0.15)
        c.send(get("/slow.php"))
        with self.assertRaises(socket.timeout):
            c.line()
        c.sock.settimeout(5)
        self.assertEqual(c.response()[0], "HTTP/1.1 200 OK")
        # idle close
        self.game.reset()
        self.game.set_fault("idle_close", 0.2)
        c = self.conn()
        c.send(page)
        c.response()
        self.assertEqual(c.rest(), b"")  # closed by the double while idle
        # close after N answers: the N-th says "close"; what is pipelined behind it is
        # read and thrown away, never answered or recorded, until the client closes (so a
        # late write meets no reset)
        self.game.reset()
        self.game.set_fault("close_after", 2)
        c = self.conn()
        c.send(get("/a.php") + get("/b.php") + get("/c.php"))
        self.assertNotIn("Connection", dict(c.response()[1]))
        self.assertEqual(dict(c.response()[1])["Connection"], "close")
        for _ in range(3):
            time.sleep(0.1)
            c.send(get("/d.php"))
        c.sock.shutdown(socket.SHUT_WR)
        self.assertEqual(c.rest(), b"")
        self.assertEqual([r["target"] for r in self.game.requests()], ["/a.php", "/b.php"])
        c = self.conn()  # every connection has its own count
        c.send(get("/e.php") + get("/f.php"))
        c.response()
        self.assertEqual(dict(c.response()[1])["Connection"], "close")
        # a client that never closes: the double stops reading after its linger, so a
        # write 0.5 s later meets a closed socket (a reset), well within the default 2 s
        self.game.set_fault("close_after", {"n": 1, "linger": 0.2})
        c = self.conn()
        c.send(get("/g.php"))
        self.assertEqual(dict(c.response()[1])["Connection"], "close")
        self.assertEqual(c.rest(), b"")
        time.sleep(0.5)
        with self.assertRaises(OSError):
            for _ in range(20):
                c.send(get("/h.php"))
                time.sleep(0.05)
        # game switches
        for name, where in (("maintenance", "/maint.php"), ("afterlife", "/afterlife.php")):
            self.game.reset()
            sid = self.game.seed_session()
            self.game.set_fault(name, True)
            self.assertIn(("Location", where), self.conn_once(get("/api.php?what=status", sid))[1])
        self.game.reset()
        sid = self.game.seed_session()
        self.game.set_fault("api_invalid_json", True)
        with self.assertRaises(ValueError):
            json.loads(self.conn_once(get("/api.php?what=status", sid))[2])
        with self.assertRaises(harness.ControlError):
            self.game.set_fault("no_such_switch", True)


@unittest.skipUnless(os.geteuid() == 0, "port 443 needs root")
class TlsTest(unittest.TestCase):
    def test_handshake_verifies_against_the_test_ca(self):
        with harness.FakeGame(tls=True) as game:   # on a free 127.0.0.N of its own
            address = game.address
            self.assertEqual(game.https_port, 443)
            ctx = ssl.create_default_context(cafile=game.ca_file)
            ctx.minimum_version = ssl.TLSVersion.TLSv1_2
            for host in (address, "localhost"):
                with self.subTest(host):
                    # "localhost" names the certificate; the socket still goes to our address.
                    with socket.create_connection((address, 443), timeout=5) as raw:
                        with ctx.wrap_socket(raw, server_hostname=host) as tls:
                            tls.sendall(b"GET /login.php HTTP/1.0\r\nHost: x\r\n\r\n")
                            data = harness.read_until_close(tls)
            self.assertTrue(data.startswith(b"HTTP/1.1 200 OK"))
            self.assertTrue(all(r["tls"] for r in game.requests()))
            # A client that does not trust the test CA fails the handshake.
            with socket.create_connection((address, 443), timeout=5) as raw:
                with self.assertRaises(ssl.SSLCertVerificationError):
                    ssl.create_default_context().wrap_socket(raw, server_hostname=address)


if __name__ == "__main__":
    unittest.main()
