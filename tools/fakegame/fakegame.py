#!/usr/bin/env python3
"""fakegame: a local double of the game's web servers and the outside sites, for tests.

Invariants kept here:
- Exactly one line goes to standard output, the ready line, and only after every
  listening socket is bound; everything else the double says goes to standard error.
- Every request read on a game-facing port is recorded before it is answered; the
  record list is only emptied by a reset.
- The process ends on SIGTERM/SIGINT or when its standard input reaches end of file
  while --exit-on-stdin-eof is given, so a crashed test cannot leave it running.
"""

import argparse
import json
import os
import signal
import ssl
import subprocess
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import game  # noqa: E402
import wire  # noqa: E402

READY_FORMAT = "FAKEGAME READY http={http} https={https} control={control} other={other}"

FAULT_NAMES = {
    # wire faults (wire.py)
    "delay": "seconds to wait before each answer",
    "chunked": "answer with Transfer-Encoding: chunked (true, or the chunk size)",
    "no_framing": "answer without Content-Length or Transfer-Encoding, then close",
    "connection_close": "N, true, or {\"n\": N, \"spelling\": \"CLOSE\", \"header\": \"connection\", "
                        "\"close_after\": true}: \"Connection: close\" (spelled so) on the N-th answer of "
                        "each connection (true: every answer), then close unless close_after is false",
    "drop_head": "N or true: send half of the N-th answer's head, then close",
    "drop_body": "N or true: send the head and half of the N-th answer's body, then close",
    "idle_close": "seconds: close a connection that stays idle that long between requests",
    "close_after": "N or {\"n\": N, \"linger\": seconds}: a connection carries N answers, the last with "
                   "\"Connection: close\"; what the client pipelined behind it is read and never processed (nor "
                   "recorded) until the client closes or the linger (default 2 s) ends, then the connection closes",
    "continue_100": "send HTTP/1.1 100 Continue before every answer",
    "bad_status": "true (HTTP/1.1 600 Unknown) or the status line to send",
    "lf_only": "end the head's lines with LF alone",
    "bad_content_length": "true (12abc) or the Content-Length text to send",
    "raw_answer": "a text sent byte for byte (latin-1) instead of the answer; the connection stays open",
    # game switches (game.py)
    "maintenance": "every game .php page redirects to /maint.php",
    "afterlife": "every game .php page redirects to /afterlife.php",
    "api_invalid_json": "api.php answers a truncated JSON text",
    "api_delay": "seconds api.php waits before answering",
}


class FaultTable:
    """Fault switches set through the control port; read by every connection thread."""

    def __init__(self):
        self._lock = threading.Lock()
        self._faults = {}

    def set(self, name, value):
        if name not in FAULT_NAMES:
            raise KeyError(name)
        with self._lock:
            if value is None or value is False:
                self._faults.pop(name, None)
            else:
                self._faults[name] = value

    def get(self, name):
        with self._lock:
            return self._faults.get(name)

    def snapshot(self):
        with self._lock:
            return dict(self._faults)

    def clear(self):
        with self._lock:
            self._faults.clear()


class Recorder:
    """Request records in arrival order, mirrored to the --request-log file as JSON lines."""

    def __init__(self, path):
        self._lock = threading.Lock()
        self._records = []
        self._file = open(path, "a", encoding="ascii") if path else None

    def add(self, record):
        with self._lock:
            record["seq"] = len(self._records)
            line = json.dumps(record, ensure_ascii=True)
            self._records.append(line)
            if self._file:
                self._file.write(line + "\n")
                self._file.flush()

    def lines(self, since=0):
        with self._lock:
            return self._records[since:]

    def clear(self):
        with self._lock:
            self._records = []


