"""Starts the real bridge binary for black-box tests and talks HTTP to it.

Each bridge gets a free port and its own HOME (APPDATA unset), so voice.json never touches the
user's. The overlay and Mumble Link blocks are per user, so these tests run one at a time.

With BRIDGE_RUNNER=wine, BRIDGE_BIN is the Windows build, run in the Wine prefix the caller set
up. Wine always points APPDATA at the prefix's own roaming folder, so there every bridge shares
one voice.json folder: a bridge started without a home of its own finds it emptied.
"""
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BRIDGE = os.environ.get("BRIDGE_BIN", "vorna-mumble-bridge")
RUNNER = os.environ.get("BRIDGE_RUNNER")
ON_WINDOWS = bool(RUNNER)
UID = os.getuid()
OVERLAY_PATH = f"/dev/shm/VornaVoiceOverlay.{UID}"
MUMBLE_LINK_PATH = f"/dev/shm/MumbleLink.{UID}"


def bridge_command(*args):
    return ([RUNNER] if RUNNER else []) + [BRIDGE, *args]


def prefs_dir(home):
    """The folder a bridge started with this HOME keeps voice.json in."""
    if ON_WINDOWS:
        users = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users")
        user = next(name for name in sorted(os.listdir(users)) if name != "Public")
        return os.path.join(users, user, "AppData", "Roaming", "wyndhaven")
    return os.path.join(home, ".config", "wyndhaven")


def remove_path(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Bridge:
    """One running bridge. Use as a context manager; stop() returns the exit status."""

    def __init__(self, *args, home=None, env=None, port=None, wait=True, user=None):
        """user: a uid to run the bridge as (the test runs as root), with that uid as its group."""
        self.port = port or free_port()
        self._home_dir = None
        if home is None:
            self._home_dir = tempfile.TemporaryDirectory()
            home = self._home_dir.name
            if ON_WINDOWS:
                remove_path(prefs_dir(home))
        self.home = home
        full_env = {k: v for k, v in os.environ.items() if k not in ("APPDATA", "SPDLOG_LEVEL")}
        full_env.update({"HOME": home, "VORNA_LOG_STYLE": "never"})
        full_env.update(env or {})
        self.log_file = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            bridge_command("--port", str(self.port), *args),
            stdout=subprocess.DEVNULL, stderr=self.log_file, env=full_env,
            **({"user": user, "group": user, "extra_groups": []} if user is not None else {}))
        self._conn = None
        if wait:
            self.wait_for_log("listening on http://")

    @property
    def prefs_file(self):
        return os.path.join(prefs_dir(self.home), "voice.json")

    def log(self):
        # pread, not seek and read: the bridge writes through the same open file, so moving its
        # offset back to 0 would let the bridge's next line overwrite the first ones.
        fd = self.log_file.fileno()
        return os.pread(fd, os.fstat(fd).st_size, 0).decode("utf-8", "replace")

    def wait_for_log(self, text, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return
            if self.proc.poll() is not None:
                raise AssertionError(f"bridge exited ({self.proc.returncode}) before {text!r}:\n{self.log()}")
            time.sleep(0.02)
        raise AssertionError(f"no {text!r} in the log within {timeout}s:\n{self.log()}")

    def connection(self):
        if self._conn is None:
            self._conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        return self._conn

    def request(self, method, path, body=None, headers=None):
        """Returns (status, headers as a lower-cased dict, body text)."""
        headers = dict(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            headers.setdefault("Content-Type", "application/json")
        conn = self.connection()
        try:
            conn.request(method, path, body=body, headers=headers)
            response = conn.getresponse()
            data = response.read()
        except (ConnectionError, http.client.HTTPException):
            self._conn = None
            raise
        if response.getheader("connection", "").lower() == "close":
            self._conn.close()
            self._conn = None
        return response.status, {k.lower(): v for k, v in response.getheaders()}, data.decode("utf-8")

    def get_json(self, path):
        status, headers, body = self.request("GET", path)
        assert status == 200, (status, body)
        assert headers["content-type"] == "application/json", headers
        return json.loads(body)

    def post(self, path, body):
        return self.request("POST", path, body)

    def stop(self, sig=signal.SIGINT, timeout=10):
        if self._conn is not None:
            self._conn.close()
            self._conn = None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        self.log_file.close()
        if self._home_dir is not None:
            self._home_dir.cleanup()


def wait_until(predicate, timeout, what):
    """Polls predicate until it returns something truthy, which is returned."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"not within {timeout}s: {what}")


# What Wine answers (0xC0000142, STATUS_DLL_INIT_FAILED, cut to 8 bits) when a Windows process
# could not even start because Wine's own desktop was busy, seen when many tests start programs
# under Wine at once. The bridge never ran, so it is started again, once.
WINE_PROCESS_NOT_STARTED = 0x42


def run_bridge(*args, env=None, timeout=10):
    """Runs the binary to completion (for options that make it exit)."""
    full_env = {k: v for k, v in os.environ.items() if k != "APPDATA"}
    full_env.update(env or {})
    result = subprocess.run(bridge_command(*args), capture_output=True, text=True, timeout=timeout, env=full_env)
    if ON_WINDOWS and result.returncode == WINE_PROCESS_NOT_STARTED and not result.stdout and not result.stderr:
        result = subprocess.run(bridge_command(*args), capture_output=True, text=True, timeout=timeout, env=full_env)
    return result
