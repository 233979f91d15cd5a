"""Test harness for the fake game: start it, talk to its control port, stop it.

Used by the double's own tests and by tests/e2e. Import it with
    sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "fakegame")); import harness

Invariants kept here:
- A FakeGame owns its child process and its temporary certificate directory; leaving
  the `with` block (or calling stop()) always ends and reaps the child and removes the
  directory, also after a failed start.
- The child runs with --exit-on-stdin-eof and a pipe as standard input, so it ends with
  the test process even when stop() never runs.
- Ports come only from the ready line; nothing here guesses a port.
"""

import json
import os
import random
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
FAKEGAME = os.path.join(HERE, "fakegame.py")
MAKE_CERTS = os.path.join(HERE, "make_certs.sh")


# Control calls go straight to loopback, whatever http_proxy says.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def make_certs(directory, address="127.0.0.1"):
    """Makes ca.pem, ca.key, server.pem and server.key in directory with the openssl CLI.
    Returns the path of ca.pem (what SSL_CERT_FILE should name)."""
    subprocess.run(["sh", MAKE_CERTS, directory, address], check=True)
    return os.path.join(directory, "ca.pem")


def port_443_free(address):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind((address, 443))
        return True
    except OSError:
        return False
    finally:
        s.close()


def find_free_loopback_address():
    """A loopback address 127.0.0.N (N in 2..254) whose port 443 is free right now."""
    candidates = list(range(2, 255))
    random.shuffle(candidates)
    for n in candidates:
        address = "127.0.0.%d" % n
        if port_443_free(address):
            return address
    raise RuntimeError("no 127.0.0.N with a free port 443")


def parse_ready_line(line):
    """'FAKEGAME READY http=1 https=443 control=2 other=3' -> dict of ints (https None when none)."""
    words = line.split()
    if words[:2] != ["FAKEGAME", "READY"]:
        raise RuntimeError("not a ready line: %r" % line)
    out = {}
    for word in words[2:]:
        key, _, value = word.partition("=")
        out[key] = None if value == "none" else int(value)
    return out


class ControlError(RuntimeError):
    pass


