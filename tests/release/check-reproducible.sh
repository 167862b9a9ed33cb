#!/bin/bash
# Reproducibility: `make release` in another folder, from a fresh clone of the
# same commit and at another time, must give the same bytes as RELEASE_DIR.
# Where an artifact differs, diffoscope (if installed) shows where.
#
#   tests/release/check-reproducible.sh RELEASE_DIR
#
# RELEASE_DIR must have been made from the committed state of this checkout,
# and hold every artifact make-release.sh makes (the x86-64 and the arm64
# Linux ones, the Windows ones, SHA256SUMS listing all of them): each is
# compared.
#
# The second build runs without validators (they judge the modules; here only
# the bytes count). It builds everything again: several minutes on 2 cores.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 RELEASE_DIR" >&2; exit 2; }
first=$(cd "$1" && pwd)
repo=$(cd "$(dirname "$0")/../.." && pwd)
for pattern in '*-windows-x64-setup.exe' '*-windows-x64.zip' 'tarvane-kestro_*_amd64.deb' 'tarvane-kestro_*_arm64.deb' \
               '*-linux-x86_64.tar.gz' '*-linux-aarch64.tar.gz' SHA256SUMS; do
  compgen -G "$first/$pattern" >/dev/null ||
    { echo "check-reproducible: $first has no $pattern: not a whole release" >&2; exit 2; }
done
# SHA256SUMS names every other file, and their sums hold
if ! (cd "$first" && sha256sum --check --quiet --strict SHA256SUMS) ||
   [ "$(find "$first" -maxdepth 1 -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort)" != \
     "$(awk '{ print $2 }' "$first/SHA256SUMS" | LC_ALL=C sort)" ]; then
  echo "check-reproducible: $first/SHA256SUMS does not match the artifacts beside it" >&2
  exit 2
fi
if [ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]; then
  echo "check-reproducible: $repo has uncommitted changes; $first was not made from the commit a clone gets" >&2
  exit 2
fi

work=$(mktemp -d /var/tmp/kestro-reproducible.XXXXXX)
trap 'rm -rf "$work"' EXIT
clone=$work/a-different-folder/tarvane-kestro
git clone --quiet --no-hardlinks "$repo" "$clone"
git -C "$clone" checkout --quiet --detach "$(git -C "$repo" rev-parse HEAD)"

echo "Second release build in $clone ($(date -u '+%H:%M:%S UTC'))"
# no validators on PATH in the second run
if ! (cd "$clone" && env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  make release VALIDATORS= >"$work/make-release.log" 2>&1); then
  tail -n 30 "$work/make-release.log"
  echo "FAILED: make release in the second folder" >&2
  exit 1
fi
second=$clone/dist/release

status=0
for artifact in "$first"/*; do
  name=$(basename "$artifact")
  if [ ! -f "$second/$name" ]; then
    echo "DIFFERS: $name is missing from the second build"
    status=1
  elif cmp -s "$artifact" "$second/$name"; then
    echo "same    $name  $(sha256sum <"$artifact" | cut -c1-16)…"
  else
    echo "DIFFERS: $name"
    status=1
    if command -v diffoscope >/dev/null; then
      diffoscope --text "$work/$name.diff" "$artifact" "$second/$name" >/dev/null 2>&1 || true
      head -n 60 "$work/$name.diff"
      mkdir -p "$repo/build"
      cp "$work/$name.diff" "$repo/build/reproducible-$name.diff"
      echo "(whole comparison: build/reproducible-$name.diff)"
    fi
  fi
done
[ "$(ls "$second" | wc -l)" = "$(ls "$first" | wc -l)" ] || { echo "DIFFERS: the artifact lists"; status=1; }
if [ "$status" = 0 ]; then
  echo "reproducible: $(ls "$first" | wc -l) artifacts byte-identical across two folders and two times"
fi
exit "$status"
