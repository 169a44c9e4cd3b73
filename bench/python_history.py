"""What the Python package adds to a history: processor time per record.

Makes a wiki of COMMITS commits (default 10,000) with git fast-import, then
measures, best of REPS runs (default 7):

- the library's call, lorvan_get_history_json of the whole wiki (wall time);
- the package turning that JSON into Commit records (processor time of
  this process, per record), beside the strptime parse the package had
  before, for comparison;
- Wiki.history() as a caller sees it (wall time).

Run it with the package the build made:

    PYTHONPATH=build/python /usr/bin/python3 bench/python_history.py [COMMITS] [REPS]
"""

import os
import subprocess
import sys
import tempfile
import time
from datetime import datetime

import lorvan
from lorvan import _native


def make_wiki(root, commits):
    subprocess.run(["git", "init", "-q", root], check=True)
    lines = []
    start = 1_700_000_000
    for n in range(commits):
        text = f"revision {n}\n".encode()
        # Offsets vary, as in a wiki edited from several places.
        zone = ("+0000", "+0100", "-0500", "+0530")[n % 4]
        lines += [b"commit refs/heads/master", b"committer Ann Example <ann@example.org> %d %s"
                  % (start + 60 * n, zone.encode()), b"data %d" % len(f"Update Page/{n % 100}"),
                  f"Update Page/{n % 100}".encode(),
                  b"M 100644 inline pages/Page/%d.wiki" % (n % 100), b"data %d" % len(text), text]
    subprocess.run(["git", "-C", root, "fast-import", "--quiet"], input=b"\n".join(lines) + b"\n",
                   check=True)
    subprocess.run(["git", "-C", root, "checkout", "-q", "master"], check=True)


def best(function, reps, clock):
    times = []
    for _ in range(reps):
        began = clock()
        function()
        times.append(clock() - began)
    return min(times)


def strptime_parse(listing):
    """The package's parse before: strptime and the dataclass's __init__."""
    return [lorvan.Commit(hash=e["hash"], author=e["author"],
                          date=datetime.strptime(e["date"], "%Y-%m-%d %H:%M:%S %z"),
                          summary=e["summary"], size=int(e["size"])) for e in listing]


def main():
    commits = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    with tempfile.TemporaryDirectory(prefix="lorvan-bench-") as scratch:
        root = os.path.join(scratch, "wiki")
        make_wiki(root, commits)
        with lorvan.Wiki(root) as wiki:
            handle = wiki._handle
            data = _native.lib.lorvan_get_history_json(handle, None)
            count = len(lorvan._listing(data, ""))
            assert count == commits, count

            call = best(lambda: _native.lib.lorvan_get_history_json(handle, None), reps,
                        time.perf_counter)
            parse = best(lambda: lorvan._records(lorvan.Commit, lorvan._listing(data, "")), reps,
                         time.process_time)
            before = best(lambda: strptime_parse(lorvan._listing(data, "")), reps, time.process_time)
            whole = best(lambda: wiki.history(), reps, time.perf_counter)
            records = wiki.history()
            assert records == strptime_parse(lorvan._listing(data, ""))

    print(f"history of {commits} commits, best of {reps} (library {_native.library_path})")
    print(f"  library call (lorvan_get_history_json)  {call * 1e3:8.1f} ms wall")
    print(f"  JSON to Commit records                  {parse * 1e6 / commits:8.2f} us processor a record")
    print(f"  the same with strptime and __init__     {before * 1e6 / commits:8.2f} us processor a record")
    print(f"  Wiki.history()                          {whole * 1e3:8.1f} ms wall")


if __name__ == "__main__":
    main()
