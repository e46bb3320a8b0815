#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package and inspects it: its metadata and contents with dpkg-deb, the package
# as a whole with lintian, then the programs unpacked from it, run from there. Exits non-zero on
# the first thing that is wrong, any message of lintian's included.
#   doc/check-package.sh [BUILD_DIR]     BUILD_DIR defaults to build/; a new one is configured
#                                        without the tests, one configured before keeps them
# Installs what it needs where it is missing (tools/install-deps.sh package).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/common.sh
build=${1:-build}
tools/install-deps.sh package

configure_programs "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" >/dev/null
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $build, found: ${debs[*]}"
deb=${debs[0]}

version=$(sed -n 's/^project([^)]*VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
info=$(dpkg-deb --info "$deb")
echo "$info"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = kestrove-glimmet ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the project's is $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)', not $arch"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)'"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^\>]+@[^\>]+\>$ ]] || fail "Maintainer is '$(field Maintainer)'"
[[ "$(field Depends)" == *libc6* ]] || fail "Depends is '$(field Depends)', without libc6"
[ -n "$(field Description)" ] || fail "no Description"

contents=$(dpkg-deb --contents "$deb")
echo "$contents"
for f in "${installed_files[@]}"; do
  grep -qE " \./usr/$f\$" <<<"$contents" || fail "./usr/$f is not in the package"
done
grep -qE '^-rwxr-xr-x root/root .* \./usr/bin/kestrove$' <<<"$contents" ||
  fail "usr/bin/kestrove is not an executable owned by root"

# Debian's checker at every level. Any message fails the check: the package has none, and the
# informational ones are those that tell of missing hardening or of a program left unstripped.
lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$deb" ||
  fail "lintian found faults in $deb"

# The programs as packaged, stripped, still run and still carry their identification strings.
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
status=0
"$unpacked/usr/bin/kestrove" >/dev/null || status=$?
[ "$status" -eq 1 ] || fail "the packaged kestrove without arguments exited with $status, not 1"
ids=$("$unpacked/usr/bin/glimmet" "$unpacked/usr/bin/kestrove" '@(#)' e)
grep -qxF '  @(#) kestrove: version 13Mar2009 13:49' <<<"$ids" &&
  grep -qxF '  @(#) ini_subs2 version 13Mar2009 15:36' <<<"$ids" ||
  fail "glimmet over the packaged kestrove printed:"$'\n'"$ids"
echo "check-package: $deb is complete"
