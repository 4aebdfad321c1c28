#!/usr/bin/env bash
# `make test` after the build: ctest, the list of skipped tests, then the fuzz targets for a
# few seconds each. The run keeps to the build folder: its HOME, XDG folders, temporary files
# and session bus live in <build>/test-env, made afresh and removed at the end; afterwards
# scripts/own_leftovers.sh fails the run if anything of ours turned up in the user's HOME or
# in /tmp all the same.
#   test_run.sh BUILD_DIR JOBS FUZZ_SECONDS
set -u
build=$(cd "${1:?usage: test_run.sh BUILD_DIR JOBS FUZZ_SECONDS}" && pwd)
jobs=${2:-$(nproc)}
fuzz_seconds=${3:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
env_dir="$build/test-env"

export QUARLO_USER_HOME="$HOME"
snapshot=$(mktemp -d "$build/.leftovers-XXXXXX")
bash "$root/scripts/own_leftovers.sh" list "$snapshot/before"

rm -rf "$env_dir"
mkdir -p "$env_dir"/{home,config,cache,data,state,tmp}
install -d -m 0700 "$env_dir/runtime"
export HOME="$env_dir/home" XDG_CONFIG_HOME="$env_dir/config" XDG_CACHE_HOME="$env_dir/cache" \
  XDG_DATA_HOME="$env_dir/data" XDG_STATE_HOME="$env_dir/state" XDG_RUNTIME_DIR="$env_dir/runtime" \
  TMPDIR="$env_dir/tmp"
# One session bus of the run's own for the tests that bring none: not the user's desktop bus
# (the programs under test would show on the user's panel), and no bus started on demand
# (its socket lands in /tmp).
unset DBUS_SESSION_BUS_ADDRESS

status=0
(cd "$build" && "$root/tests/support/session_bus.sh" ctest --output-on-failure -j "$jobs" --timeout 600) || status=$?
bash "$root/scripts/skipped.sh" "$build"
if [ "$status" = 0 ]; then
  (cd "$root" && bash scripts/fuzz.sh "$fuzz_seconds") || status=$?
fi

rm -rf "$env_dir"
bash "$root/scripts/own_leftovers.sh" list "$snapshot/after"
bash "$root/scripts/own_leftovers.sh" compare "$snapshot/before" "$snapshot/after" || status=1
rm -rf "$snapshot"
exit $status
