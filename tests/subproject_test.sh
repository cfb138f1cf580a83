#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configures, builds and runs the caller's project in tests/subproject with
# this source tree as a subproject, taken as MODE says (FetchContent or
# add_subdirectory). GoogleTest and Google Benchmark are hidden from CMake's
# search, as on a machine without them, and CI=true is set, as in a
# caller's CI.
set -euo pipefail
source_tree=${1:?usage: subproject_test.sh SOURCE_TREE MODE}
mode=${2:?usage: subproject_test.sh SOURCE_TREE MODE}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
CI=true cmake -S "$source_tree/tests/subproject" -B "$tmp/build" -G Ninja \
  -DMALLOC_INTERNAL_USE="$mode" -DMALLOC_INTERNAL_SOURCE="$source_tree" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  -DCMAKE_CXX_COMPILER=g++ >"$tmp/configure.log" 2>&1 ||
  { cat "$tmp/configure.log"; exit 1; }
cmake --build "$tmp/build" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; exit 1; }
built=$(cd "$tmp/build" && find . -name '*.so*' -o -type f -executable -name 'caller' | sort | tr '\n' ' ')
echo "built: $built"
"$tmp/build/caller"
