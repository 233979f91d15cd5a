"""A WebDriver BiDi client over the standard library: a WebSocket client (RFC 6455, client
side only, text messages) and the BiDi command/event exchange on top of it.

Invariants kept here:
- Every read has a deadline; a peer that goes silent gives None (no message) or a
  BiDiError (no answer to a command), never a hang.
- Frames we send are masked, as a client's must be; pings are answered with pongs;
  fragmented messages are joined before they are handed on.
- Events that arrive while a command waits for its answer are handed to `on_event` in
  arrival order, so nothing the browser reports is lost between commands.
"""

import base64
import hashlib
import json
import os
import select
import socket
import struct
import time

WEBSOCKET_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class BiDiError(RuntimeError):
    pass


class WebSocket:
    """One client WebSocket connection to ws://host:port/path."""

    def __init__(self, host, port, path, timeout):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buffer = b""
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (path, host, port, key)).encode())
        deadline = time.monotonic() + timeout
        while b"\r\n\r\n" not in self.buffer:
            self._fill(deadline)
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        if len(lines[0].split()) < 2 or lines[0].split()[1] != "101":
            raise BiDiError("WebSocket handshake refused: %s" % lines[0])
        headers = {n.strip().lower(): v.strip() for n, _, v in (l.partition(":") for l in lines[1:])}
        expected = base64.b64encode(hashlib.sha1((key + WEBSOCKET_GUID).encode()).digest()).decode()
        if headers.get("sec-websocket-accept") != expected:
            raise BiDiError("WebSocket handshake: wrong Sec-WebSocket-Accept")

    def close(self):
        try:
            self._send_frame(0x8, b"")
        except OSError:
            pass
        self.sock.close()

    def send_text(self, text):
        self._send_frame(0x1, text.encode())

    def _send_frame(self, opcode, payload):
        head = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 1 << 16:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        # XOR with the key repeated: one big integer operation instead of a byte loop.
        repeated = (mask * (n // 4 + 1))[:n]
        masked = (int.from_bytes(payload, "big") ^ int.from_bytes(repeated, "big")).to_bytes(n, "big") if n else b""
        self.sock.sendall(head + mask + masked)

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError
        ready, _, _ = select.select([self.sock], [], [], left)
        if not ready:
            raise TimeoutError
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise BiDiError("the browser closed the WebSocket")
        self.buffer += chunk

    def _take(self, n, deadline):
        while len(self.buffer) < n:
            self._fill(deadline)
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def receive(self, deadline):
        """The next text message, or None when none is complete by the deadline. A frame
        begun before the deadline is read to its end (with a little grace), so the stream
        never stops in the middle of one."""
        message = b""
        try:
            while True:
                if not self.buffer:
                    self._fill(deadline)
                grace = max(deadline, time.monotonic() + 10)
                b0, b1 = self._take(2, grace)
                n = b1 & 0x7F
                if n == 126:
                    n = struct.unpack(">H", self._take(2, grace))[0]
                elif n == 127:
                    n = struct.unpack(">Q", self._take(8, grace))[0]
                mask = self._take(4, grace) if b1 & 0x80 else None
                payload = self._take(n, grace)
                if mask:
                    payload = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
                opcode = b0 & 0x0F
                if opcode == 0x9:
                    self._send_frame(0xA, payload)
                    continue
                if opcode == 0xA:
                    continue
                if opcode == 0x8:
                    raise BiDiError("the browser closed the WebSocket")
                message += payload
                if b0 & 0x80:
                    return message.decode()
        except TimeoutError:
            return None


class BiDiSession:
    """Commands and events over one WebSocket; used by one thread."""

    def __init__(self, host, port, on_event, timeout):
        self.ws = WebSocket(host, port, "/session", timeout)
        self.on_event = on_event
        self.next_id = 0

    def close(self):
        self.ws.close()

    def command(self, method, params, timeout):
        self.next_id += 1
        wanted = self.next_id
        self.ws.send_text(json.dumps({"id": wanted, "method": method, "params": params}))
        deadline = time.monotonic() + timeout
        while True:
            message = self._next(deadline)
            if message is None:
                raise BiDiError("no answer to %s within %.0f s" % (method, timeout))
            if message.get("id") == wanted:
                if message.get("type") == "error":
                    raise BiDiError("%s: %s: %s" % (method, message.get("error"), message.get("message")))
                return message.get("result", {})

    def pump(self, seconds):
        """Hands on every event that arrives within `seconds`."""
        deadline = time.monotonic() + seconds
        while self._next(deadline) is not None:
            pass

    def _next(self, deadline):
        text = self.ws.receive(deadline)
        if text is None:
            return None
        message = json.loads(text)
        if message.get("type") == "event":
            self.on_event(message["method"], message.get("params", {}))
        return message
