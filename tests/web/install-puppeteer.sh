#!/bin/bash
# Installs what the browser tests drive Chromium with: puppeteer-core, at the
# versions tests/web/package-lock.json pins, with `npm ci` into
# DEST/node_modules (in the build folder). Done once per lock file: a stamp
# keeps the hash of the package files it installed. Exits 77, which ctest
# counts as skipped, when npm is missing.
#
#   install-puppeteer.sh NPM DEST
set -euo pipefail

npm=$1 dest=$2
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "$npm" ] || [ ! -x "$npm" ]; then
  echo "SKIPPED: npm is not installed (Debian package npm; make test installs it)"
  exit 77
fi
want=$(cat "$here/package.json" "$here/package-lock.json" | sha256sum | cut -d' ' -f1)
stamp=$dest/node_modules/.kestro-package-files.sha256
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -f "$dest/node_modules/puppeteer-core/package.json" ]; then
  echo "puppeteer-core is installed in $dest/node_modules"
  exit 0
fi
mkdir -p "$dest"
cp "$here/package.json" "$here/package-lock.json" "$dest/"
(cd "$dest" && "$npm" ci --no-audit --no-fund --ignore-scripts --loglevel=error)
echo "$want" >"$stamp"
echo "puppeteer-core $(sed -n 's/^  "version": "\(.*\)",$/\1/p' "$dest/node_modules/puppeteer-core/package.json") installed in $dest/node_modules"
