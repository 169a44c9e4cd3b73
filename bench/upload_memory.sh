#!/bin/sh
# The server's resident memory around bursts of uploads: at rest, at the
# peak of a burst of 16 and then one of 48 parallel uploads of 8 MiB each
# (all to one wiki, so they queue behind its change lock), and 5 s after
# the last. Prints one line of KiB figures for docs/reliability.md.
#
#   sh bench/upload_memory.sh [LORVAN_COMMAND]     (needs curl)
set -eu
lorvan=${1:-build/tools/lorvan}
command -v curl >/dev/null || { echo "upload_memory.sh needs curl" >&2; exit 1; }
work=$(mktemp -d)
trap 'kill "$server" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
export HOME=$work GIT_CONFIG_NOSYSTEM=1
"$lorvan" --wiki "$work/wiki" init >/dev/null
head -c $((8 << 20)) /dev/urandom >"$work/upload.bin"
"$lorvan" --wiki "$work/wiki" serve --listen 127.0.0.1:0 --max-file-bytes $((12 << 20)) --timeout 60 \
    >"$work/out" 2>"$work/log" &
server=$!
while ! grep -q 'at http' "$work/out" 2>/dev/null; do sleep 0.1; done
url=$(sed -n 's/.*at \(http:[^ ]*\).*/\1/p' "$work/out")
rss() { awk '/VmRSS/ {print $2}' "/proc/$server/status"; }
# Warm: one upload and one view.
curl -s -o /dev/null -X PUT --data-binary @"$work/upload.bin" "${url}api/file/warm.bin"
curl -s -o /dev/null "${url}wiki/Home"
start=$(rss)
peak=$start
burst() {
    pids=
    i=0
    while [ "$i" -lt "$1" ]; do
        curl -s -o /dev/null -X PUT --data-binary @"$work/upload.bin" "${url}api/file/$2-$i.bin" &
        pids="$pids $!"
        i=$((i + 1))
    done
    for pid in $pids; do
        while kill -0 "$pid" 2>/dev/null; do
            now=$(rss)
            [ "$now" -gt "$peak" ] && peak=$now
            sleep 0.2
        done
    done
}
burst 16 a
burst 48 b
sleep 5
after=$(rss)
echo "resident KiB: at rest $start, peak $peak, 5 s after the bursts $after"
