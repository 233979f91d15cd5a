"""Game pages and outside sites of the fake game, with their in-memory state.

Invariants kept here:
- All mutable game state lives in one GameState guarded by one lock; routes take the
  lock only while they read or change it, never while sleeping or writing to a socket.
- Session ids are lower-case letters and digits; a request belongs to a session only
  when its Cookie header carries a PHPSESSID that the state knows.
- A challenge is valid once: a login that uses it consumes it, right or wrong.
- reset() brings everything back to the seeded defaults: account, sessions, combat-bar
  text, counters, chat queue, recorded chat lines and uploads.
"""

import copy
import hashlib
import html
import json
import os
import secrets
import threading
import time
import urllib.parse

from wire import Response, request_path

DEFAULT_ACCOUNT = {
    "loginname": "testplayer",
    "password": "hunter2",
    "name": "Testplayer",
    "playerid": "1234567",
    "ascensions": "12",
    "daysthisrun": "3",
    "turnsplayed": "4567",
    "pwd": "0123456789abcdef0123456789abcdef",
    # Where a successful login sends the browser: the game itself sends it to the frameset
    # "/game.php"; the double's default stays the plain main page.
    "landing": "/main.php",
    # Extra members merged into the api.php status object as given (any JSON values).
    "status_extra": {
        "level": "13", "hp": "150", "maxhp": "200", "mp": "80", "maxmp": "100",
        "meat": "123456", "adventures": "42", "class": "4", "sign": "Mongoose",
        "path": "None", "hardcore": "0", "roninleft": "0", "drunk": "0", "full": "0",
        "familiar": "1", "equipment": {"hat": "0", "weapon": "1"}, "effects": {},
    },
    # item id (decimal text) -> count; counts as numbers or texts, as the game mixes them.
    "inventory": {"1": 3, "25": "7", "2271": "1"},
    # item id -> the api.php item object.
    "items": {
        "1": {"name": "seal-clubbing club", "descid": "868780591", "plural": "seal-clubbing clubs",
              "type": "weapon", "power": "10"},
        "25": {"name": "meat paste", "descid": "148946232", "plural": "meat pastes",
               "type": "crafting", "power": "0"},
    },
}

DEFAULT_ACTIONBAR = '{"pages":[[null,null,null,null,null,null,null,null,null,null,null,null]],"whichpage":0}'

# Sixteen bytes that cover the awkward ones: NUL, CR, LF, 0x80 and 0xFF.
FAVICON = bytes([0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x10, 0x10, 0x0D, 0x0A, 0x80, 0xFF,
                 0x7F, 0x00, 0x0A, 0xFE])

PAGE_MARKER = "<div style='overflow: auto'><center><table"

HTML = "text/html; charset=UTF-8"

# The frames and their names as the game has them; links in the game pages target them.
FRAMESET = """<html><head><title>The Kingdom of Loathing</title></head>
<frameset id=rootset cols="4*,*">
<frameset id=menuset rows="50,*">
<frame name=menupane src="topmenu.php">
<frameset id=mainset cols="200,3*">
<frame name=charpane src="charpane.php">
<frame name=mainpane src="main.php">
</frameset>
</frameset>
<frame name=chatpane src="mchat.php">
</frameset>
</html>
"""

TOPMENU = """<html><head><title>topmenu</title></head><body style="margin: 4px">
<span id=path>/topmenu.php</span>:
<a id=menu-main href="main.php" target=mainpane>main map</a>
<a id=menu-inventory href="inventory.php?which=2" target=mainpane>inventory</a>
<a id=menu-logout href="logout.php" target=_top>log out</a>
</body></html>
"""

CHAT_POLL_MS = 750

