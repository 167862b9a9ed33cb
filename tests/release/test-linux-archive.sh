#!/bin/bash
# The Linux archive as a user meets it: unpacked anywhere, install.sh into a
# fresh HOME, the modules loaded from there, an upgrade, --uninstall, and the
# bad cases (a folder that cannot be written, a disk that fills during the
# copy, the aarch64 archive on this x86-64 machine), which must leave the
# earlier install as it was and nothing half-copied. The user's presets
# survive all of it.
#
#   tests/release/test-linux-archive.sh RELEASE_DIR HOST_HARNESS
#
# HOST_HARNESS is the Linux host-test program (build/linux/tests/host/
# kestro-host-tests), pointed at the installed modules. Needs root for the
# small filesystem (unshare, mount) and to run as an ordinary user (setpriv).
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 RELEASE_DIR HOST_HARNESS" >&2; exit 2; }
release=$(cd "$1" && pwd)
harness=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
tarball=$(ls "$release"/Tarvane-Kestro-*-linux-x86_64.tar.gz)
name=Tarvane-Kestro

work=$(mktemp -d /var/tmp/kestro-archive.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
checks=0
pass() { checks=$((checks + 1)); echo "  ok  $*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }

tar -C "$work" -xzf "$tarball"
unpacked=$(echo "$work"/$name-*-linux-x86_64)
for f in install.sh README.md LICENSE $name.vst3 $name.clap $name.lv2; do
  [ -e "$unpacked/$f" ] || fail "the archive has no $f"
done
pass "the archive holds the three modules, README, LICENSE and install.sh"

same_tree() { # same_tree A B: the same files with the same bytes
  diff -r "$1" "$2" >/dev/null
}
installed_ok() { # installed_ok HOME
  same_tree "$unpacked/$name.vst3" "$1/.vst3/$name.vst3" && cmp -s "$unpacked/$name.clap" "$1/.clap/$name.clap" &&
    same_tree "$unpacked/$name.lv2" "$1/.lv2/$name.lv2"
}
leftovers() { # leftovers HOME: temporary copies left behind
  find "$1" -name "*.partial.*" -o -name "*.old.*" -o -name "*.error.*"
}

# ---- install into a fresh HOME, with a preset of the user's already there ----
home=$work/home
preset="$home/.vst3/presets/Tarvane/Tarvane Kestro/mine.vstpreset"
mkdir -p "$(dirname "$preset")"
echo "the user's own preset" >"$preset"
HOME=$home "$unpacked/install.sh" >"$work/install.log"
installed_ok "$home" || fail "the installed modules differ from the archive's"
pass "install.sh copies the modules into ~/.vst3, ~/.clap and ~/.lv2, byte for byte"

filter='ClapFactory.DescribesExactlyOnePlugin:ClapProcess.NeutralSettingsPassAudioWithoutAllocatingOrLocking'
filter+=':Vst3Factory.DescribesBothClassesInAllThreeForms:Vst3Process.ReportsMetersAsNormalisedOutputChanges'
run_harness() { # run_harness CLAP VST3
  KESTRO_CLAP_MODULE=$1 KESTRO_VST3_MODULE=$2 "$harness" --gtest_filter="$filter" >"$work/harness.log" 2>&1
}
run_harness "$home/.clap/$name.clap" "$home/.vst3/$name.vst3/Contents/x86_64-linux/$name.so" ||
  { cat "$work/harness.log"; fail "the host harness could not load or run the installed modules"; }
! run_harness "$home/.clap/missing.clap" "$home/.vst3/missing.so" ||
  fail "the host harness passes without a module: it does not load what it is given"
pass "the host harness loads the installed CLAP and VST3 modules and processes audio"
if command -v lv2ls >/dev/null; then
  LV2_PATH=$home/.lv2 lv2ls >"$work/lv2ls.txt" || true
  grep -qx 'urn:tarvane:kestro' "$work/lv2ls.txt" || fail "lv2ls does not list the installed LV2 bundle"
  pass "lv2ls lists urn:tarvane:kestro from ~/.lv2"
fi

# ---- upgrade over it ----
echo stale >"$home/.clap/$name.clap"
HOME=$home "$unpacked/install.sh" >/dev/null
installed_ok "$home" && [ -z "$(leftovers "$home")" ] || fail "installing over an earlier install"
pass "installing again replaces the earlier install and leaves no temporary copy"

# ---- a folder that cannot be written: an ordinary user, ~/.lv2 owned by root ----
user_home=$work/user-home
mkdir -p "$user_home/.lv2"
chown -R nobody:nogroup "$user_home"
chown root:root "$user_home/.lv2"
chmod 755 "$user_home/.lv2"
if setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$user_home" \
  "$unpacked/install.sh" >"$work/denied.log" 2>&1; then
  fail "install.sh succeeded although ~/.lv2 cannot be written"
fi
grep -q "cannot write to $user_home/.lv2" "$work/denied.log" || fail "no clear message: $(cat "$work/denied.log")"
[ -z "$(find "$user_home" -name "$name*")" ] || fail "a module was installed although ~/.lv2 cannot be written"
pass "a folder that cannot be written: '$(head -n 1 "$work/denied.log")', nothing installed"

# ---- a disk that fills during the copy ----
# ~/.lv2 on a filesystem that holds the earlier bundle but not a second copy
# beside it, as an upgrade needs until the rename
full_home=$work/full-home
mkdir -p "$full_home/.lv2"
lv2_kib=$(du -sk "$unpacked/$name.lv2" | cut -f1)
status=0
unshare --mount --propagation private bash -c '
  set -e
  mount -t tmpfs -o size=$(('"$lv2_kib"' + 300))k tmpfs "$1/.lv2"
  HOME=$1 "$2/install.sh" >/dev/null                     # the earlier install fits
  echo "the earlier install" >"$1/.clap/marker"
  cp "$1/.vst3/'"$name"'.vst3/Contents/x86_64-linux/'"$name"'.so" "$1/vst3-before"
  HOME=$1 "$2/install.sh" 2>"$1/full.log" && exit 3      # the upgrade does not
  diff -r "$2/'"$name"'.lv2" "$1/.lv2/'"$name"'.lv2" || exit 4
  [ -z "$(find "$1" -name "*.partial.*")" ] || exit 5
  exit 0
' full "$full_home" "$unpacked" || status=$?
case $status in
  0) ;;
  3) fail "install.sh succeeded on a full disk" ;;
  4) fail "a full disk damaged the earlier LV2 install" ;;
  5) fail "a full disk left a temporary copy behind" ;;
  *) fail "the full-disk case could not run (status $status)" ;;
