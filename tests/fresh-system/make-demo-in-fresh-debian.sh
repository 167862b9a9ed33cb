#!/bin/bash
# Proves that the README's first command works on a fresh Debian 12 machine:
# builds a minimal Debian 12 (bookworm) root with mmdebstrap, clones the
# project's committed main into it, runs `make demo` there as root (the
# project installs its own Debian packages) and checks that the demo renders
# and the four plug-in modules exist.
#
#   tests/fresh-system/make-demo-in-fresh-debian.sh [TARGET ...]
#
# TARGET is a make target run in the clone, in the order given; `make` (or
# `all`) means plain `make`. Default: demo. Targets may also be given as
# KESTRO_FRESH_TARGETS="make test". Must run as root (mmdebstrap, chroot,
# mounts); installs mmdebstrap with apt-get if missing. Non-interactive.
#
# Settings (environment):
#   KESTRO_FRESH_REPO        repository to clone (default: the one holding this script)
#   KESTRO_FRESH_REF         branch or commit to clone (default: main, else HEAD)
#   KESTRO_FRESH_CACHE       folder for the cached bare root tarball
#                            (default: $XDG_CACHE_HOME/kestro, else /var/cache/kestro)
#   KESTRO_FRESH_CACHE_DAYS  rebuild the cached bare root when older (default 7; 0 = no cache)
#   KESTRO_FRESH_MIRROR      mmdebstrap mirror argument (default: the host's Debian sources file)
#   KESTRO_FRESH_WORKDIR     where the throwaway root is made (default /var/tmp)
#   KESTRO_FRESH_TIMEOUT     seconds allowed for the clone and all make runs (default 0 = none)
#   KESTRO_FRESH_KEEP=1      keep the root (unmounted) afterwards, to look inside
#
# Only the bare root (mmdebstrap's output) is ever cached: the packages the
# project installs are installed inside the throwaway root on every run.
# All mounts are made in a private mount and PID namespace, so they vanish with
# it even if this script is killed; an exit trap unmounts anything left under
# the root before the root is removed.
set -euo pipefail

SUITE=bookworm
VARIANT=buildd
INCLUDE=git,ca-certificates      # buildd brings make and g++; cmake and libraries are the project's to install
CLONE_DIR=/root/tarvane-kestro     # where the clone lives inside the root
ORIGIN_DIR=/mnt/kestro-origin      # read-only view of the repository inside the root
SCRIPT_START=$SECONDS

say() { printf '\n=== %s\n' "$*"; }
die() { printf '\n=== FAILED: %s\n' "$*" >&2; exit 2; }
elapsed() { local s=$1; printf '%dm%02ds' $((s / 60)) $((s % 60)); }
label() { if [ "$1" = all ]; then echo make; else echo "make $1"; fi; }
labels() { local t s=; for t in "$@"; do s+="${s:+, }\`$(label "$t")\`"; done; echo "$s"; }

