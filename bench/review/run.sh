#!/usr/bin/env bash
# The review window's speed: a streamed piece on screen within a frame of
# being sent (1 KB and 100 KB answers), and "Ask Nuvrel" ready for typing
# within 100 ms. Turns the benchmark on in the Nuvrel build (BUILD, default
# build/), builds it there and runs it on the offscreen platform, or on the
# display in $DISPLAY with QT_QPA_PLATFORM=xcb.
#
# Usage: bench/review/run.sh          (RUNS=5 by default)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build="${BUILD:-$root/build}"
cmake -S "$root" -B "$build" -DNUVREL_BENCH_REVIEW=ON >/dev/null
cmake --build "$build" -j2 --target review_bench >/dev/null
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
HOME="$home" XDG_CONFIG_HOME="$home/.config" NUVREL_API_KEY= "$build/bench/review/review_bench"
