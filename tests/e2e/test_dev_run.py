"""End to end: what `./dev run` does once the proxy is built (`dev` sourced, so nothing is
installed or built; its `run_proxy` with the binary under test, in a temporary resources
folder): the example scripts, then the proxy in the script's place, and one line saying
where to point the browser once this proxy answers; a port that another program answers on
is refused before the proxy starts.
"""

import os
import signal
import socket
import subprocess
import tempfile
import shutil
import time
import unittest

from proxyharness import BINARY, OutputLines, free_port
from trialharness import DEV, fetch

WAIT = 30.0


class DevRun:
    def __init__(self, port, env=None):
        self.root = tempfile.mkdtemp(prefix="quillane-dev-run-")
        self.resources = os.path.join(self.root, "Resources")
        self.port = port
        environment = {name: value for name, value in os.environ.items() if not name.startswith("QUILLANE_")}
        environment.update({"QUILLANE_RESOURCES": self.resources, "QUILLANE_DIRECTORY": os.path.join(self.root, "base"),
                            "QUILLANE_PORT": str(port), "QUILLANE_LAUNCH_BROWSER": "0"})
        # Every outside address on a port that refuses, so that nothing leaves the machine.
        for name in ("QUILLANE_GAME_MAIN_ADDRESS", "QUILLANE_KOLMAFIA_REPOSITORY_ADDRESS", "QUILLANE_WEBSITE_ADDRESS",
                     "QUILLANE_FAXBOT_LIST_ADDRESS", "QUILLANE_USERSCRIPT_SITE_ADDRESS",
                     "QUILLANE_LOG_SHARING_ADDRESS"):
            environment[name] = "http://127.0.0.1:9/"
        environment.update(env or {})
        self.output = OutputLines()
        self.proc = subprocess.Popen(["bash", "-c", 'source "$1"; proxy_binary=$2; run_proxy', "dev-run-test", DEV, BINARY],
                                     env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.output.follow(self.proc.stdout)

    def wait_line(self, prefix):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            found = [l for l in self.output() if l.startswith(prefix)]
            if found:
                return found[0]
            time.sleep(0.02)
        return None

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(10)
        self.proc.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)


@unittest.skipUnless(os.path.exists(BINARY), "no quillane binary at %s" % BINARY)
class DevRunTest(unittest.TestCase):

    def run_proxy(self, port=None, env=None):
        run = DevRun(port or free_port(), env)
        self.addCleanup(run.stop)
        self.addCleanup(lambda: self.assertFalse([l for l in run.output() if "Sanitizer" in l or "runtime error:" in l],
                                                 "sanitizer reports from quillane"))
        return run

    def test_address_line_once_the_proxy_answers(self):
        run = self.run_proxy()
        line = run.wait_line("dev: Quillane is up")
        self.assertEqual(line, "dev: Quillane is up: point your browser at http://localhost:%d/" % run.port)
        # By then this proxy answers, and the script is the proxy itself (exec).
        self.assertEqual(fetch("http://127.0.0.1:%d/quillane-test" % run.port), (200, "Quillane is alive."))
        with open("/proc/%d/cmdline" % run.proc.pid, "rb") as fh:
            self.assertEqual(fh.read().split(b"\0")[0].decode(), BINARY)
        self.assertTrue(os.path.exists(os.path.join(run.resources, "scripts", "process-page.lua")))
        out = run.output()
        self.assertEqual([l for l in out if l.startswith("dev: ")][-1], line)
        self.assertIn("INFO: Starting...", out)
        # One line, and only that one, from dev after the proxy started.
        time.sleep(0.3)
        self.assertEqual([l for l in run.output() if l.startswith("dev: Quillane")], [line])
        os.killpg(run.proc.pid, signal.SIGINT)  # what Ctrl-C does
        self.assertEqual(run.proc.wait(WAIT), -signal.SIGINT)

    def test_taken_port_is_refused_and_a_failed_start_gets_no_address_line(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        self.addCleanup(holder.close)
        taken = self.run_proxy(port=holder.getsockname()[1])
        self.assertEqual(taken.proc.wait(WAIT), 1)
        self.assertEqual(taken.output.read_to_end()[-1], "dev: port %d is in use by another program; stop it or set "
                                              "QUILLANE_PORT to a free port" % taken.port)
        self.assertFalse([l for l in taken.output() if l.startswith("INFO: ")], taken.output())

        # The proxy refuses its start (an outside address it cannot use): its own lines
        # tell why, and dev says nothing more.
        refused = self.run_proxy(env={"QUILLANE_GAME_MAIN_ADDRESS": "ftp://127.0.0.1:9/"})
        self.assertEqual(refused.proc.wait(WAIT), 0)
        out = refused.output.read_to_end()
        self.assertTrue([l for l in out if l.startswith("DEBUG: runQuillane exception: ")], out)
        self.assertFalse([l for l in out if l.startswith("dev: Quillane")], out)


if __name__ == "__main__":
    unittest.main()
