#!/usr/bin/env bash
# Runs a command inside the private test desktop (scripts/test-desktop.sh:
# Xvfb standing in for XWayland, a private D-Bus session, a keyring) beside a
# headless Wayland compositor of its own:
#   sway   wlroots' Sway, pixman renderer, no input devices, XWayland started
#          when an X11 program first connects;
#   kwin   KDE's kwin_wayland --virtual (with --xwayland when Xwayland exists),
#          on the test's session bus with its global-shortcut service
#          (org.kde.kglobalaccel), as on a Plasma session.
# wlroots refuses to run as root, so as root Sway runs as the unprivileged
# user nuvrel-compositor (made here when missing), in a runtime folder of its
# own; a key binding's command runs as that user, in that folder. The command
# gets WAYLAND_DISPLAY as the socket's full path, XDG_SESSION_TYPE=wayland and
# NUVREL_TEST_COMPOSITOR; with Sway also SWAYSOCK, its IPC socket; with KWin
# also NUVREL_TEST_XWAYLAND_DISPLAY, its XWayland's display. Everything
# started here ends with the command. Exit status: the command's; 77 when
# the compositor is not installed or cannot start here.
#
# Usage: scripts/test-wayland.sh sway|kwin COMMAND [ARGS...]
set -euo pipefail

compositor=${1:?usage: test-wayland.sh sway|kwin COMMAND [ARGS...]}
shift
here="$(cd "$(dirname "$0")" && pwd)"

if [ "${NUVREL_IN_TEST_DESKTOP:-}" != "1" ]; then
  exec "$here/test-desktop.sh" "$here/$(basename "$0")" "$compositor" "$@"
fi

skip() { echo "test-wayland.sh: $*; skipped" >&2; exit 77; }

rt=$(mktemp -d /tmp/nuvrel-compositor.XXXXXX)
chmod 700 "$rt"
compositor_pid=""
cleanup() {
  if [ -n "$compositor_pid" ]; then
    kill "$compositor_pid" 2>/dev/null || true
    wait "$compositor_pid" 2>/dev/null || true
  fi
  rm -rf "$rt"
}
trap cleanup EXIT

as_user=()
if [ "$(id -u)" -eq 0 ] && [ "$compositor" = sway ]; then
  user=nuvrel-compositor
  if ! id "$user" >/dev/null 2>&1; then
    useradd --system --no-create-home --shell /usr/sbin/nologin "$user"
  fi
  chown "$user:" "$rt"
  as_user=(setpriv --reuid="$user" --regid="$user" --clear-groups --)
fi

base_env=(PATH=/usr/bin:/bin HOME="$rt" XDG_RUNTIME_DIR="$rt" LANG=C.UTF-8)

case "$compositor" in
  sway)
    command -v sway >/dev/null || skip "sway is not installed"
    cat >"$rt/config" <<'CONF'
xwayland enable
default_border none
CONF
    env -i "${base_env[@]}" WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 \
      WLR_RENDERER=pixman WLR_HEADLESS_OUTPUTS=1 \
      "${as_user[@]}" sway -c "$rt/config" >"$NUVREL_TEST_TMP/compositor.log" 2>&1 &
    compositor_pid=$!
    ;;
  kwin)
    kwin=$(command -v kwin_wayland) || skip "kwin_wayland is not installed"
    # The installed binary carries file capabilities, which a container may
    # refuse to execute; a plain copy runs the same.
    cp "$kwin" "$rt/kwin_wayland"
    chmod 755 "$rt/kwin_wayland"
    args=(--virtual --no-lockscreen --socket wayland-nuvrel)
    if command -v Xwayland >/dev/null; then args+=(--xwayland); fi
    env -i "${base_env[@]}" QT_QPA_PLATFORM=wayland KWIN_COMPOSE=Q \
      DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" \
      "${as_user[@]}" "$rt/kwin_wayland" "${args[@]}" >"$NUVREL_TEST_TMP/compositor.log" 2>&1 &
    compositor_pid=$!
    ;;
  *)
    echo "test-wayland.sh: unknown compositor $compositor" >&2
    exit 2
    ;;
esac

socket=""
for _ in $(seq 1 400); do
  for s in "$rt"/wayland-*; do
    if [ -S "$s" ]; then socket=$s; break; fi
  done
  if [ -n "$socket" ] || ! kill -0 "$compositor_pid" 2>/dev/null; then break; fi
  sleep 0.05
done
if [ -z "$socket" ]; then
  cat "$NUVREL_TEST_TMP/compositor.log" >&2
  skip "$compositor did not start"
fi

export WAYLAND_DISPLAY="$socket" XDG_SESSION_TYPE=wayland NUVREL_TEST_COMPOSITOR="$compositor"
if [ "$compositor" = kwin ] && command -v Xwayland >/dev/null; then
  # KWin's XWayland, for X11 windows: the display it gave its Xwayland, once
  # that answers.
  for _ in $(seq 1 200); do
    for proc in /proc/[0-9]*; do
      [ "$(cat "$proc/comm" 2>/dev/null)" = Xwayland ] || continue
      [ "$(cut -d' ' -f4 "$proc/stat" 2>/dev/null)" = "$compositor_pid" ] || continue
      for arg in $(tr '\0' ' ' <"$proc/cmdline" 2>/dev/null); do
        if [[ "$arg" =~ ^:[0-9]+$ ]] && xdpyinfo -display "$arg" >/dev/null 2>&1; then
          export NUVREL_TEST_XWAYLAND_DISPLAY=$arg
          break 3
        fi
      done
    done
    sleep 0.05
  done
fi
if [ "$compositor" = sway ]; then
  # Sway makes its IPC socket right after the display's.
  for _ in $(seq 1 200); do
    for s in "$rt"/sway-ipc.*.sock; do
      if [ -S "$s" ]; then export SWAYSOCK=$s; break 2; fi
    done
    sleep 0.05
  done
  # Sway's XWayland, started when an X11 program first connects: the
  # display Sway gives the programs it runs. It admits only Sway's user, so
  # that user lets the test's user in too.
  if [ -n "${SWAYSOCK:-}" ] && command -v Xwayland >/dev/null; then
    {
      if [ ${#as_user[@]} -gt 0 ]; then echo "xhost +si:localuser:$(id -un) >/dev/null"; fi
      echo 'echo "$DISPLAY" >"$XDG_RUNTIME_DIR/xwayland-display"'
    } >"$rt/xwayland-display.sh"
    swaymsg -s "$SWAYSOCK" exec "sh $rt/xwayland-display.sh" >/dev/null ||
      echo "test-wayland.sh: Sway did not say which display its XWayland has" >&2
    for _ in $(seq 1 200); do
      if [ -s "$rt/xwayland-display" ]; then
        display=$(cat "$rt/xwayland-display")
        if [[ "$display" =~ ^:[0-9]+$ ]]; then export NUVREL_TEST_XWAYLAND_DISPLAY=$display; fi
        break
      fi
      sleep 0.05
    done
  fi
fi
set +e
"$@"
status=$?
set -e
exit $status
