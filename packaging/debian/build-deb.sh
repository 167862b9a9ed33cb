#!/bin/bash
# Builds the Debian package of Tarvane Kestro from what `make` built, and
# checks it with lintian.
#
#   packaging/debian/build-deb.sh VERSION ARCH LINUX_DIST_DIR RENDER_BIN DOC_DIR OUT_DIR
#
#   VERSION         upstream version, e.g. 0.1.1 (the package is VERSION-1, and
#                   must match the top entry of packaging/debian/changelog)
#   ARCH            the Debian architecture of the binaries: amd64 or arm64
#   LINUX_DIST_DIR  dist/linux-x86_64 (amd64) or dist/linux-aarch64 (arm64):
#                   Tarvane-Kestro.vst3/, Tarvane-Kestro.clap, Tarvane-Kestro.lv2/
#   RENDER_BIN      the kestro-render executable of that architecture
#   DOC_DIR         the folder holding README.md
#   OUT_DIR         where OUT_DIR/tarvane-kestro_VERSION-1_ARCH.deb is written
#
# The package holds:
#   /usr/lib/vst3/Tarvane-Kestro.vst3/    the VST3 bundle
#   /usr/lib/clap/Tarvane-Kestro.clap     the CLAP module
#   /usr/lib/lv2/Tarvane-Kestro.lv2/      the LV2 bundle
#   /usr/bin/kestro-render                and its manual page
#   /usr/share/doc/tarvane-kestro/        README.md, copyright, changelog.Debian.gz
#   /usr/share/lintian/overrides/tarvane-kestro
#
# The modules and kestro-render go in byte for byte as built (not stripped);
# only modes and times are set: 0755 for kestro-render and folders, 0644 for
# everything else (plug-in modules are loaded, never run), and every time is
# SOURCE_DATE_EPOCH (default: the time of the repository's last commit), so
# the same inputs give the same .deb. Every ELF file must be built for ARCH.
# Depends comes from dpkg-shlibdeps on every ELF file, run as for a build for
# ARCH (dpkg-architecture -aARCH): for arm64 on an amd64 machine it reads the
# arm64 libraries and their symbols files that multiarch installed.
#
# Needs dpkg-dev (dpkg-shlibdeps), lintian, and the libraries the binaries
# link installed for ARCH (they are, where they were built: for arm64, the
# :arm64 packages of cmake/install-packages.sh arm64). Exit status: 0 when the
# package is built and lintian reports no error and no warning; 1 otherwise.
set -euo pipefail

PACKAGE=tarvane-kestro
MAINTAINER="Tarvane <kestro@tarvane.audio>"
NAME=Tarvane-Kestro

die() { printf 'build-deb: %s\n' "$*" >&2; exit 1; }

[ $# -eq 6 ] || die "usage: build-deb.sh VERSION ARCH LINUX_DIST_DIR RENDER_BIN DOC_DIR OUT_DIR"
version=$1 arch=$2 dist=$3 render=$4 doc=$5 out=$6
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
debver=$version-1
# per architecture: the VST3 bundle's binary folder, the ELF machine number
# (e_machine) every binary must carry, the GNU triplet
case "$arch" in
  amd64) vst3_dir=x86_64-linux elf_machine=62 triplet=x86_64-linux-gnu ;;
  arm64) vst3_dir=aarch64-linux elf_machine=183 triplet=aarch64-linux-gnu ;;
  *) die "ARCH must be amd64 or arm64, not '$arch'" ;;
esac
deb_name=${PACKAGE}_${debver}_$arch.deb

case "$version" in
  [0-9]*) ;;
  *) die "VERSION must start with a digit, not '$version'" ;;
esac
for f in "$dist/$NAME.vst3/Contents/$vst3_dir/$NAME.so" "$dist/$NAME.clap" "$dist/$NAME.lv2/manifest.ttl" \
         "$render" "$doc/README.md" "$here/copyright" "$here/changelog" "$here/kestro-render.1"; do
  [ -f "$f" ] || die "missing $f"
done
for tool in dpkg-deb dpkg-shlibdeps dpkg-architecture dpkg-parsechangelog lintian gzip; do
  command -v "$tool" >/dev/null || die "$tool is missing (Debian packages dpkg-dev, lintian)"
done
changelog_version=$(dpkg-parsechangelog -l "$here/changelog" -S Version)
[ "$changelog_version" = "$debver" ] ||
  die "packaging/debian/changelog starts at $changelog_version, not $debver: add an entry for this version"

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$here" log -1 --format=%ct) || die "SOURCE_DATE_EPOCH is not set and git has no commit time"
fi
export SOURCE_DATE_EPOCH

