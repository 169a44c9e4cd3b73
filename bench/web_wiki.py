#!/usr/bin/python3
"""Makes a wiki for the web benchmarks with git fast-import.

    web_wiki.py LORVAN DIR PAGES COMMITS

The first commit creates Home, a _Sidebar and a _Footer (shown around
every page) and PAGES - 3 other pages; each later commit edits Home, so
Home has COMMITS commits of history. The last commit gives
Home the same text in every wiki, so that views of it compare like with
like. Pages carry words from a small vocabulary, so searches find some.
"""

import os
import subprocess
import sys

WORDS = ("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike "
         "november oscar papa quebec romeo sierra tango uniform victor whiskey xray").split()

HOME = """# Welcome to the bench wiki

This page is what every view in the benchmark renders. It links to
[[Page-00001]], [[Page-00002|the second page]], [[Page-00003]] and to
[[No Such Page]], which is missing, and has the usual Markdown:

## A list

- **bold** and *emphasis* and `code`
- [an external link](https://example.org/a?b=c&d=e)
- [x] a task that is done
- [ ] a task that is not

## A table

| name | value | note |
|:-----|------:|------|
| one  | 1     | first |
| two  | 2     | second |
| three | 3    | third |

```c
int main(void) { return 0; }
```

> A quotation, with an & and a < and a >.

""" + "\n".join(
    "Paragraph %d: %s, and a link to [[Page-%05d]]." % (n, " ".join(WORDS[(n * 7 + k) % len(WORDS)] for k in range(18)), n + 1)
    for n in range(12)) + "\n"


SIDEBAR = "**The bench wiki**\n\n- [[Home]]\n- [[Page-00001]]\n- [[Page-00002]]\n"
FOOTER = "Every page of the bench wiki ends with this footer. See [[Home]].\n"


def page_text(n):
    words = " ".join(WORDS[(n * 13 + k * 5) % len(WORDS)] for k in range(40))
    return "# Page %d\n\nText of page %d: %s.\n\nSee [[Home]].\n" % (n, n, words)


def blob(text):
    data = text.encode()
    return b"data %d\n%s\n" % (len(data), data)


def main():
    lorvan, root, pages, commits = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    env = dict(os.environ, GIT_CONFIG_NOSYSTEM="1")
    subprocess.run([lorvan, "--wiki", root, "init"], check=True, env=env, stdout=subprocess.DEVNULL)
    out = []
    stamp = 1700000000
    for i in range(1, commits + 1):
        message = ("Create %d pages" % pages if i == 1 else "Edit Home, %d" % i).encode()
        out.append(b"commit refs/heads/master\n")
        out.append(b"committer Bench <bench@example.org> %d +0000\n" % (stamp + i))
        out.append(b"data %d\n%s\n" % (len(message), message))
        home = HOME if i == commits else HOME + "\nRevision %d.\n" % i
        out.append(b"M 100644 inline pages/Home.wiki\n" + blob(home))
        if i == 1:
            out.append(b"M 100644 inline pages/_Sidebar.wiki\n" + blob(SIDEBAR))
            out.append(b"M 100644 inline pages/_Footer.wiki\n" + blob(FOOTER))
            for n in range(1, pages - 2):
                out.append(b"M 100644 inline pages/Page-%05d.wiki\n" % n + blob(page_text(n)))
        out.append(b"\n")
    subprocess.run(["git", "-C", root, "fast-import", "--quiet"], input=b"".join(out), check=True, env=env)
    subprocess.run(["git", "-C", root, "reset", "--quiet", "--hard", "master"], check=True, env=env)


if __name__ == "__main__":
    main()
