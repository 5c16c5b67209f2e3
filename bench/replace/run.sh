#!/usr/bin/env bash
# Replacing a selection: key release -> selection taken, answer -> in the
# target, and the user's clipboard back after the paste, as medians of
# ROUNDS rounds (9 by default) on a private desktop (scripts/test-desktop.sh)
# with a real Qt window as the target. Each goal is printed beside its figure
# with "ok" or "over".
#
# Usage: bench/replace/run.sh [BUILD_DIR]     (ROUNDS=15 for more rounds)
# WM=openbox runs it under openbox, WM=kwin under KDE's X11 window manager
# (kwin_x11, compositing off: Xvfb has no GL); SETTLE_MS and POLL_MS try
# other bounds (see replace_bench.cpp).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(realpath "${1:-$root/build}")
cmake --build "$build" -j2 --target replace_bench replace_target >/dev/null
case "${WM:-}" in
  openbox) wm='openbox --sm-disable' ;;
  kwin) wm='KWIN_COMPOSE=N kwin_x11 --replace' ;;
  '') wm= ;;
  *) echo "WM is openbox, kwin or unset" >&2; exit 2 ;;
esac
if [ -n "$wm" ]; then
  # The window manager first, then the bench, in the same private desktop.
  exec "$root/scripts/test-desktop.sh" sh -c "$wm"' >/dev/null 2>&1 & wm=$!
    for i in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break; sleep 0.1; done
    "$@"; status=$?; kill $wm; exit $status' bench "$build/bench/replace/replace_bench" \
    "$build/tests/platform/replace_target" "${ROUNDS:-9}"
fi
exec "$root/scripts/test-desktop.sh" "$build/bench/replace/replace_bench" \
  "$build/tests/platform/replace_target" "${ROUNDS:-9}"