# The chat pane. Its script is plain ES5 so that any engine runs it as it stands.
CHAT_PANE = """<html><head><title>chat</title></head><body>
<p id=path>/mchat.php</p>
<p>Chat: <span id=polls>0</span> polls</p>
<div id=log></div>
<form name=chat><input type=text name=graf><input type=submit value="Chat"></form>
<script>
var pwd = @PWD@, lasttime = 0, polls = 0;
function show(msgs) {
  for (var i = 0; msgs && i < msgs.length; i++) {
    var line = document.createElement("p");
    line.className = "msg";
    line.textContent = (msgs[i].who ? msgs[i].who.name + ": " : "") + msgs[i].msg;
    document.getElementById("log").appendChild(line);
  }
}
function poll() {
  var x = new XMLHttpRequest();
  x.open("GET", "newchatmessages.php?lasttime=" + lasttime + "&j=1");
  x.onload = function () {
    polls++;
    document.getElementById("polls").textContent = polls;
    try { var a = JSON.parse(x.responseText); show(a.msgs); if (a.last) lasttime = a.last; } catch (e) {}
    setTimeout(poll, @POLL@);
  };
  x.onerror = function () { setTimeout(poll, @POLL@); };
  x.send();
}
document.forms.chat.onsubmit = function () {
  var graf = document.forms.chat.graf.value, x = new XMLHttpRequest();
  x.open("GET", "submitnewchat.php?graf=" + encodeURIComponent(graf).replace(/%20/g, "+") + "&pwd=" + pwd + "&j=1");
  x.onload = function () { try { show(JSON.parse(x.responseText).msgs); } catch (e) {} };
  x.send();
  document.forms.chat.graf.value = "";
  return false;
};
poll();
</script>
</body></html>
"""
JSON_TYPE = "application/json; charset=utf-8"


# The login page's script, as the game's own page does it: with "Secure login" ticked, the
# submitted form carries response = md5(md5(password) + ":" + challenge) and a password
# field that is present and empty, so the password itself never leaves the page. MD5 is
# written out here because browsers offer none; the password's bytes are its UTF-8 form.
LOGIN_SCRIPT = """<script>
function md5hex(text) {
  var s = unescape(encodeURIComponent(text)), n = s.length, words = [], i, j;
  for (i = 0; i < n; i++) words[i >> 2] |= s.charCodeAt(i) << ((i % 4) * 8);
  words[n >> 2] |= 0x80 << ((n % 4) * 8);
  var total = (((n + 8) >> 6) + 1) * 16;
  for (i = 0; i < total; i++) words[i] |= 0;
  words[total - 2] = n * 8;
  var shifts = [7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21], k = [];
  for (i = 0; i < 64; i++) k[i] = Math.floor(Math.abs(Math.sin(i + 1)) * 4294967296) | 0;
  var h = [0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476];
  for (i = 0; i < total; i += 16) {
    var a = h[0], b = h[1], c = h[2], d = h[3];
    for (j = 0; j < 64; j++) {
      var f, g;
      if (j < 16) { f = (b & c) | (~b & d); g = j; }
      else if (j < 32) { f = (d & b) | (~d & c); g = (5 * j + 1) % 16; }
      else if (j < 48) { f = b ^ c ^ d; g = (3 * j + 5) % 16; }
      else { f = c ^ (b | ~d); g = (7 * j) % 16; }
      var x = (a + f + k[j] + words[i + g]) | 0, r = shifts[(j >> 4) * 4 + j % 4];
      a = d; d = c; c = b;
      b = (b + ((x << r) | (x >>> (32 - r)))) | 0;
    }
    h[0] = (h[0] + a) | 0; h[1] = (h[1] + b) | 0; h[2] = (h[2] + c) | 0; h[3] = (h[3] + d) | 0;
  }
  var hex = "";
  for (i = 0; i < 16; i++) hex += (256 + ((h[i >> 2] >>> ((i % 4) * 8)) & 255)).toString(16).slice(1);
  return hex;
}
document.forms["Login"].addEventListener("submit", function () {
  var form = document.forms["Login"];
  if (form.secure.checked && form.password.value !== "") {
    form.response.value = md5hex(md5hex(form.password.value) + ":" + form.challenge.value);
    form.password.value = "";
  }
});
</script>
"""


def md5_hex(text):
    return hashlib.md5(text.encode("latin-1")).hexdigest()


def new_session_id():
    alphabet = "abcdefghijklmnopqrstuvwxyz0123456789"
    return "".join(secrets.choice(alphabet) for _ in range(26))


def parse_form(text):
    """application/x-www-form-urlencoded text -> ordered list of (name, value), latin-1."""
    return urllib.parse.parse_qsl(text, keep_blank_values=True, encoding="latin-1")


def first(fields, name):
    for n, v in fields:
        if n == name:
            return v
    return None


