#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian and the RPM packages, three of each (the programs, the shared library, what
# programs are built with), and inspects them: the metadata and contents of each, the packages
# as a whole with their family's checker (lintian, rpmlint), then the files unpacked from each
# family, which must be the same but for the library's folder, the programs run from there and
# the library's consumers (tests/library/) built against them. Exits non-zero on the first thing
# that is wrong, any message of lintian's or rpmlint's included.
#   doc/check-package.sh [BUILD_DIR]     BUILD_DIR defaults to build/; a new one is configured
#                                        without the tests, one configured before keeps them
#   CHECK_PACKAGE_INSTALL=1 doc/check-package.sh ...   as root on Debian, also installs the
#                                        Debian packages, builds the consumers against them
#                                        there and removes them again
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

# The packages of each family, by component (cmake/Packaging.cmake), and the folder of the
# library in each.
components=(programs library development)
declare -A deb_name=([programs]=kestrove-glimmet [library]=libini-subs2-1
  [development]=libini-subs2-dev)
declare -A rpm_name=([programs]=kestrove-glimmet [library]=ini_subs2
  [development]=ini_subs2-devel)
declare -A section=([programs]=utils [library]=libs [development]=libdevel)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
deb_libdir=lib/$multiarch
rpm_libdir=lib64
[ "$(getconf LONG_BIT)" = 64 ] || rpm_libdir=lib
# the_package PATTERN: the one file that the glob PATTERN names.
the_package() {
  [ $# -eq 1 ] && [ -f "$1" ] || fail "expected one package, found: $*"
  echo "$1"
}
# packaged COMPONENT LIBDIR: the paths that the package of COMPONENT holds, under /usr, with the
# library's folder LIBDIR.
packaged() {
  local -n files=${1}_files
  printf '%s\n' "${files[@]}" | sed "s|^lib/|$2/|; s|^|/usr/|"
}

# check_contents PACKAGE COMPONENT LIBDIR: the contents of PACKAGE, "MODE OWNER/GROUP /PATH" a
# line on standard input, are the files that the installation puts in COMPONENT, each where it
# puts it under /usr, with the library in LIBDIR, and folders above them; all owned by root, the
# programs and the folders with mode 0755, the other files with 0644, whatever the umask of the
# build, but the shared library where the RPM family wants it executable; links as links.
check_contents() {
  local package=$1 expected contents mode owner path
  expected=$(packaged "$2" "$3")
  contents=$(cat)
  echo "$contents"
  while read -r path; do
    grep -qE " $path( -> .*)?\$" <<<"$contents" || fail "$path is not in $package"
  done <<<"$expected"
  while read -r mode owner path; do
    path=${path%% -> *}
    [ "$owner" = root/root ] || fail "$path in $package is owned by $owner, not root/root"
    case "$mode $path" in
      "-rwxr-xr-x /usr/bin/"* | "-rw-r--r-- /usr/share/"* | "-rw-r--r-- /usr/include/"* | \
        "-rw-r--r-- /usr/lib/"* | "-rw-r--r-- /usr/lib64/"* | "lrwxrwxrwx /usr/"* | \
        "-rwxr-xr-x /usr/lib64/libini_subs2.so."*)
        grep -qxF "$path" <<<"$expected" || fail "$package holds $path, not installed" ;;
      "drwxr-xr-x "*)
        grep -qF "$path/" <<<"$expected" || fail "$package holds the folder $path, empty" ;;
      *) fail "$path in $package has the mode $mode" ;;
    esac
  done <<<"$contents"
}

