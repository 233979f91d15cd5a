#!/usr/bin/env python3
"""Relay benchmark: the request road of quillane next to nginx, all in one run on loopback.

    cmake --build build --target quillane loadgen request_queue_bench page_log_bench
    python3 bench/relay_bench.py [--build build] [--seconds 3] [--skip-queue]

Needs nginx-light and libnginx-mod-http-lua (`tools/setup-deps.sh --bench`). Takes about two
minutes. Every figure below comes from the same run, so compare ratios, not absolute times.

- The game stand-in is nginx (4 workers) serving a 2 KB and a 100 KB page and a JSON
  /api.php with the status the proxy loads behind each page (its shape is the game-server
  double's status). Every outside address of the proxy points at it too, so the start-up
  data-file update is served locally from the double's fixtures.
- Roads, each measured with 1 and 8 clients and both pages:
    direct-ka    the stand-in direct, keep-alive;
    direct-conn  the stand-in direct, a new connection per request (the baseline of every
                 "added" figure, since a browser opens one connection per relayed page);
    nginx+lua    nginx (1 worker) proxy_pass with a Lua body filter, keep-alive upstream,
                 a new browser connection per request;
    q-in         quillane, logged-in road: a PHPSESSID cookie, so the status is loaded
                 behind each page; relay scripts load the page and keep its text;
    q-out        quillane, logged-out road: no session cookie;
    dbl-conn, q-in-dbl  with one client only: the game-server double of tools/fakegame
                 (Python, a session seeded) direct, and through a second quillane logged in.
- The load generator is bench/loadgen.cpp (closed loop, not wrk: wrk opens a second
  connection for every close-delimited answer).
- Page log: logged-in 30 KB pages with 8 clients through a proxy of its own; the rate at
  which the rows of those pages reach the page-load log (counted in its SQLite file, from
  the load's start until the last row), and how long after the load the last one lands:
  the backlog the load left.
- CPU per request: utime+stime of the proxy process over the measurement (including its
  warm-up), divided by every request it answered then.
- Page-log writer: build/bin/page_log_bench feeds the page-load log's database owner 30 KB
  rows at a steady 2,000 rows/s for three seconds (the proxy cannot bring that many pages
  through its single serial worker): its largest backlog, and when the last row lands.
- Fast against slow queue: build/bin/request_queue_bench, against a stand-in that answers
  pipelined requests concurrently, each after its delay, in order.
Ends with one "goal ... met/not met" line per goal.
"""

import argparse
import glob
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "fakegame"))

import game  # noqa: E402  (the double's status object gives the api.php shape)
import harness  # noqa: E402

NGINX_MODULES = "/usr/lib/nginx/modules"
FIXTURES = os.path.join(SOURCE_DIR, "tools", "fakegame", "fixtures")
SESSION = "PHPSESSID=benchsession0123456789abcd"  # 26 lower-case letters and digits
PAGES = {"2KB": 2 * 1024, "100KB": 100 * 1024}
PAGE_LOG_PATH, PAGE_LOG_SIZE = "/bench30KB.php", 30 * 1024

# A player's minimal relay: the browser-request script loads the page the browser asked
# for and answers it; the page-processing script keeps the text.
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
    "chat.lua": "return function(t) return t.text end\n",
    "sendchat.lua": "return function(t) return '' end\n",
    "sentchat.lua": "return function(t) end\n",
}
OUTSIDE_ADDRESS_SETTINGS = ["QUILLANE_GAME_MAIN_ADDRESS", "QUILLANE_LATEST_VERSION_ADDRESS",
                            "QUILLANE_LOG_SHARING_ADDRESS", "QUILLANE_KOLMAFIA_REPOSITORY_ADDRESS",
                            "QUILLANE_FAXBOT_LIST_ADDRESS", "QUILLANE_USERSCRIPT_SITE_ADDRESS",
                            "QUILLANE_WEBSITE_ADDRESS"]
