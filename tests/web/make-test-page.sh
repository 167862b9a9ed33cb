#!/bin/bash
# Puts the web page together for the browser tests as `make web` does into
# dist/web, from the WebAssembly build: the plug-in module and its archive
# (packaging/make-web-archive.sh), the page and page-support.wasm
# (packaging/make-web-page.sh). Exits 77, which ctest counts as skipped, when
# the WebAssembly build has not been made.
#
#   make-test-page.sh WEB_BUILD_DIR OUT_DIR
set -euo pipefail

build=$1 out=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
for f in "$build/bin/Tarvane-Kestro.wclap/module.wasm" "$build/bin/page-support.wasm"; do
  if [ ! -f "$f" ]; then
    echo "SKIPPED: $f was not built (make web builds it, and so does make test)"
    exit 77
  fi
done
rm -rf "$out"
bash "$root/packaging/make-web-archive.sh" "$build/bin/Tarvane-Kestro.wclap" "$out"
bash "$root/packaging/make-web-page.sh" "$root/web" "$build/bin/page-support.wasm" "$out"
