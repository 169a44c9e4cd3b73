#!/bin/sh
# The web host's benchmarks: builds in Release, makes the wikis with git
# fast-import (bench/web_wiki.py), then measures with wrk
#   - page views per second and p50/p99 at 1, 16 and 64 connections, beside
#     the same HTTP server sending the same page as a fixed text;
#   - with bench/web_hostile.cpp, a visitor's wait and the server's resident
#     memory while hostile clients hold connections;
#   - a view at 10 against 10,000 commits and 10 against 10,000 pages;
#   - search over 10,000 pages;
# and with bench/web_timing.cpp a save through HTTP against lorvan_save_page
# and the history page of a page with 1,000 commits against
# lorvan_get_history_json. Prints the tables of docs/web.md; wrk's own
# output is kept in $OUT.
#
#   sh bench/web.sh            (BUILD, OUT, DURATION=10s, ROUNDS=100)
#   SIZES_ONLY=1 sh bench/web.sh   only the table of a view by the size of the wiki
#   HOSTILE_ONLY=1 sh bench/web.sh only the table of hostile clients
set -eu
source=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$source/build-bench}
out=${OUT:-$build/web}
duration=${DURATION:-10s}
rounds=${ROUNDS:-100}
command -v wrk >/dev/null || { echo "web.sh needs wrk (LORVAN_BENCH_DEPS=1 bash .ci/deps)" >&2; exit 1; }

cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLORVAN_BUILD_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
lorvan=$build/tools/lorvan
rm -rf "$out"
mkdir -p "$out/home"
export HOME="$out/home" GIT_CONFIG_NOSYSTEM=1

# name pages commits
for wiki in "small 10 10" "deep 10 10000" "wide 10000 10" "busy 10 1000"; do
    set -- $wiki
    /usr/bin/python3 "$source/bench/web_wiki.py" "$lorvan" "$out/$1" "$2" "$3"
done

