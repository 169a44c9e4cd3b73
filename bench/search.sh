#!/bin/sh
# The search index and the heavy views on a large wiki: builds in Release,
# makes the wiki with git fast-import (bench/search_wiki.py: PAGES pages,
# COMMITS commits, a tenth of them on the page Busy), runs `lorvan
# maintain` on it, then bench/search_bench.cpp, which prints the tables of
# docs/web.md's section on search.
#
#   sh bench/search.sh         (BUILD, OUT, PAGES=10000, COMMITS=10000, SEARCH_SECONDS=5)
set -eu
source=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$source/build-bench}
out=${OUT:-$build/search}
pages=${PAGES:-10000}
commits=${COMMITS:-10000}
seconds=${SEARCH_SECONDS:-5}

cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLORVAN_BUILD_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
lorvan=$build/tools/lorvan
rm -rf "$out"
mkdir -p "$out/home"
export HOME="$out/home" GIT_CONFIG_NOSYSTEM=1
wiki="$out/wiki-$pages-$commits"
start=$(date +%s)
/usr/bin/python3 "$source/bench/search_wiki.py" "$lorvan" "$wiki" "$pages" "$commits"
"$lorvan" --wiki "$wiki" maintain >/dev/null
echo "(the wiki of $pages pages and $commits commits took $(($(date +%s) - start)) s to make and maintain)"
echo
"$build/bench/lorvan_search_bench" "$lorvan" "$wiki" "$seconds"
