#!/bin/bash
# Cross-builds the engine library and kestro-engine-hashes for aarch64, runs it
# under qemu and compares its hashes with the x86-64 build's, line for line.
# Also counts the NEON vector instructions in the aarch64 engine object: the
# engine's four-wide stages must compile to NEON there, not to scalar code.
#
#   compare-aarch64.sh SOURCE_DIR NATIVE_HASHES_PROGRAM WORK_DIR [CMAKE]
#
# Exits 77 (skipped) when the cross-compiler or qemu is not installed.
set -euo pipefail

src=$1
native=$2
work=$3
cmake=${4:-cmake}
sysroot=/usr/aarch64-linux-gnu

for tool in aarch64-linux-gnu-g++ aarch64-linux-gnu-objdump qemu-aarch64-static; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: $tool is not installed (sh cmake/install-packages.sh arm64 installs it)"
    exit 77
  fi
done
if [ ! -d "$sysroot" ]; then
  echo "SKIPPED: no aarch64 C library in $sysroot (sh cmake/install-packages.sh arm64 installs it)"
  exit 77
fi

mkdir -p "$work"
"$cmake" -S "$src/tests/arm64/cross" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/aarch64-linux-gnu.cmake" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; echo "the aarch64 configure failed"; exit 1; }
"$cmake" --build "$work/build" -j 2 >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; echo "the aarch64 build failed"; exit 1; }

cross="$work/build/kestro-engine-hashes"
engine_object="$work/build/engine/CMakeFiles/kestro-engine.dir/TransientEngine.cpp.o"
file "$cross" >"$work/file.txt"
if ! grep -q 'ARM aarch64' "$work/file.txt"; then
  cat "$work/file.txt"
  echo "the cross-built program is not an aarch64 executable"
  exit 1
fi

echo "== x86-64"
"$native" >"$work/x86-64.txt" 2>"$work/x86-64.err" || { cat "$work/x86-64.err"; echo "the x86-64 run failed"; exit 1; }
cat "$work/x86-64.err"
echo "== aarch64 (qemu)"
qemu-aarch64-static -L "$sysroot" "$cross" >"$work/aarch64.txt" 2>"$work/aarch64.err" ||
  { cat "$work/aarch64.err"; echo "the aarch64 run failed"; exit 1; }
cat "$work/aarch64.err"

cases=$(grep -c ' block ' "$work/x86-64.txt" || true)
if [ "$cases" -eq 0 ]; then
  echo "the x86-64 run printed no case"
  exit 1
fi
if ! diff "$work/x86-64.txt" "$work/aarch64.txt" >"$work/diff.txt"; then
  cat "$work/diff.txt"
  echo "aarch64 and x86-64 differ ($(grep -c '^<' "$work/diff.txt" || true) of $cases cases and inputs shown above)"
  exit 1
fi
echo "$cases cases: aarch64 and x86-64 identical bit for bit"

# NEON: four-lane single-precision vector instructions (v0.4s ...) in the engine
aarch64-linux-gnu-objdump -d "$engine_object" >"$work/engine.dis"
neon=$(grep -cE $'\t[a-z0-9]+\tv[0-9]+\\.4s' "$work/engine.dis" || true)
fmul=$(grep -cE $'\tfmul\tv[0-9]+\\.4s' "$work/engine.dis" || true)
fadd=$(grep -cE $'\tfadd\tv[0-9]+\\.4s' "$work/engine.dis" || true)
echo "aarch64 TransientEngine.cpp.o: $neon NEON instructions on four floats (fmul v.4s: $fmul, fadd v.4s: $fadd)"
if [ "$fmul" -eq 0 ] || [ "$fadd" -eq 0 ]; then
  echo "the aarch64 engine has no four-lane multiplications or additions: its vector form is not NEON"
  exit 1
fi
