#!/usr/bin/env python3
"""Memory probe: what a POST form costs the proxy, as peak resident memory (VmHWM).

    cmake --build build --target quillane
    python3 bench/form_memory_probe.py [--binary build/bin/quillane] [--shapes NAME,...]

Each shape runs against a fresh proxy (the real binary, against the game-server double of
tools/fakegame, all on loopback, one session seeded and its cookie sent) and reports:
the proxy's VmHWM before the first form and after the last answer, the growth between the
two, the answer's status line and how long it took, and the longest line that the form put
into logs/info/files-downloaded.txt. Shapes:
    amps-quick     4 MiB of "&" (4,194,304 empty fields), a request script that answers at once
    amps-relay     the same body, a request script that loads the page from the game
    amps-relay-x8  eight of those bodies at once
    fields-10000   a 4 MiB body of 10,000 fields of about 420 bytes, relayed
    fields-10001   the same with 10,001 fields (one past the default bound)
    fields-10000-quick  the 10,000 fields, answered at once
    one-field      a 4 MiB body of one field, relayed
    one-field-quick     the same, answered at once
Run it with the baseline binary and with the new one, and compare the columns side by side.
"""

import argparse
import os
import socket
import sys
import tempfile
import threading
import time

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

import proxyharness  # noqa: E402
import harness  # noqa: E402

BODY_BYTES = 4 * 1024 * 1024
QUICK = "return function(input) return 'ok', '/main.php' end\n"


def fields_body(count):
    value_bytes = BODY_BYTES // count - len("f00000=&")
    return "&".join("f%05d=%s" % (i, "v" * value_bytes) for i in range(count)).encode()


SHAPES = {
    "amps-quick": (QUICK, lambda: b"&" * BODY_BYTES, 1),
    "amps-relay": (proxyharness.RELAY_BROWSER_REQUEST, lambda: b"&" * BODY_BYTES, 1),
    "amps-relay-x8": (proxyharness.RELAY_BROWSER_REQUEST, lambda: b"&" * BODY_BYTES, 8),
    "fields-10000": (proxyharness.RELAY_BROWSER_REQUEST, lambda: fields_body(10000), 1),
    "fields-10001": (proxyharness.RELAY_BROWSER_REQUEST, lambda: fields_body(10001), 1),
    "fields-10000-quick": (QUICK, lambda: fields_body(10000), 1),
    "one-field": (proxyharness.RELAY_BROWSER_REQUEST, lambda: b"f=" + b"v" * (BODY_BYTES - 2), 1),
    "one-field-quick": (QUICK, lambda: b"f=" + b"v" * (BODY_BYTES - 2), 1),
}


def vm_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as fh:
        for line in fh:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def post(port, body, cookie, timeout=300):
    """Sends one POST and reads the whole answer; (status line, seconds)."""
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        head = ("POST /inventory.php HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\n"
                "Content-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % (port, cookie, len(body)))
        s.sendall(head.encode() + body)
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    finally:
        s.close()
    return answer.split(b"\r\n", 1)[0].decode("latin-1"), time.monotonic() - start


def run_shape(name, binary, game):
    script, make_body, count = SHAPES[name]
    game.reset()
    sid = game.seed_session()
    root = tempfile.mkdtemp(prefix="quillane-formprobe-")
    proxyharness.BINARY = binary
    proxy = proxyharness.Proxy(root, game.base_url + "/", game.base_url + "/", browser_request=script)
    try:
        proxy.start()
        time.sleep(0.5)
        before = vm_hwm_kib(proxy.proc.pid)
        body = make_body()
        results = [None] * count
        def one(i):
            results[i] = post(proxy.port, body, "PHPSESSID=" + sid)
        threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        time.sleep(1.0)  # the page log and the text logs drain
        after = vm_hwm_kib(proxy.proc.pid)
        try:
            lines = proxy.read_log("files-downloaded.txt").split("\n")
        except FileNotFoundError:
            lines = []
        longest = max((len(l) for l in lines if "inventory.php" in l), default=0)
        status = sorted(set(r[0] for r in results))
        seconds = max(r[1] for r in results)
        print("%-14s body %8d B x%d  VmHWM %7.1f -> %7.1f MB (+%7.1f MB, %5.1fx body)  %-28s %6.2f s  "
              "files-downloaded line %d B" % (
                  name, len(body), count, before / 1024, after / 1024, (after - before) / 1024,
                  (after - before) * 1024 / (len(body) * count), ", ".join(status), seconds, longest))
        sys.stdout.flush()
    finally:
        proxy.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(SOURCE_DIR, "build", "bin", "quillane"))
    parser.add_argument("--shapes", default=",".join(SHAPES))
    args = parser.parse_args()
    game = harness.FakeGame(fixtures=proxyharness.FIXTURES, address="127.0.0.1").start()
    try:
        print("binary: %s" % args.binary)
        for name in args.shapes.split(","):
            run_shape(name, os.path.abspath(args.binary), game)
    finally:
        game.stop()


if __name__ == "__main__":
    main()
