#!/bin/sh
# Installs the build into a temporary prefix and builds two consumers
# against the installed copy: C through pkg-config, C++ through find_package.
set -eu
build=$1
source=$2
version=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

libdir=$(dirname "$(find "$prefix" -name "liblorvan.so.$version" | head -n 1)")
test -f "$prefix/include/lorvan.h"
test -L "$libdir/liblorvan.so.1"
test -x "$prefix/bin/lorvan"
test -f "$prefix/share/man/man1/lorvan.1"
test -f "$prefix/share/bash-completion/completions/lorvan"
"$prefix/bin/lorvan" version

export PKG_CONFIG_PATH="$libdir/pkgconfig"
test "$(pkg-config --modversion lorvan)" = "$version"
cc -std=c11 -Wall -Wextra -Werror "$source/tests/install/consumer.c" -o "$scratch/c-consumer" \
    $(pkg-config --cflags --libs lorvan) -Wl,-rpath,"$libdir"
"$scratch/c-consumer" "$scratch"

cmake -S "$source/tests/install/cxx" -B "$scratch/cxx" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_RPATH="$libdir" >/dev/null
cmake --build "$scratch/cxx" >/dev/null
"$scratch/cxx/consumer" "$scratch"
echo "install: both consumers built and ran against $prefix"
