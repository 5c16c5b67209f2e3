#!/usr/bin/env bash
# Processing benchmark: our own time on each side of the language-model
# service (trigger -> first request byte, last answer byte -> clipboard)
# against a bare Qt program doing the same clipboard read and write (the
# floor, clipboard_floor.cpp), in interleaved rounds, for 1 KB and 1 MB
# texts, and the CPU time and wake-ups of the idle program with auto mode off
# and on beside the floor's. Each goal is printed beside its figure, its ratio
# to the floor and the bound that decided, with "ok" or "over". Runs the real
# program in a private desktop made by scripts/test-desktop.sh (its key in
# that desktop's keyring, its sounds into a PulseAudio null sink).
#
# Usage: bench/processing/run.sh            (RUNS=15 IDLE=60 by default)
#        RUNS=20 IDLE=10 NUVREL=build-rel/nuvrel bench/processing/run.sh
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
  case "$build_type" in
    Debug|"") echo "warning: $NUVREL is a ${build_type:-default} build; measure a release build (make build)." >&2 ;;
  esac

  # XTEST for the key presses: only this benchmark needs it.
  if ! pkg-config --exists xcb-xtest; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing libxcb-xtest0-dev for the benchmark..." >&2
    $sudo apt-get install -y -qq --no-install-recommends libxcb-xtest0-dev >/dev/null
  fi
  bench_build="$build/bench-processing"
  cmake -S "$here" -B "$bench_build" -DCMAKE_BUILD_TYPE="${build_type:-RelWithDebInfo}" >/dev/null
  cmake --build "$bench_build" >/dev/null

  notify="$build/tests/support/fake-notification-server"
  if [ -x "$notify" ]; then
    export NUVREL_FAKE_NOTIFY="$notify"
  else
    echo "warning: no fake notification server in $build; notifications go nowhere." >&2
  fi
  export NUVREL BENCH="$bench_build/processing_bench" CLIPBOARD_FLOOR="$bench_build/clipboard_floor"
  # With a tray, as a user has: without one the program looks for a tray
  # every 2 s, which would count as idle wake-ups no user pays.
  NUVREL_TEST_TRAY=1 exec "$root/scripts/test-desktop.sh" "$0" "$@"
fi

# ---- Inside the private desktop ----
command -v curl >/dev/null || { echo "curl is missing (scripts/install-deps.sh)" >&2; exit 1; }
"$BENCH"
