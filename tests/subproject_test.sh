#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configures, builds and runs the caller's project in tests/subproject with
# this source tree as a subproject, taken as MODE says (FetchContent or
# add_subdirectory). GoogleTest and Google Benchmark are hidden from CMake's
# search, as on a machine without them, and CI=true is set, as in a
# caller's CI. With "install" the caller sets MALLOC_INTERNAL_INSTALL=ON
# and installs into a temporary prefix: exactly the caller's program and
# the two shared objects must be installed, and the installed program must
# run from there, with no help from the environment.
set -euo pipefail
usage='usage: subproject_test.sh SOURCE_TREE MODE [install]'
source_tree=${1:?$usage}
mode=${2:?$usage}
install=${3:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
options=()
[[ $install == install ]] && options+=(-DMALLOC_INTERNAL_INSTALL=ON)
CI=true cmake -S "$source_tree/tests/subproject" -B "$tmp/build" -G Ninja \
  -DMALLOC_INTERNAL_USE="$mode" -DMALLOC_INTERNAL_SOURCE="$source_tree" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  -DCMAKE_CXX_COMPILER=g++ "${options[@]}" >"$tmp/configure.log" 2>&1 ||
  { cat "$tmp/configure.log"; exit 1; }
cmake --build "$tmp/build" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; exit 1; }
built=$(cd "$tmp/build" && find . -name '*.so*' -o -type f -executable -name 'caller' | sort | tr '\n' ' ')
echo "built: $built"
"$tmp/build/caller"
[[ $install == install ]] || exit 0

prefix=$tmp/prefix
cmake --install "$tmp/build" --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log"; exit 1; }
installed=$(cd "$prefix" && find . ! -type d | sort)
expected=$(sort <<'LIST'
./bin/caller
./lib/libmalloc_internal.so.0
./lib/libmalloc_internal.so.0.1.0
./lib/libmalloc_internal_standins.so.0
./lib/libmalloc_internal_standins.so.0.1.0
LIST
)
if [[ $installed != "$expected" ]]; then
  echo "FAIL: installed files (< expected, > installed):"
  diff <(echo "$expected") <(echo "$installed") || true
  exit 1
fi
echo "installed: $(echo "$installed" | tr '\n' ' ')"
# The build tree is gone, so only the installed program's RUNPATH can
# lead the loader to the libraries.
rm -rf "$tmp/build"
env -u LD_LIBRARY_PATH "$prefix/bin/caller"
