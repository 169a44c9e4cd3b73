#!/bin/sh
# A tour of the lorvan command on a demo wiki in a temporary folder.
set -eu
lorvan=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
cd "$demo"
run() {
    printf '\n$ %s\n' "$*"
    "$@"
}
run "$lorvan" init
printf 'Welcome to the wiki.\n' | run "$lorvan" save Home -m "Start the wiki" --author "Ann Example <ann@example.org>"
printf 'Welcome to the wiki.\nSee Guide/Start.\n' | run "$lorvan" save Home --author Bo
printf 'How to begin.\n' | run "$lorvan" save Guide/Start --author Ann
printf 'Scratch notes.\n' | run "$lorvan" save Notes
run "$lorvan" rm Notes -m "Notes were temporary"
run "$lorvan" show Home
run "$lorvan" log Home
run "$lorvan" diff Home HEAD~4 HEAD~3
run "$lorvan" rollback Home HEAD~4 --author Carol
run "$lorvan" show Home
run "$lorvan" ls
run "$lorvan" log
run "$lorvan" recent -n 3
run "$lorvan" recent -n 1 --json
