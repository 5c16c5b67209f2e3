#!/usr/bin/env bash
# Builds the Debian package and checks it the way a user meets it: its
# control data and files, then installed with apt, started for its version,
# its desktop entry and metainfo validated where they landed, and removed.
# Needs root (or sudo) for apt; leaves the system as it found it.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi

fail() {
  echo "check-package: $*" >&2
  exit 1
}

make deb BUILD="$BUILD"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $BUILD/CMakeCache.txt"
deb="$BUILD/nuvrel_${version}_amd64.deb"
[ -f "$deb" ] || fail "$deb was not built"
echo "Checking $deb"

# Control data.
info=$(dpkg-deb --info "$deb")
echo "$info"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = nuvrel ] || fail "Package is not nuvrel"
[ "$(field Version)" = "$version" ] || fail "Version $(field Version) is not $version"
[ "$(field Architecture)" = amd64 ] || fail "Architecture is not amd64"
depends=$(field Depends)
# From dpkg-shlibdeps: the libraries the program links.
for library in libqt6core6 libqt6gui6 libqt6widgets6 libqt6network6 libqt6dbus6 \
  libxcb1 libc6; do
  grep -Eq "(^|, )$library( |,|$)" <<<"$depends" || fail "Depends lacks $library: $depends"
done
# Loaded at run time without linking.
for part in qt6-qpa-plugins libqt6svg6 libcanberra0 libsecret-1-0 sound-theme-freedesktop; do
  grep -Eq "(^|, )$part( |,|$)" <<<"$depends" || fail "Depends lacks $part: $depends"
done
recommends=$(field Recommends)
[ "$recommends" = "gnome-keyring | libkf5wallet-bin | keepassxc, libcanberra-pulse" ] ||
  fail "Recommends is '$recommends'"

# Files.
contents=$(dpkg-deb --contents "$deb" | awk '{print $NF}' | sed 's|^\./|/|')
expected=(
  /usr/bin/nuvrel
  /usr/share/applications/nuvrel.desktop
  /usr/share/metainfo/io.github.nuvrel.Nuvrel.metainfo.xml
  /usr/share/man/man1/nuvrel.1.gz
  /usr/share/bash-completion/completions/nuvrel
  /usr/share/icons/hicolor/scalable/apps/nuvrel.svg
  /usr/share/icons/hicolor/symbolic/apps/nuvrel-symbolic.svg
)
for size in 16 22 24 32 48 64 128 256; do
  expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/nuvrel.png")
done
for file in "${expected[@]}"; do
  grep -qxF "$file" <<<"$contents" || fail "the package lacks $file"
done
# The HTTP module, opened with the first request, in a private folder.
module=$(grep -E '^/usr/lib/([^/]+/)?nuvrel/libnuvrel-http\.so$' <<<"$contents") ||
  fail "the package lacks the HTTP module (libnuvrel-http.so)"
# Stripped, as CPACK_STRIP_FILES asks.
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb --extract "$deb" "$unpacked"
if readelf -S "$unpacked/usr/bin/nuvrel" | grep -q '\.debug_info'; then
  fail "/usr/bin/nuvrel carries debug information"
fi

# Installed as a user would install it.
if dpkg-query -W -f='${Status}' nuvrel 2>/dev/null | grep -q 'install ok installed'; then
  fail "nuvrel is installed already; remove it before checking a new package"
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "./$deb"
# Every check runs, and the package is removed whatever they found.
status=0
check() {
  if ! "$@"; then
    echo "check-package: failed: $*" >&2
    status=1
  fi
}
said=$(/usr/bin/nuvrel --version) || said="(exit $?)"
check test "$said" = "nuvrel $version"
check desktop-file-validate /usr/share/applications/nuvrel.desktop
check appstreamcli validate --no-net /usr/share/metainfo/io.github.nuvrel.Nuvrel.metainfo.xml
check test -s /usr/share/man/man1/nuvrel.1.gz
# The program finds its HTTP module through its run path's first entry.
runpath=$(readelf -d /usr/bin/nuvrel | sed -n 's/.*Library runpath: \[\(.*\)\]/\1/p')
first=${runpath%%:*}
check test "$(realpath -m "/usr/bin/${first#\$ORIGIN/}")/libnuvrel-http.so" = "$module"
check test -f "$module"
[ "$status" -ne 0 ] || echo "$said: installed and checked"
DEBIAN_FRONTEND=noninteractive $sudo apt-get remove -y -qq nuvrel
[ ! -e /usr/bin/nuvrel ] || fail "/usr/bin/nuvrel is left after removal"
exit "$status"
