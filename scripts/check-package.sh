#!/usr/bin/env bash
# Builds the Debian package and checks it the way a user meets it: Debian's
# checker (lintian) first, its control data and files, then installed with
# apt, started for its version, its desktop entry and metainfo validated where
# they landed, one request processed on a private desktop against the mock
# service (so the installed HTTP module is loaded), and removed.
# Needs root (or sudo) for apt; leaves the system as it found it.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}

# Inside the private desktop of scripts/test-desktop.sh: the installed
# program processes the clipboard once against the mock service.
#   check-package.sh --process-run MOCK_SERVER MODULE
if [ "${1:-}" = "--process-run" ]; then
  mock_server=$2 module=$3
  tmp=$NUVREL_TEST_TMP
  pids=()
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
  # Waits up to $1 tenths of a second for the command that follows to succeed.
  within() {
    local tenths=$1
    shift
    for _ in $(seq 1 "$tenths"); do
      if "$@"; then return 0; fi
      sleep 0.1
    done
    "$@"
  }
  answer="Answer from the mock service"
  "$mock_server" --answer "$answer" --record "$tmp/requests.jsonl" >"$tmp/mock.out" 2>&1 &
  pids+=($!)
  within 100 grep -q 'listening on' "$tmp/mock.out" || {
    echo "check-package: the mock service did not start:" >&2
    cat "$tmp/mock.out" >&2
    exit 1
  }
  base=$(sed -n 's/^mock-llm-server listening on //p' "$tmp/mock.out")
  # xclip stays in the background as the clipboard's owner until the program
  # takes the clipboard over.
  printf 'text copied before the package check' | xclip -selection clipboard -i
  NUVREL_OPENAI_BASE_URL=$base NUVREL_ANTHROPIC_BASE_URL=$base \
    /usr/bin/nuvrel --process >"$tmp/nuvrel.log" 2>"$tmp/nuvrel.err" &
  nuvrel=$!
  pids+=("$nuvrel")
  clipboard() { [ "$(xclip -selection clipboard -o 2>/dev/null)" = "$answer" ]; }
  # The answer, or the program's word that the run failed.
  ended() { clipboard || grep -q '^API ERROR' "$tmp/nuvrel.log"; }
  status=0
  within 600 ended || true
  if ! clipboard; then
    echo "check-package: the clipboard does not hold the mock service's answer" >&2
    status=1
  fi
  # The module the package installed, not one from the build tree.
  if ! grep -qF " $module" "/proc/$nuvrel/maps" 2>/dev/null; then
    echo "check-package: the running program has not loaded $module" >&2
    status=1
  fi
  if ! grep -q '"path":"/v1/chat/completions"' "$tmp/requests.jsonl" 2>/dev/null; then
    echo "check-package: the mock service recorded no request" >&2
    status=1
  fi
  /usr/bin/nuvrel --quit || status=1
  # Ended: no process, or one left for `wait` to collect (a zombie).
  gone() { [ "$(cut -d' ' -f3 "/proc/$nuvrel/stat" 2>/dev/null || echo Z)" = Z ]; }
  if within 100 gone; then
    quit=0
    wait "$nuvrel" || quit=$?
    if [ "$quit" -ne 0 ]; then
      echo "check-package: nuvrel exited with status $quit after --quit" >&2
      status=1
    fi
  else
    echo "check-package: nuvrel is still running after --quit" >&2
    status=1
  fi
  if [ "$status" -ne 0 ]; then
    echo "--- nuvrel's log" >&2
    cat "$tmp/nuvrel.log" "$tmp/nuvrel.err" >&2
  else
    echo "The installed nuvrel processed the clipboard with $module"
  fi
  exit "$status"
fi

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

# Debian's checker: not one error or warning.
lintian_out=$(lintian --fail-on error,warning "$deb" 2>&1) || lintian_status=$?
if [ -n "$lintian_out" ] || [ "${lintian_status:-0}" -ne 0 ]; then
  echo "$lintian_out" >&2
  # Root gets a note that lintian need not run as root, nothing else.
  if [ "${lintian_status:-0}" -ne 0 ] || grep -q '^[EW]: ' <<<"$lintian_out"; then
    fail "lintian finds fault with $deb"
  fi
fi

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
  /usr/share/doc/nuvrel/copyright
  /usr/share/doc/nuvrel/changelog.gz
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

# The mock service and notification server of the tests, for the run below.
build_dir=$(realpath "$BUILD")
for helper in mock-llm-server fake-notification-server; do
  [ -x "$build_dir/tests/support/$helper" ] ||
    fail "$build_dir/tests/support/$helper is missing (a build with NUVREL_BUILD_TESTS=ON has it)"
done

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
check appstreamcli validate --pedantic --strict --no-net \
  /usr/share/metainfo/io.github.nuvrel.Nuvrel.metainfo.xml
check test -s /usr/share/man/man1/nuvrel.1.gz
# The program finds its HTTP module through its run path's first entry.
runpath=$(readelf -d /usr/bin/nuvrel | sed -n 's/.*Library runpath: \[\(.*\)\]/\1/p')
first=${runpath%%:*}
check test "$(realpath -m "/usr/bin/${first#\$ORIGIN/}")/libnuvrel-http.so" = "$module"
check test -f "$module"
# On a desktop with a tray and a notification server, as a user has.
check env NUVREL_TEST_TRAY=1 NUVREL_FAKE_NOTIFY="$build_dir/tests/support/fake-notification-server" \
  scripts/test-desktop.sh "$PWD/scripts/check-package.sh" --process-run \
  "$build_dir/tests/support/mock-llm-server" "$module"
[ "$status" -ne 0 ] || echo "$said: installed and checked"
DEBIAN_FRONTEND=noninteractive $sudo apt-get remove -y -qq nuvrel
[ ! -e /usr/bin/nuvrel ] || fail "/usr/bin/nuvrel is left after removal"
exit "$status"
