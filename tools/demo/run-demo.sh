#!/bin/sh
# Renders the synthesized drum loop with each factory program, with plots.
# Then checks that the figures of "02 - Kick definido" show what README.md
# says its plot shows: a few dB up on each attack, the body held back.
#
#   tools/demo/run-demo.sh BUILD_FOLDER OUTPUT_FOLDER
set -eu

build=$1
out=$2
render="$build/tools/kestro-render"

mkdir -p "$out"
"$build/tools/kestro-drum-loop" "$out/drum-loop.wav"

# program number and name, as the renderer lists them
"$render" --list | sed -n 's/^  \([0-9]\{1,\}\)  \(.*\)$/\1|\2/p' | while IFS='|' read -r number name; do
  slug=$(printf '%s' "$name" | tr 'A-Z' 'a-z' | sed 's/[^a-z0-9]\{1,\}/-/g; s/^-//; s/-$//')
  echo
  echo "== $name"
  "$render" --quiet --overwrite --program "$number" --plot "$out/$slug.png" --report "$out/$slug.json" \
    "$out/drum-loop.wav" "$out/$slug.wav"
done

# the report's mean changes at the onsets (one file: the summary holds its figures)
figure() {
  sed -n "s/^ *\"$1\": \\(-\\{0,1\\}[0-9][0-9.e+-]*\\).*/\\1/p" "$out/02-kick-definido.json" | tail -n 1
}
attack=$(figure mean_attack_change_db)
body=$(figure mean_body_change_db)
echo
if [ -n "$attack" ] && [ -n "$body" ] && awk -v a="$attack" -v b="$body" 'BEGIN { exit !(a > 0 && b < 0) }'; then
  printf '02 - Kick definido on the demo loop: attacks %+.2f dB, bodies %+.2f dB (a few dB up on each attack, the body held back)\n' \
    "$attack" "$body"
else
  echo "run-demo: 02 - Kick definido changes the attacks by ${attack:-nothing} dB and the bodies by ${body:-nothing} dB;" >&2
  echo "run-demo: README.md says the attacks go up and the bodies are held back" >&2
  exit 1
fi
