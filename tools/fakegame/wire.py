"""Game-facing HTTP/1.1 server of the fake game: raw sockets, one thread per connection.

Invariants kept here:
- Requests of one connection are read and answered strictly in arrival order, so a
  pipelined burst gets its answers in the order it was written.
- Every request that was read completely is recorded (recorder.add) before it is answered.
- The wire faults are applied while writing an answer and nowhere else; routing code
  never sees them. Each fault is read from the shared fault table at answer time, so a
  test can switch it between two requests of one connection.
"""

import base64
import socket
import ssl
import threading
import time

CRLF = b"\r\n"
MAX_HEAD = 64 * 1024
# How long a connection ended by close_after goes on reading what the client sent behind
# its last answer, unless the fault gives its own "linger".
LINGER_SECONDS = 2.0


class Request:
    """One request as read from the wire. Texts are latin-1 decodings of the bytes."""

    def __init__(self, conn_id, index, tls, peer, request_line, headers, body):
        self.conn_id = conn_id
        self.index = index            # 1 for the first request of the connection
        self.tls = tls
        self.peer = peer
        self.request_line = request_line
        parts = request_line.split()
        self.method = parts[0] if parts else ""
        self.target = parts[1] if len(parts) > 1 else ""
        self.version = parts[2] if len(parts) > 2 else "HTTP/0.9"
        self.headers = headers        # list of (name, value) in order received
        self.body = body              # bytes

    def header(self, name):
        lname = name.lower()
        for n, v in self.headers:
            if n.lower() == lname:
                return v
        return None

    def to_record(self):
        return {
            "conn": self.conn_id,
            "index": self.index,
            "tls": self.tls,
            "peer": self.peer,
            "time": time.time(),
            "request_line": self.request_line,
            "method": self.method,
            "target": self.target,
            "version": self.version,
            "headers": [[n, v] for n, v in self.headers],
            "body": self.body.decode("latin-1"),
            "body_b64": base64.b64encode(self.body).decode("ascii"),
        }


class Response:
    """An answer before the wire faults are applied: the routes build these."""

    def __init__(self, status=200, reason="OK", headers=None, body=b"", close=False):
        self.status = status
        self.reason = reason
        self.headers = list(headers or [])
        self.body = body if isinstance(body, bytes) else body.encode("latin-1")
        self.close = close


class ConnectionClosed(Exception):
    pass


