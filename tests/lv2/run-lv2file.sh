#!/bin/sh
# The bundle in real LV2 hosts, headless: Debian's lv2file lists its presets
# and processes the demo drum loop with "02 - Kick definido", and lilv's
# lv2apply, which offers a plug-in no feature at all, processes it with the
# same values set port by port. Each file must equal the renderer's (the CLAP
# module with the same program) bit for bit from the frame where the control
# smoothing has landed: the hosts write the values to the ports before the
# first block, and the plug-in glides to them from its defaults there, while
# the renderer sets them before activating the plug-in. lv2info must show the
# plug-in as a user sees it.
#
#   run-lv2file.sh LV2FILE LV2INFO RENDER CLAP_MODULE DRUM_LOOP COMPARE SETTLE PRINT_TABLES WORK
set -eu
lv2file=$1 lv2info=$2 render=$3 clap=$4 drum_loop=$5 compare=$6 settle=$7 tables=$8 work=$9
lv2apply=$(command -v lv2apply || true)
uri=urn:tarvane:kestro
preset="02 - Kick definido"
rate=48000
failures=0
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

rm -rf "$work"
mkdir -p "$work"

"$lv2info" "$uri" > "$work/lv2info.txt" 2>&1 || true
if grep -q "Name: *Tarvane Kestro" "$work/lv2info.txt" && grep -q "Author: *Tarvane" "$work/lv2info.txt" \
   && grep -q "Class: *Dynamics Plugin" "$work/lv2info.txt" && grep -q "Has latency: *no" "$work/lv2info.txt" \
   && grep -q "Symbol: *lv2_enabled" "$work/lv2info.txt"; then
  pass "lv2info shows Tarvane Kestro by Tarvane, a dynamics plug-in without latency, with the enabled control"
else
  fail "lv2info does not show the plug-in as expected:"
  sed 's/^/    /' "$work/lv2info.txt"
fi

"$lv2file" -L "$uri" > "$work/presets.txt" 2>&1 || true
"$tables" | sed -n 's/.*{name = "\([^"]*\)", values.*/Preset: \1/p' | sort > "$work/presets-expected.txt"
if sort "$work/presets.txt" | cmp -s - "$work/presets-expected.txt"; then
  pass "lv2file lists the six factory programs as presets"
else
  fail "lv2file lists other presets:"
  sed 's/^/    /' "$work/presets.txt"
fi

# lv2file writes the input's format: the loop goes in as 32-bit float (a
# bypassed render, which must equal the 24-bit loop), so that no conversion of
# either program stands between the two outputs
"$drum_loop" "$work/drum-loop-24.wav" "$rate" > /dev/null || { echo "FAIL: cannot write the drum loop"; exit 1; }
loop="$work/drum-loop.wav"
"$render" --quiet --plugin "$clap" --float --bypass 1 "$work/drum-loop-24.wav" "$loop" > /dev/null \
  || { echo "FAIL: kestro-render failed"; exit 1; }
"$compare" "$work/drum-loop-24.wav" "$loop" > /dev/null || { echo "FAIL: the float copy of the loop differs"; exit 1; }
if ! "$lv2file" -i "$loop" -o "$work/lv2file.wav" -P "$preset" "$uri" > "$work/lv2file.log" 2>&1; then
  fail "lv2file failed:"
  sed 's/^/    /' "$work/lv2file.log"
  exit 1
fi
"$render" --quiet --plugin "$clap" --float --program "$preset" "$loop" "$work/reference.wav" > /dev/null \
  || { echo "FAIL: kestro-render failed"; exit 1; }

if "$compare" "$loop" "$work/lv2file.wav" > /dev/null; then
  fail "lv2file's output is the input: the preset did not reach the plug-in"
fi
values=$("$tables" | sed -n "/\"$preset\"/{s/.*values = {//;s/}}.*//;s/ = /=/g;s/,//g;p}")
from=$("$settle" "$rate" $values | sed -n 's/^settle //p')
[ -n "$from" ] && [ "$from" != never ] || { echo "FAIL: no settle frame for $values"; exit 1; }
# expect_reference HOST FILE WHAT: FILE equals kestro-render's from the settle frame on
expect_reference() {
  if report=$("$compare" "$work/reference.wav" "$2" --identical-from "$from"); then
    pass "$3 equals kestro-render (identical from frame" \
         "$(printf '%s\n' "$report" | sed -n 's/^identical-from //p'); required from $from)"
  else
    fail "$1's output differs from kestro-render's from frame $from:"
    printf '%s\n' "$report" | sed 's/^/    /'
  fi
}
expect_reference lv2file "$work/lv2file.wav" "lv2file with the preset"

checks=3
if [ -n "$lv2apply" ]; then
  checks=4
  # shellcheck disable=SC2046
  if ! "$lv2apply" -i "$loop" -o "$work/lv2apply.wav" $(printf -- '-c %s ' $values | sed 's/=/ /g; s/-c bypass [^ ]*//') \
       "$uri" > "$work/lv2apply.log" 2>&1; then
    fail "lv2apply failed:"
    sed 's/^/    /' "$work/lv2apply.log"
  else
    expect_reference lv2apply "$work/lv2apply.wav" "lv2apply, offering no feature, with the program's values"
  fi
fi

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
