#!/usr/bin/env bash
# check_package.sh BUILD_DIR CMAKE CPACK
# Installs the build into a staging folder, builds the .deb with cpack, unpacks
# it into a temporary root and checks files, permissions and dependencies, and
# that apt could install it on an empty Debian system.
# Works as root or not, without a display; exits 77 (skipped) without dpkg-deb.
set -euo pipefail
build="$1"; cmake="$2"; cpack="$3"

if ! command -v dpkg-deb >/dev/null 2>&1; then
  echo "dpkg-deb not found: skipped"
  exit 77
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/varnholt-package.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

expected=(
  usr/bin/varnholt
  usr/bin/varnholt-sim
  usr/bin/varnholt-replay
  usr/share/applications/io.varnholt.Varnholt.desktop
  usr/share/icons/hicolor/32x32/apps/io.varnholt.Varnholt.png
  usr/share/icons/hicolor/128x128/apps/io.varnholt.Varnholt.png
  usr/share/icons/hicolor/256x256/apps/io.varnholt.Varnholt.png
)
check_tree() {  # check_tree ROOT WHAT
  local root="$1" what="$2" f
  for f in "${expected[@]}"; do
    [ -f "$root/$f" ] || fail "$what: $f missing"
  done
  for f in usr/bin/varnholt usr/bin/varnholt-sim usr/bin/varnholt-replay; do
    [ -x "$root/$f" ] || fail "$what: $f is not executable"
  done
  if [ -f "$root/usr/share/applications/io.varnholt.Varnholt.desktop" ]; then
    grep -qx 'Exec=varnholt %U' "$root/usr/share/applications/io.varnholt.Varnholt.desktop" \
      || fail "$what: desktop entry does not start varnholt"
    grep -qx 'Icon=io.varnholt.Varnholt' "$root/usr/share/applications/io.varnholt.Varnholt.desktop" \
      || fail "$what: desktop entry names another icon"
  fi
}

# 1. cmake --install into a staging root.
DESTDIR="$work/staging" "$cmake" --install "$build" --prefix /usr >"$work/install.log" 2>&1 \
  || { cat "$work/install.log"; fail "cmake --install failed"; }
check_tree "$work/staging" "cmake --install"

# 2. The .deb, built in its own folder so that parallel runs do not meet.
(cd "$work" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out") >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack failed"; exit 1; }
shopt -s nullglob
debs=("$work"/out/*.deb)
if ((${#debs[@]} != 1)); then
  cat "$work/cpack.log"
  fail "expected one .deb, found ${#debs[@]}"
  exit 1
fi
deb="${debs[0]}"
echo "built $(basename "$deb")"

# 3. Unpack into a temporary root and check the files.
dpkg-deb -x "$deb" "$work/root"
check_tree "$work/root" "package"

# 4. Control data: name, architecture and Debian runtime dependencies.
info="$(dpkg-deb -I "$deb")"
echo "$info"
[ "$(dpkg-deb -f "$deb" Package)" = varnholt ] || fail "package name is not varnholt"
arch="$(dpkg-deb -f "$deb" Architecture)"
if command -v dpkg >/dev/null 2>&1; then
  [ "$arch" = "$(dpkg --print-architecture)" ] || fail "architecture $arch is not this machine's"
fi
depends="$(dpkg-deb -f "$deb" Depends)"
# has_dep NAME: Depends names the package NAME (any version) or, when NAME is
# installed here, a virtual package it provides (dpkg-shlibdeps writes what a
# library's shlibs file says, e.g. libspdlog1.10-fmt9, provided by libspdlog1.10).
has_dep() {
  local names="$1" provides=""
  if command -v dpkg-query >/dev/null 2>&1; then
    provides="$(dpkg-query -W -f='${Provides}' "$1" 2>/dev/null | head -n1)" || true
  fi
  [ -z "$provides" ] || names+=$'\n'"$(tr ',' '\n' <<<"$provides" | awk '{print $1}')"
  tr ',|' '\n\n' <<<"$depends" | awk '{print $1}' | grep -qxF -f <(printf '%s\n' "$names")
}
for p in libc6 libstdc++6 libssl3 libfmt9 libspdlog1.10 libgtk-3-0 libwebkit2gtk-4.1-0 libzstd1; do
  has_dep "$p" || fail "Depends lacks $p: $depends"
done

# 5. Every shared library the installed programs link directly (DT_NEEDED)
#    comes from a package named in Depends (where ldd and dpkg -S can tell).
if command -v ldd >/dev/null 2>&1 && command -v dpkg >/dev/null 2>&1 && command -v readelf >/dev/null 2>&1; then
  for bin in "$work/root/usr/bin/varnholt" "$work/root/usr/bin/varnholt-sim" "$work/root/usr/bin/varnholt-replay"; do
    needed="$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
    while read -r name lib; do
      [ -n "$lib" ] || continue
      grep -qxF "$name" <<<"$needed" || continue
      owner="$(dpkg -S "$(readlink -f "$lib")" 2>/dev/null | head -n1 | cut -d: -f1)" || true
      [ -n "$owner" ] || owner="$(dpkg -S "$lib" 2>/dev/null | head -n1 | cut -d: -f1)" || true
      [ -n "$owner" ] || continue
      has_dep "$owner" || fail "$(basename "$bin") links $lib of $owner, not in Depends"
    done < <(ldd "$bin" | awk '$2 == "=>" && $3 ~ /^\// {print $1, $3}')
  done
fi

# 6. A clean Debian 12 system can install it: apt resolves Depends from the
#    archive as if nothing were installed (an empty dpkg status) and only
#    simulates. Needs apt's package lists (scripts/setup runs apt-get update);
#    installing into a debootstrapped Debian 12 root gives the same answer.
lists=""
if command -v apt-get >/dev/null 2>&1 && command -v apt-config >/dev/null 2>&1; then
  eval "$(apt-config shell lists Dir::State::lists/d)"
fi
if [ -n "$lists" ] && compgen -G "$lists/*_Packages*" >/dev/null; then
  : >"$work/empty-status"
  if apt-get -s -q -o Dir::State::status="$work/empty-status" -o Debug::NoLocking=1 \
       install --no-install-recommends "$deb" >"$work/apt.log" 2>&1 \
     && grep -q '^Inst varnholt ' "$work/apt.log"; then
    echo "installable on an empty Debian system: $(grep -c '^Inst ' "$work/apt.log") packages"
  else
    cat "$work/apt.log"
    fail "apt cannot install the package on an empty system"
  fi
else
  echo "no apt package lists: installability not checked"
fi

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package checks passed"
