#!/bin/sh
# Installs Tarvane Kestro for the current user, where Linux hosts look:
#
#   ./install.sh               Tarvane-Kestro.vst3 into ~/.vst3, Tarvane-Kestro.clap
#                              into ~/.clap, Tarvane-Kestro.lv2 into ~/.lv2 (an earlier
#                              install is replaced)
#   ./install.sh --uninstall   removes those three again
#   ./install.sh --from DIR    installs the modules in DIR instead of the ones
#                              beside this script
#   ./install.sh --ignore-arch installs modules built for another processor than
#                              this machine's (for a host that runs under an
#                              emulator such as FEX or box64)
#
# The modules are built for one processor, x86-64 or 64-bit ARM (aarch64),
# as the archive's name says; on a machine with the other one no host could
# load them, so install.sh refuses and names the archive to download instead.
#
# Everything is copied under a temporary name first and renamed into place
# only once all three copies are complete: a full disk or a folder that cannot
# be written leaves the earlier install as it was and nothing half-copied.
# Presets and anything else in those folders are never touched.
set -eu

name=Tarvane-Kestro
source_dir=$(cd "$(dirname "$0")" && pwd)
action=install
ignore_arch=0

while [ $# -gt 0 ]; do
  case $1 in
    --uninstall) action=uninstall ;;
    --ignore-arch) ignore_arch=1 ;;
    --from)
      [ $# -ge 2 ] || { echo "install.sh: --from needs a folder" >&2; exit 2; }
      source_dir=$(cd "$2" 2>/dev/null && pwd) || { echo "install.sh: no folder $2" >&2; exit 2; }
      shift ;;
    -h | --help) sed -n '2,/^set -eu/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "install.sh: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done

[ -n "${HOME:-}" ] || { echo "install.sh: HOME is not set" >&2; exit 2; }

# Tarvane-Kestro.vst3 goes into ~/.vst3, and so on
kinds="vst3 clap lv2"

if [ "$action" = uninstall ]; then
  removed=0
  for kind in $kinds; do
    target="$HOME/.$kind/$name.$kind"
    if [ -e "$target" ] || [ -L "$target" ]; then
      rm -rf -- "$target" || { echo "install.sh: cannot remove $target" >&2; exit 1; }
      echo "removed $target"
      removed=$((removed + 1))
    fi
  done
  [ "$removed" -gt 0 ] || echo "Tarvane Kestro is not installed in $HOME"
  exit 0
fi

for kind in $kinds; do
  [ -e "$source_dir/$name.$kind" ] ||
    { echo "install.sh: $source_dir/$name.$kind is missing; run this script from the unpacked release" >&2; exit 1; }
done

# the processor the modules are built for, from the CLAP module's ELF header
# (e_machine, the two bytes at offset 18, little-endian), and this machine's
elf_arch() {
  case $(od -An -tu1 -j18 -N2 "$1" 2>/dev/null | tr -s ' \n' '  ') in
    " 62 0 ") echo x86_64 ;;
    " 183 0 ") echo aarch64 ;;
    *) echo unknown ;;
  esac
}
modules_arch=$(elf_arch "$source_dir/$name.clap")
case $(uname -m) in
  x86_64 | amd64) machine_arch=x86_64 ;;
  aarch64 | arm64) machine_arch=aarch64 ;;
  *) machine_arch=$(uname -m) ;;
esac
if [ "$modules_arch" != "$machine_arch" ] && [ "$ignore_arch" = 0 ]; then
  if [ "$modules_arch" = unknown ]; then
    echo "install.sh: $source_dir/$name.clap is not a Linux plug-in module for x86-64 or aarch64; nothing was installed" >&2
  else
    echo "install.sh: these modules are built for $modules_arch, but this machine is $machine_arch; nothing was installed" >&2
    case $machine_arch in
      x86_64 | aarch64)
        # the unpacked folder's name, with this machine's processor in it
        folder=$(basename "$source_dir")
        case $folder in
          "$name"-*-linux-"$modules_arch") archive=${folder%-"$modules_arch"}-$machine_arch.tar.gz ;;
          *) archive=$name-VERSION-linux-$machine_arch.tar.gz ;;
        esac
        echo "install.sh: download $archive instead" >&2 ;;
    esac
    echo "install.sh: (for a host that runs under an emulator, install them anyway with --ignore-arch)" >&2
  fi
  exit 1
fi

# folders first: each must exist (or be made) and be writable
for kind in $kinds; do
  dir="$HOME/.$kind"
  if ! mkdir -p "$dir" 2>/dev/null || [ ! -w "$dir" ] || [ ! -x "$dir" ]; then
    echo "install.sh: cannot write to $dir; nothing was installed" >&2
    exit 1
  fi
done

partial() { echo "$HOME/.$1/.$name.$1.partial.$$"; }
copying=1
cleanup() {
  if [ "$copying" = 1 ]; then
    for kind in $kinds; do rm -rf -- "$(partial "$kind")"; done
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# copy everything under temporary names
for kind in $kinds; do
  if ! reason=$(cp -R -- "$source_dir/$name.$kind" "$(partial "$kind")" 2>&1); then
    reason=$(printf '%s\n' "$reason" | head -n 1)
    echo "install.sh: copying $name.$kind to $HOME/.$kind failed${reason:+ ($reason)}; nothing was installed" >&2
    exit 1
  fi
done

# then swap them in: an earlier install goes only once the new one is complete
for kind in $kinds; do
  target="$HOME/.$kind/$name.$kind"
  old="$HOME/.$kind/.$name.$kind.old.$$"
  if [ -e "$target" ] || [ -L "$target" ]; then
    mv -- "$target" "$old"
  fi
  mv -- "$(partial "$kind")" "$target"
  rm -rf -- "$old"
  echo "installed $target"
done
copying=0
echo "Let your host rescan its plug-ins."
