"""Two real browsers for the end-to-end road, behind one small interface: Debian's
Chromium over the DevTools protocol on a pipe, and Debian's Firefox ESR over WebDriver
BiDi on a loopback WebSocket. Both run headless with a fresh profile in the test's own
folder, and both are from the standard library alone.

What the road uses of a browser (`Browser`):
- navigate(url) starts a top-level navigation; evaluate(expression) runs a script in the
  top-level document and gives back its JSON value; screenshot(path) saves what the
  viewport shows, frames included;
- every request the page makes, frames and scripts included, is kept in `requests` in the
  order it started (url, status, error, canceled, done), so a step can ask which of its
  requests are still open or failed;
- wait_until(predicate) polls a condition while it reads the browser's events, with a
  deadline; nothing here sleeps for a fixed time.

Neither browser reaches anything but loopback: background networking is switched off
(Chromium's flags, Firefox's prefs), and every proxy setting points at `OutsideSink`, a
listener of the test's own that records what reaches it and answers nothing. Loopback
addresses bypass that proxy in both engines, so only outside traffic would land there.
"""

import base64
import fcntl
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import threading
import time

from bidi import BiDiError, BiDiSession

CHROMIUM = os.environ.get("QUILLANE_CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"
FIREFOX = os.environ.get("QUILLANE_FIREFOX") or shutil.which("firefox-esr") or "/usr/bin/firefox-esr"
WIDTH, HEIGHT = 1024, 768
COMMAND_TIMEOUT = float(os.environ.get("QUILLANE_BROWSER_COMMAND_TIMEOUT", "20"))
START_TIMEOUT = float(os.environ.get("QUILLANE_BROWSER_START_TIMEOUT", "30"))
POLL = 0.03  # seconds between two looks at a condition while events are read


class BrowserError(RuntimeError):
    pass


class OutsideSink:
    """A loopback listener standing in for every proxy the browsers could use: it records
    the first line of each connection (for a proxy, the outside address asked for) and
    closes it. Nothing should ever arrive."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.lines = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self.listener], [], [], 0.1)
            if not ready:
                continue
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(2)
                try:
                    first = conn.recv(4096).split(b"\r\n", 1)[0].decode("latin-1")
                except OSError:
                    first = "(nothing read)"
            with self._lock:
                self.lines.append(first)

    def seen(self):
        with self._lock:
            return list(self.lines)

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        self.listener.close()


class Browser:
    """The engine-independent half: request bookkeeping and waiting for conditions."""

    engine = "?"

    def __init__(self, work_dir, sink_port):
        self.work_dir = work_dir
        self.sink_port = sink_port
        self.proc = None
        self.requests = []   # dicts in start order; see the module comment
        self._open = {}      # the engine's request id -> its record still open

    # -- request bookkeeping, fed by the engines' events -----------------------------

    def _started(self, rid, url):
        previous = self._open.pop(rid, None)
        if previous is not None:   # the same id again: the earlier hop was a redirect
            previous["done"] = True
        record = {"url": url, "status": None, "error": None, "canceled": False, "done": False}
        self.requests.append(record)
        self._open[rid] = record

    def _answered(self, rid, status):
        if rid in self._open:
            self._open[rid]["status"] = status

    def _ended(self, rid, error=None, canceled=False):
        record = self._open.pop(rid, None)
        if record is not None:
            record.update(error=error, canceled=canceled, done=True)

    def mark(self):
        return len(self.requests)

    def in_flight(self, since, until=None):
        return [r["url"] for r in self.requests[since:until] if not r["done"]]

    def failed(self, since, until=None):
        """(url, reason) of each request since the mark that failed: a network error, or an
        answer of 400 or more. A request the page itself abandoned (its frame navigated
        away) is not a failure."""
        out = []
        for r in self.requests[since:until]:
            if r["status"] is not None and r["status"] >= 400:
                out.append((r["url"], "status %d" % r["status"]))
            elif r["error"] and not r["canceled"]:
                out.append((r["url"], r["error"]))
        return out

    # -- waiting ---------------------------------------------------------------------

    def wait_until(self, predicate, timeout):
        """predicate's first true value within timeout, else None. A script that cannot run
        just now (the document is being replaced) counts as not yet."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                value = predicate()
            except BrowserError:
                value = None
            if value:
                return value
            if time.monotonic() >= deadline:
                return None
            self.pump(min(POLL, max(0.0, deadline - time.monotonic())))

    def evaluate(self, expression):
        """The JSON value of expression, evaluated in the top-level document."""
        text = self._evaluate_text("JSON.stringify(%s)" % expression)
        return None if text is None else json.loads(text)

    # -- process handling --------------------------------------------------------------

    def _spawn(self, argv, env=None, **kwargs):
        self.log = open(os.path.join(self.work_dir, self.engine + ".log"), "wb")
        # Its own process group, so that stop() ends its helpers too.
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                     env=env, start_new_session=True, **kwargs)

    def _reap(self):
        if self.proc is None:
            return
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.proc = None
        self.log.close()

    def log_tail(self, lines=30, skip=("dbus",)):
        try:
            with open(os.path.join(self.work_dir, self.engine + ".log"), "rb") as fh:
                text = fh.read().decode("utf-8", "replace")
        except OSError:
            return ""
        kept = [l for l in text.splitlines() if not any(s in l.lower() for s in skip)]
        return "\n".join(kept[-lines:])


