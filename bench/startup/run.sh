#!/usr/bin/env bash
# Startup benchmark: time from exec to the tray icon being docked, and
# resident memory after 10 s idle, for Nuvrel, for a minimal Qt tray program
# built with the same compiler and build type (the floor), and for CopyQ from
# Debian (a well-known Qt tray utility). Medians over repeated runs, printed
# with ratios. Runs in a private desktop (Xvfb, a D-Bus session, a keyring and
# trayer as the XEmbed tray) made by scripts/test-desktop.sh.
#
# Each goal (Nuvrel within 1.10x of the minimal program on both figures) is
# printed beside its ratio with "ok" or "over".
#
# Usage: bench/startup/run.sh            (RUNS=7 IDLE=10 by default)
#        RUNS=9 NUVREL=build-rel/nuvrel bench/startup/run.sh
#        COPYQ=0 bench/startup/run.sh    (without CopyQ)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

if [ "${NUVREL_IN_TEST_DESKTOP:-}" != "1" ]; then
  NUVREL=$(realpath "${NUVREL:-$root/build/nuvrel}")
  if [ ! -x "$NUVREL" ]; then
    echo "No Nuvrel at $NUVREL: build it first (make build)." >&2
    exit 1
  fi
  cache="$(dirname "$NUVREL")/CMakeCache.txt"
  build_type=RelWithDebInfo
  compiler=""
  if [ -f "$cache" ]; then
    build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$cache")
    compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$cache")
    if grep -q '^NUVREL_SANITIZE:BOOL=ON' "$cache"; then
      echo "warning: $NUVREL is a sanitizer build; its figures mean little." >&2
    fi
  fi
  case "$build_type" in
    Debug|"") echo "warning: $NUVREL is a ${build_type:-default} build; measure a release build (make build)." >&2 ;;
  esac

  # The floor, with the same compiler and build type.
  minimal_build="$(dirname "$NUVREL")/bench-minimal-tray"
  cmake -S "$here" -B "$minimal_build" -DCMAKE_BUILD_TYPE="${build_type:-RelWithDebInfo}" \
    ${compiler:+-DCMAKE_CXX_COMPILER="$compiler"} >/dev/null
  cmake --build "$minimal_build" >/dev/null
  MINIMAL="$minimal_build/minimal_tray"

  # CopyQ only for this benchmark; the program itself never needs it.
  if [ "${COPYQ:-1}" != "0" ] && ! command -v copyq >/dev/null 2>&1; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing copyq for the comparison..." >&2
    $sudo apt-get install -y -qq --no-install-recommends copyq >/dev/null 2>&1 ||
      echo "warning: copyq could not be installed; it is left out." >&2
  fi

  export NUVREL MINIMAL
  NUVREL_TEST_TRAY=1 exec "$root/scripts/test-desktop.sh" "$0" "$@"
fi

# ---- Inside the private desktop ----
RUNS=${RUNS:-7}
IDLE=${IDLE:-10}
work="$NUVREL_TEST_TMP/bench"
mkdir -p "$work"

panel=""
for w in $(xdotool search --class trayer); do
  if xwininfo -id "$w" | grep -q 'Map State: IsViewable'; then panel=$w; fi
done
if [ -z "$panel" ]; then echo "trayer did not start" >&2; exit 1; fi

