#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the consumer against the library under PREFIX: once
# through CMake's find_package, once through pkg-config.
# Usage: build_and_run.sh PREFIX CONSUMER_SOURCE_DIR SCRATCH_DIR
set -euo pipefail
prefix=${1:?usage: build_and_run.sh PREFIX CONSUMER_SOURCE_DIR SCRATCH_DIR}
source_dir=${2:?}
scratch=${3:?}

echo "find_package:"
cmake -S "$source_dir" -B "$scratch/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/cmake" >/dev/null
"$scratch/cmake/consumer"

echo "pkg-config:"
pc_dir=$(dirname "$(find "$prefix" -name malloc_internal.pc)")
flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs malloc_internal malloc_internal_standins)
libdir=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --variable=libdir malloc_internal)
# shellcheck disable=SC2086
g++ -std=c++17 "$source_dir/consumer.cc" $flags -Wl,-rpath,"$libdir" -o "$scratch/consumer_pc"
"$scratch/consumer_pc"
