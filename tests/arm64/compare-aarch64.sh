#!/bin/bash
# Compares the aarch64 build with this machine's x86-64 build, bit for bit;
# the aarch64 programs run under qemu (EMULATOR: the emulator and its
# arguments, as one ;-separated CMake list).
#
#   compare-aarch64.sh engine WORK EMULATOR X86_HASHES AARCH64_HASHES ENGINE_OBJECTS
#                      PORTABLE_HASHES PORTABLE_OBJECTS
#       kestro-engine-hashes on both: the same hash for every case (programs,
#       rates, blocks, mono and stereo, the bottom of the normal range); it
#       checks itself that every form of the engine agrees and that the
#       flush-to-zero scope sets FPCR.FZ. And the aarch64 engine's stages are
#       NEON code: four-lane multiplications and additions. The portable
#       form (the engine built for a processor without SIMD) gives the same
#       hashes, with no vector instruction in it.
#   compare-aarch64.sh turtle WORK EMULATOR X86_BUNDLE AARCH64_BUNDLE
#       the LV2 bundles' Turtle files (the aarch64 ones generated under qemu
#       by loading the aarch64 module) are the same files
#   compare-aarch64.sh render WORK EMULATOR X86_RENDER AARCH64_RENDER DRUM_LOOP_PROGRAM
#       kestro-render writes the same bytes for the demo drum loop, with each
#       factory program, as integer and float files, and for a real recorded
#       kick and snare (Debian's hydrogen-drumkits)
set -euo pipefail

mode=$1 work=$2 emulator=$3
shift 3
IFS=';' read -r -a emu <<<"$emulator"
rm -rf "$work"
mkdir -p "$work"

fail() { echo "FAILED: $*"; exit 1; }

case "$mode" in
engine)
  native=$1 cross=$2 objects=$3 portable=$4 portable_objects=$5
  "$native" >"$work/x86-64.txt" 2>"$work/x86-64.err" || { cat "$work/x86-64.err"; fail "the x86-64 run"; }
  cat "$work/x86-64.err"
  cases=$(grep -c ' block ' "$work/x86-64.txt" || true)
  [ "$cases" -gt 0 ] || fail "the x86-64 run printed no case"
  for form in aarch64 portable; do
    program=$cross
    [ "$form" = portable ] && program=$portable
    "${emu[@]}" "$program" >"$work/$form.txt" 2>"$work/$form.err" || { cat "$work/$form.err"; fail "the $form run"; }
    cat "$work/$form.err"
    if ! diff "$work/x86-64.txt" "$work/$form.txt" >"$work/diff-$form.txt"; then
      cat "$work/diff-$form.txt"
      fail "$form and x86-64 differ ($(grep -c '^<' "$work/diff-$form.txt" || true) of $cases lines shown above)"
    fi
    echo "$cases cases: $form and x86-64 identical bit for bit"
  done

  # transient_engine OBJECTS: the engine's TransientEngine object among OBJECTS
  transient_engine() {
    local list o
    IFS=';' read -r -a list <<<"$1"
    for o in "${list[@]}"; do
      case "$o" in */TransientEngine.cpp.o) echo "$o"; return 0 ;; esac
    done
    return 1
  }
  engine_object=$(transient_engine "$objects") || fail "no TransientEngine.cpp.o among the engine's objects"
  portable_object=$(transient_engine "$portable_objects") || fail "no TransientEngine.cpp.o among the portable engine's objects"
  aarch64-linux-gnu-objdump -d "$portable_object" >"$work/portable.dis"
  vector=$(grep -cE $'\t[a-z0-9]+\tv[0-9]+\\.(4s|2s|2d|16b|8b|8h|4h)' "$work/portable.dis" || true)
  echo "portable TransientEngine.cpp.o: $vector vector instructions"
  [ "$vector" -eq 0 ] || fail "the portable form has vector instructions"
  aarch64-linux-gnu-objdump -d "$engine_object" >"$work/engine.dis"
  neon=$(grep -cE $'\t[a-z0-9]+\tv[0-9]+\\.4s' "$work/engine.dis" || true)
  fmul=$(grep -cE $'\tfmul\tv[0-9]+\\.4s' "$work/engine.dis" || true)
  fadd=$(grep -cE $'\tfadd\tv[0-9]+\\.4s' "$work/engine.dis" || true)
  fused=$(grep -cE $'\tf(n?madd|n?msub|mla|mls)\t' "$work/engine.dis" || true)
  echo "aarch64 TransientEngine.cpp.o: $neon NEON instructions on four floats (fmul v.4s: $fmul, fadd v.4s: $fadd), $fused fused multiply-adds"
  [ "$fmul" -gt 0 ] && [ "$fadd" -gt 0 ] || fail "the aarch64 engine has no four-lane multiplications or additions: its vector form is not NEON"
  [ "$fused" -eq 0 ] || fail "the aarch64 engine has fused multiply-adds (built without -ffp-contract=off?)"
  ;;

turtle)
  native=$1 cross=$2
  found=0
  for f in "$native"/*.ttl; do
    name=$(basename "$f")
    [ -f "$cross/$name" ] || fail "$name is missing from the aarch64 bundle"
    cmp "$f" "$cross/$name" || fail "$name differs between the x86-64 and aarch64 bundles"
    found=$((found + 1))
  done
  [ "$found" -ge 4 ] || fail "only $found Turtle files in $native"
  for f in "$cross"/*.ttl; do
    [ -f "$native/$(basename "$f")" ] || fail "$(basename "$f") is only in the aarch64 bundle"
  done
  echo "$found Turtle files identical"
  ;;

render)
  native=$1 cross=$2 drum_loop=$3
  "$drum_loop" "$work/loop.wav" >/dev/null || fail "the demo loop could not be made"
  kit=/usr/share/hydrogen/data/drumkits/ColomboAcousticDrumkit
  inputs=("$work/loop.wav")
  for f in "$kit/bassdrum-4mics-br-stereo-normal3.flac" "$kit/snare-opaque-normal-mic-normal_shot2.flac"; do
    [ -f "$f" ] || fail "$f is missing (Debian package hydrogen-drumkits)"
    inputs+=("$f")
  done
  files=0
  for input in "${inputs[@]}"; do
    base=$(basename "${input%.*}")
    for program in 1 2 3 4 5 6; do
      for format in "" --float; do
        out=$base-$program${format:+-float}.wav
        "$native" --program "$program" $format "$input" "$work/x86-64-$out" >/dev/null ||
          fail "x86-64 kestro-render, program $program, $base $format"
        "${emu[@]}" "$cross" --program "$program" $format "$input" "$work/aarch64-$out" >/dev/null ||
          fail "aarch64 kestro-render, program $program, $base $format"
        cmp "$work/x86-64-$out" "$work/aarch64-$out" || fail "$out differs"
        files=$((files + 1))
      done
    done
  done
  echo "$files files rendered by the x86-64 and aarch64 kestro-render: identical bytes"
  ;;

*)
  fail "unknown mode '$mode' (engine, turtle, render)"
  ;;
esac
