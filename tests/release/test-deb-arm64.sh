#!/bin/bash
# Proves the arm64 Debian package as far as an x86-64 machine without
# binfmt_misc can: apt resolves the package's Depends for arm64 from an empty
# system, the package and exactly that closure are unpacked into an arm64
# root folder (merged /usr, as Debian 12 installs it), and the package's
# aarch64 programs run there under qemu-aarch64-static, inside a chroot of
# that root, so that no library of this machine can stand in for a missing
# one (qemu's -L ROOT would not do: a path missing under ROOT is looked up on
# this machine, whose multiarch arm64 libraries would then be found). The
# checks:
#
#   deps      apt resolves the Depends line for arm64 (Debian 12), no -dev
#             package among the closure
#   libs      with only that closure unpacked, every ELF file of the package
#             finds all the libraries it links (the root's own loader, as ldd)
#   render    kestro-render --list loads /usr/lib/clap/Tarvane-Kestro.clap and
#             lists parameters and programs; a render of a small WAV (two
#             drum-like hits) through a factory program writes the audio, the
#             report (both hits found, the attacks raised) and the plot
#   modules   the aarch64 host-level test harness loads the CLAP module from
#             /usr/lib/clap and the VST3 module from /usr/lib/vst3 and
#             processes audio through both
#   lv2       the arm64 lilv-utils: lv2ls lists urn:tarvane:kestro from
#             /usr/lib/lv2, and lv2apply runs the bundle's DSP on the WAV
#
#   tests/release/test-deb-arm64.sh DEB AARCH64_HOST_HARNESS
#
# DEB is tarvane-kestro_VERSION-1_arm64.deb; AARCH64_HOST_HARNESS the aarch64
# build of the host test binary (build/aarch64/tests/host/kestro-host-tests),
# which takes the modules to load from KESTRO_CLAP_MODULE and
# KESTRO_VST3_MODULE. What the checks themselves need (lilv-utils:arm64, any
# library the harness links that the root lacks) is unpacked only after the
# package's own binaries have run.
#
# Not done here, and said so in the output: no maintainer script of the
# package's dependencies runs (an arm64 root's own programs run as a chroot's
# only through binfmt_misc), so there is no dpkg database, no ld.so.cache (the
# loader searches its default folders) and no trigger; apt's install and
# purge, Ardour and man are the amd64 package's test (test-deb-in-fresh-debian.sh).
#
# Must run as root (chroot, mounts). Downloads go through a private apt state
# (this machine's sources and apt settings, architecture arm64 only); the
# index and the .debs are kept in KESTRO_FRESH_CACHE/arm64-apt for the next
# run. Settings (environment): those of tests/support/fresh-root.sh that
# apply (KESTRO_FRESH_MIRROR, KESTRO_FRESH_CACHE, KESTRO_FRESH_CACHE_DAYS=0
# for no cache, KESTRO_FRESH_WORKDIR, KESTRO_FRESH_KEEP=1). Exit status: 0
# when every check passed, 1 when one failed (each is named), 2 when the root
# could not be made, 77 (skipped) when qemu-user-static is missing and cannot
# be installed.
set -euo pipefail

SUITE=bookworm
VARIANT=none      # (fresh-root.sh's mmdebstrap is not used: the root is unpacked here)
INCLUDE=
IN_ROOT_DIR=/tmp/kestro   # qemu, the harness, the WAV and the checks' outputs, inside the root
# shellcheck source=tests/support/fresh-root.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/fresh-root.sh"

