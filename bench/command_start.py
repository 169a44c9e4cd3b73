#!/usr/bin/python3
"""The command's own cost: `lorvan show`, `lorvan version` and the open
inside them, beside `git show` and `git config --list` of the same wiki.

    /usr/bin/python3 bench/command_start.py build/tools/lorvan/lorvan [RUNS]

Each command is spawned RUNS times (default 300), the commands interleaved
run by run, standard output to /dev/null; the medians of the wall-clock
times are printed. The spawning is the same for every command (posix_spawn
from this process), so the ratios are the commands' own.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time


def spawn_time(argv, env):
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        start = time.perf_counter()
        pid = os.posix_spawnp(argv[0], argv, env, file_actions=[
            (os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)])
        os.waitpid(pid, 0)
        return time.perf_counter() - start
    finally:
        os.close(devnull)


def main():
    lorvan = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    with tempfile.TemporaryDirectory(prefix="lorvan-command-") as home:
        env = {"PATH": os.environ["PATH"], "HOME": home, "GIT_CONFIG_NOSYSTEM": "1", "LC_ALL": "C"}
        wiki = os.path.join(home, "wiki")
        subprocess.run([lorvan, "--wiki", wiki, "init"], env=env, check=True, capture_output=True)
        subprocess.run([lorvan, "--wiki", wiki, "save", "Home", "-m", "first"], input=b"Hello\n" * 20,
                       env=env, check=True, capture_output=True)
        commands = {
            "lorvan show Home": [lorvan, "--wiki", wiki, "--no-pager", "show", "Home"],
            "git show HEAD:pages/Home.wiki": ["git", "-C", wiki, "--no-pager", "show", "HEAD:pages/Home.wiki"],
            "lorvan version": [lorvan, "version"],
            "git config --local -z --list": ["git", "-C", wiki, "config", "--local", "-z", "--list"],
            "git version": ["git", "version"],
        }
        times = {name: [] for name in commands}
        for _ in range(10):  # warm the caches
            for argv in commands.values():
                spawn_time(argv, env)
        for _ in range(runs):
            for name, argv in commands.items():
                times[name].append(spawn_time(argv, env))
    medians = {name: statistics.median(t) * 1000 for name, t in times.items()}
    for name, ms in medians.items():
        print(f"{name:32} {ms:7.3f} ms")
    print(f"lorvan show / git show: {medians['lorvan show Home'] / medians['git show HEAD:pages/Home.wiki']:.2f}")
    print(f"lorvan version / git version: {medians['lorvan version'] / medians['git version']:.2f}")


if __name__ == "__main__":
    main()
