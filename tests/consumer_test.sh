#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, then builds and runs a
# project outside the tree against it: once through CMake's find_package,
# once through pkg-config.
set -euo pipefail
build=${1:?usage: consumer_test.sh BUILD_DIR CONSUMER_SOURCE_DIR}
source_dir=${2:?usage: consumer_test.sh BUILD_DIR CONSUMER_SOURCE_DIR}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
echo "installed:"
(cd "$tmp/prefix" && find . -type f -o -type l | sort | sed 's/^/  /')

echo "find_package:"
cmake -S "$source_dir" -B "$tmp/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/cmake" >/dev/null
"$tmp/cmake/consumer"

echo "pkg-config:"
pc_dir=$(dirname "$(find "$tmp/prefix" -name malloc_internal.pc)")
flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs malloc_internal malloc_internal_standins)
libdir=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --variable=libdir malloc_internal)
# shellcheck disable=SC2086
g++ -std=c++17 "$source_dir/consumer.cc" $flags -Wl,-rpath,"$libdir" -o "$tmp/consumer_pc"
"$tmp/consumer_pc"