# Flags for a headless run on a machine without outside network: no GPU, and nothing that
# calls home. The proxy setting sends anything not on loopback to the sink.
CHROMIUM_FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--no-default-browser-check", "--disable-extensions", "--disable-default-apps",
                  "--disable-client-side-phishing-detection", "--disable-domain-reliability",
                  "--disable-field-trial-config", "--disable-breakpad", "--no-pings", "--metrics-recording-only",
                  "--password-store=basic", "--use-mock-keychain",
                  "--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable,MediaRouter,"
                  "NetworkTimeServiceQuerying,AutofillServerCommunication,PasswordLeakDetection,"
                  "OptimizationHints,Translate,SafeBrowsing",
                  "--window-size=%d,%d" % (WIDTH, HEIGHT), "--remote-debugging-pipe"]


# The fresh profile's preferences: no sign-in, no password manager (whose leak check
# calls home when a login form is sent), no autofill, no safe browsing.
CHROMIUM_PREFERENCES = {
    "signin": {"allowed": False, "allowed_on_next_startup": False},
    "credentials_enable_service": False,
    "profile": {"password_manager_enabled": False, "password_manager_leak_detection": False},
    "autofill": {"enabled": False, "profile_enabled": False, "credit_card_enabled": False},
    "safebrowsing": {"enabled": False},
    "translate": {"enabled": False},
    "search": {"suggest_enabled": False},
}