# The Debian packages: their control fields and contents, then lintian.
version=$(sed -n 's/^project([^)]*VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
declare -A deb rpm
for component in "${components[@]}"; do
  deb[$component]=$(the_package "$build/${deb_name[$component]}_${version}_$arch.deb")
  rpm[$component]=$(the_package \
    "$build/${rpm_name[$component]}-$version-1.$(rpm --eval '%{_arch}').rpm")
done
[ "$(find "$build" -maxdepth 1 -name '*.deb' | wc -l)" -eq 3 ] &&
  [ "$(find "$build" -maxdepth 1 -name '*.rpm' | wc -l)" -eq 3 ] ||
  fail "expected three packages of each family, found: $(ls "$build"/*.deb "$build"/*.rpm)"
for component in "${components[@]}"; do
  package=${deb[$component]}
  dpkg-deb --info "$package"
  field() { dpkg-deb --field "$package" "$1"; }
  [ "$(field Package)" = "${deb_name[$component]}" ] || fail "Package is '$(field Package)'"
  [ "$(field Version)" = "$version" ] ||
    fail "Version is '$(field Version)', the project's is $version"
  [ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)', not $arch"
  [ "$(field Section)" = "${section[$component]}" ] || fail "Section is '$(field Section)'"
  [[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^\>]+@[^\>]+\>$ ]] ||
    fail "Maintainer is '$(field Maintainer)'"
  [ -n "$(field Description)" ] || fail "no Description in $package"
  case $component in
    development) want_depends="libini-subs2-1 (= $version)" ;;
    *) want_depends=libc6 ;;
  esac
  [[ "$(field Depends)" == *"$want_depends"* ]] ||
    fail "Depends of $package is '$(field Depends)', without $want_depends"
  # "drwxr-xr-x root/root 0 2026-12-16 12:00 ./usr/bin/" becomes "drwxr-xr-x root/root /usr/bin".
  dpkg-deb --contents "$package" |
    awk '{ path = substr($6, 2); sub(/\/$/, "", path); link = ($7 == "->") ? " -> " $8 : "";
           print $1, $2, path link }' | check_contents "$package" "$component" "$deb_libdir"
done
# The library's symbols file names the names that the shared library exports, each of its
# version, and nothing else.
symbols=$(mktemp -d)
dpkg-deb --control "${deb[library]}" "$symbols"
dpkg-deb --fsys-tarfile "${deb[library]}" | tar -xO "./usr/$deb_libdir/libini_subs2.so.1.0.0" \
  >"$symbols/library"
# nm shows the version's own name without a version, as the symbols file gives it in its own.
exported=$(nm -D --defined-only "$symbols/library" |
  awk '{ name = $3; sub(/@@/, "@", name); if (name !~ /@/) name = name "@" name; print name }' |
  sort)
listed=$(sed -n 's/^ \([^ ]*\) .*/\1/p' "$symbols/symbols" | sort)
grep -qx 'activate-noawait ldconfig' "$symbols/triggers" || fail "no ldconfig trigger"
rm -rf "$symbols"
[ "$exported" = "$listed" ] ||
  fail "the symbols file lists:"$'\n'"$listed"$'\n'"the library exports:"$'\n'"$exported"

# Debian's checker at every level. Any message fails the check: the packages have none, and the
# informational ones are those that tell of missing hardening or of a program left unstripped.
lintian --pedantic --display-info --fail-on error,warning,info,pedantic "${deb[@]}" ||
  fail "lintian found faults in ${deb[*]}"

# The RPM packages: each header says what the Debian package's control fields say, the summary
# capitalised and the description without the leading blanks.
for component in "${components[@]}"; do
  package=${rpm[$component]}
  field() { dpkg-deb --field "${deb[$component]}" "$1"; }
  query() { rpm -qp --queryformat "$1" "$package"; }
  query '%{NAME} %{VERSION}-%{RELEASE} %{ARCH} %{LICENSE}\n%{SUMMARY}\n%{DESCRIPTION}\n'
  header=$(query '%{NAME} %{VERSION} %{ARCH} %{LICENSE}')
  [ "$header" = "${rpm_name[$component]} $version $(rpm --eval '%{_arch}') MIT" ] ||
    fail "the RPM header says: $header"
  synopsis=$(field Description | sed -n 1p)
  [ "$(query '%{SUMMARY}')" = "${synopsis^}" ] || fail "the RPM summary is '$(query '%{SUMMARY}')'"
  [ "$(query '%{DESCRIPTION}')" = "$(field Description | sed '1d; s/^ //')" ] ||
    fail "the RPM description of $package differs from the Debian one"
  [ "$(query '%{PACKAGER}')" = "$(field Maintainer)" ] ||
    fail "the RPM packager is '$(query '%{PACKAGER}')', not the maintainer"
  case $component in
    development) want_requires="ini_subs2 = $version" ;;
    *) want_requires=libc.so.6 ;;
  esac
  rpm -qp --requires "$package" | grep -qF "$want_requires" ||
    fail "$package does not require $want_requires"
  query '[%{FILEMODES:perms} %{FILEUSERNAME}/%{FILEGROUPNAME} %{FILENAMES}\n]' |
    check_contents "$package" "$component" "$rpm_libdir"