class Server:
    """Shared parts seen by every connection: faults, recorder, router, TLS context."""

    def __init__(self, args):
        self.args = args
        self.faults = FaultTable()
        self.recorder = Recorder(args.request_log)
        self.state = game.GameState()
        self.state.faults = self.faults
        self.tls_context = None
        self.router = None
        self._conn_lock = threading.Lock()
        self._conn_id = 0

    def next_conn_id(self):
        with self._conn_lock:
            self._conn_id += 1
            return self._conn_id

    def log(self, text):
        if self.args.verbose:
            print("fakegame: " + text, file=sys.stderr, flush=True)

    def reset(self):
        self.faults.clear()
        self.recorder.clear()
        self.state.reset()


def ensure_certs(cert_dir, address):
    """Makes the test CA and server certificate in cert_dir unless they are there for
    this address already."""
    made_for = os.path.join(cert_dir, "address")
    present = all(os.path.exists(os.path.join(cert_dir, f)) for f in ("ca.pem", "server.pem", "server.key"))
    if present and os.path.exists(made_for):
        with open(made_for) as fh:
            present = fh.read().strip() == address
    if not present:
        subprocess.run(["sh", os.path.join(HERE, "make_certs.sh"), cert_dir, address], check=True)


def make_tls_context(cert_dir):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    # The proxy offers two plain-RSA suites first, then the library's defaults.
    ctx.set_ciphers("DEFAULT:AES256-SHA256:AES256-SHA")
    ctx.load_cert_chain(os.path.join(cert_dir, "server.pem"), os.path.join(cert_dir, "server.key"))
    return ctx


