#!/usr/bin/python3
"""How long a save on a primary takes to be visible on a replica, on loopback.

    bench/replica_delay.py LORVAN [--saves N] [--intervals 0.2,1,5]

Starts `LORVAN serve --push REMOTE` on a fresh wiki, a bare REMOTE, and for
each pull interval a replica (`serve --replica-of REMOTE --pull-interval S`,
a clone of REMOTE). Each save is a PUT on the primary; its delays are timed
from the moment the PUT returns until the bare remote has the commit
(pushed) and until a GET on the replica returns the new text (visible).
Saves are spaced by a random fraction of the interval, so that they fall
anywhere in the replica's cycle. Prints a Markdown table.
"""

import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request


def git(*args):
    return subprocess.run(["git", *args], check=True, capture_output=True, text=True).stdout.strip()


def remote_head(remote):
    """The remote's branch, or "" before anything was pushed."""
    done = subprocess.run(["git", "-C", remote, "rev-parse", "--verify", "-q", "master"],
                          capture_output=True, text=True)
    return done.stdout.strip()


class Server:
    def __init__(self, lorvan, wiki, args, log):
        self.log = open(log, "wb")
        self.process = subprocess.Popen(
            [lorvan, "--wiki", wiki, "serve", "--listen", "127.0.0.1:0", *args],
            stdout=subprocess.PIPE, stderr=self.log)
        line = self.process.stdout.readline().decode()
        found = re.search(r"at http://127\.0\.0\.1:(\d+)/", line)
        if not found:
            raise RuntimeError("the server did not start: " + line)
        self.base = "http://127.0.0.1:%s" % found.group(1)

    def put(self, title, text):
        request = urllib.request.Request(self.base + "/api/page/" + title, data=text.encode(), method="PUT",
                                         headers={"Content-Type": "text/plain"})
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status

    def page(self, title):
        try:
            with urllib.request.urlopen(self.base + "/api/page/" + title, timeout=10) as response:
                return response.read().decode()
        except urllib.error.HTTPError:
            return None

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)
        self.log.close()


def measure(lorvan, interval, saves, work):
    primary, remote, replica = (os.path.join(work, name) for name in ("primary", "remote.git", "replica"))
    for path in (primary, remote, replica):
        shutil.rmtree(path, ignore_errors=True)
    subprocess.run([lorvan, "--wiki", primary, "init"], check=True, capture_output=True)
    git("init", "-q", "--bare", remote)
    first = Server(lorvan, primary, ["--push", remote], os.path.join(work, "primary.log"))
    first.put("Home", "start\n")
    deadline = time.monotonic() + 30
    while remote_head(remote) != git("-C", primary, "rev-parse", "HEAD"):
        if time.monotonic() > deadline:
            raise RuntimeError("the first push did not arrive")
        time.sleep(0.01)
    git("clone", "-q", remote, replica)
    second = Server(lorvan, replica, ["--replica-of", remote, "--access", "open", "--pull-interval", str(interval)],
                    os.path.join(work, "replica.log"))
    pushed, visible = [], []
    try:
        for i in range(saves):
            time.sleep(random.uniform(0, interval))
            text = "save %d\n" % i
            first.put("Home", text)
            saved = time.monotonic()
            head = git("-C", primary, "rev-parse", "HEAD")
            pushed_at = None
            while True:
                now = time.monotonic()
                if pushed_at is None and remote_head(remote) == head:
                    pushed_at = now
                if second.page("Home") == text:
                    visible.append(now - saved)
                    pushed.append((pushed_at or now) - saved)
                    break
                if now - saved > interval * 3 + 30:
                    raise RuntimeError("save %d never reached the replica" % i)
                time.sleep(0.005)
    finally:
        second.stop()
        first.stop()
    return pushed, visible


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("lorvan")
    parser.add_argument("--saves", type=int, default=20)
    parser.add_argument("--intervals", default="0.2,1,5")
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="lorvan-replica-")
    os.environ["HOME"] = work
    os.environ["GIT_CONFIG_NOSYSTEM"] = "1"
    print("| pull interval | saves | pushed: median | pushed: max | visible on the replica: median | visible: max |")
    print("|---:|---:|---:|---:|---:|---:|")
    try:
        for interval in (float(x) for x in options.intervals.split(",")):
            pushed, visible = measure(options.lorvan, interval, options.saves, work)
            print("| %g s | %d | %.0f ms | %.0f ms | %.0f ms | %.0f ms |" % (
                interval, len(visible), statistics.median(pushed) * 1000, max(pushed) * 1000,
                statistics.median(visible) * 1000, max(visible) * 1000))
            sys.stdout.flush()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