def session_cookie(req):
    """The PHPSESSID value of the request's Cookie header, or None."""
    cookie = req.header("Cookie")
    if not cookie:
        return None
    for part in cookie.split(";"):
        name, _, value = part.strip().partition("=")
        if name == "PHPSESSID":
            return value
    return None


class GameState:
    """Everything the fake game remembers between requests."""

    def __init__(self):
        self.lock = threading.Lock()
        self.faults = None   # set by the server: the shared fault table
        self.reset()

    def reset(self):
        with self.lock:
            self.account = copy.deepcopy(DEFAULT_ACCOUNT)
            self.sessions = {}          # phpsessid -> {"created": t}
            self.challenges = set()
            self.actionbar = DEFAULT_ACTIONBAR
            self.actionbar_fetches = 0
            self.actionbar_sets = 0
            self.chat_answers = []      # raw answers pushed by the control port, FIFO
            self.chat_polls = 0
            self.chat_sent = []         # raw query texts of /submitnewchat.php
            self.log_uploads = []       # forms posted to the log-sharing path
            self.logins = []            # {"ok": bool, "form": [...]} per POST /login.php
            self.chat_mid = 1000

    def snapshot(self):
        with self.lock:
            return {
                "account": copy.deepcopy(self.account),
                "sessions": sorted(self.sessions),
                "actionbar": {"text": self.actionbar, "fetches": self.actionbar_fetches,
                              "sets": self.actionbar_sets},
                "chat": {"pending": len(self.chat_answers), "polls": self.chat_polls,
                         "sent": list(self.chat_sent)},
                "log_uploads": copy.deepcopy(self.log_uploads),
                "logins": copy.deepcopy(self.logins),
            }

    def seed_account(self, values):
        with self.lock:
            for k, v in values.items():
                self.account[k] = v

    def seed_session(self, phpsessid=None):
        sid = phpsessid or new_session_id()
        if not sid or not all(c.isdigit() or ("a" <= c <= "z") for c in sid):
            raise ValueError("a session id is lower-case letters and digits")
        with self.lock:
            self.sessions[sid] = {"created": time.time()}
        return sid

    def has_session(self, req):
        sid = session_cookie(req)
        with self.lock:
            return sid is not None and sid in self.sessions

    def status_object(self):
        a = self.account
        status = {}
        for key in ("name", "playerid", "ascensions", "daysthisrun", "turnsplayed", "pwd"):
            if key in a and a[key] is not None:
                status[key] = a[key]
        status.update(a.get("status_extra") or {})
        return status