done

# rpmlint, strict: any message, a warning too, fails the check. doc/rpmlint.toml holds the few
# suppressions and their reasons.
rpmlint --strict --config doc/rpmlint.toml "${rpm[@]}" || fail "rpmlint found faults in ${rpm[*]}"

# The files unpacked from each family's packages are the same, byte for byte, but for the
# library's folder, its pkg-config and CMake files that name it, the shared library's mode and
# the archive's debugging information, which the RPM family keeps; the programs, stripped, still
# run from there and still carry their identification strings, and programs of someone else's
# build against the library there and run.
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
mkdir "$unpacked/deb" "$unpacked/rpm"
for component in "${components[@]}"; do
  dpkg-deb -x "${deb[$component]}" "$unpacked/deb"
  rpm2cpio "${rpm[$component]}" | (cd "$unpacked/rpm" && cpio -idm --quiet)
done
diff -r -x "$rpm_libdir" -x "${deb_libdir%%/*}" "$unpacked/deb/usr" "$unpacked/rpm/usr" ||
  fail "the two families' packages hold different files"
[ "$(cd "$unpacked/deb/usr/$deb_libdir" && find . | sort)" = \
  "$(cd "$unpacked/rpm/usr/$rpm_libdir" && find . | sort)" ] ||
  fail "the two families' library folders hold different names"
cmp "$unpacked/deb/usr/$deb_libdir/libini_subs2.so.1.0.0" \
  "$unpacked/rpm/usr/$rpm_libdir/libini_subs2.so.1.0.0" ||
  fail "the two families' shared libraries differ"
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
  INI_SUBS2_PREFIX=$tree/usr tests/library/library_test.sh cmake "$build" "$PWD" \
    "$tree/usr/bin/glimmet" "${CC:-cc}" "${CXX:-c++}" 0 ||
    fail "the library from the ${tree##*/} packages did not serve its consumers"
done

# With CHECK_PACKAGE_INSTALL=1, as root on Debian: the Debian packages are installed on this
# machine, the consumers are built against them where the system keeps them, and the packages
# are removed again, on every path out.
if [ "${CHECK_PACKAGE_INSTALL:-0}" = 1 ]; then
  [ "$(id -u)" -eq 0 ] || fail "CHECK_PACKAGE_INSTALL=1 installs the packages, as root only"
  for component in "${components[@]}"; do
    ! dpkg-query -W "${deb_name[$component]}" >/dev/null 2>&1 ||
      fail "${deb_name[$component]} is installed already; remove it first"
  done
  remove_packages() {
    dpkg --purge "${deb_name[development]}" "${deb_name[library]}" "${deb_name[programs]}" \
      >/dev/null || true
    rm -rf "$unpacked"
  }
  trap remove_packages EXIT
  apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends "${deb[@]/#/$PWD/}" \
    >/dev/null || fail "apt-get could not install ${deb[*]}"
  INI_SUBS2_PREFIX=/usr tests/library/library_test.sh cmake "$build" "$PWD" /usr/bin/glimmet \
    "${CC:-cc}" "${CXX:-c++}" 0 || fail "the installed library did not serve its consumers"
  remove_packages
  trap - EXIT
  for component in "${components[@]}"; do
    ! dpkg-query -W -f='${Status}\n' "${deb_name[$component]}" 2>/dev/null | grep -q installed ||
      fail "${deb_name[$component]} stayed installed"
  done
fi
echo "check-package: ${deb[*]} and ${rpm[*]} are complete"