class Chromium(Browser):
    """One headless Chromium with one page, driven over the DevTools pipe (JSON messages
    ending in a NUL byte on its descriptors 3 and 4)."""

    engine = "chromium"

    def start(self):
        # Our ends: write commands to `to_browser`, read answers from `from_browser`. The
        # browser's ends go to its descriptors 3 and 4; they are moved above 9 first, so
        # that placing one cannot overwrite the other.
        self.buffer = b""
        self.next_id = 0
        self.session = None
        browser_in, self.to_browser = os.pipe()
        self.from_browser, browser_out = os.pipe()
        high_in = fcntl.fcntl(browser_in, fcntl.F_DUPFD_CLOEXEC, 10)
        high_out = fcntl.fcntl(browser_out, fcntl.F_DUPFD_CLOEXEC, 10)
        for fd in (browser_in, browser_out):
            os.close(fd)

        def place_pipes():
            os.dup2(high_in, 3)
            os.dup2(high_out, 4)

        profile = os.path.join(self.work_dir, "chromium-profile")
        os.makedirs(os.path.join(profile, "Default"))
        with open(os.path.join(profile, "Default", "Preferences"), "w") as fh:
            json.dump(CHROMIUM_PREFERENCES, fh)
        flags = list(CHROMIUM_FLAGS)
        if os.geteuid() == 0:
            flags.append("--no-sandbox")   # Chromium refuses to run as root with its sandbox
        flags += ["--proxy-server=http://127.0.0.1:%d" % self.sink_port, "--user-data-dir=" + profile]
        try:
            # Should this test process die first, Chromium reads the end of its command
            # pipe and quits.
            self._spawn([CHROMIUM] + flags + ["about:blank"], close_fds=False, preexec_fn=place_pipes)
        finally:
            os.close(high_in)
            os.close(high_out)
        target = self.command("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.command("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Network", "Runtime"):
            self.page(domain + ".enable")
        return self

    def stop(self):
        """Ends Chromium and every process of its group; safe after a failed start."""
        if self.proc is not None:
            try:
                self.command("Browser.close", timeout=5)
            except (BrowserError, OSError):
                pass
            self._reap()
        for name in ("to_browser", "from_browser"):
            fd = getattr(self, name, None)
            if fd is not None:
                os.close(fd)
            setattr(self, name, None)

    # -- protocol ------------------------------------------------------------------

    def command(self, method, params=None, session=None, timeout=COMMAND_TIMEOUT):
        self.next_id += 1
        wanted = self.next_id
        message = {"id": wanted, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        data = json.dumps(message).encode() + b"\0"
        while data:
            data = data[os.write(self.to_browser, data):]
        deadline = time.monotonic() + timeout
        while True:
            reply = self._next(deadline)
            if reply is None:
                raise BrowserError("no answer to %s within %.0f s" % (method, timeout))
            if reply.get("id") == wanted:
                if "error" in reply:
                    raise BrowserError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})

    def page(self, method, params=None, timeout=COMMAND_TIMEOUT):
        return self.command(method, params, session=self.session, timeout=timeout)

    def pump(self, seconds):
        deadline = time.monotonic() + seconds
        while self._next(deadline) is not None:
            pass

    def _next(self, deadline):
        """The next message (an event is booked on the way), or None at the deadline."""
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.from_browser], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.from_browser, 1 << 20)
            if not chunk:
                raise BrowserError("Chromium closed its pipe (exit %s)" % self.proc.poll())
            self.buffer += chunk
        raw, _, self.buffer = self.buffer.partition(b"\0")
        message = json.loads(raw)
        if "method" in message and message.get("sessionId") == self.session:
            self._event(message["method"], message.get("params", {}))
        return message

    def _event(self, method, params):
        rid = params.get("requestId")
        if method == "Network.requestWillBeSent":
            if params.get("redirectResponse"):
                self._answered(rid, params["redirectResponse"]["status"])
            self._started(rid, params["request"]["url"])
        elif method == "Network.responseReceived":
            self._answered(rid, params["response"]["status"])
        elif method == "Network.loadingFinished":
            self._ended(rid)
        elif method == "Network.loadingFailed":
            self._ended(rid, params.get("errorText", "failed"), bool(params.get("canceled")))

    # -- the road's interface ----------------------------------------------------------

    def navigate(self, url):
        result = self.page("Page.navigate", {"url": url})
        if result.get("errorText"):
            raise BrowserError("navigation to %s failed: %s" % (url, result["errorText"]))

    def _evaluate_text(self, expression):
        result = self.page("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise BrowserError("script failed: %s" % result["exceptionDetails"])
        return result["result"].get("value")

    def screenshot(self, path):
        data = self.page("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as fh:
            fh.write(base64.b64decode(data))


def firefox_prefs(sink_port):
    """The fresh profile's prefs: no updates, telemetry, studies, remote settings, safe
    browsing, captive-portal or connectivity checks, push, prefetching or speculative
    connections; no first-run pages; every proxy is the sink."""
    return {
        # Updates of the browser, its add-ons, search engines and system add-ons.
        "app.update.auto": False, "app.update.disabledForTesting": True, "app.update.checkInstallTime": False,
        "extensions.update.enabled": False, "extensions.update.autoUpdateDefault": False,
        "extensions.getAddons.cache.enabled": False, "extensions.blocklist.enabled": False,
        "extensions.systemAddon.update.enabled": False, "extensions.systemAddon.update.url": "",
        "browser.search.update": False, "browser.search.geoip.url": "",
        "browser.region.network.url": "", "browser.region.update.enabled": False,
        "media.gmp-manager.url": "", "media.gmp-gmpopenh264.enabled": False,
        "media.gmp-widevinecdm.enabled": False, "media.gmp-manager.updateEnabled": False,
        # Telemetry, health report, studies, experiments.
        "toolkit.telemetry.enabled": False, "toolkit.telemetry.unified": False,
        "toolkit.telemetry.server": "", "toolkit.telemetry.archive.enabled": False,
        "toolkit.telemetry.shutdownPingSender.enabled": False, "toolkit.telemetry.firstShutdownPing.enabled": False,
        "toolkit.telemetry.newProfilePing.enabled": False, "toolkit.telemetry.updatePing.enabled": False,
        "toolkit.telemetry.bhrPing.enabled": False,
        "datareporting.healthreport.uploadEnabled": False, "datareporting.policy.dataSubmissionEnabled": False,
        "datareporting.usage.uploadEnabled": False,
        "app.normandy.enabled": False, "app.normandy.api_url": "", "app.shield.optoutstudies.enabled": False,
        "messaging-system.rsexperimentloader.enabled": False, "nimbus.rollouts.enabled": False,
        "browser.ping-centre.telemetry": False, "browser.discovery.enabled": False,
        "toolkit.coverage.endpoint.base": "", "toolkit.coverage.opt-out": True,
        "breakpad.reportURL": "", "browser.tabs.crashReporting.sendReport": False,
        # Remote settings (blocklists, CRLite, intermediates, suggestions).
        "services.settings.server": "data:,#remote-settings-dummy/v1",
        "security.remote_settings.crlite_filters.enabled": False,
        "security.remote_settings.intermediates.enabled": False,
        "browser.safebrowsing.malware.enabled": False, "browser.safebrowsing.phishing.enabled": False,
        "browser.safebrowsing.blockedURIs.enabled": False, "browser.safebrowsing.downloads.enabled": False,
        "browser.safebrowsing.downloads.remote.enabled": False,
        "browser.safebrowsing.provider.google.updateURL": "", "browser.safebrowsing.provider.google4.updateURL": "",
        "browser.safebrowsing.provider.mozilla.updateURL": "",
        "browser.safebrowsing.provider.google.gethashURL": "", "browser.safebrowsing.provider.google4.gethashURL": "",
        "browser.safebrowsing.provider.mozilla.gethashURL": "",
        "security.OCSP.enabled": 0, "security.certerrors.mitm.priming.enabled": False,
        # Connectivity checks, push, DNS over HTTPS, prefetching, speculative connections.
        "network.captive-portal-service.enabled": False, "captivedetect.canonicalURL": "",
        "network.connectivity-service.enabled": False, "network.trr.mode": 5,
        "dom.push.enabled": False, "dom.push.connection.enabled": False, "dom.push.serverURL": "",
        "network.dns.disablePrefetch": True, "network.prefetch-next": False, "network.predictor.enabled": False,
        "network.http.speculative-parallel-limit": 0, "browser.urlbar.speculativeConnect.enabled": False,
        "browser.places.speculativeConnect.enabled": False, "network.http.http3.enable": False,
        "geo.provider.network.url": "", "geo.enabled": False,
        "identity.fxaccounts.enabled": False, "services.sync.engine.addons": False,
        "browser.translations.enable": False, "browser.ml.enable": False,
        "extensions.pocket.enabled": False, "browser.topsites.contile.enabled": False,
        "browser.newtabpage.enabled": False, "browser.newtabpage.activity-stream.feeds.telemetry": False,
        "browser.newtabpage.activity-stream.telemetry": False,
        "browser.newtabpage.activity-stream.feeds.system.topstories": False,
        "browser.newtabpage.activity-stream.feeds.section.topstories": False,
        "browser.newtabpage.activity-stream.showSponsored": False,
        "browser.newtabpage.activity-stream.showSponsoredTopSites": False,
        "browser.urlbar.suggest.quicksuggest.sponsored": False, "browser.urlbar.quicksuggest.enabled": False,
        "browser.contentblocking.report.lockwise.enabled": False,
        "privacy.query_stripping.enabled": False,
        "dom.security.https_only_mode": False, "dom.security.https_first": False,
        "dom.security.https_first_schemeless": False,
        # First run and start page.
        "browser.shell.checkDefaultBrowser": False, "browser.startup.page": 0,
        "browser.startup.homepage": "about:blank", "browser.startup.homepage_override.mstone": "ignore",
        "startup.homepage_welcome_url": "about:blank", "startup.homepage_welcome_url.additional": "",
        "browser.aboutwelcome.enabled": False, "trailhead.firstrun.branches": "nofirstrun-empty",
        "datareporting.policy.firstRunURL": "", "browser.uitour.enabled": False,
        "toolkit.startup.max_resumed_crashes": -1, "browser.sessionstore.resume_from_crash": False,
        # Every proxy is the sink; loopback goes direct.
        "network.proxy.type": 1, "network.proxy.share_proxy_settings": False,
        "network.proxy.http": "127.0.0.1", "network.proxy.http_port": sink_port,
        "network.proxy.ssl": "127.0.0.1", "network.proxy.ssl_port": sink_port,
        "network.proxy.socks": "127.0.0.1", "network.proxy.socks_port": sink_port,
        "network.proxy.socks_remote_dns": True, "network.proxy.allow_hijacking_localhost": False,
        "network.proxy.no_proxies_on": "127.0.0.1,localhost",
    }


class Firefox(Browser):
    """One headless Firefox ESR with its first tab, driven over WebDriver BiDi (built in;
    --remote-debugging-port=0 picks a free port, which the profile's
    WebDriverBiDiServer.json names)."""

    engine = "firefox"

    def start(self):
        self.session = None
        profile = os.path.join(self.work_dir, "firefox-profile")
        os.makedirs(profile)
        with open(os.path.join(profile, "user.js"), "w") as fh:
            for name, value in firefox_prefs(self.sink_port).items():
                fh.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))
        home = os.path.join(self.work_dir, "firefox-home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home, XDG_CACHE_HOME=os.path.join(home, ".cache"),
                   MOZ_CRASHREPORTER_DISABLE="1", MOZ_CRASHREPORTER="0",
                   # Lets services.settings.server (the dummy above) replace the built-in
                   # remote-settings address, which a release build otherwise keeps.
                   MOZ_REMOTE_SETTINGS_DEVTOOLS="1")
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self._spawn([FIREFOX, "--headless", "--no-remote", "--profile", profile, "--remote-debugging-port=0",
                     "--width=%d" % WIDTH, "--height=%d" % HEIGHT, "about:blank"], env=env)
        server_file = os.path.join(profile, "WebDriverBiDiServer.json")

        def listening():
            if self.proc.poll() is not None:
                raise AssertionError("firefox ended at start (exit %s): %s" % (self.proc.returncode, self.log_tail()))
            try:
                with open(server_file) as fh:
                    return json.load(fh)
            except (OSError, ValueError):
                return None

        deadline = time.monotonic() + START_TIMEOUT
        server = listening()
        while server is None and time.monotonic() < deadline:
            time.sleep(POLL)   # nothing to read from the browser yet: the file is the signal
            server = listening()
        if server is None:
            raise BrowserError("Firefox opened no BiDi port within %.0f s" % START_TIMEOUT)
        try:
            self.session = BiDiSession(server["ws_host"], server["ws_port"], self._event, COMMAND_TIMEOUT)
            self.command("session.new", {"capabilities": {}})
        except (OSError, BiDiError) as e:
            raise BrowserError("BiDi session: %s" % e)
        self.context = self.command("browsingContext.getTree", {})["contexts"][0]["context"]
        self.command("session.subscribe", {"events": ["network.beforeRequestSent", "network.responseStarted",
                                                      "network.responseCompleted", "network.fetchError"]})
        self.command("browsingContext.setViewport", {"context": self.context,
                                                     "viewport": {"width": WIDTH, "height": HEIGHT}})
        return self

    def stop(self):
        if self.session is not None:
            try:
                self.command("browser.close", {}, timeout=5)
            except BrowserError:
                pass
            self.session.close()
            self.session = None
        self._reap()

    def command(self, method, params, timeout=COMMAND_TIMEOUT):
        try:
            return self.session.command(method, params, timeout)
        except (OSError, BiDiError) as e:
            raise BrowserError(str(e))

    def pump(self, seconds):
        try:
            self.session.pump(seconds)
        except (OSError, BiDiError) as e:
            raise BrowserError(str(e))

    def _event(self, method, params):
        request = params.get("request", {})
        rid = request.get("request")
        if method == "network.beforeRequestSent":
            self._started(rid, request.get("url"))
        elif method == "network.responseStarted":
            self._answered(rid, params["response"]["status"])
        elif method == "network.responseCompleted":
            self._answered(rid, params["response"]["status"])
            self._ended(rid)
        elif method == "network.fetchError":
            error = params.get("errorText", "failed")
            # A request its page gave up on (a frame or the top navigated away).
            self._ended(rid, error, error == "NS_BINDING_ABORTED")

    def navigate(self, url):
        self.command("browsingContext.navigate", {"context": self.context, "url": url, "wait": "none"})

    def _evaluate_text(self, expression):
        result = self.command("script.evaluate", {"expression": expression, "target": {"context": self.context},
                                                  "awaitPromise": True, "resultOwnership": "none"})
        if result.get("type") == "exception":
            raise BrowserError("script failed: %s" % result.get("exceptionDetails", {}).get("text"))
        value = result.get("result", {})
        return value.get("value") if value.get("type") == "string" else None

    def screenshot(self, path):
        data = self.command("browsingContext.captureScreenshot", {"context": self.context})["data"]
        with open(path, "wb") as fh:
            fh.write(base64.b64decode(data))
