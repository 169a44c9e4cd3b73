#!/bin/sh
# git for the page-history fixture (page-history.json, made with the page
# history of the library at the commit before sizes came from one run):
# the log from history.txt, and a size made from each object name, missing
# for some, answered alike to "cat-file -s NAME" and to "cat-file
# --batch-check" on standard input.
size_of() {
    h=${1%%:*}
    case "$h" in *[!0-9a-f]*|'') return 1 ;; esac
    [ ${#h} -eq 40 ] || return 1
    d=$((0x${h%${h#??}}))
    [ $((d % 5)) -ne 0 ] || return 1
    echo $((d * 37 + ${#1}))
}
case "$5" in
log) exec cat "$(dirname "$0")/history.txt" ;;
cat-file)
    if [ "$6" = -s ]; then size_of "$7" || { echo "fatal: no such path"; exit 128; }; exit 0; fi
    while IFS= read -r name; do
        if n=$(size_of "$name"); then echo "${name%%:*} blob $n"; else echo "$name missing"; fi
    done ;;
esac
