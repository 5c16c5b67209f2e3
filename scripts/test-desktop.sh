#!/usr/bin/env bash
# Runs a command inside a private desktop made for tests:
#   - its own HOME, XDG dirs and XDG_RUNTIME_DIR in a temporary folder,
#   - an Xvfb X server on a free display,
#   - a private D-Bus session bus (dbus-run-session),
#   - an unlocked gnome-keyring (Secret Service) unless NUVREL_TEST_NO_KEYRING=1,
#     in which case the bus has no service directories at all, so nothing can
#     be started on demand and no Secret Service exists,
#   - a PulseAudio server on a null sink (PULSE_SERVER points at it; its log,
#     with every stream's properties, is $NUVREL_TEST_TMP/pulse.log) unless
#     NUVREL_TEST_NO_SOUND=1,
#   - the fake notification server when NUVREL_FAKE_NOTIFY is set to its path,
#   - an XEmbed tray (trayer) when NUVREL_TEST_TRAY=1, on a panel of the colour
#     NUVREL_TEST_TRAY_TINT (0xRRGGBB) when that is set.
# Everything it starts is ended when the command ends. Exit status: the command's,
# or 1 when a part it was asked for does not come up.
# Commands inside find this script in NUVREL_TEST_DESKTOP.
#
# Usage: scripts/test-desktop.sh COMMAND [ARGS...]
#        scripts/test-desktop.sh --tray [TINT]   (inside the desktop: runs the
#        test tray in the foreground, for a test that starts and stops trays)
set -euo pipefail

# The one test tray: 200x32 at the top right; a tint paints the panel.
run_tray() {
  local args=(--edge top --align right --widthtype pixel --width 200 --heighttype pixel --height 32)
  if [ -n "${1:-}" ]; then args+=(--transparent true --alpha 0 --tint "$1"); fi
  exec trayer "${args[@]}"
}

if [ "${1:-}" = "--tray" ]; then
  if [ "${NUVREL_IN_TEST_DESKTOP:-}" != "1" ]; then
    echo "test-desktop.sh: --tray runs inside the test desktop" >&2
    exit 2
  fi
  run_tray "${2:-}"
fi