esac
grep -q "No space left on device" "$full_home/full.log" && grep -q "nothing was installed" "$full_home/full.log" ||
  fail "no clear message on a full disk: $(cat "$full_home/full.log")"
cmp -s "$full_home/vst3-before" "$full_home/.vst3/$name.vst3/Contents/x86_64-linux/$name.so" ||
  fail "the other modules changed although the install failed"
pass "a disk that fills: '$(head -n 1 "$full_home/full.log")', the earlier install intact"

# ---- uninstall ----
HOME=$home "$unpacked/install.sh" --uninstall >/dev/null
[ -z "$(find "$home" -name "$name*")" ] || fail "--uninstall left: $(find "$home" -name "$name*")"
[ "$(cat "$preset")" = "the user's own preset" ] || fail "the user's preset did not survive"
pass "--uninstall removes the three modules; the user's preset survived install, upgrade and uninstall"

# ---- the aarch64 archive, on this x86-64 machine ----
arm_tarball=$(ls "$release"/$name-*-linux-aarch64.tar.gz)
mkdir "$work/arm"
tar -C "$work/arm" -xzf "$arm_tarball"
arm=$(echo "$work/arm"/$name-*-linux-aarch64)
(cd "$unpacked" && find . | sed "s|/x86_64-linux|/ARCH-linux|" | LC_ALL=C sort) >"$work/x86-files"
(cd "$arm" && find . | sed "s|/aarch64-linux|/ARCH-linux|" | LC_ALL=C sort) >"$work/arm-files"
diff "$work/x86-files" "$work/arm-files" >/dev/null && cmp -s "$unpacked/install.sh" "$arm/install.sh" ||
  fail "the aarch64 archive's layout or install.sh differs from the x86-64 one's: $(diff "$work/x86-files" "$work/arm-files" | tr '\n' ' ')"
pass "the aarch64 archive has the x86-64 one's layout (VST3 binary in Contents/aarch64-linux) and install.sh"
# over a working x86-64 install: refused, nothing touched
arm_home=$work/arm-home
HOME=$arm_home "$unpacked/install.sh" >/dev/null
x86_version=$(basename "$unpacked")
if HOME=$arm_home "$arm/install.sh" >"$work/arm.log" 2>&1; then
  fail "install.sh of the aarch64 archive installed on this $(uname -m) machine"
fi
grep -q "built for aarch64, but this machine is x86_64; nothing was installed" "$work/arm.log" &&
  grep -qF "download $x86_version.tar.gz instead" "$work/arm.log" || fail "no clear message: $(cat "$work/arm.log")"
installed_ok "$arm_home" && [ -z "$(leftovers "$arm_home")" ] || fail "the refused aarch64 install changed the x86-64 one"
pass "the aarch64 archive on x86-64: '$(head -n 1 "$work/arm.log")', names $x86_version.tar.gz, the x86-64 install intact"
HOME=$arm_home "$arm/install.sh" --ignore-arch >/dev/null || fail "install.sh --ignore-arch failed"
same_tree "$arm/$name.vst3" "$arm_home/.vst3/$name.vst3" && cmp -s "$arm/$name.clap" "$arm_home/.clap/$name.clap" &&
  same_tree "$arm/$name.lv2" "$arm_home/.lv2/$name.lv2" || fail "--ignore-arch did not install the aarch64 modules"
pass "--ignore-arch installs the aarch64 modules anyway, byte for byte"

echo "linux archive: $checks checks passed"
