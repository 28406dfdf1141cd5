#!/bin/sh
# The packages from cpack (registered by cmake/package.cmake):
#   package_test.sh BUILD_DIR CPACK VERSION
# Makes the .deb and the .tar.gz in a scratch folder, not in BUILD_DIR, and checks that
# each holds exactly the three programs, stripped, and their gzipped man pages. Then it
# unpacks the .deb with dpkg-deb -x into a scratch root and runs zuta, zuta-check
# --version and man zuta from there. Nothing is installed on the machine: the scratch
# folder is all it writes (with TMPDIR in it for the tools' own temporary files), apart
# from the build's install manifest, put back as it was; it needs no root, and it neither
# changes nor locks dpkg's database (dpkg-shlibdeps, where cpack runs it, only reads it).
# Exits 77 (a skip to ctest) only where a tool it needs is missing: dpkg-deb or man.
set -eu

build=$1
cpack=$2
version=$3
source_dir=$(cd "$(dirname "$0")/.." && pwd)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
trap 'exit 1' HUP INT TERM
mkdir "$scratch/tmp"
TMPDIR="$scratch/tmp"
export TMPDIR

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
skip() {
  echo "SKIP: $*"
  exit 77
}

# Both packages, made from the build's install rules. Their install step writes
# install_manifest.txt into the build folder: it is put back as it was.
manifest="$build/install_manifest.txt"
if [ -e "$manifest" ]; then cp -p "$manifest" "$scratch/manifest"; fi
cpack_rc=0
"$cpack" --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 || cpack_rc=$?
if [ -e "$scratch/manifest" ]; then mv -f "$scratch/manifest" "$manifest"; else rm -f "$manifest"; fi
if [ "$cpack_rc" -ne 0 ]; then
  cat "$scratch/cpack.log" >&2
  fail "cpack failed"
fi
set -- "$scratch"/out/zuta_"$version"_*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "no single zuta_${version}_*.deb: $(ls "$scratch/out")"
deb=$1
set -- "$scratch"/out/zuta-"$version"-*.tar.gz
[ $# -eq 1 ] && [ -f "$1" ] || fail "no single zuta-${version}-*.tar.gz: $(ls "$scratch/out")"
tarball=$1
echo "made $(basename "$deb") and $(basename "$tarball")"

# The tarball holds these files and nothing else, under one top folder.
top=$(basename "$tarball" .tar.gz)
cat >"$scratch/expected" <<EOF
$top/bin/zuta
$top/bin/zuta-check
$top/bin/zuta-diff
$top/share/man/man1/zuta-check.1.gz
$top/share/man/man1/zuta-diff.1.gz
$top/share/man/man1/zuta.1.gz
EOF
mkdir "$scratch/tar"
tar -xzf "$tarball" -C "$scratch/tar"
(cd "$scratch/tar" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) >"$scratch/listed"
if ! diff "$scratch/expected" "$scratch/listed"; then
  fail "the tarball holds other files than expected (diff above: - expected, + found)"
fi
for page in zuta zuta-diff zuta-check; do
  gzip -t "$scratch/tar/$top/share/man/man1/$page.1.gz" || fail "$page.1.gz is no gzip file"
done
echo "tarball holds bin/zuta, bin/zuta-diff, bin/zuta-check and their three man pages"

# The programs are stripped: no symbol table, no debug sections.
command -v readelf >/dev/null || fail "readelf (binutils) is missing"
for program in zuta zuta-diff zuta-check; do
  sections=$(readelf -S -W "$scratch/tar/$top/bin/$program") || fail "$program is no ELF file"
  if printf '%s\n' "$sections" | grep -E '\.symtab|\.debug' >&2; then
    fail "$program is not stripped"
  fi
done
echo "the programs are stripped"

# The .deb: its fields, and the same files as the tarball under /usr.
command -v dpkg-deb >/dev/null || skip "no dpkg-deb, so the .deb is not unpacked"
[ "$(dpkg-deb -f "$deb" Package)" = zuta ] || fail "the .deb's Package field is not zuta"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the .deb's Version field is not $version"
root="$scratch/root"
mkdir "$root"
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x failed"
sed "s|^$top/|usr/|" "$scratch/expected" >"$scratch/expected-deb"
(cd "$root" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) >"$scratch/listed-deb"
if ! diff "$scratch/expected-deb" "$scratch/listed-deb"; then
  fail "the .deb holds other files than expected (diff above: - expected, + found)"
fi
echo "the .deb unpacked into a scratch root; Depends: $(dpkg-deb -f "$deb" Depends)"

bin="$root/usr/bin"
rc=0
out=$("$bin/zuta" 2>/dev/null) || rc=$?
[ "$rc" -eq 1 ] || fail "usr/bin/zuta with no arguments exited $rc, not 1"
banner=$(printf '%s\n' "$out" | head -n 1)
[ "$banner" = "ZUTA V$version" ] || fail "usr/bin/zuta printed '$banner', not 'ZUTA V$version'"
echo "usr/bin/zuta: exit status 1, banner '$banner'"

out=$("$bin/zuta-check" --version) || fail "usr/bin/zuta-check --version failed"
[ "$out" = "zuta-check (zuta) $version" ] || fail "zuta-check --version printed '$out'"
echo "usr/bin/zuta-check --version: '$out'"

# man finds the page where the package puts it, with MANPATH set to the scratch root's
# man folder alone, and shows the NAME line of the source page (in the C locale).
command -v man >/dev/null || skip "no man, so the man page is not shown"
name=$(sed -n '/^\.SH NAME/{n;p;}' "$source_dir/man/zuta.1" | sed 's/\\-/-/g')
[ -n "$name" ] || fail "man/zuta.1 has no NAME section"
MANPATH="$root/usr/share/man"
export MANPATH
where=$(man -w zuta) || fail "man -w zuta found no page in $MANPATH"
[ "$where" = "$root/usr/share/man/man1/zuta.1.gz" ] || fail "man zuta finds $where"
page=$(LC_ALL=C MANWIDTH=200 MANPAGER=cat man zuta 2>"$scratch/man.err") || {
  cat "$scratch/man.err" >&2
  fail "man zuta failed"
}
printf '%s\n' "$page" | grep -qxF "       $name" || {
  printf '%s\n' "$page" | head -n 10 >&2
  fail "man zuta does not show the NAME line '$name'"
}
echo "man zuta shows: $name"
echo "package test: all checks passed"
