#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes abi/libmalloc_internal.abi, the record of the binary interface
# that the test abi_record compares the built library with, from the
# default build (which has debug information). The record holds no paths,
# no source lines, and type ids that are hashes of the types rather than
# their order of appearance, so two builds of one commit give the same
# record and a second regeneration is a no-op. It also holds the internal
# types the debug information reaches, which abidiff does not compare, so
# a change that leaves the interface alone still rewrites the types it
# added or removed, and the order of the sources places the std block.
# Undefined symbols (the functions of libc and of the outside components
# it calls) are left out: they are not its interface.
# Usage: abi/regenerate.sh [LIBRARY]   (default build/default/base/libmalloc_internal.so)
set -euo pipefail
cd "$(dirname "$0")/.."
lib=${1:-build/default/base/libmalloc_internal.so}
command -v abidw >/dev/null ||
  { echo "abi/regenerate.sh: needs abidw: apt-get install abigail-tools" >&2; exit 1; }
[[ -f $lib ]] || { echo "abi/regenerate.sh: no $lib: cmake --workflow --preset default" >&2; exit 1; }
abidw --no-corpus-path --no-comp-dir-path --short-locs --no-show-locs --type-id-style hash \
  --drop-undefined-syms \
  --out-file abi/libmalloc_internal.abi "$lib"
echo "wrote abi/libmalloc_internal.abi"