# Windows with a class docked under the panel: the tray icons.
docked() { xwininfo -tree -id "$panel" | grep -c '("' || true; }
now_ns() { date +%s%N; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# measure NAME STOP-COMMAND COMMAND...: one run; prints "ms kib".
measure() {
  local name=$1 stop=$2
  shift 2
  local before start pid end ms kib
  before=$(docked)
  start=$(now_ns)
  "$@" >"$work/$name.log" 2>&1 &
  pid=$!
  while [ "$(docked)" -le "$before" ]; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$name exited before its icon docked:" >&2
      cat "$work/$name.log" >&2
      return 1
    fi
    if [ $(( ($(now_ns) - start) / 1000000 )) -gt 20000 ]; then
      echo "$name: no tray icon after 20 s" >&2
      kill "$pid"
      return 1
    fi
  done
  end=$(now_ns)
  ms=$(( (end - start) / 100000 ))  # tenths of a millisecond
  sleep "$IDLE"
  kib=$(rss_kib "$pid")
  eval "$stop" >/dev/null 2>&1 || true
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  # The next run starts with an empty tray.
  for _ in $(seq 1 100); do [ "$(docked)" -le "$before" ] && break; sleep 0.05; done
  echo "$ms $kib"
}

median() { sort -n | awk '{ a[NR] = $1 } END { if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

declare -A startup memory times rss
programs=(minimal nuvrel)
[ "${COPYQ:-1}" != "0" ] && command -v copyq >/dev/null 2>&1 && programs+=(copyq)

# Rounds go through every program in turn, so a change in the machine's load
# falls on all of them alike. Run 0 of each is a warm-up (cold caches, a first
# start's setup) and is not counted. Each program keeps its own settings
# folders across its runs.
for run in $(seq 0 "$RUNS"); do
  for program in "${programs[@]}"; do
    settings="XDG_CONFIG_HOME=$work/$program/config XDG_DATA_HOME=$work/$program/data"
    mkdir -p "$work/$program/config" "$work/$program/data"
    case $program in
      minimal) result=$(measure minimal "kill \$pid" env $settings "$MINIMAL") ;;
      nuvrel)  result=$(measure nuvrel "env $settings '$NUVREL' --quit" env $settings "$NUVREL") ;;
      copyq)   result=$(measure copyq "env $settings copyq exit" env $settings copyq) ;;
    esac
    [ "$run" -eq 0 ] && continue
    times[$program]+="${result% *} "
    rss[$program]+="${result#* } "
    echo "  run $run $program: $(awk -v t="${result% *}" 'BEGIN { printf "%.1f", t / 10 }') ms, ${result#* } KiB" >&2
  done
done
for program in "${programs[@]}"; do
  startup[$program]=$(printf '%s\n' ${times[$program]} | median)
  memory[$program]=$(printf '%s\n' ${rss[$program]} | median)
done

echo
echo "Medians over $RUNS runs (after one warm-up run each), $IDLE s idle for memory:"
printf '%-10s %14s %12s %16s %14s\n' program "startup (ms)" "RSS (MiB)" "startup ratio" "RSS ratio"
for program in "${programs[@]}"; do
  awk -v p="$program" -v t="${startup[$program]}" -v m="${memory[$program]}" \
      -v t0="${startup[minimal]}" -v m0="${memory[minimal]}" 'BEGIN {
    printf "%-10s %14.1f %12.1f %15.2fx %13.2fx\n", p, t / 10, m / 1024, t / t0, m / m0 }'
done
if [ -n "${startup[copyq]:-}" ]; then
  awk -v t="${startup[nuvrel]}" -v m="${memory[nuvrel]}" -v tc="${startup[copyq]}" -v mc="${memory[copyq]}" 'BEGIN {
    printf "\nnuvrel / copyq: startup %.2fx, RSS %.2fx\n", t / tc, m / mc }'
fi
echo
echo "Goals (ratio of medians against the minimal Qt tray program, same rounds):"
awk -v t="${startup[nuvrel]}" -v m="${memory[nuvrel]}" -v t0="${startup[minimal]}" -v m0="${memory[minimal]}" 'BEGIN {
  r = t / t0; printf "%-30s %6.2fx  goal <= 1.10x  %s\n", "start-up to docked", r, (r <= 1.10 ? "ok" : "over")
  r = m / m0; printf "%-30s %6.2fx  goal <= 1.10x  %s\n", "RSS after idle", r, (r <= 1.10 ? "ok" : "over") }'
