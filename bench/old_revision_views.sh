#!/bin/sh
# A view of Home beside 64 readers (three views each) of a 3.9 MB old
# revision of C++, the old revision viewed once alone first, and the
# server's peak resident memory. Figures for docs/security.md.
#
#   sh bench/old_revision_views.sh LORVAN_COMMAND     (needs curl)
set -eu
lorvan=$1
work=$(mktemp -d)
export HOME=$work GIT_CONFIG_NOSYSTEM=1
"$lorvan" --wiki "$work/wiki" init >/dev/null
printf 'Welcome.\n' | "$lorvan" --wiki "$work/wiki" save Home
python3 - "$work/big.wiki" <<'PY'
import sys
block = "```cpp\n" + "".join("int function_%d(int x) { return x * %d; } // a comment\n" % (i, i) for i in range(1500)) + "```\n\n"
text = ""
while len(text) < 3900000:
    text += block
open(sys.argv[1], "w").write(text)
PY
"$lorvan" --wiki "$work/wiki" save Code "$work/big.wiki"
old=$(git -C "$work/wiki" rev-parse HEAD)
printf 'small now\n' | "$lorvan" --wiki "$work/wiki" save Code
"$lorvan" --wiki "$work/wiki" serve --listen 127.0.0.1:0 --max-page-bytes 8000000 >"$work/out" 2>"$work/log" &
server=$!
while ! grep -q 'at http' "$work/out" 2>/dev/null; do sleep 0.1; done
url=$(sed -n 's/.*at \(http:[^ ]*\).*/\1/p' "$work/out")
one=$( { /usr/bin/time -f %e curl -s -o /dev/null "${url}wiki/Code?rev=$old"; } 2>&1 )
echo "first view of the old revision: ${one} s"
i=0; pids=
while [ $i -lt 64 ]; do
  ( for r in 1 2 3; do curl -s -o /dev/null "${url}wiki/Code?rev=$old"; done ) &
  pids="$pids $!"; i=$((i+1))
done
sleep 0.5
: > "$work/times"
for r in $(seq 1 100); do curl -s -o /dev/null -w '%{time_total}\n' "${url}wiki/Home" >> "$work/times"; done
peak=$(awk '/VmHWM/ {print $2}' /proc/$server/status)
for p in $pids; do wait $p; done
sort -n "$work/times" | awk '{a[NR]=$1} END {printf "Home beside 64 readers: p50 %.1f ms, p99 %.1f ms\n", a[int(NR*0.5)]*1000, a[int(NR*0.99)]*1000}'
echo "server peak resident: $peak KiB"
kill $server; wait $server 2>/dev/null || true
rm -rf "$work"
