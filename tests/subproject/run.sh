#!/bin/sh
# Builds tests/subproject, which takes lorvan in with add_subdirectory, and
# runs its consumer.
set -eu
source=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake -S "$source/tests/subproject" -B "$scratch/build" -DLORVAN_SOURCE="$source" >/dev/null
cmake --build "$scratch/build" -j4 >/dev/null
"$scratch/build/consumer" "$scratch"
echo "subproject: the library alone was built and ran"
