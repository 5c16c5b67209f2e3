#!/usr/bin/env bash
# Startup benchmark: time from exec to the tray icon being docked (stamped
# from the X server's events by embed_watcher.cpp), resident memory IDLE s
# after start, and resident memory AFTER s after one processing run (a
# notification and a sound included), for Nuvrel and its floors built with
# the same compiler and build type: minimal_tray.cpp (start-up and idle) and
# used_tray.cpp (the same after one request with QNetworkAccessManager and one
# notification). CopyQ from Debian is measured beside them for start-up and
# idle memory. Rounds are interleaved; each figure is printed as its median
# with min-max and the number of rounds. Runs in a private desktop (Xvfb, a
# D-Bus session, a keyring, a PulseAudio null sink and trayer as the XEmbed
# tray) made by scripts/test-desktop.sh.
#
# Each goal is printed beside its ratio with "ok" or "over"; an "ok" needs
# at least 9 counted rounds.
#
# Usage: bench/startup/run.sh            (RUNS=9 IDLE=10 AFTER=10 by default)
#        RUNS=11 NUVREL=build-rel/nuvrel bench/startup/run.sh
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
  USED="$minimal_build/used_tray"
  WATCHER="$minimal_build/embed_watcher"
  MOCK="$(dirname "$NUVREL")/tests/support/mock-llm-server"
  notify="$(dirname "$NUVREL")/tests/support/fake-notification-server"
  for helper in "$MOCK" "$notify"; do
    if [ ! -x "$helper" ]; then
      echo "No $helper: build it first (cmake --build build --target $(basename "$helper"))." >&2
      exit 1
    fi
  done
  export NUVREL_FAKE_NOTIFY="$notify"

  # CopyQ only for this benchmark; the program itself never needs it.
  if [ "${COPYQ:-1}" != "0" ] && ! command -v copyq >/dev/null 2>&1; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing copyq for the comparison..." >&2
    $sudo apt-get install -y -qq --no-install-recommends copyq >/dev/null 2>&1 ||
      echo "warning: copyq could not be installed; it is left out." >&2
  fi

  export NUVREL MINIMAL USED WATCHER MOCK
  NUVREL_TEST_TRAY=1 exec "$root/scripts/test-desktop.sh" "$0" "$@"
fi

# ---- Inside the private desktop ----
RUNS=${RUNS:-9}
IDLE=${IDLE:-10}
AFTER=${AFTER:-10}
work="$NUVREL_TEST_TMP/bench"
mkdir -p "$work"

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# The watcher has exited, so a program that ends is nobody's child: a zombie
# until something reaps it counts as ended.
ended() { [ ! -e "/proc/$1/stat" ] || [ "$(sed 's/.*) //' "/proc/$1/stat" | cut -d' ' -f1)" = Z ]; }
# Waits up to 10 s for PID to end, then kills it.
finish() {
  local pid=$1
  for _ in $(seq 1 200); do ended "$pid" && return 0; sleep 0.05; done
  kill "$pid" 2>/dev/null || true
}
# Waits until the tray is empty again, so the next start docks anew.
tray_empty() {
  for _ in $(seq 1 200); do
    [ "$(xwininfo -root -tree | grep -c '("' || true)" -le "$tray_windows" ] && return 0
    sleep 0.05
  done
}

# The language-model service, the key in the keyring, the text a run sends.
"$MOCK" --answer "Mock answer for the startup benchmark" >"$work/mock.log" 2>&1 &
mock_pid=$!
trap 'kill $mock_pid 2>/dev/null || true' EXIT
for _ in $(seq 1 200); do grep -q "listening on" "$work/mock.log" && break; sleep 0.05; done
mock_url=$(sed -n 's/.*listening on //p' "$work/mock.log")
[ -n "$mock_url" ] || { echo "the mock server did not start" >&2; exit 1; }
printf '%s' "sk-bench-not-a-real-key" |
  secret-tool store --label=Nuvrel service nuvrel account apiKey
text=$(head -c 1024 /dev/zero | tr '\0' 'x')
tray_windows=$(xwininfo -root -tree | grep -c '("' || true)

# start NAME: starts the program through the watcher; sets pid and ms.
start() {
  local name=$1 line
  shift
  if ! line=$("$WATCHER" "$work/$name.log" "$@"); then
    cat "$work/$name.log" >&2
    return 1
  fi
  pid=${line% *}
  ms=${line#* }
}
# use NAME TRIGGER: one processing run of 1 KB; waits for the answer.
use() {
  printf '%s' "$text" | xclip -selection clipboard -i
  eval "$2" >/dev/null 2>&1
  for _ in $(seq 1 400); do
    xclip -selection clipboard -o 2>/dev/null | grep -q "Mock answer" && return 0
    sleep 0.05
  done
  echo "$1: no answer on the clipboard after 20 s" >&2
  return 1
}

programs=(minimal nuvrel used)
[ "${COPYQ:-1}" != "0" ] && command -v copyq >/dev/null 2>&1 && programs+=(copyq)
declare -A times idle after

# Rounds go through every program in turn, so a change in the machine's load
# falls on all of them alike. Round 0 is a warm-up (cold caches, a first
# start's setup) and is not counted. Each program keeps its own settings
# folders across its rounds.
for run in $(seq 0 "$RUNS"); do
  for program in "${programs[@]}"; do
    mkdir -p "$work/$program/config" "$work/$program/data"
    export XDG_CONFIG_HOME="$work/$program/config" XDG_DATA_HOME="$work/$program/data"
    case $program in
      minimal) start minimal "$MINIMAL" ;;
      nuvrel)  NUVREL_OPENAI_BASE_URL=$mock_url start nuvrel "$NUVREL" ;;
      used)    start used "$USED" "$mock_url/v1/chat/completions" ;;
      copyq)   start copyq copyq ;;
    esac
    sleep "$IDLE"
    kib=$(rss_kib "$pid")
    used_kib=""
    case $program in
      nuvrel) use nuvrel "'$NUVREL' --process" ;;
      used)   use used "kill -USR1 $pid" ;;
    esac
    if [ "$program" = nuvrel ] || [ "$program" = used ]; then
      sleep "$AFTER"
      used_kib=$(rss_kib "$pid")
      # SMAPS=PREFIX keeps each reading's mappings, to see where the memory is.
      [ -n "${SMAPS:-}" ] && cp "/proc/$pid/smaps" "$SMAPS.$program.$run"
    fi
    case $program in
      nuvrel) "$NUVREL" --quit >/dev/null 2>&1 || true ;;
      copyq)  copyq exit >/dev/null 2>&1 || true ;;
      *)      kill "$pid" ;;
    esac
    finish "$pid"
    tray_empty
    unset XDG_CONFIG_HOME XDG_DATA_HOME
    [ "$run" -eq 0 ] && continue
    times[$program]+="$ms "
    idle[$program]+="$kib "
    [ -n "$used_kib" ] && after[$program]+="$used_kib "
    echo "  round $run $program: $ms ms, $kib KiB idle${used_kib:+, $used_kib KiB after use}" >&2
  done
