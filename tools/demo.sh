#!/bin/sh
# Builds a demo wiki with a little history in a temporary folder, with the
# lorvan command, and serves it in a web browser until Ctrl-C.
#   sh tools/demo.sh build/tools/lorvan
# LORVAN_LISTEN sets the address (default 127.0.0.1:8080; when that port is
# taken, the system picks a free one).
set -eu
lorvan=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
demo=$(mktemp -d)/demo-wiki
trap 'rm -rf "$(dirname "$demo")"' EXIT
trap 'exit 0' INT TERM
w() { "$lorvan" --wiki "$demo" "$@"; }
# The changes, without the commit each one prints.
change() { w "$@" >/dev/null; }

change init
change save Home -m "Start the wiki" --author "Ann Example <ann@example.org>" <<'EOF'
# Welcome

This is a demo wiki. Every page is a Markdown file in a git repository, and
every change is a commit.
EOF
change save Guide/Start --author "Bo Builder <bo@example.org>" <<'EOF'
# Getting started

1. Open a page and press **Edit**.
2. Write in Markdown: `**bold**`, `*italic*`, lists, tables and code.
3. Link another page with `[[Title]]` or `[[Title|a label]]`. A link to a
   page that does not exist yet, like [[Guide/Next Steps]], leads to its editor.

Back to [[Home]].
EOF
change save Guide/Editing -m "How edits are kept apart" --author "Ann Example <ann@example.org>" <<'EOF'
# Editing together

Two people may edit one page at once. When their changes touch different
lines, both are merged and saved. When they overlap, the later save is
refused, and the editor shows both texts so nothing is lost.

- [x] merged when apart
- [x] refused when overlapping
- [ ] silently overwritten (never)
EOF
change save Notes/Ideas --author "Carol <carol@example.org>" <<'EOF'
# Ideas

| idea | owner | state |
|:--|:--|--:|
| Meeting notes in the wiki | Ann | ~~open~~ done |
| A page per project | Bo | open |

See <https://example.org> for more.
EOF
change save Home -m "Link the guide" --author "Bo Builder <bo@example.org>" <<'EOF'
# Welcome

This is a demo wiki. Every page is a Markdown file in a git repository, and
every change is a commit.

- [[Guide/Start]]: how to read and write pages
- [[Guide/Editing]]: what happens when two people edit at once
- [[Notes/Ideas]]: a table and a task list
EOF
printf 'Scratch notes.\n' | w save Scratch --author Carol
change rm Scratch -m "Scratch was temporary" --author Carol
change save Home -m "Say where the history is" --author "Carol <carol@example.org>" <<'EOF'
# Welcome

This is a demo wiki. Every page is a Markdown file in a git repository, and
every change is a commit: see **History** above, or [Recent](/recent) for
the whole wiki.

- [[Guide/Start]]: how to read and write pages
- [[Guide/Editing]]: what happens when two people edit at once
- [[Notes/Ideas]]: a table and a task list
EOF

echo "A demo wiki with $(git -C "$demo" rev-list --count HEAD) commits is in $demo (removed when you stop)."
echo "Open the address below in a browser; Ctrl-C stops the server."
w serve --listen "${LORVAN_LISTEN:-127.0.0.1:8080}" || w serve --listen 127.0.0.1:0
