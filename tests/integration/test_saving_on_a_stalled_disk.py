"""Saving the player's settings on a disk that stalls: the flush of voice.json or players.json
waits (an fsync held by a small preloaded library until the test lets it go), and meanwhile the
bridge goes on answering, since its runtime (which also carries the voice) never waits for the
disk. The held save then completes and is answered."""
import http.client
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from bridge_process import Bridge, prefs_dir

# fsync() that says it was entered (a file), then waits until the test creates the release file
# (at most 20 s), then syncs.
HELD_FSYNC = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

static int exists(const char* path) { return path && access(path, F_OK) == 0; }

int fsync(int fd) {
  const char* entered = getenv("HELD_FSYNC_ENTERED");
  const char* release = getenv("HELD_FSYNC_RELEASE");
  if (entered) close(open(entered, O_WRONLY | O_CREAT, 0600));
  for (int i = 0; i < 2000 && release && !exists(release); ++i) usleep(10000);
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return real(fd);
}
"""


def post_elsewhere(port, path, body):
    """POST on a connection of its own; returns the status."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("POST", path, body=json.dumps(body) if body is not None else None,
                     headers={"Content-Type": "application/json"} if body is not None else {})
        response = conn.getresponse()
        response.read()
        return response.status
    finally:
        conn.close()


@unittest.skipIf(shutil.which("cc") is None, "needs a C compiler for the held fsync")
class SavingOnAStalledDisk(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        source = os.path.join(self.dir.name, "held_fsync.c")
        self.library = os.path.join(self.dir.name, "held_fsync.so")
        with open(source, "w") as f:
            f.write(HELD_FSYNC)
        subprocess.run(["cc", "-shared", "-fPIC", "-o", self.library, source, "-ldl"], check=True)
        self.entered = os.path.join(self.dir.name, "entered")
        self.release = os.path.join(self.dir.name, "release")

    def test_the_bridge_answers_while_a_save_waits_for_the_disk(self):
        env = {"LD_PRELOAD": self.library, "HELD_FSYNC_ENTERED": self.entered, "HELD_FSYNC_RELEASE": self.release}
        cases = [("/audio/player", {"name": "Carl", "volume": 0.4}, "players.json"),
                 ("/audio/save", None, "voice.json")]
        with Bridge(env=env) as bridge:
            for path, body, file_name in cases:
                with self.subTest(path):
                    for marker in (self.entered, self.release):
                        if os.path.exists(marker):
                            os.remove(marker)
                    answers = []
                    thread = threading.Thread(target=lambda: answers.append(post_elsewhere(bridge.port, path, body)))
                    thread.start()
                    try:
                        deadline = time.monotonic() + 10
                        while not os.path.exists(self.entered) and time.monotonic() < deadline:
                            time.sleep(0.01)
                        self.assertTrue(os.path.exists(self.entered), "the save never reached the disk")
                        # The flush is held: the bridge still answers, and the save does not.
                        self.assertEqual(bridge.get_json("/health")["bridge"], "ok")
                        self.assertEqual(bridge.get_json("/audio/settings")["gain_output"], 1.0)
                        self.assertEqual(answers, [])
                    finally:
                        open(self.release, "w").close()
                        thread.join(30)
                    self.assertEqual(answers, [200])
                    self.assertTrue(os.path.exists(os.path.join(prefs_dir(bridge.home), file_name)))


if __name__ == "__main__":
    unittest.main()
