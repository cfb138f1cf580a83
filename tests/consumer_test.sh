#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build tree into a temporary prefix, then builds and runs a
# project outside the tree against it.
set -euo pipefail
build=${1:?usage: consumer_test.sh BUILD_DIR CONSUMER_SOURCE_DIR}
source_dir=${2:?usage: consumer_test.sh BUILD_DIR CONSUMER_SOURCE_DIR}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
echo "installed:"
(cd "$tmp/prefix" && find . -type f -o -type l | sort | sed 's/^/  /')
bash "$source_dir/build_and_run.sh" "$tmp/prefix" "$source_dir" "$tmp"