class ControlHandler(BaseHTTPRequestHandler):
    """HTTP+JSON control endpoint. One request per connection (HTTP/1.0 answers)."""

    server_version = "fakegame-control"
    fake = None  # the Server, set before serving

    def log_message(self, fmt, *args):
        if self.fake.args.verbose:
            sys.stderr.write("fakegame control: " + (fmt % args) + "\n")

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def _json_body(self):
        raw = self._body()
        return json.loads(raw.decode("utf-8")) if raw.strip() else {}

    def _send(self, status, payload, ctype="application/json"):
        data = payload if isinstance(payload, bytes) else json.dumps(payload).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self._dispatch("GET")

    def do_POST(self):
        self._dispatch("POST")

    def _dispatch(self, method):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        fake = self.fake
        try:
            key = (method, url.path)
            if key == ("GET", "/ping"):
                self._send(200, {"ok": True})
            elif key == ("GET", "/requests"):
                lines = fake.recorder.lines(int(query.get("since", "0")))
                self._send(200, "".join(l + "\n" for l in lines).encode("ascii"), "application/x-ndjson")
            elif key == ("POST", "/reset"):
                fake.reset()
                self._send(200, {"ok": True})
            elif key == ("POST", "/account"):
                fake.state.seed_account(self._json_body())
                self._send(200, {"ok": True})
            elif key == ("POST", "/session"):
                body = self._json_body()
                sid = fake.state.seed_session(body.get("phpsessid"))
                self._send(200, {"phpsessid": sid, "cookie": "PHPSESSID=" + sid})
            elif key == ("POST", "/fault"):
                body = self._json_body()
                fake.faults.set(body["name"], body.get("value"))
                self._send(200, {"ok": True})
            elif key == ("GET", "/faults"):
                self._send(200, fake.faults.snapshot())
            elif key == ("POST", "/chat"):
                text = self._body().decode("latin-1")
                with fake.state.lock:
                    fake.state.chat_answers.append(text)
                self._send(200, {"ok": True})
            elif key == ("GET", "/actionbar"):
                self._send(200, fake.state.snapshot()["actionbar"])
            elif key == ("POST", "/actionbar"):
                text = self._body().decode("latin-1")
                with fake.state.lock:
                    fake.state.actionbar = text
                self._send(200, {"ok": True})
            elif key == ("GET", "/state"):
                self._send(200, fake.state.snapshot())
            else:
                self._send(404, {"error": "no such control call: %s %s" % (method, url.path)})
        except KeyError as e:
            self._send(400, {"error": "unknown name: %s" % e})
        except (ValueError, TypeError) as e:
            self._send(400, {"error": str(e)})


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="fakegame.py",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="A local double of the game's web servers and of the outside sites "
                    "(data files, version text, log sharing), for tests and offline trials.",
        epilog="""\
Ready line: once every port is bound, exactly one line goes to standard output:
  FAKEGAME READY http=<port> https=<443|none> control=<port> other=<port>
http is the plain game port, https is 443 when --tls is on, control is the control
port, other is a second plain port standing in for another host (absolute redirects).
All ports are on --address. Nothing else is written to standard output.

Control port (HTTP, JSON answers):
  GET  /ping              {"ok": true}
  GET  /requests?since=N  recorded requests as JSON lines (see README.md)
  POST /reset             forget faults, records, sessions; reseed the account
  POST /account  {...}    change account values (loginname, password, name, playerid,
                          ascensions, daysthisrun, turnsplayed, pwd, status_extra,
                          inventory, items)
  POST /session  {"phpsessid": "abc123"}   make a logged-in session (id optional)
  POST /fault    {"name": N, "value": V}   set a fault switch (null clears it)
  GET  /faults            the switches now set
  POST /chat     <raw>    queue the next raw answer of /newchatmessages.php
  GET  /actionbar         {"text", "fetches", "sets"} of the combat bar
  POST /actionbar <raw>   replace the stored combat-bar text
  GET  /state             account, sessions, combat bar, chat, log uploads, logins

Fault switches:
""" + "".join("  %-20s %s\n" % kv for kv in FAULT_NAMES.items()) + """\
A fault value may also be {"value": V, "path": "/api.php", "n": K}: only for that path
and/or only the K-th answer of each connection.

Example: python3 tools/fakegame/fakegame.py --port 8080 --fixtures tools/fakegame/fixtures
""")
    p.add_argument("--address", default="127.0.0.1", help="loopback address to bind (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="plain HTTP port (0 = a free one; default 0)")
    p.add_argument("--other-port", type=int, default=0, help="port of the second host (0 = a free one)")
    p.add_argument("--tls", action="store_true", help="also serve TLS on port 443 of --address")
    p.add_argument("--cert-dir", help="directory of ca.pem, server.pem, server.key; made with "
                                      "make_certs.sh when missing (needed with --tls)")
    p.add_argument("--fixtures", help="directory served for GET of any path below it (outside sites)")
    p.add_argument("--request-log", help="append one JSON line per received request to this file")
    p.add_argument("--control-port", type=int, default=0, help="control port (0 = a free one; default 0)")
    p.add_argument("--exit-on-stdin-eof", action="store_true",
                   help="end when standard input is closed (for test harnesses)")
    p.add_argument("-v", "--verbose", action="store_true", help="log connections to standard error")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.tls and not args.cert_dir:
        sys.exit("fakegame: --tls needs --cert-dir")
    fake = Server(args)

    # Port 443 first: the caller found it free a moment ago, and another double may be
    # looking for a free one too; the certificates can be made once it is ours.
    secure = wire.Listener(fake, args.address, 443, tls=True) if args.tls else None
    plain = wire.Listener(fake, args.address, args.port, tls=False)
    other = wire.Listener(fake, args.address, args.other_port, tls=False)
    if args.tls:
        ensure_certs(args.cert_dir, args.address)
        fake.tls_context = make_tls_context(args.cert_dir)
    fake.router = game.Game(fake.state, args.fixtures, "http://%s:%d" % (args.address, other.port))

    ControlHandler.fake = fake
    control = ThreadingHTTPServer((args.address, args.control_port), ControlHandler)
    control.daemon_threads = True
    threading.Thread(target=control.serve_forever, daemon=True).start()

    for listener in (plain, other, secure):
        if listener:
            listener.start()

    print(READY_FORMAT.format(http=plain.port, https=443 if secure else "none",
                              control=control.server_address[1], other=other.port), flush=True)

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    if args.exit_on_stdin_eof:
        def watch_stdin():
            try:
                while sys.stdin.buffer.read(4096):
                    pass
            except OSError:
                pass
            done.set()
        threading.Thread(target=watch_stdin, daemon=True).start()
    while not done.wait(0.5):
        pass
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
