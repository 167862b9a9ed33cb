#!/bin/bash
# Runs one of the web page's browser tests with Node's test runner. Exits 77,
# which ctest counts as skipped, when Node, Chromium or Python is missing.
#
#   run-browser-test.sh NODE TEST_FILE     (the KESTRO_* variables set by CMakeLists.txt)
set -euo pipefail

node=$1 file=$2
for tool in "node:$node:nodejs" "Chromium:$KESTRO_CHROMIUM:chromium" "Python:$KESTRO_PYTHON:python3"; do
  IFS=: read -r what path package <<<"$tool"
  if [ -z "$path" ] || [ ! -x "$path" ]; then
    echo "SKIPPED: $what is not installed (Debian package $package; make test installs it)"
    exit 77
  fi
done
exec "$node" --test "$file"
