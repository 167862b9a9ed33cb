#!/bin/bash
# Runs one of the WebAssembly module's test files with Node's test runner.
# Exits 77, which ctest counts as skipped, when Node or the module is missing.
#
#   run-node-test.sh NODE TEST_FILE     (the KESTRO_* variables set by CMakeLists.txt)
set -euo pipefail

node=$1 file=$2
if [ -z "$node" ] || [ ! -x "$node" ]; then
  echo "SKIPPED: Node is not installed (Debian package nodejs; make test installs it)"
  exit 77
fi
if [ ! -f "$KESTRO_WCLAP_MODULE" ]; then
  echo "SKIPPED: $KESTRO_WCLAP_MODULE was not built (make web builds it, and so does make test)"
  exit 77
fi
exec "$node" --test "$file"