done

# "median min max n" of the numbers on standard input.
stats() { sort -g | awk '{ a[NR] = $1 } END { m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; print m, a[1], a[NR], NR }'; }
# figure NUMBERS SCALE UNIT: "median (min-max) UNIT"
figure() { printf '%s\n' $1 | stats | awk -v s="$2" -v u="$3" '{ printf "%.1f (%.1f-%.1f) %s", $1 / s, $2 / s, $3 / s, u }'; }
median_of() { printf '%s\n' $1 | stats | awk '{ print $1 }'; }

echo
echo "Medians (min-max) over $RUNS interleaved rounds after one warm-up round;"
echo "idle: $IDLE s after start; after use: $AFTER s after one 1 KB run."
printf '%-8s %-26s %-26s %-26s\n' program "start-up to docked" "RSS idle" "RSS after use"
for program in "${programs[@]}"; do
  printf '%-8s %-26s %-26s %-26s\n' "$program" "$(figure "${times[$program]}" 1 ms)" \
    "$(figure "${idle[$program]}" 1024 MiB)" \
    "$( [ -n "${after[$program]:-}" ] && figure "${after[$program]}" 1024 MiB || echo -)"
done
if [[ " ${programs[*]} " == *" copyq "* ]]; then
  awk -v t="$(median_of "${times[nuvrel]}")" -v m="$(median_of "${idle[nuvrel]}")" \
      -v tc="$(median_of "${times[copyq]}")" -v mc="$(median_of "${idle[copyq]}")" 'BEGIN {
    printf "\nnuvrel / copyq: start-up %.2fx, RSS idle %.2fx\n", t / tc, m / mc }'
fi
echo
echo "Goals (ratio of medians, same rounds; an ok needs at least 9 rounds):"
goal() { # WHAT VALUE FLOOR LIMIT FLOOR-NAME
  awk -v w="$1" -v v="$2" -v f="$3" -v l="$4" -v n="$5" -v r="$RUNS" 'BEGIN {
    x = v / f; verdict = x <= l ? (r >= 9 ? "ok" : "ok, but under 9 rounds: not a verdict") : "over"
    printf "%-26s %6.2fx of %-12s goal <= %.2fx  %s\n", w, x, n, l, verdict }'
}
goal "start-up to docked" "$(median_of "${times[nuvrel]}")" "$(median_of "${times[minimal]}")" 1.10 minimal_tray
goal "RSS idle after start" "$(median_of "${idle[nuvrel]}")" "$(median_of "${idle[minimal]}")" 1.10 minimal_tray
goal "RSS $AFTER s after one run" "$(median_of "${after[nuvrel]}")" "$(median_of "${after[used]}")" 1.15 used_tray
