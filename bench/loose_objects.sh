#!/bin/sh
# Loose objects on a wiki of 10,000 pages in one folder: the size of .git and
# the time of `lorvan recent -n 50` after 125 saves, left loose and after
# `lorvan maintain` packed them, then after a second round of saves and
# maintenance, with the time of each maintenance step.
#
#   sh bench/loose_objects.sh LORVAN LORVAN_LARGE_WIKI [DIR]
#
# LORVAN_LARGE_WIKI is bench/large_wiki.cpp's program; DIR keeps the built
# wiki between runs (default: a new temporary directory).
set -eu
lorvan=$1
builder=$2
dir=${3:-$(mktemp -d)}
saves=${SAVES:-125}
[ -d "$dir/base/.git" ] || "$builder" build "$dir/base" >/dev/null
rm -rf "$dir/wiki"
cp -a "$dir/base" "$dir/wiki"
wiki=$dir/wiki

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# The median of 7 runs of `lorvan recent -n 50`, in milliseconds.
recent_ms() {
    for run in 1 2 3 4 5 6 7; do
        start=$(now_ms)
        "$lorvan" --wiki "$wiki" recent -n 50 >/dev/null
        echo $(($(now_ms) - start))
    done | sort -n | sed -n 4p
}
report() {
    loose=$(git -C "$wiki" count-objects -v | sed -n 's/^count: //p')
    packs=$(git -C "$wiki" count-objects -v | sed -n 's/^packs: //p')
    echo "| $1 | $(du -sb "$wiki/.git" | cut -f1 | awk '{ printf "%.1f", $1 / 1e6 }') MB | $loose | $packs | $(recent_ms) ms |"
}

echo "| state | .git | loose objects | packs | recent -n 50 |"
echo "|---|---|---|---|---|"
# A maintained wiki to start from: one pack, the commit-graph written.
"$lorvan" --wiki "$wiki" maintain >"$dir/maintain-first.txt"
report "maintained, before the saves"
i=0
start=$(now_ms)
while [ $i -lt "$saves" ]; do
    i=$((i + 1))
    printf 'Edit %d\n' $i | "$lorvan" --wiki "$wiki" save "$(printf 'Page-%05d' $((i * 79 % 10000)))" >/dev/null
done
save_ms=$((($(now_ms) - start) / saves))
report "after $saves saves, loose"
"$lorvan" --wiki "$wiki" maintain >"$dir/maintain.txt"
report "after lorvan maintain"
# A second round: the new pack rolls up with the last one, or stays beside it.
i=0
while [ $i -lt "$saves" ]; do
    i=$((i + 1))
    printf 'More %d\n' $i | "$lorvan" --wiki "$wiki" save "$(printf 'Page-%05d' $((i * 83 % 10000)))" >/dev/null
done
"$lorvan" --wiki "$wiki" maintain >"$dir/maintain-second.txt"
report "$saves saves more, after lorvan maintain"
"$lorvan" --wiki "$wiki" maintain >"$dir/maintain-nothing.txt"
echo
echo "lorvan maintain with nothing new: $(sed -n 's/^total: *//p' "$dir/maintain-nothing.txt")"
echo "one save: about $save_ms ms"
echo "lorvan maintain after the saves, then after the second round:"
sed 's/^/    /' "$dir/maintain.txt" "$dir/maintain-second.txt"
