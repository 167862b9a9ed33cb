#!/bin/bash
# Copies the web page (its sources in web/: index.html, the ES modules, the
# styles and the mark) and its own WebAssembly module (page-support.wasm, from
# the WebAssembly build) into dist/web, beside the plug-in module that
# make-web-archive.sh puts there.
#
#   packaging/make-web-page.sh PAGE_FOLDER PAGE_SUPPORT_WASM OUT_DIR
#
# Files of an earlier page that the page no longer has are removed; the
# plug-in module and its archive are left alone.
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: $0 PAGE_FOLDER PAGE_SUPPORT_WASM OUT_DIR" >&2; exit 2; }
page=$1
support=$2
out=$3
[ -f "$page/index.html" ] || { echo "make-web-page: $page/index.html is missing" >&2; exit 2; }
[ -f "$support" ] || { echo "make-web-page: $support is missing (make web builds it)" >&2; exit 2; }
umask 022
mkdir -p "$out"

mapfile -t files < <(cd "$page" && find . -maxdepth 1 -type f \( -name '*.html' -o -name '*.mjs' -o -name '*.css' -o -name '*.svg' \) \
  -printf '%P\n' | LC_ALL=C sort)
find "$out" -maxdepth 1 -type f \( -name '*.html' -o -name '*.mjs' -o -name '*.css' -o -name '*.svg' \) -delete
for f in "${files[@]}"; do
  install -m 644 "$page/$f" "$out/$f"
done
install -m 644 "$support" "$out/page-support.wasm"

echo "Web page copied into $(cd "$out" && pwd): ${files[*]} page-support.wasm"
echo "$(du -sb "$out" | cut -f1) bytes in all; serve it with: make web-serve"
