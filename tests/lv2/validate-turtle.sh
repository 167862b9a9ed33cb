#!/bin/sh
# The bundle's Turtle files against LV2's schemas, with the same checker and
# schema files as the LV2 project's lv2_validate (which also names a schema
# file Debian does not ship): no error and no warning may be reported.
#
#   validate-turtle.sh SORD_VALIDATE LV2_PATH_FOLDER BUNDLE
set -eu
validate=$1 folder=$2 bundle=$3

schemas=""
for schema in "$folder"/*.lv2; do
  [ "$(basename "$schema")" = "$(basename "$bundle")" ] && continue
  schemas="$schemas $(ls "$schema"/*.ttl)"
done

ours=$(ls "$bundle"/*.ttl)
[ -n "$ours" ] || { echo "no Turtle files in $bundle" >&2; exit 1; }
for file in manifest.ttl Tarvane-Kestro_dsp.ttl Tarvane-Kestro_ui.ttl presets.ttl; do
  [ -f "$bundle/$file" ] || { echo "missing $bundle/$file" >&2; exit 1; }
done

# shellcheck disable=SC2086
report=$("$validate" $schemas $ours 2>&1) || { echo "$report"; exit 1; }
echo "$report"
echo "$report" | grep -q "^Found 0 errors" || exit 1
if echo "$report" | grep -qi "warning\|error:"; then
  exit 1
fi
