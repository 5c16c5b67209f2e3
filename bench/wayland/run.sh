#!/usr/bin/env bash
# The Wayland clipboard's cost beside the X11 one: trigger (`nuvrel --process`)
# → request and answer (the mock server on 127.0.0.1 answers at once) → the
# answer readable by another program (wl-paste on Wayland, xclip on X11), for
# 1 KB and 1 MB texts. Wayland: a headless compositor (COMPOSITOR=kwin by
# default, or sway) with a native Wayland window focused; X11: the private
# Xvfb desktop. RUNS rounds each (15 by default), medians and 90th
# percentiles. Needs a build (BUILD, default build/) with its tests.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
export NUVREL_BENCH_BUILD="${BUILD:-$root/build}"
export RUNS="${RUNS:-15}"
compositor="${COMPOSITOR:-kwin}"
measure="$root/bench/wayland/measure.py"

echo "== X11 (Xvfb) =="
env -u WAYLAND_DISPLAY NUVREL_BENCH_SIDE=x11 "$root/scripts/test-desktop.sh" python3 "$measure" | tee /tmp/nuvrel-bench-x11.txt
echo "== Wayland ($compositor, data-control) =="
NUVREL_BENCH_SIDE=wayland "$root/scripts/test-wayland.sh" "$compositor" python3 "$measure" | tee /tmp/nuvrel-bench-wayland.txt
python3 - /tmp/nuvrel-bench-x11.txt /tmp/nuvrel-bench-wayland.txt <<'PY'
import sys
def read(path):
    return {l.split()[0]: float(l.split()[1]) for l in open(path) if l.startswith("median")}
x11, wl = read(sys.argv[1]), read(sys.argv[2])
for key in sorted(x11):
    ratio = wl[key] / x11[key]
    print(f"{key}: Wayland {wl[key]:.1f} ms, X11 {x11[key]:.1f} ms, {ratio:.2f}x "
          f"({'ok' if ratio <= 1.5 else 'over'}: goal 1.5x)")
PY