# Runs inside the private mount + PID namespace (as its PID 1): mounts what a
# booted machine would have, clones, runs the make targets, unmounts.
inside_namespace() {
  set -uo pipefail
  local repo=$2 commit=$3 work=$4
  root=$1 mounted=()   # global: the exit trap runs after this function has returned
  shift 4

  # shellcheck disable=SC2317  # called from the trap
  unmount_all() {
    # stop whatever the build left running (e.g. wineserver, Xvfb), then unmount
    # (only as PID 1 of our own PID namespace: there -1 means "this namespace")
    [ $$ -eq 1 ] && kill -KILL -1 2>/dev/null
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
      umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
    done
    [ ${#mounted[@]} -eq 0 ] || echo "(unmounted ${mounted[*]#"$root"})"
    mounted=()
  }
  trap unmount_all EXIT
  trap 'exit 143' TERM INT HUP

  mnt() { # mnt TARGET MOUNT-ARGS...
    local target=$1; shift
    mount "$@" "$target" && mounted+=("$target")
  }
  mnt "$root/proc" -t proc proc || return 2
  mnt "$root/dev" --bind /dev || return 2
  mnt "$root/dev/pts" --bind /dev/pts || return 2
  mnt "$root/dev/shm" -t tmpfs -o mode=1777,nosuid,nodev tmpfs || return 2
  mkdir -p "$root$ORIGIN_DIR"
  mnt "$root$ORIGIN_DIR" --bind "$repo" || return 2
  mount -o remount,bind,ro "$root$ORIGIN_DIR" || return 2

  # a login-like, clean environment: nothing of the caller's but CI and proxies
  local envv=(HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
  local v
  for v in CI http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
    [ -n "${!v:-}" ] && envv+=("$v=${!v}")
  done
  in_root() { chroot "$root" /usr/bin/env -i "${envv[@]}" "$@" </dev/null; }

  local start=$SECONDS
  echo "\$ git clone $ORIGIN_DIR $CLONE_DIR && git checkout ${commit:0:10}"
  in_root git -c safe.directory='*' clone --quiet "$ORIGIN_DIR" "$CLONE_DIR" || return 2
  in_root git -C "$CLONE_DIR" checkout --quiet --detach "$commit" || return 2
  in_root git -C "$CLONE_DIR" log -1 --format='    at %h %s' || return 2
  echo "clone=$((SECONDS - start))" >>"$work/times"

  local target status line
  for target in "$@"; do
    local cmd=(make)
    [ "$target" != all ] && cmd+=("$target")
    printf '\n=== %s, in %s inside the fresh root (lines prefixed with elapsed mm:ss)\n' "${cmd[*]}" "$CLONE_DIR"
    SECONDS=0
    in_root /bin/sh -c "cd $CLONE_DIR && exec ${cmd[*]}" 2>&1 |
      while IFS= read -r line || [ -n "$line" ]; do
        printf '[%02d:%02d] %s\n' $((SECONDS / 60)) $((SECONDS % 60)) "$line"
      done | tee "$work/make-$target.log"
    status=${PIPESTATUS[0]}
    echo "make-$target=$SECONDS status=$status" >>"$work/times"
    [ "$status" -eq 0 ] || return 1
  done
  return 0
}

# Mount points (host's view) at or below $1, deepest first.
mounts_under() {
  awk -v r="$1" '{ p = $5; gsub(/\\040/, " ", p); if (p == r || index(p, r "/") == 1) print p }' \
    /proc/self/mountinfo | sort -r
}

# ---- arguments and settings ----
targets=("$@")
[ ${#targets[@]} -eq 0 ] && read -r -a targets <<<"${KESTRO_FRESH_TARGETS:-demo}"
[ ${#targets[@]} -eq 0 ] && targets=(demo)
for i in "${!targets[@]}"; do
  case "${targets[i]}" in
    make | all) targets[i]=all ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) die "unknown option ${targets[i]} (arguments are make targets)" ;;
  esac
done

[ "$(id -u)" -eq 0 ] || die "run as root (mmdebstrap, chroot and mounts need it)"
command -v unshare >/dev/null || die "unshare (util-linux) is missing"

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=${KESTRO_FRESH_REPO:-$(git -C "$script_dir" rev-parse --show-toplevel)}
repo=$(cd "$repo" && pwd)
if [ -n "${KESTRO_FRESH_REF:-}" ]; then ref=$KESTRO_FRESH_REF
elif git -C "$repo" rev-parse --verify --quiet refs/heads/main >/dev/null; then ref=main
else ref=$(git -C "$repo" rev-parse HEAD)
fi
commit=$(git -C "$repo" rev-parse --verify "$ref^{commit}") || die "no commit '$ref' in $repo"

if [ -n "${KESTRO_FRESH_MIRROR:-}" ]; then mirror=$KESTRO_FRESH_MIRROR
elif [ -f /etc/apt/sources.list.d/debian.sources ]; then mirror=/etc/apt/sources.list.d/debian.sources
elif [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list; then mirror=/etc/apt/sources.list
else mirror=http://deb.debian.org/debian
fi

cache_dir=${KESTRO_FRESH_CACHE:-${XDG_CACHE_HOME:+$XDG_CACHE_HOME/kestro}}
cache_dir=${cache_dir:-/var/cache/kestro}
cache_days=${KESTRO_FRESH_CACHE_DAYS:-7}
timeout_s=${KESTRO_FRESH_TIMEOUT:-0}

# ---- throwaway work folder and the exit trap ----
work_base=${KESTRO_FRESH_WORKDIR:-/var/tmp}
# roots left by runs that were killed outright (their lock is free, nothing mounted)
for old in "$work_base"/kestro-fresh.*; do
  [ -f "$old/lock" ] && [ -z "$(mounts_under "$old")" ] && flock -n "$old/lock" true &&
    echo "Removing the root of an earlier, killed run: $old" && rm -rf --one-file-system "$old"
done
work=$(mktemp -d "$work_base/kestro-fresh.XXXXXX")
exec 9>"$work/lock" && flock -n 9   # held until this script ends
root=$work/root
ns_pid=

cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [ -n "$ns_pid" ] && kill -0 "$ns_pid" 2>/dev/null; then
    # unshare ignores TERM; killing it makes --kill-child end the namespace
    kill -KILL "$ns_pid" 2>/dev/null || true
    wait "$ns_pid" 2>/dev/null || true
  fi
  local m left
  for m in $(mounts_under "$work"); do
    echo "cleanup: unmounting leftover $m" >&2
    umount "$m" 2>/dev/null || umount -l "$m" || true
  done
  left=$(mounts_under "$work")
  if [ -n "$left" ]; then
    echo "cleanup: still mounted, $work NOT removed: $left" >&2
    [ "$status" -ne 0 ] || status=1
  elif [ "${KESTRO_FRESH_KEEP:-0}" = 1 ]; then
    rm -f "$work/lock"   # so that later runs leave it alone
    echo "The root is kept in $root (logs in $work)."
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

echo "Fresh Debian 12 check of $repo"
echo "  commit:  $commit ($ref, committed state; the working tree is not used)"
echo "  run:     $(labels "${targets[@]}")"
if [ -n "$(git -C "$repo" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  echo "  note: $repo has uncommitted changes; this check leaves them out"
fi

# ---- mmdebstrap ----
if ! command -v mmdebstrap >/dev/null; then
  say "Installing mmdebstrap on this machine"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq </dev/null
  apt-get install -y -qq --no-install-recommends mmdebstrap </dev/null >/dev/null
fi

# How apt reaches the archive here (proxies, a snapshot mirror whose Release
# files are past their Valid-Until date): carried into the root's apt config.
aptopts=()
while IFS= read -r line; do aptopts+=("--aptopt=$line"); done < <(
  apt-config dump | grep -E '^Acquire::((https?|ftp)::Proxy[^ ]*|Check-Valid-Until|Check-Date) ' || true)

# ---- the bare root: cached tarball or a new one ----
key=$( { echo "$SUITE $VARIANT $INCLUDE ${aptopts[*]:-}"; mmdebstrap --version
  if [ -f "$mirror" ]; then cat "$mirror"; else echo "$mirror"; fi; } | sha256sum | cut -c1-12)
tarball=$cache_dir/$SUITE-$VARIANT-$key.tar

root_start=$SECONDS
if [ "$cache_days" != 0 ] && [ -f "$tarball" ] && [ -n "$(find "$tarball" -mtime -"$cache_days")" ]; then
  say "Unpacking the cached bare root $tarball"
  root_source=cached
else
  say "Making a bare Debian 12 root with mmdebstrap (variant $VARIANT, plus $INCLUDE)"
  mkdir -p "$cache_dir"
  tmp_tar=$work/bare-root.tar
  mmdebstrap --mode=root --variant="$VARIANT" --include="$INCLUDE" ${aptopts[@]+"${aptopts[@]}"} \
    "$SUITE" "$tmp_tar" "$mirror" </dev/null || die "mmdebstrap failed"
  if [ "$cache_days" != 0 ]; then
    rm -f "$cache_dir/$SUITE-$VARIANT-"*.tar
    mv "$tmp_tar" "$tarball.new" && mv "$tarball.new" "$tarball"
  else
    tarball=$tmp_tar
  fi
  root_source=new
fi
mkdir "$root"
tar -C "$root" --numeric-owner -xpf "$tarball"
[ "$root_source" = new ] && [ "$cache_days" = 0 ] && rm -f "$tarball"
# name resolution as on this machine (a fresh install gets it from its network setup)
rm -f "$root/etc/resolv.conf" && cp -L /etc/resolv.conf "$root/etc/resolv.conf"
[ -s "$root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost\n' >"$root/etc/hosts"
root_seconds=$((SECONDS - root_start))
echo "bare root ready ($root_source) in $(elapsed $root_seconds): $root"

# ---- clone and make, inside a private mount + PID namespace ----
export ORIGIN_DIR CLONE_DIR
export -f inside_namespace
# --kill-child: the namespace ends with unshare; --pdeathsig: unshare (or
# timeout) ends with this script, even if it is killed with SIGKILL
ns=(setpriv --pdeathsig KILL unshare --mount --propagation private --pid --fork --kill-child)
[ "$timeout_s" != 0 ] && ns=(setpriv --pdeathsig KILL timeout -s KILL "$timeout_s" "${ns[@]}")
say "Cloning $ref into the root and running $(labels "${targets[@]}")"
"${ns[@]}" bash -c 'inside_namespace "$@"' inside "$root" "$repo" "$commit" "$work" "${targets[@]}" </dev/null 9>&- &
ns_pid=$!
run_status=0
wait "$ns_pid" || run_status=$?
ns_pid=

# ---- results ----
value() { sed -n "s/^$1=\([0-9]*\).*/\1/p" "$work/times" 2>/dev/null | tail -1; }
problems=()
check_file() { [ -s "$root$CLONE_DIR/$1" ] || problems+=("missing $1"); }
check_binary() { # check_binary GLOB MAGIC-HEX: exists and starts with MAGIC (ELF or PE)
  local f
  for f in "$root$CLONE_DIR"/$1; do
    [ -f "$f" ] && [ "$(od -An -tx1 -N"$((${#2} / 2))" "$f" | tr -d ' \n')" = "$2" ] && continue
    problems+=("missing or not a module: $1"); return
  done
}
check_modules() {
  check_binary dist/linux-x86_64/Tarvane-Kestro.clap 7f454c46
  check_binary 'dist/linux-x86_64/Tarvane-Kestro.vst3/Contents/x86_64-linux/*.so' 7f454c46
  check_binary 'dist/linux-x86_64/Tarvane-Kestro.lv2/Tarvane-Kestro_*.so' 7f454c46
  check_file dist/linux-x86_64/Tarvane-Kestro.lv2/manifest.ttl
  check_file dist/linux-x86_64/Tarvane-Kestro.lv2/presets.ttl
  check_binary dist/windows-x86_64/Tarvane-Kestro.clap 4d5a
  check_binary 'dist/windows-x86_64/Tarvane-Kestro.vst3/Contents/x86_64-win/*.vst3' 4d5a
}
if [ "$run_status" -eq 0 ]; then
  for target in "${targets[@]}"; do
    case $target in
      all) check_modules ;;
      demo)
        check_modules
        check_file dist/demo/drum-loop.wav
        n_wav=$(find "$root$CLONE_DIR/dist/demo" -name '*.wav' ! -name drum-loop.wav | wc -l)
        n_png=$(find "$root$CLONE_DIR/dist/demo" -name '*.png' | wc -l)
        [ "$n_wav" -ge 6 ] || problems+=("dist/demo has $n_wav rendered WAVs, expected 6")
        [ "$n_png" -ge 6 ] || problems+=("dist/demo has $n_png plots, expected 6")
        ;;
    esac
  done
fi

say "Summary (commit ${commit:0:10} of $ref: $(labels "${targets[@]}"))"
printf '  %-22s  %s\n' "bare root ($root_source):" "$(elapsed "$root_seconds")"
[ -n "$(value clone)" ] && printf '  %-22s  %s\n' "git clone:" "$(elapsed "$(value clone)")"
for target in "${targets[@]}"; do
  log=$work/make-$target.log
  t=$(value "make-$target")
  [ -n "$t" ] || continue
  # package installs: from "Installing Debian packages" to the next line not from apt
  inst=$(awk '/^\[[0-9]+:[0-9]+\] Installing Debian packages:/ { split(substr($1, 2), a, ":"); s = a[1] * 60 + a[2]; on = 1; next }
              on && $2 !~ /^(debconf|dpkg|W:|E:|N:|update-alternatives|Selecting|Preparing|Unpacking|Setting|Processing)/ {
                split(substr($1, 2), a, ":"); total += a[1] * 60 + a[2] - s; on = 0 }
              END { print total + 0 }' "$log")
  printf '  %-22s  %s: Debian package installs %s, the rest %s; exit %s\n' "$(label "$target"):" \
    "$(elapsed "$t")" "$(elapsed "$inst")" "$(elapsed $((t - inst)))" \
    "$(sed -n "s/^make-$target=.* status=//p" "$work/times")"
  # test runs: ctest's closing lines
  grep -E '^\[..:..\] [0-9]+% tests passed' "$log" | sed 's/^\[..:..\] /      /' || true
done
printf '  %-22s  %s\n' "total:" "$(elapsed $((SECONDS - SCRIPT_START)))"

if [ "$run_status" -ne 0 ]; then
  failed=$(sed -n 's/^make-\([^=]*\)=.* status=[1-9].*/\1/p' "$work/times" | tail -1)
  if [ -n "$failed" ]; then
    # shellcheck disable=SC2016  # the backquotes are text
    printf '\n=== FAILED: `%s` exited %s in a fresh Debian 12 root. First error lines:\n' \
      "$(label "$failed")" "$(sed -n "s/^make-$failed=.* status=//p" "$work/times")"
    grep -E 'CMake Error|Could NOT find|[Ee]rror:|No package|not found|\*\*\*|Unable to locate|E: ' \
      "$work/make-$failed.log" | head -n 15 | sed 's/^/  /'
  elif [ "$run_status" -eq 124 ] || [ "$run_status" -eq 137 ]; then
    printf '\n=== FAILED: stopped after KESTRO_FRESH_TIMEOUT=%s s\n' "$timeout_s"
  else
    printf '\n=== FAILED: setting up the root or cloning failed (status %s)\n' "$run_status"
  fi
  exit 1
fi
if [ ${#problems[@]} -gt 0 ]; then
  printf '\n=== FAILED: make succeeded but outputs are missing:\n'
  printf '  %s\n' "${problems[@]}"
  exit 1
fi
printf '\n=== PASSED: %s in a fresh Debian 12 root\n' "$(labels "${targets[@]}")"
