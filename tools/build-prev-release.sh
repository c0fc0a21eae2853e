#!/usr/bin/env bash
# Builds the tarnwick executable of an earlier commit of this repository,
# once, for the tests that start the earlier release on a data folder this
# one left (as a rollback of the self-update does):
#   tools/build-prev-release.sh REPO COMMIT
# The sources come from the history (git archive) into
# REPO/.cache/prev-COMMIT, the build goes to its build folder, through ccache
# with the repository as CCACHE_BASEDIR, so that the files the commit shares
# with the tree at hand are cache hits. Every later run (the second build of
# CI, another ctest) finds it built and returns at once. A clone without the
# commit (a shallow one) gets a note saying so in that folder, read by the
# tests that then skip, and the build ends with success.
set -euo pipefail
repo=$(cd "$1" && pwd)
commit=$2
cache="$repo/.cache"
dir="$cache/prev-$commit"
bin="$dir/build/cmd/tarnwick/tarnwick"
mkdir -p "$cache"
# Two ctest runs side by side build it once.
exec 9>"$cache/prev-$commit.lock"
flock 9
if [[ -f "$dir/.built" && -x "$bin" ]]; then
  echo "the release of $commit is built already: $bin"
  exit 0
fi
rm -rf "$dir"
mkdir -p "$dir"
if ! git -C "$repo" cat-file -e "$commit^{commit}" 2>/dev/null; then
  why="commit $commit is not in the clone at $repo (a shallow clone? git fetch --unshallow)"
  echo "$why" >"$dir/.missing"
  {
    echo "********************************************************************"
    echo "* THE PREVIOUS RELEASE CANNOT BE BUILT: $why"
    echo "* The tests that start the previous release are skipped."
    echo "********************************************************************"
  } >&2
  exit 0
fi
git -C "$repo" archive "$commit" | tar -x -C "$dir"
export CCACHE_BASEDIR="$repo"
start=$(date +%s)
# The flags of ./test's build, so that what the two share is one cache entry.
cmake -S "$dir" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
cmake --build "$dir/build" -j"$(nproc)" --target tarnwick
touch "$dir/.built"
echo "the release of $commit built in $(($(date +%s) - start)) s: $bin"
