#!/bin/sh
# Renders the synthesized drum loop with each factory program, with plots.
#
#   tools/demo/run-demo.sh BUILD_FOLDER OUTPUT_FOLDER
set -eu

build=$1
out=$2
render="$build/tools/kestro-render"

mkdir -p "$out"
"$build/tools/kestro-drum-loop" "$out/drum-loop.wav"

# program index and name, as the renderer lists them
"$render" --list | sed -n 's/^  \([0-5]\)  \(.*\)$/\1|\2/p' | while IFS='|' read -r index name; do
  slug=$(printf '%s' "$name" | tr 'A-Z' 'a-z' | sed 's/[^a-z0-9]\{1,\}/-/g; s/^-//; s/-$//')
  echo
  echo "== $name"
  "$render" --quiet --overwrite --program "$index" --plot "$out/$slug.png" --report "$out/$slug.json" \
    "$out/drum-loop.wav" "$out/$slug.wav"
done