class Reader:
    """Buffered reader over a socket that keeps unconsumed bytes between requests."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionClosed()
        self.buf += data

    def wait_for_data(self, idle_timeout):
        """Waits until at least one byte is buffered; False when idle_timeout passed first."""
        if self.buf:
            return True
        self.sock.settimeout(idle_timeout)
        try:
            self._fill()
        except (socket.timeout, TimeoutError):
            return False
        finally:
            self.sock.settimeout(None)
        return True

    def read_line(self):
        """One line with its line end removed; accepts CR LF and LF alone."""
        while True:
            pos = self.buf.find(b"\n")
            if pos >= 0:
                line = self.buf[:pos]
                self.buf = self.buf[pos + 1:]
                if line.endswith(b"\r"):
                    line = line[:-1]
                return line
            if len(self.buf) > MAX_HEAD:
                raise ConnectionClosed()
            self._fill()

    def read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        data = self.buf[:n]
        self.buf = self.buf[n:]
        return data


def read_request(reader):
    """Reads one request head and body. Returns (request_line, headers, body)."""
    line = reader.read_line()
    while line == b"":          # tolerate blank lines between pipelined requests
        line = reader.read_line()
    request_line = line.decode("latin-1")
    headers = []
    while True:
        line = reader.read_line()
        if line == b"":
            break
        text = line.decode("latin-1")
        if text[:1] in (" ", "\t") and headers:     # obsolete line folding
            name, value = headers[-1]
            headers[-1] = (name, value + " " + text.strip())
            continue
        name, _, value = text.partition(":")
        headers.append((name.strip(), value.strip()))
    body = b""
    te = next((v for n, v in headers if n.lower() == "transfer-encoding"), None)
    cl = next((v for n, v in headers if n.lower() == "content-length"), None)
    if te is not None and "chunked" in te.lower():
        chunks = []
        while True:
            size_line = reader.read_line().decode("latin-1")
            size = int(size_line.split(";")[0].strip() or "0", 16)
            if size == 0:
                while reader.read_line() != b"":
                    pass
                break
            chunks.append(reader.read_exact(size))
            reader.read_line()
        body = b"".join(chunks)
    elif cl is not None:
        try:
            n = int(cl.strip())
        except ValueError:
            n = 0
        if n > 0:
            body = reader.read_exact(n)
    return request_line, headers, body


def _fault_matches(setting, request, answer_index):
    """Unwraps a fault value. A fault is either a bare value, or an object
    {"value": v, "path": "/x.php", "n": k} limiting it to one path and/or to the k-th
    answer of a connection. Returns the bare value when it applies, else None."""
    if isinstance(setting, dict) and "value" in setting:
        path = setting.get("path")
        if path is not None and request_path(request.target) != path:
            return None
        n = setting.get("n")
        if n is not None and int(n) != answer_index:
            return None
        return setting["value"]
    return setting


def request_path(target):
    """Path of a request target in origin form or absolute form."""
    t = target
    if "://" in t:
        t = t.split("://", 1)[1]
        slash = t.find("/")
        t = t[slash:] if slash >= 0 else "/"
    return t.split("?", 1)[0].split("#", 1)[0]


def _nth(value, index):
    """A fault value meaning "on the N-th answer" (int) or "on every answer" (true)."""
    if value is True:
        return True
    try:
        return int(value) == index
    except (TypeError, ValueError):
        return False


class ConnectionHandler:
    """Serves one accepted connection on its own thread until it closes."""

    def __init__(self, server, sock, peer, conn_id, tls):
        self.server = server
        self.sock = sock
        self.peer = "%s:%d" % peer[:2]
        self.conn_id = conn_id
        self.tls = tls

    def run(self):
        try:
            if self.tls:
                try:
                    self.sock.settimeout(10)
                    self.sock = self.server.tls_context.wrap_socket(self.sock, server_side=True)
                    self.sock.settimeout(None)
                except (ssl.SSLError, OSError) as e:
                    self.server.log("conn %d: TLS handshake failed: %s" % (self.conn_id, e))
                    return
            self._serve()
        except (ConnectionClosed, ConnectionError, ssl.SSLError, OSError):
            pass
        finally:
            try:
                self.sock.close()
            except OSError:
                pass

    def _serve(self):
        reader = Reader(self.sock)
        index = 0
        while True:
            idle = self.server.faults.get("idle_close")
            if isinstance(idle, dict):      # no request yet, so only the bare value counts
                idle = idle.get("value")
            if idle is not None and idle is not False:
                if not reader.wait_for_data(float(idle)):
                    self.server.log("conn %d: idle close" % self.conn_id)
                    return
            request_line, headers, body = read_request(reader)
            index += 1
            req = Request(self.conn_id, index, self.tls, self.peer, request_line, headers, body)
            self.server.recorder.add(req.to_record())
            try:
                resp = self.server.router(req)
            except Exception as e:  # a routing bug must show, not hang the client
                self.server.log("conn %d: route failed: %r" % (self.conn_id, e))
                resp = Response(500, "Internal Server Error",
                                [("Content-Type", "text/plain")], ("fakegame error: %r" % e).encode())
            keep_open = self._write(req, resp, index)
            if not keep_open:
                if self._limit_reached(req, index):
                    self._lingering_close(self._close_after(req, index)[1])
                    return
                try:
                    self.sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return

    def _close_after(self, req, index):
        """The close_after fault as (answers per connection or None, linger seconds); its
        value is N or {"n": N, "linger": seconds}."""
        setting = _fault_matches(self.server.faults.get("close_after"), req, index)
        linger = LINGER_SECONDS
        if isinstance(setting, dict):
            linger = float(setting.get("linger", LINGER_SECONDS))
            setting = setting.get("n")
        if setting is None or setting is False or setting is True:
            return None, linger
        return int(setting), linger

    def _limit_reached(self, req, index):
        """Whether the close_after fault ends the connection with answer `index`."""
        limit = self._close_after(req, index)[0]
        return limit is not None and index >= limit

    def _lingering_close(self, linger):
        """Ends the connection as a web server at its per-connection request limit does:
        writing stops, and what the client pipelined behind the last answer is read and
        thrown away, never processed, until the client closes (or `linger` seconds pass),
        so the client sees the end of the stream and not a reset."""
        try:
            self.sock.shutdown(socket.SHUT_WR)
            deadline = time.monotonic() + linger
            while time.monotonic() < deadline:
                self.sock.settimeout(max(0.01, deadline - time.monotonic()))
                if not self.sock.recv(65536):
                    break
        except (OSError, socket.timeout):
            pass

    def _write(self, req, resp, index):
        """Writes one answer with the faults applied. Returns whether the connection stays open."""
        faults = self.server.faults.snapshot()

        def f(name):
            if name not in faults:
                return None
            return _fault_matches(faults[name], req, index)

        delay = f("delay")
        if delay:
            time.sleep(float(delay))

        eol = b"\n" if f("lf_only") else CRLF
        wants_close = resp.close
        conn_hdr = req.header("Connection")
        if req.version == "HTTP/1.0" and not (conn_hdr and conn_hdr.lower() == "keep-alive"):
            wants_close = True
        if conn_hdr and conn_hdr.lower() == "close":
            wants_close = True

        headers = [("Date", time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime())),
                   ("Server", "fakegame")] + list(resp.headers)
        body = resp.body
        head_only = req.method == "HEAD" or resp.status in (204, 304) or 100 <= resp.status < 200

        framing = "length"
        chunked = f("chunked")
        if f("no_framing"):
            framing = "none"
            wants_close = True
        elif chunked:
            framing = "chunked"

        if self._limit_reached(req, index):
            wants_close = True

        cc = f("connection_close")
        cc_here = False
        if cc is not None and cc is not False:
            cc_here = _nth(cc.get("n", True) if isinstance(cc, dict) else cc, index)
        if cc_here:
            spelling = cc.get("spelling", "close") if isinstance(cc, dict) else "close"
            name = cc.get("header", "Connection") if isinstance(cc, dict) else "Connection"
            headers.append((name, spelling))
            if not isinstance(cc, dict) or cc.get("close_after", True):
                wants_close = True
        elif wants_close and framing != "none":
            headers.append(("Connection", "close"))
        elif req.version == "HTTP/1.0":
            headers.append(("Connection", "keep-alive"))

        bad_cl = f("bad_content_length")
        no_body_status = resp.status in (204, 304) or 100 <= resp.status < 200
        if req.method == "HEAD" and not no_body_status:
            headers.append(("Content-Length", str(len(body))))
        elif no_body_status:
            pass
        elif framing == "length":
            if bad_cl is not None and bad_cl is not False:
                headers.append(("Content-Length", "12abc" if bad_cl is True else str(bad_cl)))
            else:
                headers.append(("Content-Length", str(len(body))))
        elif framing == "chunked":
            headers.append(("Transfer-Encoding", "chunked"))

        status_line = ("HTTP/1.1 %d %s" % (resp.status, resp.reason)).rstrip()
        bad_status = f("bad_status")
        if bad_status is not None and bad_status is not False:
            status_line = "HTTP/1.1 600 Unknown" if bad_status is True else str(bad_status)

        head = status_line.encode("latin-1") + eol
        for name, value in headers:
            head += ("%s: %s" % (name, value)).encode("latin-1") + eol
        head += eol

        if head_only:
            payload = b""
        elif framing == "chunked":
            size = chunked if (isinstance(chunked, int) and chunked is not True and chunked > 0) else 7
            parts = []
            for i in range(0, len(body), size):
                piece = body[i:i + size]
                parts.append(b"%x" % len(piece) + CRLF + piece + CRLF)
            parts.append(b"0" + CRLF + CRLF)
            payload = b"".join(parts)
        else:
            payload = body

        raw = f("raw_answer")
        if raw is not None and raw is not False:
            self.sock.sendall(str(raw).encode("latin-1"))
            return True

        if f("continue_100"):
            self.sock.sendall(b"HTTP/1.1 100 Continue" + eol + eol)

        drop_head = f("drop_head")
        if drop_head is not None and drop_head is not False and _nth(drop_head, index):
            self.sock.sendall(head[:max(1, len(head) // 2)])
            self._abort()
            return False
        drop_body = f("drop_body")
        if drop_body is not None and drop_body is not False and _nth(drop_body, index):
            self.sock.sendall(head + payload[:len(payload) // 2])
            self._abort()
            return False

        self.sock.sendall(head + payload)
        return not wants_close

    def _abort(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Listener:
    """Accept loop of one listening socket; each connection gets its own thread."""

    def __init__(self, server, address, port, tls):
        self.server = server
        self.tls = tls
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._loop, daemon=True,
                                       name="fakegame-accept-%d" % self.port)

    def start(self):
        self.thread.start()

    def _loop(self):
        while True:
            try:
                sock, peer = self.sock.accept()
            except OSError:
                return
            handler = ConnectionHandler(self.server, sock, peer, self.server.next_conn_id(), self.tls)
            threading.Thread(target=handler.run, daemon=True).start()
