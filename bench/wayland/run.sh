#!/usr/bin/env bash
# The Wayland clipboard's cost beside the X11 one: trigger (`nuvrel --process`)
# → request and answer (the mock server on 127.0.0.1 answers at once) → the
# answer read whole by another program that was waiting for it, for 1 KB and
# 1 MB texts. One Nuvrel on the X11 clipboard (the private Xvfb desktop) and
# one on the Wayland clipboard (a headless compositor, COMPOSITOR=kwin by
# default or sway, with a native Wayland window focused), in alternating
# rounds: RUNS each (9 by default) after three warm-up rounds; medians with
# min and max. Needs a build (BUILD, default build/) with its tests.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
export NUVREL_BENCH_BUILD="${BUILD:-$root/build}"
export RUNS="${RUNS:-9}"
exec "$root/scripts/test-wayland.sh" "${COMPOSITOR:-kwin}" python3 "$root/bench/wayland/measure.py"
