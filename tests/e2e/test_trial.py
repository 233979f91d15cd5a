"""End to end: the offline trial of `./dev trial` (the game double and the real quillane
binary with the example scripts, in a temporary folder), and how it ends.

However the trial ends (the proxy's shutdown page, Ctrl-C, the proxy or the double dying, a
failed start), it must stop both processes and remove its folder, and say why it ended. It
is ready only once this proxy itself answers "Quillane is alive.": a port that another
program answers on is refused, and another answer is not taken for the proxy's.
"""

import os
import re
import signal
import socket
import sys
import tempfile
import textwrap
import unittest

from proxyharness import BINARY
from trialharness import RUNNING, STOPPED, Trial


def shutdown_page(trial):
    _, text = trial.get("/quillane-secretkey")
    key = re.fullmatch(r'Quillane session key: "([0-9a-f]{32})"', text).group(1)
    trial.get("/quillane-shutdown?secretkey=" + key)


def ctrl_c(trial):
    # What the terminal does: SIGINT to the foreground process group, the script's.
    os.killpg(trial.proc.pid, signal.SIGINT)


def proxy_dies(trial):
    os.kill(trial.proxy_pid(), signal.SIGKILL)


def double_dies(trial):
    os.kill(trial.double_pid(), signal.SIGKILL)


def hang_up(trial):
    os.killpg(trial.proc.pid, signal.SIGHUP)


@unittest.skipUnless(os.path.exists(BINARY), "no quillane binary at %s" % BINARY)
class TrialEndingTest(unittest.TestCase):

    def trial(self, **kwargs):
        trial = Trial(**kwargs)
        self.addCleanup(trial.kill)
        self.addCleanup(lambda: self.assertEqual(trial.sanitizer_reports(), [], "sanitizer reports from quillane"))
        return trial.start()

    def test_every_ending_stops_both_and_removes_the_folder(self):
        rows = [
            # name, ending, exit status, the trial's last lines before "dev: trial stopped"
            ("shutdown page", shutdown_page, 0, "dev: the proxy has ended (exit status 0)"),
            ("ctrl-c", ctrl_c, 130, None),
            ("hang-up", hang_up, 143, None),
            ("proxy dies", proxy_dies, 137, "dev: the proxy has ended (exit status 137)"),
            ("double dies", double_dies, 1, "dev: the game double has ended (exit status 137)"),
        ]
        for name, ending, status, reason in rows:
            with self.subTest(name):
                trial = self.trial().wait_running()
                self.assertEqual(len(trial.processes()), 3, trial.processes())  # dev, double, proxy
                ending(trial)
                self.assertEqual(trial.wait_exit(), status, trial.output())
                out = trial.output()
                self.assertEqual(out[-1], STOPPED, out)
                if reason:
                    self.assertIn(reason, out)
                self.assertEqual(trial.left_behind(), [])

    def test_trial_addresses_and_what_it_says(self):
        trial = self.trial().wait_running()
        out = trial.output()
        self.assertIn("%s%d/ and log in as testplayer, password hunter2." % (RUNNING, trial.port), out)
        self.assertTrue([l for l in out if "the login goes over plain HTTP" in l], out)
        # The game's main address has its "/": the network test reaches every page.
        self.assertEqual(trial.get("/quillane-network-test"), (200, "Simple network is OK?"))
        tested = [l for l in trial.output() if l.startswith("Testing slow: ")]
        self.assertEqual(tested[1:], ["Testing slow: http://%s:%d/messages.php" % (trial.double_address, trial.double_port),
                                      "Testing slow: http://%s:%d/login.php" % (trial.double_address, trial.double_port)])
        ctrl_c(trial)
        self.assertEqual(trial.wait_exit(), 130)

    def test_taken_port_is_refused_before_anything_starts(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        self.addCleanup(holder.close)
        port = holder.getsockname()[1]
        trial = self.trial(port=port)
        self.assertEqual(trial.wait_exit(), 1)
        self.assertEqual(trial.output(), ["dev: port %d is in use by another program; stop it or set QUILLANE_PORT "
                                          "to a free port" % port])
        self.assertEqual(os.listdir(trial.root), [])
        self.assertEqual(trial.processes(), {})

    def test_proxy_that_does_not_start_or_is_not_quillane_fails_clearly(self):
        # Stand-ins for the proxy: one that ends at once, and a web server that answers on
        # the port, but not as Quillane does.
        folder = tempfile.mkdtemp(prefix="quillane-trial-standin-")
        self.addCleanup(lambda: [os.remove(os.path.join(folder, n)) for n in os.listdir(folder)] and os.rmdir(folder))
        other_server = os.path.join(folder, "other-server")
        with open(other_server, "w") as fh:
            fh.write(textwrap.dedent("""\
                #!%s
                import http.server, os
                class Page(http.server.BaseHTTPRequestHandler):
                    def do_GET(self):
                        body = b"Some other server is alive."
                        self.send_response(200)
                        self.send_header("Content-Length", str(len(body)))
                        self.end_headers()
                        self.wfile.write(body)
                    def log_message(self, *args):
                        pass
                http.server.HTTPServer(("127.0.0.1", int(os.environ["QUILLANE_PORT"])), Page).serve_forever()
                """ % sys.executable))
        os.chmod(other_server, 0o755)
        rows = [
            ("ends at start", "/bin/false", "dev: the proxy ended at start (see its lines above)"),
            ("another server answers", other_server, "dev: the proxy did not answer on port %d within 2 s"),
        ]
        for name, binary, message in rows:
            with self.subTest(name):
                trial = self.trial(binary=binary, env={"QUILLANE_DEV_START_SECONDS": "2"})
                self.assertEqual(trial.wait_exit(), 1)
                out = trial.output()
                self.assertIn(message.replace("%d", str(trial.port)), out)
                self.assertFalse([l for l in out if l.startswith(RUNNING)], out)
                self.assertEqual(out[-1], STOPPED, out)
                self.assertEqual(trial.processes(), {})
                self.assertEqual([n for n in os.listdir(trial.root) if n.startswith("quillane-trial.")], [])


if __name__ == "__main__":
    unittest.main()
