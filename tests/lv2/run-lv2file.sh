#!/bin/sh
# The bundle in real LV2 hosts, headless: Debian's lv2file lists its presets
# and processes the demo drum loop with each factory preset, and lilv's
# lv2apply, which offers a plug-in no feature at all (and has no presets),
# processes it with each preset's values set port by port. Each file must
# equal the renderer's (the CLAP module with the same program, set before it
# is activated) bit for bit from the first sample: the hosts write the values
# to the ports just before the first block, and the plug-in starts that block
# at them. lv2info must show the plug-in as a user sees it.
#
#   run-lv2file.sh LV2FILE LV2INFO RENDER CLAP_MODULE DRUM_LOOP COMPARE PRINT_TABLES WORK
set -eu
lv2file=$1 lv2info=$2 render=$3 clap=$4 drum_loop=$5 compare=$6 tables=$7 work=$8
lv2apply=$(command -v lv2apply || true)
uri=urn:tarvane:kestro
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
# expect_reference HOST FILE WHAT: FILE equals kestro-render's from the first sample
expect_reference() {
  if report=$("$compare" "$work/reference.wav" "$2"); then
    pass "$3 equals kestro-render from the first sample"
  else
    fail "$3: $1's output differs from kestro-render's:"
    printf '%s\n' "$report" | sed 's/^/    /'
  fi
}

"$tables" | sed -n 's/.*{name = "\([^"]*\)", values.*/\1/p' > "$work/programs.txt"
checks=2
while IFS= read -r preset; do
  checks=$((checks + 1))
  rm -f "$work/reference.wav" "$work/lv2file.wav" "$work/lv2apply.wav"
  "$render" --quiet --plugin "$clap" --float --program "$preset" "$loop" "$work/reference.wav" > /dev/null \
    || { echo "FAIL: kestro-render failed"; exit 1; }
  if ! "$lv2file" -i "$loop" -o "$work/lv2file.wav" -P "$preset" "$uri" > "$work/lv2file.log" 2>&1; then
    fail "lv2file failed with '$preset':"
    sed 's/^/    /' "$work/lv2file.log"
  else
    expect_reference lv2file "$work/lv2file.wav" "lv2file with the preset '$preset'"
  fi
  # (the neutral program leaves the loop as it is; any other must change it)
  if [ "$preset" != "$(head -n 1 "$work/programs.txt")" ] && "$compare" "$loop" "$work/reference.wav" > /dev/null; then
    fail "'$preset' leaves the loop unchanged: the comparison shows nothing"
  fi
  [ -n "$lv2apply" ] || continue
  checks=$((checks + 1))
  values=$("$tables" | sed -n "/\"$preset\"/{s/.*values = {//;s/}}.*//;s/ = /=/g;s/,//g;p}")
  # shellcheck disable=SC2046
  if ! "$lv2apply" -i "$loop" -o "$work/lv2apply.wav" $(printf -- '-c %s ' $values | sed 's/=/ /g; s/-c bypass [^ ]*//') \
       "$uri" > "$work/lv2apply.log" 2>&1; then
    fail "lv2apply failed with the values of '$preset':"
    sed 's/^/    /' "$work/lv2apply.log"
  else
    expect_reference lv2apply "$work/lv2apply.wav" "lv2apply, offering no feature, with the values of '$preset'"
  fi
done < "$work/programs.txt"
[ -n "$lv2apply" ] || echo "note: lv2apply (Debian's lilv-utils) not found: only lv2file was run"

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