mkdir -p "$out"
out=$(cd "$out" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kestro-deb.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
# dpkg-shlibdeps wants a source tree: debian/control, and the package's files
# under debian/PACKAGE
src=$tmp/src
root=$src/debian/$PACKAGE
umask 022

# ---- the files ----
mkdir -p "$root/usr/lib/vst3" "$root/usr/lib/clap" "$root/usr/lib/lv2" "$root/usr/bin" \
  "$root/usr/share/man/man1" "$root/usr/share/doc/$PACKAGE"
cp -R "$dist/$NAME.vst3" "$root/usr/lib/vst3/"
cp "$dist/$NAME.clap" "$root/usr/lib/clap/"
cp -R "$dist/$NAME.lv2" "$root/usr/lib/lv2/"
cp "$render" "$root/usr/bin/kestro-render"
sed "s/@VERSION@/$version/" "$here/kestro-render.1" | gzip -9n >"$root/usr/share/man/man1/kestro-render.1.gz"
cp "$doc/README.md" "$root/usr/share/doc/$PACKAGE/README.md"
cp "$here/copyright" "$root/usr/share/doc/$PACKAGE/copyright"
gzip -9n <"$here/changelog" >"$root/usr/share/doc/$PACKAGE/changelog.Debian.gz"
if [ -s "$here/lintian-overrides" ]; then
  mkdir -p "$root/usr/share/lintian/overrides"
  cp "$here/lintian-overrides" "$root/usr/share/lintian/overrides/$PACKAGE"
fi

find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod 0644 {} +
chmod 0755 "$root/usr/bin/kestro-render"

# ---- Depends, from the libraries the ELF files link ----
elf=()
while IFS= read -r -d '' f; do
  [ "$(head -c 4 "$f" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] && elf+=("$f")
done < <(find "$root" -type f -print0 | sort -z)
[ ${#elf[@]} -ge 4 ] || die "expected at least 4 ELF files (3 modules, kestro-render), found ${#elf[@]}"
for f in "${elf[@]}"; do
  # e_machine, little-endian, at byte 18
  machine=$(od -An -tu2 -j18 -N2 --endian=little "$f" | tr -d ' ')
  [ "$machine" = "$elf_machine" ] ||
    die "${f#"$root"} is not built for $arch (ELF machine $machine, expected $elf_machine)"
done
mkdir "$root/DEBIAN"   # how dpkg-shlibdeps tells the package's root
cat >"$src/debian/control" <<EOF
Source: $PACKAGE
Maintainer: $MAINTAINER

Package: $PACKAGE
Architecture: $arch
EOF
# (named relative to the source tree, as dpkg-shlibdeps expects)
elf=("${elf[@]#"$src/"}")
# (dpkg-architecture checks CC against ARCH: the cross-compiler's name keeps
# it from warning when nothing is compiled)
depends=$(cd "$src" && CC=$triplet-gcc dpkg-architecture -a"$arch" -c dpkg-shlibdeps -O "${elf[@]/#/-e}" |
  sed -n 's/^shlibs:Depends=//p') ||
  die "dpkg-shlibdeps failed: are the $arch libraries the binaries link installed?"
[ -n "$depends" ] || die "dpkg-shlibdeps found no dependencies"

# ---- control ----
# Installed-Size in KiB as dpkg-gencontrol counts it: each file its size
# rounded up to a KiB, each folder 1. (du -k counts the blocks of whatever
# file system holds the staging tree, which would make the .deb depend on it.)
installed_size=$(find "$root" -path "$root/DEBIAN" -prune -o -printf '%y %s\n' |
  awk '{ t += ($1 == "f" || $1 == "l") ? int(($2 + 1023) / 1024) : 1 } END { print t }')
cat >"$root/DEBIAN/control" <<EOF
Package: $PACKAGE
Version: $debver
Architecture: $arch
Maintainer: $MAINTAINER
Installed-Size: $installed_size
Depends: $depends
Section: sound
Priority: optional
Description: transient shaper plug-in for drums (VST3, CLAP and LV2)
 Tarvane Kestro reshapes every hit of a drum or percussion track: raise or
 soften the attack, raise or lower the body that follows it and shorten the
 tail, with a tone tilt, soft saturation, a blend of the dry and the shaped
 signal, and input and output gain. Processed peaks are held under
 -0.2 dBFS on the very sample, with no look-ahead and no latency.
 .
 This package installs the plug-in as a VST3 bundle, a CLAP module and an LV2
 bundle in the system plug-in folders, each with its editor and six factory
 programs, and kestro-render, a command-line tool that processes WAV, AIFF
 and FLAC files through the plug-in and prints their levels, loudness and
 transient figures before and after.
EOF
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0755 "$root/DEBIAN"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

# ---- the .deb ----
deb=$out/$deb_name
rm -f "$deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "built $deb ($(stat -c %s "$deb") bytes, Installed-Size $installed_size KiB)"
echo "Depends: $depends"

# the modules and kestro-render in the package are the files given, byte for byte
check=$tmp/check
dpkg-deb -x "$deb" "$check"
for pair in "$dist/$NAME.vst3:usr/lib/vst3/$NAME.vst3" "$dist/$NAME.clap:usr/lib/clap/$NAME.clap" \
            "$dist/$NAME.lv2:usr/lib/lv2/$NAME.lv2" "$render:usr/bin/kestro-render"; do
  diff -r "${pair%%:*}" "$check/${pair#*:}" >/dev/null || die "${pair#*:} in the package differs from ${pair%%:*}"
done

# ---- lintian ----
echo "\$ lintian --fail-on error,warning --display-info $deb_name"
status=0
lintian --fail-on error,warning --display-info "$deb" || status=$?
if [ "$status" -ne 0 ]; then
  echo "build-deb: lintian reported errors or warnings (exit status $status)" >&2
  exit 1
fi
echo "lintian: no errors, no warnings"