class FakeGame:
    """The double as a child process with a control client.

        with FakeGame(tls=True, address=find_free_loopback_address()) as game:
            sid = game.seed_session()
            game.set_fault("chunked", True)
            ... game.base_url, game.ca_file, game.requests() ...
    """

    def __init__(self, address=None, tls=False, fixtures=None, cert_dir=None,
                 request_log=None, port=0, verbose=False, start_timeout=20.0):
        # No address: 127.0.0.1, or with TLS a free 127.0.0.N (another one is tried when
        # a parallel test takes it first).
        self._pick_address = address is None and tls
        self.address = address or "127.0.0.1"
        self.tls = tls
        self.fixtures = fixtures
        self.cert_dir = cert_dir
        self.request_log = request_log
        self.port = port
        self.verbose = verbose
        self.start_timeout = start_timeout
        self.proc = None
        self._own_cert_dir = None
        self.http_port = self.https_port = self.control_port = self.other_port = None

    # -- lifetime ------------------------------------------------------------------

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        attempts = 5 if self._pick_address else 1
        for attempt in range(attempts):
            if self._pick_address:
                self.address = find_free_loopback_address()
            try:
                return self._start_once()
            except RuntimeError:
                if attempt + 1 == attempts:
                    raise
        return self

    def _start_once(self):
        args = [sys.executable, FAKEGAME, "--address", self.address, "--port", str(self.port),
                "--exit-on-stdin-eof"]
        if self.tls:
            if not self.cert_dir:
                self._own_cert_dir = tempfile.mkdtemp(prefix="fakegame-certs-")
                self.cert_dir = self._own_cert_dir
            args += ["--tls", "--cert-dir", self.cert_dir]
        if self.fixtures:
            args += ["--fixtures", self.fixtures]
        if self.request_log:
            args += ["--request-log", self.request_log]
        if self.verbose:
            args.append("-v")
        try:
            self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            line = self._read_ready_line()
            ports = parse_ready_line(line)
            self.http_port = ports["http"]
            self.https_port = ports["https"]
            self.control_port = ports["control"]
            self.other_port = ports["other"]
        except BaseException:
            self.stop()
            raise
        return self

    def _read_ready_line(self):
        deadline = time.monotonic() + self.start_timeout
        fd = self.proc.stdout.fileno()
        data = b""
        while b"\n" not in data:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("fakegame: no ready line within %.0f s" % self.start_timeout)
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                raise RuntimeError("fakegame ended before its ready line (exit %s)" % self.proc.wait())
            data += chunk
        return data.decode("ascii").strip()

    def stop(self):
        if self.proc is not None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()
            self.proc = None
        if self._own_cert_dir:
            shutil.rmtree(self._own_cert_dir, ignore_errors=True)
            self._own_cert_dir = None
            self.cert_dir = None

    # -- addresses -----------------------------------------------------------------

    @property
    def base_url(self):
        """http://address:port of the plain game port (no trailing slash)."""
        return "http://%s:%d" % (self.address, self.http_port)

    @property
    def https_url(self):
        return "https://%s" % self.address if self.https_port else None

    @property
    def other_url(self):
        return "http://%s:%d" % (self.address, self.other_port)

    @property
    def ca_file(self):
        """The test CA for SSL_CERT_FILE, or None without TLS."""
        return os.path.join(self.cert_dir, "ca.pem") if self.tls else None

    # -- control calls -------------------------------------------------------------

    def control(self, method, path, body=None, raw=False):
        """One control call; returns the decoded JSON answer (or bytes with raw=True)."""
        data = None
        if body is not None:
            data = body if isinstance(body, bytes) else (
                body.encode("latin-1") if isinstance(body, str) else json.dumps(body).encode("utf-8"))
        req = urllib.request.Request("http://%s:%d%s" % (self.address, self.control_port, path),
                                     data=data, method=method)
        try:
            with _OPENER.open(req, timeout=10) as resp:
                payload = resp.read()
        except urllib.error.HTTPError as e:
            raise ControlError("%s %s: %s %s" % (method, path, e.code, e.read().decode("utf-8", "replace")))
        return payload if raw else json.loads(payload.decode("utf-8"))

    def reset(self):
        self.control("POST", "/reset", {})

    def seed_account(self, **values):
        """Changes account values: loginname, password, name, playerid, ascensions,
        daysthisrun, turnsplayed, pwd, status_extra, inventory, items."""
        self.control("POST", "/account", values)

    def seed_session(self, phpsessid=None):
        """Makes a logged-in session; returns its PHPSESSID."""
        return self.control("POST", "/session", {"phpsessid": phpsessid} if phpsessid else {})["phpsessid"]

    def set_fault(self, name, value=True):
        self.control("POST", "/fault", {"name": name, "value": value})

    def clear_fault(self, name):
        self.set_fault(name, None)

    def faults(self):
        return self.control("GET", "/faults")

    def push_chat(self, raw_answer):
        """Queues the raw answer text (str or bytes) of the next /newchatmessages.php."""
        self.control("POST", "/chat", raw_answer)

    def requests(self, since=0):
        """Recorded requests as dicts, in arrival order (see README.md for the fields)."""
        payload = self.control("GET", "/requests?since=%d" % since, raw=True)
        return [json.loads(line) for line in payload.decode("ascii").splitlines() if line]

    def actionbar(self):
        """{"text": stored combat-bar text, "fetches": n, "sets": n}"""
        return self.control("GET", "/actionbar")

    def set_actionbar(self, text):
        self.control("POST", "/actionbar", text)

    def state(self):
        return self.control("GET", "/state")

    # -- raw wire helpers for tests --------------------------------------------------

    def connect(self, port=None, timeout=5.0):
        """A plain socket to the game port (or the given one)."""
        return socket.create_connection((self.address, port or self.http_port), timeout=timeout)


def body_bytes(record):
    """The raw body bytes of a request record."""
    return record["body"].encode("latin-1")


def read_until_close(sock, timeout=5.0):
    """Everything the peer sends until it closes (or until timeout passes)."""
    sock.settimeout(timeout)
    chunks = []
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                break
            chunks.append(data)
    except socket.timeout:
        pass
    return b"".join(chunks)