class Game:
    """Routes requests to the pages; one instance per server."""

    def __init__(self, state, fixtures_dir, other_base):
        self.state = state
        self.fixtures_dir = os.path.realpath(fixtures_dir) if fixtures_dir else None
        self.other_base = other_base    # "http://addr:port" of the second host
        self.routes = {
            "/": self.login_page,
            "/login.php": self.login,
            "/api.php": self.api,
            "/actionbar.php": self.actionbar,
            "/newchatmessages.php": self.newchat,
            "/submitnewchat.php": self.submitchat,
            "/logout.php": self.logout,
            "/game.php": self.frameset,
            "/topmenu.php": self.topmenu,
            "/mchat.php": self.chat_pane,
            "/favicon.ico": self.favicon,
            "/maint.php": self.maint,
            "/afterlife.php": self.afterlife,
            "/redirect.php": self.redirect,
            "/quillane/ascension-log": self.log_upload,
            "/kol/viewlog": self.view_log,
        }

    # -- dispatch ------------------------------------------------------------------

    def __call__(self, req):
        path = request_path(req.target)
        query = self._query(req.target)
        form = parse_form(req.body.decode("latin-1")) if self._is_form(req) else []
        redirect = self._world_redirect(path)
        if redirect:
            return self._redirect(redirect)
        route = self.routes.get(path)
        if route:
            return route(req, path, query, form)
        fixture = self._fixture(path)
        if fixture is not None:
            return fixture
        if path.endswith(".php"):
            return self.echo(req, path, query, form)
        return Response(404, "Not Found", [("Content-Type", "text/plain")], b"not found: " + path.encode("latin-1"))

    @staticmethod
    def _query(target):
        q = target.split("#", 1)[0]
        return q.split("?", 1)[1] if "?" in q else ""

    @staticmethod
    def _is_form(req):
        ctype = (req.header("Content-Type") or "").lower()
        return req.method == "POST" and (ctype.startswith("application/x-www-form-urlencoded") or not ctype)

    def _world_redirect(self, path):
        """Maintenance and the afterlife send every game page elsewhere."""
        exempt = ("/login.php", "/logout.php", "/maint.php", "/afterlife.php", "/", "/favicon.ico")
        if not path.endswith(".php") or path in exempt:
            return None
        if self._switch("maintenance"):
            return "/maint.php"
        if self._switch("afterlife"):
            return "/afterlife.php"
        return None

    def _switch(self, name):
        v = self.state.faults.get(name)
        return v is not None and v is not False

    @staticmethod
    def _redirect(location, headers=(), status=302):
        return Response(status, "Found", [("Location", location), ("Content-Type", HTML)] + list(headers),
                        ("<html><body>Moved to <a href=\"%s\">%s</a></body></html>" % (location, location)).encode("latin-1"))

    @staticmethod
    def _html(body, status=200, headers=()):
        return Response(status, "OK" if status == 200 else "Status", [("Content-Type", HTML)] + list(headers),
                        body.encode("latin-1") if isinstance(body, str) else body)

    @staticmethod
    def _json(text, status=200):
        return Response(status, "OK", [("Content-Type", JSON_TYPE)],
                        text.encode("latin-1") if isinstance(text, str) else text)

    def _need_session(self, req):
        return None if self.state.has_session(req) else self._redirect("/login.php")

    # -- login ---------------------------------------------------------------------

    def _login_body(self, message=""):
        challenge = secrets.token_hex(16)
        with self.state.lock:
            self.state.challenges.add(challenge)
        return ("<html><head><title>The Kingdom of Loathing</title></head><body>\n"
                "%s<form name=Login action=login.php method=post>\n"
                "<input type=hidden name=challenge value=\"%s\">\n"
                "<input type=hidden name=response value=\"\">\n"
                "<input type=text name=loginname><input type=password name=password>\n"
                "<label><input type=checkbox name=secure value=\"1\" checked> Secure login</label>\n"
                "<input type=hidden name=loggingin value=\"Yup.\">\n"
                "<input type=submit value=\"Log In\"></form>\n") % (message, challenge) + LOGIN_SCRIPT + "</body></html>\n"

    def login_page(self, req, path, query, form):
        return self._html(self._login_body())

    def login(self, req, path, query, form):
        if req.method != "POST":
            return self.login_page(req, path, query, form)
        ok = self._check_login(form)
        with self.state.lock:
            self.state.logins.append({"ok": ok, "form": [[n, v] for n, v in form]})
        if not ok:
            return self._html(self._login_body("<b>Login failed. Bad password.</b><br>\n"))
        sid = self.state.seed_session()
        cookies = [("Set-Cookie", "PHPSESSID=%s; path=/; HttpOnly" % sid),
                   ("Set-Cookie", "AWSALB=%s; Expires=%s; Path=/" % (secrets.token_hex(12),
                    time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(time.time() + 7 * 86400))))]
        with self.state.lock:
            landing = str(self.state.account.get("landing") or "/main.php")
        return self._redirect(landing, cookies)

    def _check_login(self, form):
        with self.state.lock:
            account = dict(self.state.account)
            loginname = first(form, "loginname") or ""
            if loginname.lower() != str(account["loginname"]).lower():
                return False
            response = first(form, "response")
            challenge = first(form, "challenge")
            password = first(form, "password")
            if response:
                if challenge is None or challenge not in self.state.challenges:
                    return False
                self.state.challenges.discard(challenge)
                expected = md5_hex(md5_hex(account["password"]) + ":" + challenge)
                return response == expected
            return bool(password) and password == account["password"]

    def logout(self, req, path, query, form):
        sid = session_cookie(req)
        with self.state.lock:
            self.state.sessions.pop(sid, None)
        return self._html("<html><body>You have been logged out.</body></html>\n")

    def maint(self, req, path, query, form):
        return self._html("<html><body><b>The game is down for maintenance.</b></body></html>\n")

    def afterlife(self, req, path, query, form):
        return self._html("<html><body><b>Welcome to Valhalla.</b></body></html>\n")

    # -- the frameset a player sits in ----------------------------------------------

    def frameset(self, req, path, query, form):
        """The game's frameset: the top menu above the character pane and the main pane,
        the chat pane beside them. The browser loads the four pages behind it at once."""
        need = self._need_session(req)
        if need:
            return need
        return self._html(FRAMESET)

    def topmenu(self, req, path, query, form):
        need = self._need_session(req)
        if need:
            return need
        return self._html(TOPMENU)

    def chat_pane(self, req, path, query, form):
        """The chat pane: a script that polls "/newchatmessages.php" every CHAT_POLL_MS,
        shows each message and the number of polls answered, and sends the line typed into
        its form to "/submitnewchat.php" with the form token, as the game's chat does."""
        need = self._need_session(req)
        if need:
            return need
        with self.state.lock:
            pwd = str(self.state.account.get("pwd") or "")
        return self._html(CHAT_PANE.replace("@PWD@", json.dumps(pwd)).replace("@POLL@", str(CHAT_POLL_MS)))

    # -- api.php -------------------------------------------------------------------

    def api(self, req, path, query, form):
        need = self._need_session(req)
        if need:
            return need
        delay = self.state.faults.get("api_delay")
        if delay:
            time.sleep(float(delay))
        params = parse_form(query) + form
        what = first(params, "what") or ""
        with self.state.lock:
            status = self.state.status_object()
            inventory = copy.deepcopy(self.state.account.get("inventory") or {})
            items = self.state.account.get("items") or {}
            if what == "status":
                obj = status
            elif what == "inventory":
                obj = inventory
            elif what in ("status,inventory", "inventory,status"):
                obj = {"status": status, "inventory": inventory}
            elif what == "item":
                obj = copy.deepcopy(items.get(first(params, "id") or "", {}))
            else:
                obj = {"error": "unknown what"}
        text = json.dumps(obj, separators=(",", ":"), ensure_ascii=False)
        if self._switch("api_invalid_json"):
            text = text[: max(1, len(text) // 2)]
        return self._json(text.encode("utf-8"))

    # -- actionbar.php -------------------------------------------------------------

    def actionbar(self, req, path, query, form):
        need = self._need_session(req)
        if need:
            return need
        params = parse_form(query) + form
        action = first(params, "action")
        if action == "set":
            with self.state.lock:
                if first(params, "pwd") != self.state.account.get("pwd"):
                    return self._redirect("/login.php")
                self.state.actionbar = first(params, "bar") or ""
                self.state.actionbar_sets += 1
            return self._json('{"success":1}')
        if action == "fetch":
            with self.state.lock:
                self.state.actionbar_fetches += 1
                text = self.state.actionbar
            return self._json(text.encode("latin-1", "replace"))
        return self.echo(req, path, query, form)

    # -- chat ----------------------------------------------------------------------

    def newchat(self, req, path, query, form):
        need = self._need_session(req)
        if need:
            return need
        with self.state.lock:
            self.state.chat_polls += 1
            answer = self.state.chat_answers.pop(0) if self.state.chat_answers else None
        if answer is None:
            answer = '{"msgs":[],"last":"%d","delay":3000}' % self.state.chat_mid
        return self._json(answer.encode("latin-1", "replace") if isinstance(answer, str) else answer)

    def submitchat(self, req, path, query, form):
        need = self._need_session(req)
        if need:
            return need
        params = parse_form(query) + form
        graf = first(params, "graf") or ""
        with self.state.lock:
            self.state.chat_sent.append(query if not form else query + ("&" if query else "") + req.body.decode("latin-1"))
            self.state.chat_mid += 1
            mid = self.state.chat_mid
            account = dict(self.state.account)
        if graf.startswith("/whois "):
            who = graf[len("/whois "):].strip()
            pid = self._player_id(who, account)
            if pid is None:
                return self._html("<font color=green>Unknown player: %s</font><br>" % html.escape(who))
            return self._html(
                "<a target=mainpane href=\"showplayer.php?who=%s\"><b style=\"color: black;\">%s</b></a> "
                "(#%s), the Level 13 Seal Clubber<br>" % (pid, html.escape(who), pid))
        msg = {"msgs": [{"msg": graf, "type": "public", "mid": str(mid),
                         "who": {"name": account.get("name"), "id": str(account.get("playerid")),
                                 "color": "black"},
                         "format": "0", "channel": "clan", "channelcolor": "green",
                         "time": str(int(time.time()))}],
               "output": ""}
        return self._json(json.dumps(msg, separators=(",", ":"), ensure_ascii=False).encode("utf-8"))

    @staticmethod
    def _player_id(who, account):
        """The seeded character answers with its own id; other names get a stable made-up id,
        except names starting with "nobody", which are unknown."""
        if who.lower() == str(account.get("name", "")).lower():
            return str(account.get("playerid"))
        if who.lower().startswith("nobody"):
            return None
        return str(int(hashlib.md5(who.lower().encode("latin-1", "replace")).hexdigest()[:6], 16))

    # -- other game pages ----------------------------------------------------------

    def favicon(self, req, path, query, form):
        return Response(200, "OK", [("Content-Type", "image/x-icon")], FAVICON)

    def redirect(self, req, path, query, form):
        """kind=relative | absolute | chain&n=K | loop | to&url=U[&code=C]"""
        params = parse_form(query)
        kind = first(params, "kind") or "relative"
        if kind == "relative":
            return self._redirect("main.php?redirected=relative")
        if kind == "absolute":
            return self._redirect(self.other_base + "/landed.php?redirected=absolute")
        if kind == "chain":
            n = int(first(params, "n") or "3")
            if n <= 0:
                return self._redirect("/main.php?redirected=chain")
            return self._redirect("/redirect.php?kind=chain&n=%d" % (n - 1))
        if kind == "loop":
            return self._redirect("/redirect.php?kind=loop")
        if kind == "to":
            return self._redirect(first(params, "url") or "/", status=int(first(params, "code") or "302"))
        return Response(400, "Bad Request", [("Content-Type", "text/plain")], b"unknown redirect kind")

    def echo(self, req, path, query, form):
        """main.php, charpane.php and every other .php page: a small page that shows what
        arrived, laid out with the markers the proxy's error box looks for."""
        if path in ("/main.php", "/charpane.php"):
            need = self._need_session(req)
            if need:
                return need
        sid = session_cookie(req) if self.state.has_session(req) else None
        e = html.escape
        rows = "".join("<tr><td>%s</td><td>%s</td></tr>" % (e(n), e(v)) for n, v in form)
        body = ("<html><head><title>%s</title></head><body>\n"
                "<p id=method>%s</p><p id=path>%s</p><p id=query>%s</p><p id=session>%s</p>\n"
                "%s><tr><td>\n<table id=form>%s</table>\n</td></tr></table></center></div>\n"
                "</body></html>\n") % (e(path), e(req.method), e(path), e(query), e(sid or "none"),
                                       PAGE_MARKER, rows)
        return self._html(body)

    # -- outside sites -------------------------------------------------------------

    def _fixture(self, path):
        if not self.fixtures_dir:
            return None
        rel = urllib.parse.unquote(path, encoding="latin-1").lstrip("/")
        full = os.path.realpath(os.path.join(self.fixtures_dir, rel))
        if not (full == self.fixtures_dir or full.startswith(self.fixtures_dir + os.sep)):
            return None
        if not os.path.isfile(full):
            return None
        with open(full, "rb") as fh:
            data = fh.read()
        ctype = "application/octet-stream"
        for ext, t in ((".txt", "text/plain"), (".json", "application/json"), (".xml", "text/xml"),
                       (".js", "application/javascript"), (".html", HTML)):
            if full.endswith(ext):
                ctype = t
        if os.path.basename(full) == "latest-version":
            ctype = "text/plain"
        return Response(200, "OK", [("Content-Type", ctype)], data)

    def log_upload(self, req, path, query, form):
        if req.method != "POST":
            return Response(405, "Method Not Allowed", [("Content-Type", "text/plain")], b"POST only")
        logid = hashlib.sha1(req.body).hexdigest()   # 40 lower-case hex digits
        with self.state.lock:
            self.state.log_uploads.append({"logid": logid, "form": [[n, v] for n, v in form]})
        return Response(200, "OK", [("Content-Type", "text/plain")], ("ok\nlogid: %s\n" % logid).encode())

    def view_log(self, req, path, query, form):
        logid = first(parse_form(query), "logid") or ""
        return self._html("<html><body>log %s</body></html>\n" % html.escape(logid))
