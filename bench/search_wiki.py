#!/usr/bin/python3
"""Makes the wiki of the search benchmark with git fast-import.

    search_wiki.py LORVAN DIR PAGES COMMITS

The first commit creates PAGES pages of about 1 KB of words from a small
vocabulary, each linking to a few others; each later commit edits one
page, every tenth of them the page Busy, so Busy has COMMITS / 10 commits
of history.
"""

import os
import random
import subprocess
import sys

WORDS = ("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike "
         "november oscar papa quebec romeo sierra tango uniform victor whiskey xray "
         "yankee zulu amber basil cedar dune ember fjord grove heath inlet jasper").split()


def page_text(rng, n, pages, revision):
    lines = ["# Page %d" % n, ""]
    for paragraph in range(6):
        lines.append(" ".join(rng.choice(WORDS) for _ in range(24)) + ".")
        lines.append("")
    links = ", ".join("[[Page-%05d]]" % rng.randrange(1, pages) for _ in range(3))
    lines.append("See %s and [[Home]]. Revision %d, serial s%05d." % (links, revision, n))
    return "\n".join(lines) + "\n"


def blob(text):
    data = text.encode()
    return b"data %d\n%s\n" % (len(data), data)


def main():
    lorvan, root, pages, commits = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    rng = random.Random(27)
    env = dict(os.environ, GIT_CONFIG_NOSYSTEM="1")
    subprocess.run([lorvan, "--wiki", root, "init"], check=True, env=env, stdout=subprocess.DEVNULL)
    out = []
    stamp = 1700000000
    for i in range(1, commits + 1):
        if i == 1:
            message = b"Create %d pages" % pages
        elif i % 10 == 0:
            message = b"Edit Busy, %d" % i
        else:
            message = b"Edit a page, %d" % i
        out.append(b"commit refs/heads/master\n")
        out.append(b"committer Bench <bench@example.org> %d +0000\n" % (stamp + i))
        out.append(b"data %d\n%s\n" % (len(message), message))
        if i == 1:
            out.append(b"M 100644 inline pages/Home.wiki\n" + blob("# Home\n\nWelcome.\n"))
            out.append(b"M 100644 inline pages/Busy.wiki\n" + blob(page_text(rng, 0, pages, i)))
            for n in range(1, pages - 1):
                out.append(b"M 100644 inline pages/Page-%05d.wiki\n" % n + blob(page_text(rng, n, pages, i)))
        elif i % 10 == 0:
            out.append(b"M 100644 inline pages/Busy.wiki\n" + blob(page_text(rng, 0, pages, i)))
        else:
            n = rng.randrange(1, pages - 1)
            out.append(b"M 100644 inline pages/Page-%05d.wiki\n" % n + blob(page_text(rng, n, pages, i)))
        out.append(b"\n")
    subprocess.run(["git", "-C", root, "fast-import", "--quiet"], input=b"".join(out), check=True, env=env)
    subprocess.run(["git", "-C", root, "reset", "--quiet", "--hard", "master"], check=True, env=env)


if __name__ == "__main__":
    main()
