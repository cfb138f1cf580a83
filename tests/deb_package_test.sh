#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages from a Release build configured with the
# default install prefix (in a scratch directory), checks that every file of
# every package lies under /usr, shows their fields and contents, checks
# their dependencies, unpacks them into a scratch root and builds and runs
# the consumer against that root through find_package and pkg-config. Runs
# lintian on them when it is installed; its errors fail the test.
set -euo pipefail
source_tree=${1:?usage: deb_package_test.sh SOURCE_TREE}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake -S "$source_tree" -B "$tmp/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DMALLOC_INTERNAL_BUILD_TESTS=OFF -DMALLOC_INTERNAL_BUILD_BENCH=OFF \
  -DMALLOC_INTERNAL_BUILD_EXAMPLES=OFF >"$tmp/configure.log" 2>&1 ||
  { cat "$tmp/configure.log"; exit 1; }
grep -q '^CMAKE_INSTALL_PREFIX:PATH=/usr/local$' "$tmp/build/CMakeCache.txt" ||
  fail "the build was not configured with the default prefix"
cmake --build "$tmp/build" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; exit 1; }
(cd "$tmp/build" && cpack -B "$tmp/debs" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; exit 1; }

mapfile -t debs < <(find "$tmp/debs" -maxdepth 1 -name '*.deb' | sort)
((${#debs[@]} == 3)) || fail "expected 3 packages, got ${#debs[@]}"
declare -A depends
for deb in "${debs[@]}"; do
  name=$(dpkg-deb -f "$deb" Package)
  version=$(dpkg-deb -f "$deb" Version)
  depends[$name]=$(dpkg-deb -f "$deb" Depends)
  echo "== $name $version ($(basename "$deb"))"
  dpkg-deb -f "$deb" | sed "s/^/   /"
  dpkg-deb -c "$deb" | awk '{print "   ", $6, $7, $8}'
  outside=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v -e '^\./$' -e '^\./usr/' || true)
  [[ -z $outside ]] || fail "$name installs outside /usr: $outside"
  dpkg-deb -x "$deb" "$tmp/root"
done

runtime=libmalloc-internal0
standins=libmalloc-internal-standins0
dev=libmalloc-internal-dev
for p in $runtime $standins $dev; do
  [[ -v "depends[$p]" ]] || fail "no package $p"
done
# Computed by dpkg-shlibdeps from the shared objects: the C and C++ runtimes.
for p in $runtime $standins; do
  [[ ${depends[$p]} == *"libc6 (>="* ]] || fail "$p does not depend on libc6: ${depends[$p]}"
done
[[ ${depends[$runtime]} == *"libstdc++6"* ]] || fail "$runtime lacks libstdc++6: ${depends[$runtime]}"
# The library records no need of the stand-ins, and neither package asks
# for the other: a process may take the family's real components instead.
[[ ${depends[$runtime]} != *"$standins"* ]] || fail "$runtime depends on $standins"
# The development files need both shared objects of exactly this version.
for p in $runtime $standins; do
  [[ ${depends[$dev]} == *"$p (= $version)"* ]] || fail "$dev lacks '$p (= $version)': ${depends[$dev]}"
done
# Each runtime package tells packages built against it what to depend on.
for deb in "${debs[@]}"; do
  name=$(dpkg-deb -f "$deb" Package)
  [[ $name == "$dev" ]] && continue
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./shlibs | grep -q "$name (>= " ||
    fail "$name has no shlibs entry"
done

bash "$source_tree/tests/consumer/build_and_run.sh" "$tmp/root/usr" \
  "$source_tree/tests/consumer" "$tmp"

if command -v lintian >/dev/null; then
  echo "lintian:"
  lintian --fail-on error --allow-root --tag-display-limit 0 "${debs[@]}" || fail "lintian reported errors"
else
  echo "lintian is not installed: skipped"
fi