UPDATE_DONE = ("  Data files updated.", "WARNING: Failed to update data files: ")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def page_body(size):
    head, tail = b"<html><head><title>bench</title></head><body>\n", b"\n</body></html>\n"
    line = b"<p>" + b"All work and no play makes a dull adventurer. " * 2 + b"</p>\n"
    body = (line * (size // len(line) + 1))[:size - len(head) - len(tail)]
    return head + body + tail


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_listening(port, proc, what, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("%s ended at start" % what)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("%s did not start listening" % what)


def nginx_conf(prefix, workers, server_block, modules=""):
    return """%s
worker_processes %d;
daemon off;
master_process on;
pid %s/nginx.pid;
error_log %s/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path %s/tmp; proxy_temp_path %s/tmp; fastcgi_temp_path %s/tmp;
  uwsgi_temp_path %s/tmp; scgi_temp_path %s/tmp;
  keepalive_requests 1000000;
  tcp_nodelay on;
  sendfile on;
%s
}
""" % (modules + ("\nuser root;" if os.geteuid() == 0 else ""), workers, prefix, prefix,
       prefix, prefix, prefix, prefix, prefix, server_block)


def start_nginx(prefix, conf):
    os.makedirs(os.path.join(prefix, "tmp"), exist_ok=True)
    path = os.path.join(prefix, "nginx.conf")
    with open(path, "w") as fh:
        fh.write(conf)
    return subprocess.Popen(["nginx", "-p", prefix, "-c", path], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=open(os.path.join(prefix, "stderr"), "w"))


def process_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as fh:
                fields = fh.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as fh:
            return [int(p) for p in fh.read().split()]
    except OSError:
        return []


def run_load(loadgen, port, path, clients, seconds, keep_alive=False, cookie=None, cpu_pids=()):
    args = [loadgen, "--port", str(port), "--path", path, "--clients", str(clients), "--seconds", str(seconds),
            "--warmup", "0.3"]
    if keep_alive:
        args.append("--keep-alive")
    if cookie:
        args += ["--cookie", cookie]
    before = process_ticks(cpu_pids)
    out = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=True,
                         timeout=seconds + 60).stdout.decode()
    after = process_ticks(cpu_pids)
    result = {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", out)}
    if "requests" not in result:
        raise RuntimeError("loadgen said: " + out)
    if cpu_pids and result["all_requests"]:
        result["cpu_ms"] = (after - before) * 1000.0 / CLOCK_TICKS / result["all_requests"]
    return result


def start_quillane(binary, root, standin_url):
    resources = os.path.join(root, "Resources")
    os.makedirs(os.path.join(resources, "scripts"))
    for name, text in SCRIPTS.items():
        with open(os.path.join(resources, "scripts", name), "w") as fh:
            fh.write(text)
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLANE_")}
    env.update({"QUILLANE_RESOURCES": resources, "QUILLANE_DIRECTORY": os.path.join(root, "base"),
                "QUILLANE_LAUNCH_BROWSER": "0", "QUILLANE_PORT": str(port), "QUILLANE_SERVER": standin_url})
    for name in OUTSIDE_ADDRESS_SETTINGS:
        env[name] = standin_url
    env["QUILLANE_LATEST_VERSION_ADDRESS"] = standin_url + "quillane/latest-version"
    console = os.path.join(root, "console.txt")
    proc = subprocess.Popen([binary], cwd=root, env=env, stdin=subprocess.DEVNULL, stdout=open(console, "w"),
                            stderr=subprocess.STDOUT)
    wait_listening(port, proc, "quillane")
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        with open(console, errors="replace") as fh:
            lines = fh.read().splitlines()
        if any(l.startswith(UPDATE_DONE) for l in lines):
            break
        time.sleep(0.05)
    else:
        raise RuntimeError("quillane's start-up data-file update did not end")
    return proc, port, console


def prime(loadgen, port, path, cookie=None):
    """One request first: a session's first page creates its databases, which can take
    seconds on a busy machine and is no part of the figures."""
    args = [loadgen, "--port", str(port), "--path", path, "--seconds", "0.01", "--warmup", "0"]
    if cookie:
        args += ["--cookie", cookie]
    subprocess.run(args, stdout=subprocess.DEVNULL, check=True, timeout=60)


def check_answer(road, page, r):
    if r["requests"] == 0 or r["errors"] > 0 or r["avg_bytes"] < PAGES[page]:
        raise RuntimeError("%s %s: %d requests, %d errors, %d bytes each: the road does not relay the page"
                           % (road, page, r["requests"], r["errors"], r["avg_bytes"]))


def console_count(console, start):
    with open(console, errors="replace") as fh:
        return sum(1 for line in fh if line.startswith(start))


def page_log_rows(root):
    """Rows of the page-load log in quillane's ascension-log databases under `root`."""
    total = 0
    for path in glob.glob(os.path.join(root, "**", "*.ascension-log.sqlite3"), recursive=True):
        db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=30)
        try:
            total += db.execute("SELECT count(*) FROM pageloads").fetchone()[0]
        except sqlite3.OperationalError as failure:
            if "no such table" not in str(failure):
                raise
        finally:
            db.close()
    return total


def page_log_figures(loadgen, port, root, seconds):
    """Page-log rows written per second under load (30 KB pages, logged-in, 8 clients), the
    backlog left when the load ends, and how long the writer takes to catch up. `port` is
    a proxy of its own, so that no earlier measurement's rows are still queued."""
    prime(loadgen, port, PAGE_LOG_PATH, SESSION)
    before, waited = page_log_rows(root), time.monotonic()
    while time.monotonic() < waited + 30:  # the first page's row opens the database
        time.sleep(0.5)
        now = page_log_rows(root)
        if now == before and now > 0:
            break
        before = now
    started = time.monotonic()
    r = run_load(loadgen, port, PAGE_LOG_PATH, 8, seconds, cookie=SESSION)
    ended = time.monotonic()
    # Counting reads the database, so it is done rarely: the writer is what is measured.
    answered = r["all_requests"]
    written = page_log_rows(root) - before
    while written < answered and time.monotonic() < ended + 60:
        time.sleep(0.02)  # the writers gather rows for a few ms: a coarse poll would hide the rate
        written = page_log_rows(root) - before
    drained = time.monotonic()
    return {"pages_per_s": answered / (ended - started), "rows_per_s": written / (drained - started),
            "drain_s": drained - ended, "caught_up": written >= answered}


def queue_figures(binary):
    out = subprocess.run([binary], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=True,
                         timeout=300).stdout.decode()
    figures = {}
    for delay, fast, slow in re.findall(r"(\d+) ms server delay: fast\s+([\d.]+) pages/s, slow\s+([\d.]+)", out):
        figures[int(delay)] = (float(fast), float(slow))
    if not figures:
        raise RuntimeError("request_queue_bench said: " + out)
    return figures


def paced_log_figures(binary):
    out = subprocess.run([binary, "--benchmark_filter=Paced"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         check=True, timeout=300).stdout.decode()
    found = re.search(r"fed at ([\d.]+) rows/s for 3 s: largest backlog ([\d.]+) s of load, "
                      r"last row written ([\d.]+) s after", out)
    if not found:
        raise RuntimeError("page_log_bench said: " + out)
    return {"rate": float(found.group(1)), "backlog_s": float(found.group(2)), "last_row_s": float(found.group(3))}


def goal(text, met):
    print("goal %s: %s" % (text, "met" if met else "not met"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(SOURCE_DIR, "build"))
    parser.add_argument("--seconds", type=float, default=3.0, help="measured seconds per figure")
    parser.add_argument("--skip-queue", action="store_true", help="leave out the fast/slow queue figures")
    args = parser.parse_args()
    # The proxy runs with its own working directory, so a relative --build would name
    # another folder there.
    args.build = os.path.abspath(args.build)
    binary = os.path.join(args.build, "bin", "quillane")
    loadgen = os.path.join(args.build, "bin", "loadgen")
    queue_bench = os.path.join(args.build, "bin", "request_queue_bench")
    log_bench = os.path.join(args.build, "bin", "page_log_bench")
    for path in (binary, loadgen, log_bench) + (() if args.skip_queue else (queue_bench,)):
        if not os.access(path, os.X_OK):
            sys.exit("%s is not built (cmake --build %s)" % (path, args.build))
    if not shutil.which("nginx") or not os.path.exists(os.path.join(NGINX_MODULES, "ngx_http_lua_module.so")):
        sys.exit("nginx with its Lua module is not installed (tools/setup-deps.sh --bench)")

    tmp = tempfile.mkdtemp(prefix="relay-bench-")
    procs = []
    doubles = []
    try:
        www = os.path.join(tmp, "www")
        shutil.copytree(FIXTURES, www)
        paths = {}
        for page, size in PAGES.items():
            paths[page] = "/bench%s.php" % page
            with open(os.path.join(www, paths[page][1:]), "wb") as fh:
                fh.write(page_body(size))
        with open(os.path.join(www, PAGE_LOG_PATH[1:]), "wb") as fh:
            fh.write(page_body(PAGE_LOG_SIZE))
        # api.php as the double answers it: the status alone, or with the inventory.
        state = game.GameState()
        status = json.dumps(state.status_object(), separators=(",", ":"))
        both = json.dumps({"status": state.status_object(), "inventory": state.account["inventory"]},
                          separators=(",", ":"))
        assert "'" not in status + both

        standin_port, lua_port = free_port(), free_port()
        standin = start_nginx(os.path.join(tmp, "standin"), nginx_conf(os.path.join(tmp, "standin"), 4, """
  server {
    listen 127.0.0.1:%d reuseport backlog=4096;
    root %s;
    default_type text/plain;
    location ~ \\.php$ { default_type "text/html; charset=UTF-8"; }
    location = /api.php {
      default_type "application/json; charset=utf-8";
      if ($arg_what = "status,inventory") { return 200 '%s'; }
      return 200 '%s';
    }
  }""" % (standin_port, www, both, status)))
        procs.append(standin)
        wait_listening(standin_port, standin, "the nginx stand-in")
        lua = start_nginx(os.path.join(tmp, "lua"), nginx_conf(os.path.join(tmp, "lua"), 1, """
  upstream standin { server 127.0.0.1:%d; keepalive 32; }
  server {
    listen 127.0.0.1:%d backlog=4096;
    location / {
      proxy_pass http://standin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      # Looks at every chunk, as a page filter would (string.gsub is not compiled by
      # LuaJIT and would cost milliseconds on 100 KB, bounding the reference instead).
      body_filter_by_lua_block {
        local chunk = ngx.arg[1]
        if string.find(chunk, "quillane-bench-absent", 1, true) then ngx.arg[1] = "" end
      }
    }
  }""" % (standin_port, lua_port), modules="load_module %s/ndk_http_module.so;\nload_module %s/ngx_http_lua_module.so;"
            % (NGINX_MODULES, NGINX_MODULES)))
        procs.append(lua)
        wait_listening(lua_port, lua, "nginx with Lua")
        quillane, q_port, console = start_quillane(binary, os.path.join(tmp, "quillane"),
                                                    "http://127.0.0.1:%d/" % standin_port)
        procs.append(quillane)
        # The other stand-in: the game-server double (Python), which serves fixture files
        # under their own names only (its .php paths are game pages).
        for page, size in PAGES.items():
            with open(os.path.join(www, "bench%s.html" % page), "wb") as fh:
                fh.write(page_body(size))
        double = harness.FakeGame(address="127.0.0.1", fixtures=www).start()
        doubles.append(double)
        double_session = "PHPSESSID=" + double.seed_session()
        double_port = int(double.base_url.rsplit(":", 1)[1])
        q_double, q_double_port, _ = start_quillane(binary, os.path.join(tmp, "quillane-double"), double.base_url + "/")
        procs.append(q_double)

        roads = [
            ("direct-ka", standin_port, None, True, ()),
            ("direct-conn", standin_port, None, False, ()),
            ("nginx+lua", lua_port, None, False, [lua.pid] + children(lua.pid)),
            ("q-in", q_port, SESSION, False, [quillane.pid]),
            ("q-out", q_port, None, False, [quillane.pid]),
        ]
        results = {}
        print("relay benchmark: loopback, closed loop, %.1f s per figure (+0.3 s warm-up), nginx 4-worker stand-in; "
              "load average at start %.1f on %d CPUs" % (args.seconds, os.getloadavg()[0], os.cpu_count()))
        print("%-11s %-6s %3s %10s %9s %9s %9s %6s %10s %7s %8s" % (
            "road", "page", "cl", "pages/s", "p50 us", "p99 us", "max us", ">=40ms", "added p50", "x conn",
            "cpu ms/r"))
        double_roads = [
            ("dbl-conn", double_port, double_session, False, ()),
            ("q-in-dbl", q_double_port, double_session, False, [q_double.pid]),
        ]
        prime(loadgen, q_port, paths["2KB"], SESSION)
        prime(loadgen, q_port, paths["2KB"])
        prime(loadgen, q_double_port, paths["2KB"].replace(".php", ".html"), double_session)
        for page in PAGES:
            for clients in (1, 8):
                for road, port, cookie, keep_alive, cpu_pids in roads + (double_roads if clients == 1 else []):
                    failed_loads = console_count(console, "loadstate exception")
                    path = paths[page].replace(".php", ".html") if "dbl" in road else paths[page]
                    r = run_load(loadgen, port, path, clients, args.seconds, keep_alive, cookie, cpu_pids)
                    check_answer(road, page, r)
                    if road == "q-in" and console_count(console, "loadstate exception") > failed_loads:
                        print("note: the logged-in road failed to load the state; see", console)
                    results[(road, page, clients)] = r
                    base = results.get(("dbl-conn" if "dbl" in road else "direct-conn", page, clients))
                    added = r["p50_us"] - base["p50_us"] if base and road.startswith(("q-", "nginx")) else None
                    print("%-11s %-6s %3d %10.0f %9.0f %9.0f %9.0f %6d %10s %7s %8s" % (
                        road, page, clients, r["pages_per_s"], r["p50_us"], r["p99_us"], r["max_us"], r["stalls_40ms"],
                        "%.0f" % added if added is not None else "-",
                        "%.2f" % (r["p50_us"] / base["p50_us"]) if added is not None else "-",
                        "%.3f" % r["cpu_ms"] if "cpu_ms" in r else "-"), flush=True)
        log_proxy, log_port, _ = start_quillane(binary, os.path.join(tmp, "quillane-log"),
                                                "http://127.0.0.1:%d/" % standin_port)
        procs.append(log_proxy)
        log = page_log_figures(loadgen, log_port, os.path.join(tmp, "quillane-log"), args.seconds)
        print("page log, q-in 30 KB, 8 clients, %.1f s: %.0f pages/s answered; their rows written at %.0f rows/s, "
              "the last %.2f s after the load ended%s" % (
                  args.seconds + 0.3, log["pages_per_s"], log["rows_per_s"], log["drain_s"],
                  "" if log["caught_up"] else " (NOT all written within a minute)"), flush=True)
        paced = paced_log_figures(log_bench)
        print("page-log writer fed 30 KB rows at %.0f rows/s for 3 s: largest backlog %.2f s of load, the last row "
              "written %.2f s after the load" % (paced["rate"], paced["backlog_s"], paced["last_row_s"]), flush=True)
        queue = None if args.skip_queue else queue_figures(queue_bench)
        if queue:
            for delay, (fast, slow) in sorted(queue.items()):
                print("queue %2d ms delay, 200 pipelined pages: fast %.0f pages/s, slow %.0f pages/s, fast/slow %.2f"
                      % (delay, fast, slow, fast / slow))

        print("load average at the end %.1f" % os.getloadavg()[0])
        print()

        def p50(road, page="2KB", clients=1):
            return results[(road, page, clients)]["p50_us"]

        added_in = p50("q-in") - p50("direct-conn")
        added_lua = p50("nginx+lua") - p50("direct-conn")
        print("added p50, 1 client, 2 KB: q-in %.0f us, q-out %.0f us, nginx+lua %.0f us; q-in/nginx+lua %.1fx"
              % (added_in, p50("q-out") - p50("direct-conn"), added_lua, added_in / max(added_lua, 1.0)))
        goal("one client 2 KB logged-in added p50 <= 250 us (%.0f us)" % added_in, added_in <= 250)
        goal("one client 2 KB logged-in added p50 within ~3x of nginx+lua (%.1fx)" % (added_in / max(added_lua, 1.0)),
             added_in <= 3 * max(added_lua, 1.0))
        rate_in = results[("q-in", "2KB", 8)]["pages_per_s"]
        rate_out = results[("q-out", "2KB", 8)]["pages_per_s"]
        goal("8 clients >= 3000 pages/s, 2 KB (q-in %.0f, q-out %.0f)" % (rate_in, rate_out), min(rate_in, rate_out) >= 3000)
        # Stalls are counted with one client: with eight, the single serial worker queues
        # requests behind each other for longer than that without any stall. A delayed-ACK
        # stall hits a steady share of the pages; a busy machine delays the odd one, so
        # under 1% of the pages at 40 ms or more counts as no stall.
        for road, direct in (("q-in", "direct-conn"), ("q-out", "direct-conn"), ("q-in-dbl", "dbl-conn")):
            limit = 2 * p50(road) + p50(direct, "100KB") - p50(direct)  # the copy: what 100 KB adds direct
            r, d = results[(road, "100KB", 1)], results[(direct, "100KB", 1)]
            goal("%s 100 KB p50 within 2x of 2 KB plus the copy (%.0f us, limit %.0f us), no 40 ms stalls with one "
                 "client (%d of %d pages; %s %d of %d)" % (road, r["p50_us"], limit, r["stalls_40ms"], r["requests"],
                                                           direct, d["stalls_40ms"], d["requests"]),
                 r["p50_us"] <= limit and r["stalls_40ms"] < 0.01 * r["requests"])
        cpu = max(results[("q-in", "2KB", c)]["cpu_ms"] for c in (1, 8))
        goal("CPU per request <= 0.6 ms (q-in 2 KB, worst of 1 and 8 clients: %.3f ms)" % cpu, cpu <= 0.6)
        # The writer is fed at the goal's rate by the benchmark of its own; through the proxy,
        # the rows must keep up with every page the serial worker answers.
        goal("page log >= 2000 rows/s with 30 KB pages, backlog under 1 s of load (writer fed at %.0f rows/s: "
             "backlog %.2f s, last row %.2f s after; through the proxy %.0f rows/s, last row %.2f s after)"
             % (paced["rate"], paced["backlog_s"], paced["last_row_s"], log["rows_per_s"], log["drain_s"]),
             paced["rate"] >= 2000 and paced["backlog_s"] < 1.0 and paced["last_row_s"] < 1.0
             and log["caught_up"] and log["drain_s"] < 1.0)
        if queue and 20 in queue:
            fast, slow = queue[20]
            goal("fast queue >= 10x slow at 20 ms (%.1fx)" % (fast / slow), fast >= 10 * slow)
        if quillane.poll() is not None:
            print("note: quillane ended during the run; see", console)
    finally:
        # nginx ends its workers on SIGTERM; quillane needs no clean stop here.
        for proc in procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGKILL if proc.args[0] == binary else signal.SIGTERM)
        for proc in procs:
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(10)
        for double in doubles:
            double.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