if [ "${NUVREL_IN_TEST_DESKTOP:-}" != "1" ]; then
  # Sanitizer build: Qt's X11 start-up trips strict_string_checks inside
  # libxkbcommon-x11; tests/asan.supp names that library.
  if [ -n "${ASAN_OPTIONS:-}" ] && [[ "$ASAN_OPTIONS" != *suppressions=* ]]; then
    export ASAN_OPTIONS="$ASAN_OPTIONS:suppressions=$(cd "$(dirname "$0")/.." && pwd)/tests/asan.supp"
  fi
  tmp=$(mktemp -d /tmp/nuvrel-desktop.XXXXXX)
  cleanup() {
    if [ -n "${xvfb_pid:-}" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
    rm -rf "$tmp"
  }
  trap cleanup EXIT
  mkdir -p "$tmp/home" "$tmp/config" "$tmp/data" "$tmp/cache" "$tmp/runtime"
  chmod 700 "$tmp/runtime"

  # A free display. Xvfb's own choice (-displayfd alone) is not safe here:
  # a display whose lock file is gone but whose socket remains makes it log
  # "server already running" and hang without ever naming a display. So the
  # number is chosen here: one with neither lock nor socket, from a random
  # start so that parallel runs rarely meet; Xvfb's lock settles the rest
  # (the loser exits and the next number is tried). -displayfd then says
  # when the server is ready.
  try_display() {
    local n=$1
    if [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; then return 1; fi
    # Xvfb writes the number and a newline to this file once it is ready.
    # (A pipe read with `read -t` can return half a number under load.)
    : >"$tmp/display"
    Xvfb ":$n" -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
      3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
    xvfb_pid=$!
    display=""
    # Up to 20 s: a loaded two-core CI machine is slow, a healthy start takes ~0.5 s.
    for _ in $(seq 1 200); do
      if [ "$(tail -c 1 "$tmp/display")" = "" ] && [ -s "$tmp/display" ]; then
        display=$n
        break
      fi
      if ! kill -0 "$xvfb_pid" 2>/dev/null || grep -q "server already running" "$tmp/xvfb.log"; then
        break
      fi
      sleep 0.1
    done
    if [ -z "$display" ]; then
      kill "$xvfb_pid" 2>/dev/null || true
      wait "$xvfb_pid" 2>/dev/null || true
      xvfb_pid=""
      return 1
    fi
  }
  first=$((100 + RANDOM % 800))
  for n in $(seq "$first" $((first + 40))); do
    if try_display "$n"; then break; fi
  done
  if [ -z "$display" ]; then echo "Xvfb gave no display:" >&2; cat "$tmp/xvfb.log" >&2; exit 1; fi

  env_args=(
    HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data"
    XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/runtime"
    DISPLAY=":$display" QT_QPA_PLATFORM=xcb NUVREL_IN_TEST_DESKTOP=1
    NUVREL_TEST_TMP="$tmp" NUVREL_API_KEY=
    NUVREL_TEST_DESKTOP="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
  )
  unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER

  if [ "${NUVREL_TEST_NO_KEYRING:-}" = "1" ]; then
    # A bus with no service directories: nothing is activated on demand.
    cat >"$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$tmp/runtime</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    env "${env_args[@]}" dbus-run-session --config-file="$tmp/bus.conf" -- "$0" "$@"
    exit $?
  fi
  env "${env_args[@]}" dbus-run-session -- "$0" "$@"
  exit $?
fi

# Inside the private session bus.
children=()
finish() {
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${children[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap finish EXIT

if [ "${NUVREL_TEST_NO_KEYRING:-}" != "1" ]; then
  # An unlocked login keyring with a throw-away password.
  echo -n "nuvrel-test" | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$NUVREL_TEST_TMP/keyring.log" 2>&1 &
  children+=($!)
  keyring_up=""
  for _ in $(seq 1 600); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; then
      keyring_up=1
      break
    fi
    sleep 0.05
  done
  # A test run without the keyring it asked for would fail in confusing ways.
  if [ -z "$keyring_up" ]; then
    echo "gnome-keyring did not come up on the test bus:" >&2
    cat "$NUVREL_TEST_TMP/keyring.log" >&2
    exit 1
  fi
fi

# A sound server whose only output is a null sink: sounds really play, into
# nothing, so a test or benchmark pays what a user with speakers pays. Its log
# (info level) names every stream it is sent with the stream's properties,
# event.id among them: $NUVREL_TEST_TMP/pulse.log.
if [ "${NUVREL_TEST_NO_SOUND:-}" != "1" ]; then
  mkdir -p "$XDG_RUNTIME_DIR/pulse"
  pulseaudio --daemonize=no --use-pid-file=no --exit-idle-time=-1 --disallow-exit \
    --disable-shm=yes -n --log-level=info --log-target="file:$NUVREL_TEST_TMP/pulse.log" \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$XDG_RUNTIME_DIR/pulse/native" \
    --load="module-null-sink sink_name=nuvrel_test" \
    >"$NUVREL_TEST_TMP/pulse.out" 2>&1 &
  children+=($!)
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
  pulse_up=""
  for _ in $(seq 1 400); do
    if pactl info 2>/dev/null | grep -q "^Default Sink: nuvrel_test"; then pulse_up=1; break; fi
    sleep 0.05
  done
  if [ -z "$pulse_up" ]; then
    echo "the PulseAudio server did not come up on its null sink:" >&2
    cat "$NUVREL_TEST_TMP/pulse.out" "$NUVREL_TEST_TMP/pulse.log" >&2 2>/dev/null || true
    exit 1
  fi
fi

if [ -n "${NUVREL_FAKE_NOTIFY:-}" ]; then
  "$NUVREL_FAKE_NOTIFY" >"$NUVREL_TEST_TMP/notify.log" 2>&1 &
  children+=($!)
  notify_up=""
  for _ in $(seq 1 400); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q true; then
      notify_up=1
      break
    fi
    sleep 0.05
  done
  # Without it, every notification a test looks for would be missing.
  if [ -z "$notify_up" ]; then
    echo "the fake notification server did not come up on the test bus:" >&2
    cat "$NUVREL_TEST_TMP/notify.log" >&2
    exit 1
  fi
fi

if [ "${NUVREL_TEST_TRAY:-}" = "1" ]; then
  ( run_tray "${NUVREL_TEST_TRAY_TINT:-}" ) >"$NUVREL_TEST_TMP/trayer.log" 2>&1 &
  children+=($!)
  tray_up=""
  for _ in $(seq 1 400); do
    if xprop -root _NET_SYSTEM_TRAY_S0 >/dev/null 2>&1 && \
       [ -n "$(xdotool search --class trayer 2>/dev/null | head -n1)" ]; then tray_up=1; break; fi
    sleep 0.05
  done
  if [ -z "$tray_up" ]; then
    echo "the test tray did not come up:" >&2
    cat "$NUVREL_TEST_TMP/trayer.log" >&2
    exit 1
  fi
fi

set +e
"$@"
status=$?
set -e
exit $status
