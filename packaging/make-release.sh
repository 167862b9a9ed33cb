#!/bin/bash
# Packs the modules `make` built into the release files a musician installs.
#
#   packaging/make-release.sh DIST_DIR RENDER_BIN OUT_DIR
#
# DIST_DIR holds linux-x86_64/ and windows-x86_64/ as `make` writes them, and
# linux-aarch64/ as `make arm64` does; the modules go into every artifact byte
# for byte. RENDER_BIN is the x86-64 kestro-render, for the amd64 Debian
# package; the arm64 one takes DIST_DIR/linux-aarch64/kestro-render. OUT_DIR
# receives, and only when all of them were made:
#
#   Tarvane-Kestro-VERSION-windows-x64-setup.exe   NSIS installer
#   Tarvane-Kestro-VERSION-windows-x64.zip         both Windows modules, to copy by hand
#   tarvane-kestro_VERSION-1_amd64.deb             Debian package for x86-64 (lintian-clean)
#   tarvane-kestro_VERSION-1_arm64.deb             the same for 64-bit ARM
#   Tarvane-Kestro-VERSION-linux-x86_64.tar.gz     the three Linux modules and install.sh
#   Tarvane-Kestro-VERSION-linux-aarch64.tar.gz    the same for 64-bit ARM
#   SHA256SUMS
#
# The artifacts are reproducible: file times are SOURCE_DATE_EPOCH (default:
# the time of the last commit), archive entries are sorted, owners are 0 and
# no archiver writes the time it ran.
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: $0 DIST_DIR RENDER_BIN OUT_DIR" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
dist=$(cd "$1" && pwd)
render=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
out=$3
[ -x "$render" ] || { echo "make-release: $2 is missing (make builds it)" >&2; exit 2; }

version=$(sed -n 's/^project([A-Za-z]* VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "make-release: no version in the project() line of CMakeLists.txt" >&2; exit 2; }
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null) ||
    { echo "make-release: not a git checkout; set SOURCE_DATE_EPOCH" >&2; exit 2; }
fi
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C.UTF-8
umask 022

name=Tarvane-Kestro
linux=$dist/linux-x86_64
windows=$dist/windows-x86_64
aarch64=$dist/linux-aarch64
for module in "$linux/$name.vst3" "$linux/$name.clap" "$linux/$name.lv2" "$windows/$name.vst3" "$windows/$name.clap"; do
  [ -e "$module" ] || { echo "make-release: $module is missing (run make first)" >&2; exit 2; }
done
for module in "$aarch64/$name.vst3/Contents/aarch64-linux/$name.so" "$aarch64/$name.clap" "$aarch64/$name.lv2/manifest.ttl" \
              "$aarch64/kestro-render"; do
  [ -f "$module" ] || { echo "make-release: $module is missing (run make arm64 first)" >&2; exit 2; }
done

# everything is made in a scratch folder beside OUT_DIR, then moved in at once
mkdir -p "$(dirname "$out")"
work=$(mktemp -d "$(cd "$(dirname "$out")" && pwd)/.release.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/stage
artifacts=$work/artifacts
mkdir -p "$stage" "$artifacts"

# fixed times and modes on everything that goes into an archive
normalise() {
  chmod -R u+rwX,go+rX,go-w "$@"
  find "$@" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

# ---- licences ----
licence_text() { # licence_text windows|linux: the project's licence, then the notices
  cat "$root/LICENSE"
  printf '\n\n'
  cat "$root/THIRD-PARTY-NOTICES.txt"
  if [ "$1" = windows ]; then
    printf '\n\n%s\n\n' "---- The GCC Runtime Library Exception, version 3.1 (libstdc++, libgcc) ----"
    awk '/^GCC RUNTIME LIBRARY EXCEPTION/ { on = 1 } on { print } on && /requirements of the license of GCC\./ { exit }' \
      /usr/share/doc/gcc-mingw-w64-base/copyright
    printf '\n\n%s\n\n' "---- The mingw-w64 runtime and winpthreads (copyright file of Debian's mingw-w64 packages) ----"
    cat /usr/share/doc/mingw-w64-common/copyright
  fi
}
for doc in /usr/share/doc/gcc-mingw-w64-base/copyright /usr/share/doc/mingw-w64-common/copyright; do
  [ -f "$doc" ] || { echo "make-release: $doc is missing (the mingw-w64 packages of the build)" >&2; exit 2; }
done

# ---- Windows: the folder both Windows artifacts are made from ----
win=$stage/$name-$version-windows-x64
mkdir -p "$win"
cp -R "$windows/$name.vst3" "$windows/$name.clap" "$win/"
licence_text windows | sed 's/$/\r/' >"$win/LICENSE.txt"
sed 's/$/\r/' "$root/README.md" >"$win/README.txt"
normalise "$win"

echo "Windows installer"
# its icon and pictures, made from the mark (the same bytes on every run)
bash "$root/packaging/windows/make-images.sh" "$work/images"
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DSTAGE="$win" -DIMAGES="$work/images" \
  -DOUTFILE="$artifacts/$name-$version-windows-x64-setup.exe" "$root/packaging/windows/installer.nsi"

echo "Windows archive"
(cd "$stage" && find "$name-$version-windows-x64" | sort |
  zip -X -q -9 "$artifacts/$name-$version-windows-x64.zip" -@)

# ---- Linux: archives with install.sh, one per processor ----
linux_archive() { # linux_archive MODULES_DIR ARCH: the folder $stage/$name-$version-linux-ARCH and its archive
  local from=$1 lin=$stage/$name-$version-linux-$2
  mkdir -p "$lin"
  cp -R "$from/$name.vst3" "$from/$name.clap" "$from/$name.lv2" "$lin/"
  cp "$root/packaging/linux/install.sh" "$lin/install.sh"
  chmod 755 "$lin/install.sh"
  cp "$root/README.md" "$lin/README.md"
  licence_text linux >"$lin/LICENSE"
  normalise "$lin"
  echo "Linux archive ($2)"
  tar -C "$stage" --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner --format=gnu \
    -cf - "$name-$version-linux-$2" | gzip -9n >"$artifacts/$name-$version-linux-$2.tar.gz"
}
linux_archive "$linux" x86_64
linux_archive "$aarch64" aarch64

# ---- Debian packages ----
echo "Debian package (amd64)"
bash "$root/packaging/debian/build-deb.sh" "$version" amd64 "$linux" "$render" "$root" "$artifacts"
echo "Debian package (arm64)"
bash "$root/packaging/debian/build-deb.sh" "$version" arm64 "$aarch64" "$aarch64/kestro-render" "$root" "$artifacts"

# ---- the same bytes as make built, in every artifact ----
same() { cmp -s "$1" "$2" || { echo "make-release: $2 differs from $1" >&2; exit 1; }; }
for pair in "$linux:x86_64" "$aarch64:aarch64"; do
  from=${pair%:*} lin=$stage/$name-$version-linux-${pair##*:}
  (cd "$from" && find . -type f -path "./$name*") | while read -r f; do same "$from/$f" "$lin/$f"; done
done
(cd "$windows" && find . -type f) | while read -r f; do same "$windows/$f" "$win/$f"; done

(cd "$artifacts" && sha256sum -- * >SHA256SUMS)

rm -rf "$out"
mv "$artifacts" "$out"
echo
echo "Release $version in $out:"
(cd "$out" && for f in *; do printf '  %-48s %10s bytes\n' "$f" "$(stat -c %s "$f")"; done)
