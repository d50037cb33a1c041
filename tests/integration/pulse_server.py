"""A private PulseAudio server for black-box tests, without a desktop.

PulseServer(sinks, sources) runs `pulseaudio -n` in a fresh temporary directory with only the
modules it is given: a null sink per output and, per microphone, a null "feed" sink whose
monitor is remapped into a real source (a test writes into the feed, the bridge captures
from the source). Further module lines (for other topologies) come in extra_modules.
`env` is what a client needs to reach it (PULSE_SERVER, PULSE_COOKIE). Tests can load and
unload modules with pactl, freeze the server and restart it.
"""
import os
import shutil
import signal
import subprocess
import tempfile
import time

PULSEAUDIO = shutil.which("pulseaudio") or "/usr/bin/pulseaudio"


def description_argument(text):
    """A device description as a module argument (spaces escaped)."""
    return text.replace(" ", "\\ ")


class PulseServer:
    def __init__(self, outputs, microphones, default_output, default_microphone, timeout=10.0, extra_modules=()):
        """outputs: {sink name: description}; microphones: {source name: description}. Each
        microphone gets a feed sink named "<source>_feed". extra_modules: "load-module ..."
        lines loaded after those devices."""
        self._dir = tempfile.TemporaryDirectory(prefix="pulse-")
        self.dir = self._dir.name
        for sub in ("run", "home"):
            os.makedirs(os.path.join(self.dir, sub), mode=0o700)
        socket_path = os.path.join(self.dir, "native")
        lines = []
        for sink, description in outputs.items():
            lines.append(f"load-module module-null-sink sink_name={sink} rate=48000 channels=2 "
                         f"sink_properties=device.description=\"{description_argument(description)}\"")
        for source, description in microphones.items():
            lines.append(f"load-module module-null-sink sink_name={source}_feed rate=48000 channels=1 "
                         f"sink_properties=device.description=\"{description_argument(description + ' Feed')}\"")
            lines.append(f"load-module module-remap-source master={source}_feed.monitor source_name={source} "
                         f"source_properties=device.description=\"{description_argument(description)}\"")
        lines.extend(extra_modules)
        lines.append(f"load-module module-native-protocol-unix socket={socket_path} auth-anonymous=1")
        lines.append(f"set-default-sink {default_output}")
        lines.append(f"set-default-source {default_microphone}")
        script = os.path.join(self.dir, "test.pa")
        with open(script, "w") as f:
            f.write("\n".join(lines) + "\n")

        self.env = {"PULSE_SERVER": f"unix:{socket_path}", "PULSE_COOKIE": os.path.join(self.dir, "cookie")}
        self._script = script
        self._timeout = timeout
        self._start()

    def _start(self):
        server_env = {**os.environ, "XDG_RUNTIME_DIR": os.path.join(self.dir, "run"),
                      "HOME": os.path.join(self.dir, "home")}
        server_env.pop("PULSE_SERVER", None)
        self.proc = subprocess.Popen(
            [PULSEAUDIO, "-n", "-F", self._script, "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             f"--log-target=file:{os.path.join(self.dir, 'pulse.log')}"],
            env=server_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + self._timeout
        while subprocess.run(["pactl", "info"], env=self.client_env(), capture_output=True).returncode != 0:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise RuntimeError("pulseaudio did not start")
            time.sleep(0.02)

    def pactl(self, *args):
        """Runs pactl against this server; returns what it printed."""
        return subprocess.run(["pactl", *args], env=self.client_env(), capture_output=True, text=True,
                              check=True).stdout.strip()

    def module_of(self, argument):
        """The index of the loaded module whose arguments contain `argument` (e.g. "sink_name=out_b")."""
        for line in self.pactl("list", "short", "modules").splitlines():
            if argument in line:
                return line.split("\t")[0]
        raise LookupError(argument)

    def pause(self):
        """Freezes the server, as a stuck sound server is."""
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def restart(self):
        """Stops the server and starts it again with the same devices, as a user restarting it does."""
        self._stop_process()
        self._start()

    def client_env(self, extra=None):
        return {**os.environ, "HOME": os.path.join(self.dir, "home"), **self.env, **(extra or {})}

    def _stop_process(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)  # a paused server must be able to end
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def close(self):
        self._stop_process()
        self._dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
