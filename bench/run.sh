#!/usr/bin/env bash
# Runs the benchmarks against the build folder given as $1 (default: build). Benchmarks report
# figures and ratios against a peer measured in the same run; they never fail.
#
# Sizes, each an environment setting of `make bench`:
#   QUARLO_BENCH_MIB        download and HTTP file size in MiB (default 1024)
#   QUARLO_BENCH_PHOTOS     photos the picture benchmark makes and reads (default 2000)
#   QUARLO_RELAY_BENCH_MIB  relay download size in MiB (default 64)
#   QUARLO_UDT_BENCH_MIB    UDT download size in MiB (default 256)
#   QUARLO_BENCH_BASELINE   another build folder: each of download, HTTP and relay runs that
#                           build's service, then this one's, for before/after figures
#
# One Ctrl-C (or SIGTERM, or a closed terminal) ends the whole run: the running benchmark ends
# what it started, and no later one starts. Every benchmark keeps its files in a folder of the
# run's own, removed at the end.
BUILD_DIR=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac

SCRATCH=$(mktemp -d "${TMPDIR:-$BUILD_DIR}/quarlo-bench-run-XXXXXX") || exit 1
export TMPDIR="$SCRATCH"
stopped=""
child=""
on_signal() {
  stopped=$1
  # A signal sent to this script alone reaches the running benchmark too (Ctrl-C reaches both).
  [ -n "$child" ] && kill -TERM "$child" 2>/dev/null
}
trap 'on_signal INT' INT
trap 'on_signal TERM' TERM
trap 'on_signal HUP' HUP
trap 'rm -rf "$SCRATCH"' EXIT

finish() {
  if [ -n "$stopped" ]; then
    echo "make bench: stopped by SIG$stopped; the benchmarks after this one did not run."
    rm -rf "$SCRATCH"
    trap - EXIT
    exit 130
  fi
}

# run WHAT PROGRAM [ARG...]: one benchmark, in the background so that this script can pass a
# signal on while it waits.
run() {
  local what=$1 status
  shift
  finish
  if [ ! -x "$1" ]; then
    echo "$what benchmark not built (tests disabled?): $1"
    return
  fi
  [ -n "${QUARLO_BENCH_BASELINE:-}" ] || echo "=== $what benchmark"
  "$@" &
  child=$!
  # wait returns early when a trapped signal comes: wait again until the benchmark is gone.
  while wait "$child"; status=$?; kill -0 "$child" 2>/dev/null; do :; done
  child=""
  [ "$status" = 0 ] || [ -n "$stopped" ] || echo "$what benchmark ended with status $status"
  finish
}

if [ -n "${QUARLO_BENCH_BASELINE:-}" ]; then
  for bench in download_bench http_bench relay_bench; do
    case $bench in
      download_bench) args=${QUARLO_BENCH_MIB:-1024} ;;
      http_bench) args=${QUARLO_BENCH_MIB:-1024} ;;
      relay_bench) args=${QUARLO_RELAY_BENCH_MIB:-64} ;;
    esac
    for side in "$QUARLO_BENCH_BASELINE" "$BUILD_DIR"; do
      finish
      echo "=== $bench, service of $side (load $(cut -d' ' -f1-3 /proc/loadavg))"
      QUARLO_BENCH_SERVICE_BUILD=$side run "$bench" "$BUILD_DIR/bench/$bench" $args
    done
  done
  exit 0
fi

run download "$BUILD_DIR/bench/download_bench" "${QUARLO_BENCH_MIB:-1024}"
run http "$BUILD_DIR/bench/http_bench" "${QUARLO_BENCH_MIB:-1024}"
run fairness "$BUILD_DIR/bench/fair_bench"
run picture "$BUILD_DIR/bench/picture_bench" "${QUARLO_BENCH_PHOTOS:-2000}"
run relay "$BUILD_DIR/bench/relay_bench" "${QUARLO_RELAY_BENCH_MIB:-64}"
run udt "$BUILD_DIR/bench/udt_bench" "${QUARLO_UDT_BENCH_MIB:-256}"
exit 0
