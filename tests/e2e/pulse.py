"""A PulseAudio server of the test's own: `pulseaudio -n` with a private runtime folder and
socket, a null sink "speakers" as the default output and a virtual microphone "mic" (a remap
of the null sink "micfeed"'s monitor) as the default input. PULSE_SERVER and the client's
configuration point at it in os.environ while it runs, so the application started afterwards
uses it; nothing of the machine's own sound setup is read or written."""

import math
import os
import socket
import struct
import subprocess
import tempfile
import time

import harness


class PulseServer:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="velsor-pulse-", dir=harness.TMP)
        self.socket = os.path.join(self.dir, "native")
        runtime = os.path.join(self.dir, "runtime")
        os.makedirs(runtime)
        with open(os.path.join(self.dir, "server.pa"), "w") as f:
            f.write("load-module module-native-protocol-unix auth-anonymous=1 socket=%s\n"
                    "load-module module-null-sink sink_name=speakers\n"
                    "load-module module-null-sink sink_name=micfeed\n"
                    "load-module module-remap-source source_name=mic master=micfeed.monitor\n"
                    "set-default-sink speakers\n"
                    "set-default-source mic\n" % self.socket)
        with open(os.path.join(self.dir, "client.conf"), "w") as f:
            f.write("autospawn = no\ncookie-file = %s\n" % os.path.join(self.dir, "cookie"))
        self.saved = {k: os.environ.get(k) for k in
                      ("PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_CLIENTCONFIG", "PULSE_COOKIE")}
        os.environ.update(PULSE_SERVER="unix:" + self.socket, PULSE_RUNTIME_PATH=runtime,
                          PULSE_CLIENTCONFIG=os.path.join(self.dir, "client.conf"),
                          PULSE_COOKIE=os.path.join(self.dir, "cookie"))
        env = dict(os.environ, HOME=self.dir, XDG_CONFIG_HOME=os.path.join(self.dir, "config"),
                   XDG_RUNTIME_DIR=runtime)
        self.env = env
        self.players = []
        # --daemonize=no: a direct child, which dies with this process (harness.popen).
        self.proc = harness.popen(
            ["pulseaudio", "-n", "--exit-idle-time=-1", "--daemonize=no", "--use-pid-file=no",
             "--disable-shm=yes", "--log-target=file:" + os.path.join(self.dir, "server.log"),
             "-F", os.path.join(self.dir, "server.pa")],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        harness.wait_until(self._ready, "the sound server")

    def _ready(self):
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(self.socket)
        except OSError:
            return False
        finally:
            s.close()
        out = subprocess.run(["pactl", "list", "short", "sources"], env=self.env,
                             capture_output=True, text=True).stdout
        return "mic" in out

    def play_tone(self, sink, hz, seconds=30, rate=48000):
        """A sine of `hz` at half scale, stereo, into `sink`."""
        path = os.path.join(self.dir, "tone-%s-%d.raw" % (sink, hz))
        with open(path, "wb") as f:
            frame = struct.Struct("<ff")
            f.write(b"".join(frame.pack(v, v) for v in (
                0.5 * math.sin(2 * math.pi * hz * i / rate) for i in range(rate * seconds))))
        self.players.append(harness.popen(
            ["pacat", "--playback", "--raw", "--device=" + sink, "--format=float32le",
             "--rate=%d" % rate, "--channels=2", path], env=self.env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def close(self):
        for p in self.players + [self.proc]:
            p.terminate()
            p.wait()
        for k, v in self.saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def tone_share(samples, hz, rate=16000):
    """The share of a block's power at one frequency (Goertzel); about 1 for a pure tone."""
    coeff = 2 * math.cos(2 * math.pi * hz / rate)
    s1 = s2 = energy = 0.0
    for v in samples:
        s1, s2 = v + coeff * s1 - s2, s1
        energy += v * v
    power = s1 * s1 + s2 * s2 - coeff * s1 * s2
    return power / (energy * len(samples) / 2) if energy else 0.0
