#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Nuvrel
# need. Safe to run again: it asks apt only for what is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config ccache clang-format
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-qpa-plugins
  libsecret-1-dev libcanberra-dev libxcb1-dev libxcb-xkb-dev libxkbcommon-x11-dev
  # package: manual page, and the validators for the desktop entry and metainfo
  scdoc desktop-file-utils appstream
  # package: Debian's own checker of the built package
  lintian
  # runtime
  libsecret-1-0 libcanberra0 sound-theme-freedesktop fonts-dejavu-core
  # desktop tests: X server, tray, D-Bus session, keyring, input and clipboard
  xvfb xauth x11-utils xdotool xclip trayer dbus dbus-daemon
  gnome-keyring libsecret-tools curl
  # desktop tests: keyboard layouts (setxkbmap) and keys pressed by keycode
  x11-xkb-utils libxcb-xtest0-dev
  # desktop tests: replacing a selection, with and without a window manager,
  # in a GTK entry and a terminal; its benchmark also under KDE's X11 one
  openbox zenity xterm kwin-x11
  # the Wayland clipboard (data-control), and its tests on headless
  # compositors with wl-copy/wl-paste as the other programs
  libwayland-dev libwayland-bin sway wl-clipboard kwin-wayland xwayland qt6-wayland
  # desktop tests: the real desktop-portal frontend for the global shortcuts,
  # and KDE's backend for it (a Qt 5 program, on Wayland only: its shortcuts
  # live in KWin's kglobalaccel)
  xdg-desktop-portal xdg-desktop-portal-kde qtwayland5
  # Wayland tests: keys pressed through the virtual-keyboard protocol, so
  # that Sway itself runs a key binding; xhost, so that Sway's XWayland
  # admits the test's X11 programs
  wtype x11-xserver-utils
  # desktop tests: the accessibility bus, where a test reads another
  # program's window as a screen reader does
  at-spi2-core
  # desktop tests and benchmarks: a sound server on a null sink, and
  # libcanberra's driver for it, so that sounds really play
  pulseaudio pulseaudio-utils libcanberra-pulse
  # fuzzing (scripts/fuzz.sh): clang with libFuzzer and the sanitizers
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi

echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
