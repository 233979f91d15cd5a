"""Pieces shared by the end-to-end tests: the quillane binary as a child process in a
temporary Resources tree (`Proxy`), curl as the browser (`curl`, `Answer`), free and refused
loopback ports, and `ProxyTestCase`, which gives each test its own proxies against one
game-server double per class (reset per test).

A proxy always runs with QUILLANE_LAUNCH_BROWSER=0, a free loopback port, QUILLANE_SERVER
pointing at the double, and every other outside address (data-file sources, latest version,
log sharing, the game's main address) pointing at the double too, so nothing leaves the
machine. By default it answers game pages through a browser-request script that loads the
requested page through the page function and a process-page script that keeps it. Every
wait is bounded; `Proxy.stop` and the test case's tearDown kill whatever is still running.
"""

import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE_DIR = os.environ.get("QUILLANE_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BINARY = os.environ.get("QUILLANE_BINARY", os.path.join(SOURCE_DIR, "build", "bin", "quillane"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "fakegame"))

import harness  # noqa: E402

START_TIMEOUT = 10.0
CURL_TIMEOUT = 15
FIXTURES = os.path.join(SOURCE_DIR, "tools", "fakegame", "fixtures")

# Every outside address setting of the program.
OUTSIDE_ADDRESS_SETTINGS = ["QUILLANE_GAME_MAIN_ADDRESS", "QUILLANE_LATEST_VERSION_ADDRESS",
                            "QUILLANE_LOG_SHARING_ADDRESS", "QUILLANE_KOLMAFIA_REPOSITORY_ADDRESS",
                            "QUILLANE_FAXBOT_LIST_ADDRESS", "QUILLANE_USERSCRIPT_SITE_ADDRESS",
                            "QUILLANE_WEBSITE_ADDRESS"]

# Loads the requested page (query and form as the browser sent them) and answers it; a
# failed load answers its error text.
RELAY_BROWSER_REQUEST = """return function(input)
  local params = parse_request_param_string(input.raw_input_params)
  if params ~= nil and #params == 0 then params = nil end
  local text, url, failed_url = quillanecore_async_submit_page(input.request_type, input.request_path, params)()
  if text == nil then return url, failed_url end
  return text, url
end
"""
KEEP_PAGE = "return function(input) return input.text end\n"
UPDATE_DONE = ("  Data files updated.", "WARNING: Failed to update data files: ")
# Lines of the start-up data-file update thread, which may still run while a failed start
# ends the process.
UPDATE_LINES = ("INFO: Updating data files", "  Parsing data files.", "luadatafile", "traceback: ",
                "WARNING: vrn:updatedatafiles exception: ") + UPDATE_DONE


def without_update_lines(lines):
    return [l for l in lines if not l.startswith(UPDATE_LINES)]


def free_port():
    """A port for the proxy to listen on. It is picked below the kernel's ephemeral range
    (32768 and up), so that no socket bound to port 0 elsewhere (the double, other tests)
    can take it between this check and the proxy's own bind."""
    rng = random.Random()
    for _ in range(200):
        port = rng.randrange(20000, 32000)
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    raise AssertionError("no free port below the ephemeral range")


_held_ports = []


def closed_port():
    """A loopback port nobody listens on (for a game server that is down). The port stays
    bound without listening for the rest of the run, so connections to it are refused and
    no other process can take it meanwhile."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("127.0.0.1", 0))
    _held_ports.append(holder)
    return holder.getsockname()[1]


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value)
        self.body = body        # bytes

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    @property
    def text(self):
        return self.body.decode("latin-1")


def curl(url, *args):
    """One request with curl; returns the Answer (status None when curl got no answer)."""
    out = subprocess.run(["curl", "-s", "-i", "--max-time", str(CURL_TIMEOUT), "--noproxy", "*"] + list(args)
                         + [url], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=CURL_TIMEOUT + 5)
    raw = out.stdout
    if not raw:
        return Answer(None, [], b"")
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:] if ":" in line]
    return Answer(status, headers, body)


class OutputLines:
    """The lines a child process prints, gathered by a reader thread of their own; calling
    the object gives a copy of those read so far."""

    def __init__(self):
        self._lines = []
        self._lock = threading.Lock()
        self._reader = None

    def follow(self, stream):
        """Starts the reader thread on `stream` and returns it."""
        def read():
            for raw in stream:
                with self._lock:
                    self._lines.append(raw.decode("latin-1").rstrip("\n"))
        self._reader = threading.Thread(target=read, daemon=True)
        self._reader.start()
        return self._reader

    def read_to_end(self, timeout=10.0):
        """Waits until the stream has ended and every line of it is gathered: a child
        that has exited may still have lines in the pipe that the reader has not taken."""
        if self._reader is not None:
            self._reader.join(timeout)
        return self()

    def __call__(self):
        with self._lock:
            return list(self._lines)


class Proxy:
    """The quillane binary as a child process in its own Resources tree."""

    def __init__(self, root, server_url, outside_url, scripts=True, port=None, extra_env=None, make_dirs=(),
                 browser_request=RELAY_BROWSER_REQUEST, process_page=KEEP_PAGE, more_scripts=None):
        self.root = root
        self.resources = os.path.join(root, "Resources")
        self.base = os.path.join(root, "base")
        os.makedirs(self.resources, exist_ok=True)
        if scripts:
            os.makedirs(os.path.join(self.resources, "scripts"), exist_ok=True)
            self.write_script("process-page.lua", process_page)
            self.write_script("browser-request.lua", browser_request)
            # Chat scripts that pass chat through unchanged.
            self.write_script("chat.lua", "return function(t) return t.text end\n")
            self.write_script("sendchat.lua", "return function(t) return '' end\n")
            self.write_script("sentchat.lua", "return function(t) end\n")
            for name, text in (more_scripts or {}).items():
                self.write_script(name, text)
        self.scripts = scripts
        for d in make_dirs:
            os.makedirs(os.path.join(self.resources, d), exist_ok=True)
        self.port = port if port is not None else free_port()
        self.env = dict(os.environ)
        for name in list(self.env):
            if name.startswith("QUILLANE_"):
                del self.env[name]
        self.env.update({
            "QUILLANE_RESOURCES": self.resources,
            "QUILLANE_DIRECTORY": self.base,
            "QUILLANE_LAUNCH_BROWSER": "0",
            "QUILLANE_PORT": str(self.port),
            "QUILLANE_SERVER": server_url,
        })
        for name in OUTSIDE_ADDRESS_SETTINGS:
            self.env[name] = outside_url
        self.env["QUILLANE_LATEST_VERSION_ADDRESS"] = outside_url + "quillane/latest-version"
        self.env.update(extra_env or {})
        self.proc = None
        self.output = OutputLines()
        self._reader = None

    def start(self, wait_listening=True):
        self.proc = subprocess.Popen([BINARY], cwd=self.root, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._reader = self.output.follow(self.proc.stdout)
        if wait_listening:
            self.wait_listening()
            if self.scripts:
                # The start-up data-file update talks to the double; let it end first, so that
                # its requests and console lines come before the test's own.
                if not self.wait_line(lambda l: l.startswith(UPDATE_DONE), timeout=START_TIMEOUT):
                    raise AssertionError("data-file update did not end: %r" % self.output())
        return self

    def write_script(self, name, text):
        os.makedirs(os.path.join(self.resources, "scripts"), exist_ok=True)
        with open(os.path.join(self.resources, "scripts", name), "w") as fh:
            fh.write(text)

    def wait_listening(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("quillane ended at start: %r" % self.output())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        raise AssertionError("quillane did not listen within %.0f s: %r" % (START_TIMEOUT, self.output()))

    def wait_exit(self, timeout=10.0):
        code = self.proc.wait(timeout)
        self._reader.join(5)
        return code

    def wait_line(self, predicate, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.output():
                if predicate(line):
                    return line
            time.sleep(0.02)
        return None

    def output_once(self, predicate, count, timeout=5.0):
        """The output, once at least `count` lines match: the console is read by a thread
        of ours, so a line printed before an answer may reach us after it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = self.output()
            if sum(1 for line in out if predicate(line)) >= count:
                return out
            time.sleep(0.02)
        return self.output()

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        if self.proc is not None:
            self.proc.stdout.close()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def get(self, path, *args):
        return curl(self.url(path), *args)

    def secret_key(self):
        text = self.get("/quillane-secretkey").text
        match = re.fullmatch(r'Quillane session key: "([0-9a-f]{32})"', text)
        assert match, text
        return match.group(1)

    def shutdown(self):
        answer = self.get("/quillane-shutdown?secretkey=" + self.secret_key())
        code = self.wait_exit()
        return answer, code

    def path(self, *parts):
        return os.path.join(self.resources, *parts)

    def read_log(self, name):
        with open(self.path("logs", "info", name), "rb") as fh:
            return fh.read().decode("latin-1")

    def read_log_when(self, name, *needles, timeout=5.0):
        """The text log once it holds every one of `needles` (or as it is after `timeout`):
        the log writer gathers lines for a few milliseconds, so a line may land just after
        the answer it belongs to."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.read_log(name)
            if all(n in text for n in needles) or time.monotonic() >= deadline:
                return text
            time.sleep(0.02)


class ProxyTestCase(unittest.TestCase):
    """One double per class (built with `game_options`), reset per test; `proxy()` starts a
    proxy against it, and tearDown kills every proxy and checks for sanitizer reports."""
    game = None
    game_options = {"address": "127.0.0.1"}
    tmp_prefix = "quillane-e2e-"

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(BINARY):
            raise unittest.SkipTest("no quillane binary at %s" % BINARY)
        cls.game = harness.FakeGame(fixtures=FIXTURES, **cls.game_options).start()

    @classmethod
    def tearDownClass(cls):
        if cls.game is not None:
            cls.game.stop()

    def setUp(self):
        self.game.reset()
        self.tmp = tempfile.mkdtemp(prefix=self.tmp_prefix)
        self.proxies = []
        self.records_since = 0

    def tearDown(self):
        for proxy in self.proxies:
            proxy.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)
        for proxy in self.proxies:
            reports = [l for l in proxy.output() if "Sanitizer" in l or "runtime error:" in l]
            self.assertFalse(reports, "sanitizer reports from quillane")

    def server_url(self):
        return self.game.base_url + "/"

    def proxy(self, start=True, server_url=None, **kwargs):
        root = tempfile.mkdtemp(dir=self.tmp)
        proxy = Proxy(root, server_url or self.server_url(), self.server_url(), **kwargs)
        self.proxies.append(proxy)
        if start:
            for attempt in range(5):
                try:
                    proxy.start()
                    break
                except AssertionError:
                    # A port we picked can still be taken by another process before the
                    # proxy binds it; only then is a new port worth a try.
                    taken = any("Address already in use" in l for l in proxy.output())
                    if "port" in kwargs or not taken or attempt == 4:
                        raise
                    proxy.stop()
                    proxy = Proxy(tempfile.mkdtemp(dir=self.tmp), server_url or self.server_url(), self.server_url(),
                                  **kwargs)
                    self.proxies.append(proxy)
            # The data-file downloads of the start are not the test's requests.
            self.records_since = len(self.game.requests())
        return proxy

    def records(self, path=None):
        records = self.game.requests()[self.records_since:]
        if path is not None:
            records = [r for r in records if r["target"].split("?")[0].endswith(path)]
        return records