is_elf() { [ "$(head -c 4 "$1" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ]; }
elf_machine() { od -An -tu2 -j18 -N2 --endian=little "$1" | tr -d ' '; }   # 183: aarch64

# Unpacks .deb files into a root as dpkg would place their files (no
# maintainer scripts): merged /usr is kept (tar does not replace the /lib
# link by a folder).
unpack_debs() { # unpack_debs ROOT DEB...
  local into=$1 deb; shift
  for deb in "$@"; do
    dpkg-deb --fsys-tarfile "$deb" | tar -x --keep-directory-symlink -C "$into" || return 1
  done
}

# Runs inside the private mount + PID namespace (as its PID 1).
inside_namespace() {
  set -uo pipefail
  local deb_name=$3 harness=$IN_ROOT_DIR/kestro-host-tests
  root=$1 work=$2
  fresh_root_mount_system || return 2

  # in_root [VAR=VALUE...] PROGRAM ARGS...: an aarch64 program of the root,
  # under qemu in a chroot of it, in a clean environment; the VARs are set
  # for the program only (qemu -E), not for chroot and qemu themselves
  local envv=("HOME=$IN_ROOT_DIR/home" USER=root LOGNAME=root TERM=dumb LANG=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin)
  in_root() {
    local vars=()
    while [[ $1 == *=* ]]; do vars+=(-E "$1"); shift; done
    env -i "${envv[@]}" /usr/sbin/chroot "$root" "$IN_ROOT_DIR/qemu-aarch64-static" "${vars[@]}" "$@" </dev/null
  }

  local passed=0 failed=()
  pass() { passed=$((passed + 1)); echo "PASS: $*"; }
  fail() { failed+=("$1"); echo "FAIL: $1${2:+: $2}"; }
  indent() { sed 's/^/    /'; }
  finish() {
    echo "$passed" >"$work/passed"
    : >"$work/failed"
    [ ${#failed[@]} -eq 0 ] || printf '%s\n' "${failed[@]}" >"$work/failed"
    [ ${#failed[@]} -eq 0 ]
  }
  # unpacks what a check needs (not the plug-in's Depends), listed in FILE
  unpack_for_check() { # unpack_for_check FILE_OF_DEBS
    local list=() deb
    while IFS= read -r deb; do list+=("$deb"); done <"$1"
    [ ${#list[@]} -eq 0 ] || unpack_debs "$root" "${list[@]}"
  }

  # ---- deps: the closure apt resolved (outside) ----
  say "Dependencies (resolved by apt for arm64, outside the root)"
  echo "Depends: $(dpkg-deb -f "$root$IN_ROOT_DIR/$deb_name" Depends)"
  echo "unpacked: tarvane-kestro and $(grep -cvx tarvane-kestro "$work/closure-names") packages with it:"
  grep -vx tarvane-kestro "$work/closure-names" | fmt -w 100 | indent
  pass "deps: apt resolves the Depends line for arm64 to $(grep -cvx tarvane-kestro "$work/closure-names") packages"
  if grep -- '-dev$' "$work/closure-names" >"$work/dev-packages"; then
    fail "deps: development packages are pulled in" "$(tr '\n' ' ' <"$work/dev-packages")"
  else
    pass "deps: no -dev package among them"
  fi

  # ---- libs: with only the closure unpacked, every binary finds its libraries ----
  say "Libraries of the package's binaries, before anything else is unpacked"
  local f n_elf=0 unresolved=() status
  while IFS= read -r f; do
    if [ ! -f "$root$f" ] || [ -L "$root$f" ] || ! is_elf "$root$f"; then
      continue
    fi
    n_elf=$((n_elf + 1))
    # what ldd does: the root's loader, tracing (each library it cannot find is "=> not found")
    in_root LD_TRACE_LOADED_OBJECTS=1 /lib/ld-linux-aarch64.so.1 "$f" >"$work/ldd.txt" 2>&1
    status=$?
    echo "ldd $f: $(grep -c '=>' "$work/ldd.txt") libraries, $(grep -c 'not found' "$work/ldd.txt") not found"
    if grep -q 'not found' "$work/ldd.txt"; then
      unresolved+=("$f: $(awk '/not found/ { print $1 }' "$work/ldd.txt" | tr '\n' ' ')")
    elif [ "$status" -ne 0 ]; then
      unresolved+=("$f: the loader failed (exit $status): $(head -n 1 "$work/ldd.txt")")
    fi
  done <"$work/package-files"
  if [ "$n_elf" -ge 5 ] && [ ${#unresolved[@]} -eq 0 ]; then
    pass "libs: the package's $n_elf ELF files find every library they link in the root"
  else
    fail "libs: unresolved libraries ($n_elf ELF files)" "${unresolved[*]:-no ELF files found}"
  fi

  # ---- render: kestro-render with the installed CLAP module ----
  say "kestro-render"
  echo "\$ kestro-render --list"
  in_root /usr/bin/kestro-render --list >"$work/render-list.txt" 2>&1
  status=$?
  indent <"$work/render-list.txt"
  if [ "$status" -eq 0 ] && grep -q '^  attack ' "$work/render-list.txt" \
     && grep -q '^  6  06 - Ataque suave$' "$work/render-list.txt"; then
    pass "render: kestro-render --list loads /usr/lib/clap/Tarvane-Kestro.clap and lists parameters and programs"
  else
    fail "render: kestro-render --list failed (exit $status)"
  fi
  local d=$IN_ROOT_DIR
  echo "\$ kestro-render --quiet --program 2 --report hits.json --plot hits.png hits.wav hits-shaped.wav"
  in_root /usr/bin/kestro-render --quiet --program 2 --report $d/hits.json --plot $d/hits.png \
    $d/hits.wav $d/hits-shaped.wav >"$work/render.txt" 2>&1
  status=$?
  indent <"$work/render.txt"
  local attack problems=()
  attack=$(sed -n 's/^ *"attack_change_db": \(-\{0,1\}[0-9.]*\),\{0,1\}$/\1/p' "$root$d/hits.json" 2>/dev/null)
  [ "$status" -eq 0 ] || problems+=("exit $status")
  grep -q '"ok": true' "$root$d/hits.json" 2>/dev/null || problems+=("the report does not say ok")
  grep -q '"onset_count": 2,' "$root$d/hits.json" 2>/dev/null || problems+=("not exactly the two hits found")
  awk -v a="${attack:-0}" 'BEGIN { exit !(a >= 0.5) }' || problems+=("attacks not raised (${attack:-no figure} dB)")
  if [ ! -f "$root$d/hits-shaped.wav" ]; then
    problems+=("no output file")
  else
    [ "$(stat -c %s "$root$d/hits-shaped.wav")" = "$(stat -c %s "$root$d/hits.wav")" ] ||
      problems+=("the output's size differs from the input's")
    ! cmp -s "$root$d/hits-shaped.wav" "$root$d/hits.wav" || problems+=("the output is the input unchanged")
  fi
  [ "$(head -c 4 "$root$d/hits.png" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 89504e47 ] || problems+=("no PNG plot")
  if [ ${#problems[@]} -eq 0 ]; then
    pass "render: kestro-render processes a WAV through program 2 (both hits found, attacks +$attack dB), writes the report and the plot"
  else
    fail "render: rendering a WAV" "${problems[*]}"
  fi

  # ---- modules: the aarch64 host harness, on the installed modules ----
  say "Host harness on /usr/lib/clap and /usr/lib/vst3"
  if [ -s "$work/harness-debs" ]; then
    echo "unpacking for the harness: $(sed 's|.*/||' "$work/harness-debs" | tr '\n' ' ')"
    unpack_for_check "$work/harness-debs" || fail "modules: the packages the harness needs could not be unpacked"
  else
    echo "the harness links nothing the root lacks"
  fi
  local filter='ClapEntry.*:ClapFactory.*:ClapPlugin.*:ClapProcess.*:Vst3Factory.*:Vst3Component.*:Vst3Process.*'
  local clap=/usr/lib/clap/Tarvane-Kestro.clap vst3=/usr/lib/vst3/Tarvane-Kestro.vst3/Contents/aarch64-linux/Tarvane-Kestro.so
  echo "\$ KESTRO_CLAP_MODULE=$clap KESTRO_VST3_MODULE=$vst3 kestro-host-tests --gtest_filter=$filter"
  in_root KESTRO_CLAP_MODULE=$clap KESTRO_VST3_MODULE=$vst3 "$harness" --gtest_filter="$filter" \
    >"$work/harness.log" 2>&1
  status=$?
  local ran
  ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' "$work/harness.log")
  grep -E '^\[(==========|  PASSED  |  FAILED  )\]' "$work/harness.log" | indent
  # (the harness was built elsewhere: the modules it would load by default do not exist in the root)
  if [ "$status" -eq 0 ] && [ "${ran:-0}" -gt 0 ] && grep -q '^\[       OK \] ClapProcess\.' "$work/harness.log" \
     && grep -q '^\[       OK \] Vst3Process\.' "$work/harness.log"; then
    pass "modules: $ran harness tests passed on the installed CLAP and VST3 modules, audio through both"
  else
    fail "modules: the host harness failed on the installed modules (exit $status)"
    grep -E '^\[  FAILED  \]|Failure|error' "$work/harness.log" | sed -n 1,20p | indent
  fi

  # ---- lv2: the arm64 lilv-utils on the system LV2 path ----
  say "LV2: lv2ls and lv2apply (lilv-utils:arm64)"
  echo "unpacking for the check: $(sed 's|.*/||' "$work/lv2-debs" | tr '\n' ' ')"
  if unpack_for_check "$work/lv2-debs"; then
    in_root /usr/bin/lv2ls >"$work/lv2ls.txt" 2>&1
    if grep -qx 'urn:tarvane:kestro' "$work/lv2ls.txt"; then
      pass "lv2: lv2ls lists urn:tarvane:kestro (of $(wc -l <"$work/lv2ls.txt") in the system LV2 path)"
    else
      fail "lv2: lv2ls does not list urn:tarvane:kestro" "$(tr '\n' ' ' <"$work/lv2ls.txt")"
    fi
    # the DSP binary of the bundle, run by lilv's host on the WAV: the attack
    # control must change the audio
    local value lv2_status=()
    for value in 0 100; do
      in_root /usr/bin/lv2apply -i $d/hits.wav -o $d/lv2-attack-$value.wav -c attack $value urn:tarvane:kestro \
        >"$work/lv2apply-$value.txt" 2>&1
      lv2_status+=($?)
    done
    if [ "${lv2_status[*]}" = "0 0" ] && [ -s "$root$d/lv2-attack-0.wav" ] && [ -s "$root$d/lv2-attack-100.wav" ] \
       && ! cmp -s "$root$d/lv2-attack-0.wav" "$root$d/lv2-attack-100.wav"; then
      pass "lv2: lv2apply runs the bundle's DSP on the WAV, and attack 100 changes the audio against attack 0"
    else
      fail "lv2: lv2apply on urn:tarvane:kestro (exit ${lv2_status[*]})" "$(cat "$work"/lv2apply-*.txt | sed -n 1,5p | tr '\n' ' ')"
    fi
  else
    fail "lv2: lilv-utils:arm64 could not be unpacked"
  fi

  finish
}

# ---- apt for arm64, in a private state ----
# The index and the downloaded .debs live in $apt_dir; the dpkg status is an
# empty file, so apt resolves as for a system with nothing installed.
apt_arm64() { # apt_arm64 APT-GET-ARGS...
  apt-get -q -o APT::Architecture=arm64 -o APT::Architectures::=arm64 \
    -o Dir::State::status="$work/apt-status" -o Dir::State::extended_states="$work/apt-extended-states" \
    -o Dir::State::lists="$apt_dir/lists" -o Dir::Cache="$work/apt-cache" -o Dir::Cache::archives="$apt_dir/archives" \
    -o Dir::Etc::sourcelist="$apt_sources" -o Dir::Etc::sourceparts="$work/apt-sourceparts" "$@" </dev/null
}
# The closure apt resolves for PACKAGES (a .deb file or names), one
# "NAME VERSION ARCH" a line, into FILE; and downloads it.
resolve_and_download() { # resolve_and_download FILE PACKAGES...
  local out=$1; shift
  apt_arm64 install --simulate --no-install-recommends "$@" >"$work/apt-simulate.log" 2>&1 ||
    { tail -n 15 "$work/apt-simulate.log" | sed 's/^/    /'; return 1; }
  sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) [^[]*\[\([a-z0-9]*\)\]).*/\1 \2 \3/p' "$work/apt-simulate.log" >"$out"
  apt_arm64 install --download-only -y --no-install-recommends "$@" >"$work/apt-download.log" 2>&1 ||
    { tail -n 15 "$work/apt-download.log" | sed 's/^/    /'; return 2; }
}
# The downloaded .deb of each "NAME VERSION ARCH" line (apt's file names:
# the epoch's colon as %3a), but for NAMEs in SKIP_FILE.
deb_files() { # deb_files CLOSURE SKIP_FILE
  local name version arch file
  while read -r name version arch; do
    grep -qx -- "$name" "$2" && continue
    file=$apt_dir/archives/${name}_${version//:/%3a}_$arch.deb
    [ -f "$file" ] || { echo "no downloaded file for $name $version ($file)" >&2; return 1; }
    echo "$file"
  done <"$1"
}

# ---- arguments and settings ----
case "${1:-}" in
  -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
esac
[ $# -eq 2 ] || die "usage: test-deb-arm64.sh DEB AARCH64_HOST_HARNESS"
deb=$1 harness=$2
[ -f "$deb" ] || die "no package $deb"
case "$(basename "$deb")" in
  tarvane-kestro_*_arm64.deb) ;;
  *) die "$deb is not named tarvane-kestro_VERSION_arm64.deb" ;;
esac
if [ ! -x "$harness" ] || ! is_elf "$harness" || [ "$(elf_machine "$harness")" != 183 ]; then
  die "$harness is not an aarch64 executable ELF file (build/aarch64/tests/host/kestro-host-tests)"
fi
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
harness=$(cd "$(dirname "$harness")" && pwd)/$(basename "$harness")
for tool in dpkg-deb apt-get tar perl; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done

fresh_root_prepare kestro-deb-arm64

if ! command -v qemu-aarch64-static >/dev/null; then
  say "Installing qemu-user-static on this machine"
  if ! { DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
         DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends qemu-user-static; } \
       </dev/null >"$work/qemu-install.log" 2>&1 || ! command -v qemu-aarch64-static >/dev/null; then
    tail -n 5 "$work/qemu-install.log"
    echo "SKIPPED: qemu-user-static cannot be installed; the arm64 package was not checked"
    exit 77
  fi
fi
qemu=$(command -v qemu-aarch64-static)

echo "Debian package check for arm64, emulated on $(uname -m)"
echo "  package: $deb"
echo "  harness: $harness"
echo "  emulated: an arm64 Debian 12 system made of the package and the closure of its Depends,"
echo "            unpacked (dpkg-deb, no maintainer scripts) into a root folder; its aarch64 programs"
echo "            run in a chroot of that root under $qemu (user-mode emulation)"
if [ -e /proc/sys/fs/binfmt_misc/status ]; then binfmt=present; else binfmt="not available"; fi
scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed -n 's|^\./||; /^\(pre\|post\)\(inst\|rm\)$/p' | tr '\n' ' ')
echo "  not done: maintainer scripts (binfmt_misc $binfmt): the dependencies' and the package's"
echo "            (${scripts:-it has none}), so no dpkg database, ld.so.cache or triggers; apt install and"
echo "            purge, Ardour and man are checked for the amd64 package only"

# ---- the apt state: this machine's sources and settings, arm64 only ----
if [ -f "$mirror" ]; then
  apt_sources=$mirror
else
  apt_sources=$work/mirror.list
  echo "deb $mirror $SUITE main" >"$apt_sources"
fi
if [ "$cache_days" != 0 ]; then apt_dir=$cache_dir/arm64-apt; else apt_dir=$work/arm64-apt; fi
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$work/apt-cache" "$work/apt-sourceparts"
: >"$work/apt-status"
exec 8>"$apt_dir/run.lock" && flock 8   # one run at a time uses the cache

say "apt-get update (arm64 only, into $apt_dir)"
start=$SECONDS
apt_arm64 update >"$work/apt-update.log" 2>&1 || { tail -n 15 "$work/apt-update.log"; die "apt-get update for arm64 failed"; }

# ---- the package's closure ----
say "Resolving and downloading the Depends closure of $(basename "$deb") for arm64"
status=0
resolve_and_download "$work/closure" "$deb" || status=$?
case $status in
  0) ;;
  1) echo "FAIL: deps: apt cannot resolve the Depends line for arm64"
     printf '\n=== FAILED: 1 of the checks failed (0 passed):\n  deps: apt cannot resolve the Depends line for arm64\n'
     exit 1 ;;
  *) die "downloading the dependencies failed" ;;
esac
cut -d' ' -f1 "$work/closure" | LC_ALL=C sort >"$work/closure-names"
grep -qx tarvane-kestro "$work/closure-names" || die "apt's plan does not install tarvane-kestro"
echo tarvane-kestro >"$work/skip-package"
deb_files "$work/closure" "$work/skip-package" >"$work/closure-debs" || die "a package of the closure was not downloaded"

# ---- the root: merged /usr, the closure and the package ----
mkdir -p "$root/usr/bin" "$root/usr/sbin" "$root/usr/lib" "$root/proc" "$root/dev" "$root$IN_ROOT_DIR/home"
ln -s usr/bin "$root/bin" && ln -s usr/sbin "$root/sbin" && ln -s usr/lib "$root/lib"
chmod 1777 "$root/tmp"
mapfile -t debs <"$work/closure-debs"
unpack_debs "$root" "${debs[@]}" "$deb" || die "unpacking the packages into $root failed"
[ -L "$root/lib" ] || die "unpacking replaced the /lib link of the merged /usr root"
dpkg-deb -c "$deb" | awk '{ p = $6; sub(/^\./, "", p); print p }' >"$work/package-files"
echo "root ready in $(elapsed $((SECONDS - start))): $(du -sh "$root" | cut -f1), $root"

# ---- what the checks need, downloaded now, unpacked only when the check runs ----
# the harness: the arm64 packages of this machine that hold the libraries it
# links and the root lacks (their closures, but for what is unpacked already)
harness_packages=()
while IFS= read -r lib; do
  found=0
  for dir in usr/lib/aarch64-linux-gnu usr/lib; do [ -e "$root/$dir/$lib" ] && found=1; done
  [ "$found" = 1 ] && continue
  pkg=$(dpkg -S "/usr/lib/aarch64-linux-gnu/$lib" "/lib/aarch64-linux-gnu/$lib" 2>/dev/null | sed -n '1s/: .*//p' || true)
  [ -n "$pkg" ] || die "the harness links $lib, which neither the root nor this machine's arm64 packages hold"
  harness_packages+=("$pkg")
done < <(readelf -d "$harness" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
: >"$work/harness-debs"
if [ ${#harness_packages[@]} -gt 0 ]; then
  resolve_and_download "$work/harness-closure" "${harness_packages[@]}" || die "the packages the harness needs cannot be downloaded"
  deb_files "$work/harness-closure" "$work/closure-names" >"$work/harness-debs" || die "a package for the harness was not downloaded"
fi
resolve_and_download "$work/lv2-closure" lilv-utils || die "lilv-utils:arm64 cannot be downloaded"
deb_files "$work/lv2-closure" "$work/closure-names" >"$work/lv2-debs" || die "a package of lilv-utils' closure was not downloaded"
apt_arm64 autoclean >/dev/null 2>&1 || true   # the cache keeps what the index still holds

# What the checks bring into the root: qemu, the package (for its control
# fields), the harness, and a WAV of two drum-like hits (a falling sine under
# a decaying envelope, 0.25 s apart; 16-bit stereo, 48 kHz).
cp "$qemu" "$root$IN_ROOT_DIR/qemu-aarch64-static"
cp "$deb" "$root$IN_ROOT_DIR/"
cp "$harness" "$root$IN_ROOT_DIR/kestro-host-tests"
perl -e '
  my ($rate, $frames, $data) = (48000, 24000, "");
  for my $i (0 .. $frames - 1) {
    my $t = ($i % 12000) / $rate;
    my $v = 0.8 * exp(-$t * 30) * sin(2 * 3.14159265 * (60 + 400 * exp(-$t * 40)) * $t);
    $data .= pack("s<s<", int($v * 32767), int($v * 32767));
  }
  print "RIFF", pack("V", 36 + length $data), "WAVEfmt ", pack("VvvVVvv", 16, 1, 2, $rate, $rate * 4, 4, 16),
        "data", pack("V", length $data), $data;' >"$root$IN_ROOT_DIR/hits.wav"
chmod -R a+rX "$root$IN_ROOT_DIR"

# ---- the checks, inside a private mount + PID namespace ----
export IN_ROOT_DIR
export -f is_elf unpack_debs
checks_start=$SECONDS
fresh_root_enter inside_namespace "$work" "$(basename "$deb")"
checks_seconds=$((SECONDS - checks_start))

# ---- results ----
say "Summary"
printf '  %-30s  %s\n' "all checks in the root:" "$(elapsed "$checks_seconds")"
printf '  %-30s  %s\n' "total:" "$(elapsed $((SECONDS - SCRIPT_START)))"
echo "  emulated: the aarch64 programs under qemu-aarch64-static in a chroot of the unpacked root"
echo "  not run:  maintainer scripts (an arm64 root runs its own programs only through binfmt_misc)"

passed=$(cat "$work/passed" 2>/dev/null || echo 0)
if [ "$run_status" -ne 0 ] || [ -s "$work/failed" ] || [ ! -f "$work/passed" ]; then
  if [ -s "$work/failed" ]; then
    printf '\n=== FAILED: %s of the checks failed (%s passed):\n' "$(wc -l <"$work/failed")" "$passed"
    sed 's/^/  /' "$work/failed"
  else
    printf '\n=== FAILED: the checks did not run to the end (status %s)\n' "$run_status"
  fi
  exit 1
fi
printf '\ndebian package (arm64): %s checks passed\n' "$passed"
