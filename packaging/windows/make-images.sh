#!/bin/bash
# The Windows installer's icon and pictures, made from the mark
# (packaging/windows/mark.svg) in the editor's colours (plugin/editor/Palette.hpp):
#
#   packaging/windows/make-images.sh OUT_DIR
#
# OUT_DIR receives
#   kestro.ico    the installer's and the uninstaller's icon: 16, 32 and 48 pixels
#                 (32-bit, with alpha) and 256 (PNG)
#   welcome.bmp   the welcome and finish pages' picture, 164x314
#   header.bmp    the other pages' header picture, 150x57
# The pictures are uncompressed 24-bit BMPs with the plain 40-byte header
# (BMP3), which NSIS shows as they are.
#
# The same sources give the same bytes, whenever and wherever this runs:
# rsvg-convert writes no time into a PNG, and ImageMagick's BMP3 writer, with
# -strip, no colour profile or other metadata; nothing is read from the clock.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 OUT_DIR" >&2; exit 2; }
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$1
palette=$root/plugin/editor/Palette.hpp
source_svg=$root/packaging/windows/mark.svg
for tool in rsvg-convert convert icotool; do
  command -v "$tool" >/dev/null || { echo "make-images: $tool is missing (cmake/install-packages.sh release)" >&2; exit 2; }
done

mkdir -p "$out"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kestro-images.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# The palette, as "name #rrggbb" lines.
LC_ALL=C awk '
  match($0, /static Color [A-Za-z0-9_]+\(\) \{ return Color\([0-9]+, *[0-9]+, *[0-9]+\); \}/) {
    line = substr($0, RSTART, RLENGTH)
    split(line, word, /[ (),;]+/)
    printf "%s #%02x%02x%02x\n", word[3], word[7], word[8], word[9]
  }' "$palette" >"$tmp/palette"
[ -s "$tmp/palette" ] || { echo "make-images: no colours found in $palette" >&2; exit 1; }
# the pictures' background: the editor's
background=$(awk '$1 == "background" { print $2 }' "$tmp/palette")
[ -n "$background" ] || { echo "make-images: $palette has no colour background" >&2; exit 1; }

# The mark with the palette's colours: each line that names Palette::NAME gets
# NAME's value; a colour on a line that names none is an error.
LC_ALL=C awk -v palette="$tmp/palette" '
  BEGIN { while ((getline line < palette) > 0) { split(line, f, " "); value[f[1]] = f[2] } }
  /#[0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]/ {
    if (!match($0, /Palette::[A-Za-z0-9_]+/)) {
      printf "make-images: line %d of mark.svg has a colour that names no Palette:: colour\n", NR > "/dev/stderr"; exit 1
    }
    name = substr($0, RSTART + 9, RLENGTH - 9)
    if (!(name in value)) { printf "make-images: Palette.hpp has no colour %s\n", name > "/dev/stderr"; exit 1 }
    gsub(/#[0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]/, value[name])
  }
  { print }' "$source_svg" >"$tmp/mark.svg"
mark=$tmp/mark.svg

# The icon: the tile with the mark at each size; 256 stays a PNG, as Windows
# keeps its large icons.
for size in 16 32 48 256; do
  rsvg-convert --width "$size" --height "$size" -o "$tmp/icon-$size.png" "$mark"
done
icotool --create -o "$out/kestro.ico" "$tmp/icon-16.png" "$tmp/icon-32.png" "$tmp/icon-48.png" --raw="$tmp/icon-256.png"

# picture NAME WIDTH HEIGHT TILE LEFT TOP: the tile, TILE pixels square at
# LEFT,TOP, on the editor's background colour, as a 24-bit BMP3.
picture() {
  local name=$1 width=$2 height=$3 tile=$4 left=$5 top=$6
  rsvg-convert --width "$tile" --height "$tile" --page-width "$width" --page-height "$height" \
    --left "$left" --top "$top" --background-color "$background" -o "$tmp/$name.png" "$mark"
  convert "$tmp/$name.png" -strip -alpha off -type TrueColor -compress None "BMP3:$out/$name.bmp"
  check_bmp "$out/$name.bmp" "$width" "$height"
}

# check_bmp FILE WIDTH HEIGHT: what NSIS needs, read from the file's headers:
# "BM", a 40-byte BITMAPINFOHEADER, the size, one plane, 24 bits a pixel, no
# compression, and the file as long as the rows (padded to 4 bytes) make it.
check_bmp() {
  local file=$1 width=$2 height=$3 fields expected
  fields=$(od -An -tu1 -N2 "$file" | tr -s ' ')$(od -An -tu4 -j14 -N12 "$file" | tr -s ' ')$(od -An -tu2 -j26 -N4 "$file" | tr -s ' ')$(od -An -tu4 -j30 -N4 "$file" | tr -s ' ')
  expected=" 66 77 40 $width $height 1 24 0"
  [ "$fields" = "$expected" ] ||
    { echo "make-images: $file is not an uncompressed 24-bit ${width}x${height} BMP3 (header:$fields, wanted:$expected)" >&2; exit 1; }
  [ "$(stat -c %s "$file")" -eq $((54 + (width * 3 + 3) / 4 * 4 * height)) ] ||
    { echo "make-images: $file has $(stat -c %s "$file") bytes, not the 54 + rows of a ${width}x${height} BMP3" >&2; exit 1; }
}

# The welcome and finish pages: the tile in the middle of the strip, on the
# editor's background, as the editor's panel sits on it. The other pages'
# header: the tile at its right end.
picture welcome 164 314 124 20 95
picture header 150 57 45 99 6
