#!/bin/bash
# Copies the WebAssembly module (the WCLAP) `make web` built into dist/web and
# packs its folder as a reproducible archive.
#
#   packaging/make-web-archive.sh WCLAP_FOLDER OUT_DIR
#
# WCLAP_FOLDER is the build's Tarvane-Kestro.wclap (module.wasm inside). OUT_DIR
# receives Tarvane-Kestro.wclap/ and Tarvane-Kestro.wclap.tar.gz, the folder as
# a browser host fetches it. The archive is reproducible: entries sorted, times
# SOURCE_DATE_EPOCH (default: the time of the last commit), owners 0, and gzip
# writes no time or name.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 WCLAP_FOLDER OUT_DIR" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
wclap=$1
out=$2
name=$(basename "$wclap")
[ -f "$wclap/module.wasm" ] || { echo "make-web-archive: $wclap/module.wasm is missing (make web builds it)" >&2; exit 2; }
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null) ||
    { echo "make-web-archive: not a git checkout; set SOURCE_DATE_EPOCH" >&2; exit 2; }
fi
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C.UTF-8
umask 022

# made beside OUT_DIR, then moved in at once
mkdir -p "$out"
work=$(mktemp -d "$(cd "$out" && pwd)/.web.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -R "$wclap" "$work/$name"
chmod -R u+rwX,go+rX,go-w "$work/$name"
find "$work/$name" -type f -exec chmod a-x {} +  # data for a browser, not programs
find "$work/$name" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
tar -C "$work" --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner --format=gnu \
  -cf - "$name" | gzip -9n >"$work/$name.tar.gz"

rm -rf "${out:?}/$name" "$out/$name.tar.gz"
mv "$work/$name" "$work/$name.tar.gz" "$out/"
echo "WebAssembly module built into $(cd "$out" && pwd):"
(cd "$out" && find "$name" "$name.tar.gz" -type f -printf '  %p (%s bytes)\n' | sort)
