"""The offline trial of `./dev trial`, run as its tests need it: `dev` sourced (so nothing is
installed or built) and its `run_trial` started with the binary under test, in a session of
its own, in a temporary folder of the test.

`Trial` keeps the trial's output, finds what it started (every process of the trial carries
a marker of the test in its environment) and tells what it left behind when it ended:
processes, its folder, its listening ports. Every wait is bounded; `Trial.kill` ends
whatever is still there, so a failing test leaves nothing running either.
"""

import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

from proxyharness import BINARY, SOURCE_DIR, OutputLines, free_port

DEV = os.path.join(SOURCE_DIR, "dev")
RUNNING = "dev: trial running. Open http://localhost:"
STOPPED = "dev: trial stopped"
WAIT = 30.0  # seconds: start, end and cleanup of a trial, each

# Straight to loopback, whatever http_proxy says.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def fetch(url, data=None, timeout=15):
    """(status, body text) of one request."""
    try:
        with _OPENER.open(urllib.request.Request(url, data=data), timeout=timeout) as answer:
            return answer.status, answer.read().decode("latin-1")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("latin-1")


def connectable(address, port):
    try:
        socket.create_connection((address, port), timeout=1).close()
        return True
    except OSError:
        return False


class Trial:
    """One `run_trial` of the dev script. `as_user` (a uid, used only when the test runs as
    root) runs it as that user, so that it cannot bind port 443, as a player's would."""

    def __init__(self, binary=BINARY, port=None, as_user=None, env=None):
        self.root = tempfile.mkdtemp(prefix="quillane-trial-test-")
        self.port = port or free_port()
        self.marker = "trial-test-%d-%d" % (os.getpid(), id(self))
        self.as_user = as_user if as_user is not None and os.getuid() == 0 else None
        if self.as_user is not None and not self._user_can_run(binary):
            self.as_user = None  # a tree that user cannot reach (under /root, say): run as root
        if self.as_user is not None:
            os.chmod(self.root, 0o777)
        self.env = {name: value for name, value in os.environ.items() if not name.startswith("QUILLANE_")}
        self.env.update({"TMPDIR": self.root, "QUILLANE_PORT": str(self.port), "QUILLANE_LAUNCH_BROWSER": "0",
                         "QUILLANE_TRIAL_TEST_MARKER": self.marker})
        self.env.update(env or {})
        self.binary = binary
        self.output = OutputLines()
        self.proc = None

    def _demote(self):
        os.setgroups([])
        os.setgid(self.as_user)
        os.setuid(self.as_user)

    def _user_can_run(self, binary):
        probe = subprocess.run(["bash", "-c", 'test -r "$1" && test -x "$2" && test -r "$3"', "probe", DEV, binary,
                                os.path.join(SOURCE_DIR, "tools", "fakegame", "fakegame.py")],
                               stdin=subprocess.DEVNULL, preexec_fn=self._demote, timeout=WAIT)
        return probe.returncode == 0

    def start(self):
        def demote():
            if self.as_user is not None:
                self._demote()
        self.proc = subprocess.Popen(["bash", "-c", 'source "$1"; proxy_binary=$2; run_trial', "trial-test", DEV, self.binary],
                                     env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=demote)
        self.output.follow(self.proc.stdout)
        return self

    def wait_line(self, prefix, timeout=WAIT):
        """The first output line that starts with prefix, or None once the trial has ended
        or the time is up."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.output():
                if line.startswith(prefix):
                    return line
            if self.proc.poll() is not None:
                return next((l for l in self.output.read_to_end() if l.startswith(prefix)), None)
            time.sleep(0.02)
        return None

    def wait_running(self):
        if self.wait_line(RUNNING) is None:
            raise AssertionError("the trial did not start: %r" % self.output())
        double = self.wait_line("dev: the game double is ")
        found = re.match(r"dev: the game double is http://([0-9.]+):(\d+); everything lives in (\S+) until", double)
        self.double_address, self.double_port, self.work = found.group(1), int(found.group(2)), found.group(3)
        return self

    def sanitizer_reports(self):
        return [l for l in self.output() if "Sanitizer" in l or "runtime error:" in l]

    def wait_exit(self, timeout=WAIT):
        code = self.proc.wait(timeout)
        self.output.read_to_end()
        return code

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def get(self, path, data=None):
        return fetch(self.url(path), data)

    def double_ready(self):
        """The ready line's ports of the double, from the trial's folder."""
        with open(os.path.join(self.work, "fakegame.out")) as fh:
            words = fh.readline().split()[2:]
        return {k: (None if v == "none" else int(v)) for k, v in (w.split("=") for w in words)}

    def double_requests(self):
        control = self.double_ready()["control"]
        _, text = fetch("http://%s:%d/requests?since=0" % (self.double_address, control))
        return [json.loads(line) for line in text.splitlines() if line]

    def processes(self):
        """{pid: command line} of every live process of this trial."""
        found = {}
        for path in glob.glob("/proc/[0-9]*/environ"):
            try:
                with open(path, "rb") as fh:
                    if ("QUILLANE_TRIAL_TEST_MARKER=%s" % self.marker).encode() not in fh.read().split(b"\0"):
                        continue
                with open(path[:-len("environ")] + "stat") as fh:
                    if fh.read().rsplit(")", 1)[1].split()[0] == "Z":
                        continue  # ended, not yet reaped by its parent
                with open(path[:-len("environ")] + "cmdline", "rb") as fh:
                    found[int(path.split("/")[2])] = fh.read().replace(b"\0", b" ").decode("latin-1").strip()
            except OSError:
                continue
        return found

    def proxy_pid(self):
        return next(pid for pid, line in self.processes().items() if line.startswith(self.binary))

    def double_pid(self):
        return next(pid for pid, line in self.processes().items() if "fakegame.py" in line)

    def left_behind(self):
        """What the ended trial left: processes, its folder, a port still answering."""
        left = ["process %d: %s" % item for item in sorted(self.processes().items())]
        work = getattr(self, "work", None)
        if work and os.path.exists(work):
            left.append("folder " + work)
        left += ["folder " + os.path.join(self.root, name) for name in os.listdir(self.root)
                 if name.startswith("quillane-trial.") and os.path.join(self.root, name) != work]
        if connectable("127.0.0.1", self.port):
            left.append("port %d still answers" % self.port)
        if work and connectable(self.double_address, self.double_port):
            left.append("the double's port %d still answers" % self.double_port)
        return left

    def kill(self):
        """Ends everything of the trial that still runs and removes the test's folder."""
        if self.proc is not None and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(10)
        for pid in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.proc is not None:
            self.proc.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)