pids=""
# Starts a server in the background and waits for its "Serving ... at URL"
# line; sets $url.
start() {
    name=$1
    shift
    "$@" >"$out/$name.line" 2>"$out/$name.err" &
    pids="$pids $!"
    tries=0
    until grep -q '^Serving .* at http' "$out/$name.line" 2>/dev/null; do
        tries=$((tries + 1))
        [ $tries -lt 100 ] || { echo "$name did not start" >&2; cat "$out/$name.err" >&2; exit 1; }
        sleep 0.1
    done
    url=$(sed -n 's/^Serving .* at \(http[^ ]*\)\/\( (access: .*)\)*$/\1/p' "$out/$name.line")
}
stop_all() {
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap stop_all EXIT

# wrk at C connections; prints "requests/s mean p50 p99" (milliseconds).
measure() {
    connections=$1 target=$2 log=$3
    threads=$connections
    [ "$threads" -le 4 ] || threads=4
    wrk -t"$threads" -c"$connections" -d"$duration" --latency "$target" >"$out/$log.wrk"
    awk '
        function ms(v) {
            if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
            if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
            if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000
            return v + 0
        }
        $1 == "Latency" && mean == "" { mean = ms($2) }
        $1 == "50%" { p50 = ms($2) }
        $1 == "99%" { p99 = ms($2) }
        $1 == "Requests/sec:" { rps = $2 }
        $0 ~ /Non-2xx|Socket errors/ { bad = bad " " $0 }
        END { printf "%.0f %.3f %.3f %.3f%s\n", rps, mean, p50, p99, bad }
    ' "$out/$log.wrk"
}

start small "$lorvan" --wiki "$out/small" serve --listen 127.0.0.1:0
small=$url
curl --noproxy '*' -s "$small/wiki/Home" >"$out/home.html"
start static "$build/bench/lorvan_web_static" "$out/home.html"
static=$url

if [ "${HOSTILE_ONLY:-0}" = 1 ] || [ "${SIZES_ONLY:-0}" != 1 ]; then
echo "## A visitor beside hostile clients (200 views of /wiki/Home, each on a new connection)"
echo
start hostile "$lorvan" --wiki "$out/small" serve --listen 127.0.0.1:0
hostile_port=${url##*:}
hostile_pid=$(echo $pids | awk '{ print $NF }')
echo "| hostile clients | held at the end | closed by the server | visitor p50 (ms) | p99 (ms) | failed | RSS before (MB) | peak (MB) | 5 s after (MB) | KiB per hostile connection |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for attack in "none 0" "slowloris 1000" "idle 1000" "hogs 100" "flood 1" "flood 10"; do
    set -- $attack
    "$build/bench/lorvan_web_hostile" "$hostile_port" "$hostile_pid" "$1" "$2" >"$out/hostile-$1-$2.txt"
    awk '
        BEGIN {
            label["none"] = "none (the visitor alone)"
            label["slowloris"] = "slowloris: a header byte a second"
            label["idle"] = "idle keep-alive after one request"
            label["hogs"] = "keep-alive hogs, a view a second each"
            label["flood"] = "header flood, 8 KB lines without end"
        }
        {
            per = $2 > 0 ? sprintf("%.1f", ($9 - $8) / $2) : "-"
            printf "| %s | %s | %s | %s | %s | %s | %.1f | %.1f | %.1f | %s |\n", ($2 > 0 ? $2 " " : "") label[$1], $6, $7, $3, $4, $5, $8 / 1024, $9 / 1024, $10 / 1024, per
        }' "$out/hostile-$1-$2.txt"
done
echo
fi
[ "${HOSTILE_ONLY:-0}" != 1 ] || exit 0

if [ "${SIZES_ONLY:-0}" != 1 ]; then
echo "## Page views (/wiki/Home, $(wc -c <"$out/home.html") bytes) beside the fixed text"
echo
echo "| connections | lorvan serve (views/s) | p50 (ms) | p99 (ms) | fixed text (req/s) | p50 (ms) | p99 (ms) | views / fixed |"
echo "|---|---|---|---|---|---|---|---|"
for c in 1 16 64; do
    set -- $(measure "$c" "$small/wiki/Home" "view-c$c")
    v_rps=$1 v_p50=$3 v_p99=$4
    set -- $(measure "$c" "$static/wiki/Home" "static-c$c")
    echo "| $c | $v_rps | $v_p50 | $v_p99 | $1 | $3 | $4 | $(awk "BEGIN { printf \"%.2f\", $v_rps / $1 }") |"
done
# One worker serves one connection at a time: with fewer workers than
# connections, connections wait for one.
few=$(nproc)
start smallfew "$lorvan" --wiki "$out/small" serve --listen 127.0.0.1:0 --threads "$few"
smallfew=$url
start staticfew "$build/bench/lorvan_web_static" "$out/home.html" "$few"
set -- $(measure 64 "$smallfew/wiki/Home" "view-c64-few")
v_rps=$1 v_p50=$3 v_p99=$4
set -- $(measure 64 "$url/wiki/Home" "static-c64-few")
echo "| 64, with $few worker threads | $v_rps | $v_p50 | $v_p99 | $1 | $3 | $4 | $(awk "BEGIN { printf \"%.2f\", $v_rps / $1 }") |"
echo
fi

start deep "$lorvan" --wiki "$out/deep" serve --listen 127.0.0.1:0
deep=$url
start wide "$lorvan" --wiki "$out/wide" serve --listen 127.0.0.1:0
wide=$url
echo "## A view by the size of the wiki (/wiki/Home, the same text; medians of 3 alternating rounds)"
echo
: >"$out/size.txt"
for round in 1 2 3; do
    for name in small deep wide; do
        eval target=\$$name
        set -- $(measure 1 "$target/wiki/Home" "size-$name-$round-c1")
        p50=$3
        set -- $(measure 16 "$target/wiki/Home" "size-$name-$round-c16")
        echo "$name $p50 $1" >>"$out/size.txt"
    done
done
awk '
    function median(list,   n, a, i, j, t) {
        n = split(list, a, " ")
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
        return a[int((n + 1) / 2)]
    }
    { p50[$1] = p50[$1] " " $2; rps[$1] = rps[$1] " " $3 }
    END {
        label["small"] = "10 pages, 10 commits"
        label["deep"] = "10 pages, 10,000 commits"
        label["wide"] = "10,000 pages, 10 commits"
        print "| wiki | p50 at 1 connection (ms) | rounds | views/s at 16 connections | rounds | p50 / small | views/s small / this |"
        print "|---|---|---|---|---|---|---|"
        bp = median(p50["small"]); br = median(rps["small"])
        split("small deep wide", names, " ")
        for (k = 1; k <= 3; k++) {
            w = names[k]; p = median(p50[w]); r = median(rps[w])
            printf "| %s | %.3f |%s | %d |%s | %.3f | %.3f |\n", label[w], p, p50[w], r, rps[w], p / bp, br / r
        }
    }' "$out/size.txt"
echo
[ "${SIZES_ONLY:-0}" != 1 ] || exit 0

echo "## Search over 10,000 pages"
echo
echo "| query | connections | searches/s | mean (ms) | p50 (ms) | p99 (ms) |"
echo "|---|---|---|---|---|---|"
for q in "alpha+bravo" "page+9999" "nothing+matches+this"; do
    for c in 1 16; do
        set -- $(measure "$c" "$wide/search?q=$q" "search-$q-c$c")
        echo "| $q | $c | $1 | $2 | $3 | $4 |"
    done
done
echo

echo "## Saves and history (each round: $rounds saves, $((rounds / 10)) histories, one after another; three rounds)"
echo
: >"$out/saves.txt"
: >"$out/history.txt"
start busy "$lorvan" --wiki "$out/busy" serve --listen 127.0.0.1:0
busy=$url
for round in 1 2 3; do
    "$build/bench/lorvan_web_timing" "$out/small" "${small##*:}" "$rounds" >>"$out/saves.txt"
    "$build/bench/lorvan_web_timing" "$out/busy" "${busy##*:}" $((rounds / 10)) history >>"$out/history.txt"
done
cat "$out/saves.txt" "$out/history.txt" | awk '
    { sum[$1] += $2; n[$1]++; all[$1] = all[$1] " " $2 }
    END {
        lib = sum["save_library"] / n["save_library"]
        put = sum["save_put"] / n["save_put"]
        form = sum["save_form"] / n["save_form"]
        hl = sum["history_library"] / n["history_library"]
        hh = sum["history_http"] / n["history_http"]
        print "| operation | mean (ms) | rounds (ms) | ratio to the library |"
        print "|---|---|---|---|"
        printf "| lorvan_save_page | %.3f |%s | 1.000 |\n", lib, all["save_library"]
        printf "| PUT /api/page (no If-Match) | %.3f |%s | %.3f |\n", put, all["save_put"], put / lib
        printf "| POST /edit (the form, with its base) | %.3f |%s | %.3f |\n", form, all["save_form"], form / lib
        printf "| lorvan_get_history_json, 1,000 commits | %.3f |%s | 1.000 |\n", hl, all["history_library"]
        printf "| GET /history/Home, 1,000 commits | %.3f |%s | %.3f |\n", hh, all["history_http"], hh / hl
    }'
