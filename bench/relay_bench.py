#!/usr/bin/env python3
"""Relay throughput and latency: the same pages fetched with wrk from the game-server
double directly and through the quillane proxy, in one run.

Pages: a small one (about 200 bytes) and a 100 KB one, both served by the double from a
fixtures directory. Prints requests/s, p50 and p99 for each road and the proxy/direct
ratios. Everything listens on loopback; the double and the proxy are stopped at the end.

    bench/relay_bench.py [--binary build/bin/quillane] [--duration 5] [--connections 8]
"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "fakegame"))

import harness  # noqa: E402

# The whole request road runs: a browser-request script that loads the page and a
# page-processing script that keeps it, as a player's minimal relay would.
SCRIPTS = {
    "browser-request.lua": """return function(input)
  local params = parse_request_param_string(input.raw_input_params)
  if params ~= nil and #params == 0 then params = nil end
  local text, url, failed_url = quillanecore_async_submit_page(input.request_type, input.request_path, params)()
  if text == nil then return url, failed_url end
  return text, url
end
""",
    "process-page.lua": "return function(input) return input.text end\n",
}
OUTSIDE_ADDRESS_SETTINGS = ["QUILLANE_GAME_MAIN_ADDRESS", "QUILLANE_LATEST_VERSION_ADDRESS",
                            "QUILLANE_LOG_SHARING_ADDRESS", "QUILLANE_KOLMAFIA_REPOSITORY_ADDRESS",
                            "QUILLANE_FAXBOT_LIST_ADDRESS", "QUILLANE_USERSCRIPT_SITE_ADDRESS",
                            "QUILLANE_WEBSITE_ADDRESS"]

PAGES = {
    "small": b"<html><body>" + b"s" * 180 + b"</body></html>\n",
    "100KB": b"<html><body>" + b"x" * (100 * 1024 - 29) + b"</body></html>\n",
}


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_listening(port, proc, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("quillane ended at start")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("quillane did not start listening")


def to_ms(text):
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def run_wrk(url, duration, connections, threads):
    out = subprocess.run(["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % duration, "--latency",
                          "--timeout", "10s", url],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=True,
                         timeout=duration + 60).stdout.decode()
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = to_ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    p99 = to_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    errors = re.search(r"Socket errors: (.*)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {"rps": rps, "p50": p50, "p99": p99,
            "errors": (errors.group(1) if errors else "none") + (", non-2xx " + non2xx.group(1) if non2xx else "")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(SOURCE_DIR, "build", "bin", "quillane"))
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--connections", type=int, default=8)
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    if not shutil.which("wrk"):
        sys.exit("wrk is not installed")

    tmp = tempfile.mkdtemp(prefix="relay-bench-")
    proxy = None
    game = None
    try:
        fixtures = os.path.join(tmp, "fixtures")
        os.makedirs(fixtures)
        for name, body in PAGES.items():
            with open(os.path.join(fixtures, name + ".html"), "wb") as fh:
                fh.write(body)
        resources = os.path.join(tmp, "Resources")
        os.makedirs(os.path.join(resources, "scripts"))
        for script, text in SCRIPTS.items():
            with open(os.path.join(resources, "scripts", script), "w") as fh:
                fh.write(text)

        game = harness.FakeGame(address="127.0.0.1", fixtures=fixtures).start()
        port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLANE_")}
        env.update({"QUILLANE_RESOURCES": resources, "QUILLANE_DIRECTORY": os.path.join(tmp, "base"),
                    "QUILLANE_LAUNCH_BROWSER": "0", "QUILLANE_PORT": str(port),
                    "QUILLANE_SERVER": game.base_url + "/"})
        # Every outside address at the double: the start-up data-file update must stay local.
        for name in OUTSIDE_ADDRESS_SETTINGS:
            env[name] = game.base_url + "/"
        proxy = subprocess.Popen([args.binary], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(port, proxy)

        print("relay benchmark: wrk -t%d -c%d -d%ds, loopback, game-server double (Python)"
              % (args.threads, args.connections, args.duration))
        print("%-6s %-7s %12s %10s %10s  %s" % ("page", "road", "requests/s", "p50 ms", "p99 ms", "errors"))
        for name in PAGES:
            results = {}
            for road, base in (("direct", game.base_url), ("proxy", "http://127.0.0.1:%d" % port)):
                r = run_wrk("%s/%s.html" % (base, name), args.duration, args.connections, args.threads)
                results[road] = r
                print("%-6s %-7s %12.1f %10.2f %10.2f  %s" % (name, road, r["rps"], r["p50"], r["p99"], r["errors"]))
            d, p = results["direct"], results["proxy"]
            print("%-6s %-7s %12.2f %10.2f %10.2f  (proxy / direct)"
                  % (name, "ratio", p["rps"] / d["rps"], p["p50"] / d["p50"], p["p99"] / d["p99"]))
    finally:
        if proxy is not None and proxy.poll() is None:
            proxy.kill()
            proxy.wait(10)
        if game is not None:
            game.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
