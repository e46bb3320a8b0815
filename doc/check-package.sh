#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian and the RPM package and inspects them: the metadata and contents of each,
# each package as a whole with its family's checker (lintian, rpmlint), then the files unpacked
# from each, which must be the same, and the programs run from there. Exits non-zero on the first
# thing that is wrong, any message of lintian's or rpmlint's included.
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
rm -f "$build"/*.deb "$build"/*.rpm
# Every file in the packages carries the time of the last commit. Without git the variable is
# empty, and cpack gives them the release's time (cmake/Packaging.cmake).
epoch=$(git log -1 --format=%ct 2>/dev/null) || epoch=

# A cpack that fails leaves no package behind: here strip-nondeterminism fails.
failing=$(mktemp -d "${TMPDIR:-/tmp}/kgpackage.XXXXXX")
printf '#!/bin/sh\nexit 1\n' >"$failing/strip-nondeterminism"
chmod +x "$failing/strip-nondeterminism"
status=0
(cd "$build" && PATH="$failing:$PATH" SOURCE_DATE_EPOCH=$epoch cpack -G DEB >/dev/null 2>&1) ||
  status=$?
rm -rf "$failing"
[ "$status" -ne 0 ] || fail "cpack passed although strip-nondeterminism failed"
! compgen -G "$build/*.deb" >/dev/null || fail "a failed cpack left $(echo "$build"/*.deb)"
(cd "$build" && SOURCE_DATE_EPOCH=$epoch cpack -G "DEB;RPM" >/dev/null)

# the_package PATTERN: the one file that the glob PATTERN names.
the_package() {
  [ $# -eq 1 ] && [ -f "$1" ] || fail "expected one package, found: $*"
  echo "$1"
}
deb=$(the_package "$build"/*.deb)
rpm=$(the_package "$build"/*.rpm)
packaged=("${installed_files[@]/#//usr/}")

# check_contents PACKAGE: the contents of PACKAGE, "MODE OWNER/GROUP /PATH" a line on standard
# input, are the installed files, each where the installation puts it under /usr, and folders
# above them; all owned by root, the programs and the folders with mode 0755, the other files
# with 0644, whatever the umask of the build.
check_contents() {
  local package=$1 contents mode owner path
  contents=$(cat)
  echo "$contents"
  for path in "${packaged[@]}"; do
    grep -qE " $path\$" <<<"$contents" || fail "$path is not in $package"
  done
  while read -r mode owner path; do
    [ "$owner" = root/root ] || fail "$path in $package is owned by $owner, not root/root"
    case "$mode $path" in
      "-rwxr-xr-x /usr/bin/"* | "-rw-r--r-- /usr/share/"*)
        [[ " ${packaged[*]} " == *" $path "* ]] || fail "$package holds $path, not installed" ;;
      "drwxr-xr-x "*)
        [[ " ${packaged[*]} " == *" $path/"* ]] || fail "$package holds the folder $path, empty" ;;
      *) fail "$path in $package has the mode $mode" ;;
    esac
  done <<<"$contents"
}

# The Debian package: its control fields and contents, then lintian.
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
# "drwxr-xr-x root/root 0 2026-12-16 12:00 ./usr/bin/" becomes "drwxr-xr-x root/root /usr/bin".
dpkg-deb --contents "$deb" |
  awk '{ path = substr($6, 2); sub(/\/$/, "", path); print $1, $2, path }' | check_contents "$deb"

# Debian's checker at every level. Any message fails the check: the package has none, and the
# informational ones are those that tell of missing hardening or of a program left unstripped.
lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$deb" ||
  fail "lintian found faults in $deb"

# The RPM package: its header says what the Debian package's control fields say, the summary
# capitalised and the description without the leading blanks.
query() { rpm -qp --queryformat "$1" "$rpm"; }
query '%{NAME} %{VERSION}-%{RELEASE} %{ARCH} %{LICENSE}\n%{SUMMARY}\n%{DESCRIPTION}\n'
header=$(query '%{NAME} %{VERSION} %{ARCH} %{LICENSE}')
[ "$header" = "kestrove-glimmet $version $(rpm --eval '%{_arch}') MIT" ] ||
  fail "the RPM header says: $header"
synopsis=$(field Description | sed -n 1p)
[ "$(query '%{SUMMARY}')" = "${synopsis^}" ] || fail "the RPM summary is '$(query '%{SUMMARY}')'"
[ "$(query '%{DESCRIPTION}')" = "$(field Description | sed '1d; s/^ //')" ] ||
  fail "the RPM description differs from the Debian one"
[ "$(query '%{PACKAGER}')" = "$(field Maintainer)" ] ||
  fail "the RPM packager is '$(query '%{PACKAGER}')', not the maintainer"
rpm -qp --requires "$rpm" | grep '^libc\.so\.6' >/dev/null || fail "$rpm does not require libc.so.6"
query '[%{FILEMODES:perms} %{FILEUSERNAME}/%{FILEGROUPNAME} %{FILENAMES}\n]' | check_contents "$rpm"

# rpmlint, strict: any message, a warning too, fails the check. doc/rpmlint.toml holds the few
# suppressions and their reasons.
rpmlint --strict --config doc/rpmlint.toml "$rpm" || fail "rpmlint found faults in $rpm"

# The files unpacked from each package are the same, byte for byte; the programs, stripped, still
# run from there and still carry their identification strings.
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
mkdir "$unpacked/deb" "$unpacked/rpm"
dpkg-deb -x "$deb" "$unpacked/deb"
rpm2cpio "$rpm" | (cd "$unpacked/rpm" && cpio -idm --quiet)
diff -r "$unpacked/deb" "$unpacked/rpm" || fail "$deb and $rpm hold different files"
for tree in "$unpacked/deb" "$unpacked/rpm"; do
  status=0
  "$tree/usr/bin/kestrove" >/dev/null || status=$?
  [ "$status" -eq 1 ] ||
    fail "kestrove from the ${tree##*/} package without arguments exited with $status, not 1"
  ids=$("$tree/usr/bin/glimmet" "$tree/usr/bin/kestrove" '@(#)' e)
  grep -qxF '  @(#) kestrove: version 13Mar2009 13:49' <<<"$ids" &&
    grep -qxF '  @(#) ini_subs2 version 13Mar2009 15:36' <<<"$ids" ||
    fail "glimmet over kestrove, both from the ${tree##*/} package, printed:"$'\n'"$ids"
  printf '[S]\nk 1\n' >"$unpacked/p.ini"
  value=$("$tree/usr/bin/profile-entry" get "$unpacked/p.ini" S k) && [ "$value" = 1 ] ||
    fail "profile-entry from the ${tree##*/} package did not read a value: '$value'"
done
echo "check-package: $deb and $rpm are complete"
