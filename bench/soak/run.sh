#!/usr/bin/env bash
# Soak benchmark: 1,000 runs of a 1 KB text back to back against the mock
# language-model server, then 100 runs of 1 MB, through the remote command;
# the program's resident memory before and after, each read right after
# malloc_trim(0) (called from outside with gdb, so the program carries no
# hook for it). Runs the real program in a private desktop made by
# scripts/test-desktop.sh.
#
# Usage: bench/soak/run.sh
#        SMALL_RUNS=200 LARGE_RUNS=20 NUVREL=build-rel/nuvrel bench/soak/run.sh
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

if [ "${NUVREL_IN_TEST_DESKTOP:-}" != "1" ]; then
  NUVREL=$(realpath "${NUVREL:-$root/build/nuvrel}")
  if [ ! -x "$NUVREL" ]; then
    echo "No Nuvrel at $NUVREL: build it first (make build)." >&2
    exit 1
  fi
  build=$(dirname "$NUVREL")
  build_type=RelWithDebInfo
  if [ -f "$build/CMakeCache.txt" ]; then
    build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
    if grep -q '^NUVREL_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
      echo "warning: $NUVREL is a sanitizer build; its figures mean little." >&2
    fi
  fi
  # gdb trims the program's heap from outside: only this benchmark needs it.
  if ! command -v gdb >/dev/null; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing gdb for the benchmark..." >&2
    $sudo apt-get install -y -qq --no-install-recommends gdb >/dev/null
  fi
  bench_build="$build/bench-soak"
  cmake -S "$here" -B "$bench_build" -DCMAKE_BUILD_TYPE="${build_type:-RelWithDebInfo}" >/dev/null
  cmake --build "$bench_build" >/dev/null
  export NUVREL BENCH="$bench_build/soak_bench"
  exec "$root/scripts/test-desktop.sh" "$0" "$@"
fi

# ---- Inside the private desktop ----
"$BENCH"
