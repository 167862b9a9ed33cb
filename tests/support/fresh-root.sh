# shellcheck shell=bash
# shellcheck disable=SC2034  # the globals set here are read by the caller
# A throwaway Debian 12 root for the fresh-system checks, sourced by their
# scripts (bash). The bare root that mmdebstrap makes is cached as a tarball;
# each run unpacks it into a work folder of its own and enters it from a
# private mount and PID namespace, so the mounts vanish with the namespace
# even if the caller is killed. An exit trap unmounts anything left under the
# work folder before removing it.
#
# The caller sets SUITE, VARIANT and INCLUDE (packages added to the variant,
# may be empty), then calls, in this order:
#   fresh_root_prepare NAME      the work folder ($work, holding $root) and the
#                                exit trap; NAME names it under the work base
#   fresh_root_unpack            the bare root in $root ($root_source: cached
#                                or new; $root_seconds)
#   fresh_root_enter FN ARGS...  runs the exported bash function FN with ARGS
#                                in the namespace; $run_status is its status.
#                                A non-zero $timeout_s stops it after that
#                                many seconds.
# FN starts with fresh_root_mount_system, which mounts what a booted machine
# has (proc, dev, dev/pts, dev/shm) and records every mount, to be undone when
# FN's shell exits; `mnt TARGET MOUNT-ARGS...` adds one more.
#
# Settings (environment):
#   KESTRO_FRESH_MIRROR      apt source (default: this machine's Debian sources)
#   KESTRO_FRESH_CACHE       where the bare root is cached (default: $XDG_CACHE_HOME/kestro,
#                            else /var/cache/kestro)
#   KESTRO_FRESH_CACHE_DAYS  cache lifetime in days; 0 = no cache (default 7)
#   KESTRO_FRESH_WORKDIR     where the throwaway root goes (default /var/tmp)
#   KESTRO_FRESH_KEEP=1      keep the root afterwards for inspection

SCRIPT_START=$SECONDS

say() { printf '\n=== %s\n' "$*"; }
die() { printf '\n=== FAILED: %s\n' "$*" >&2; exit 2; }
elapsed() { local s=$1; printf '%dm%02ds' $((s / 60)) $((s % 60)); }

# Mount points (host's view) at or below $1, deepest first.
mounts_under() {
  awk -v r="$1" '{ p = $5; gsub(/\\040/, " ", p); if (p == r || index(p, r "/") == 1) print p }' \
    /proc/self/mountinfo | sort -r
}

# ---- inside the namespace ----

# Runs as PID 1 of the namespace, with $root set. Sets the traps of the
# calling shell.
fresh_root_mount_system() {
  mounted=()   # global: the exit trap runs after the caller has returned
  # shellcheck disable=SC2317  # called from the trap
  unmount_all() {
    # stop whatever ran in the root (e.g. wineserver, Xvfb), then unmount
    # (only as PID 1 of our own PID namespace: there -1 means "this namespace")
    [ $$ -eq 1 ] && kill -KILL -1 2>/dev/null
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
      umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
    done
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
}

# The proxy settings of the caller's environment, as VAR=VALUE words, for a
# clean environment in the root; extra variable names may be given.
fresh_root_passed_env() {
  local v
  for v in "$@" http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
    [ -n "${!v:-}" ] && printf '%s\n' "$v=${!v}"
  done
  return 0
}

# ---- outside ----

fresh_root_prepare() {
  local name=$1 old
  [ "$(id -u)" -eq 0 ] || die "run as root (mmdebstrap, chroot and mounts need it)"
  command -v unshare >/dev/null || die "unshare (util-linux) is missing"

  if [ -n "${KESTRO_FRESH_MIRROR:-}" ]; then mirror=$KESTRO_FRESH_MIRROR
  elif [ -f /etc/apt/sources.list.d/debian.sources ]; then mirror=/etc/apt/sources.list.d/debian.sources
  elif [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list; then mirror=/etc/apt/sources.list
  else die "no Debian sources on this machine: set KESTRO_FRESH_MIRROR to a mirror URL"
  fi
  cache_dir=${KESTRO_FRESH_CACHE:-${XDG_CACHE_HOME:+$XDG_CACHE_HOME/kestro}}
  cache_dir=${cache_dir:-/var/cache/kestro}
  cache_days=${KESTRO_FRESH_CACHE_DAYS:-7}

  local work_base=${KESTRO_FRESH_WORKDIR:-/var/tmp}
  # roots left by runs that were killed outright (their lock is free, nothing mounted)
  for old in "$work_base/$name".*; do
    [ -f "$old/lock" ] && [ -z "$(mounts_under "$old")" ] && flock -n "$old/lock" true &&
      echo "Removing the root of an earlier, killed run: $old" && rm -rf --one-file-system "$old"
  done
  work=$(mktemp -d "$work_base/$name.XXXXXX")
  exec 9>"$work/lock" && flock -n 9   # held until the caller ends
  root=$work/root
  ns_pid=
  trap fresh_root_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
}

fresh_root_cleanup() {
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

fresh_root_unpack() {
  if ! command -v mmdebstrap >/dev/null; then
    say "Installing mmdebstrap on this machine"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq </dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap </dev/null >/dev/null
  fi

  # How apt reaches the archive here (proxies, a snapshot mirror whose Release
  # files are past their Valid-Until date): carried into the root's apt config.
  local aptopts=() line include=()
  while IFS= read -r line; do aptopts+=("--aptopt=$line"); done < <(
    apt-config dump | grep -E '^Acquire::((https?|ftp)::Proxy[^ ]*|Check-Valid-Until|Check-Date) ' || true)
  [ -n "$INCLUDE" ] && include=("--include=$INCLUDE")

  local key tarball tmp_tar start=$SECONDS
  key=$( { echo "$SUITE $VARIANT $INCLUDE ${aptopts[*]:-}"; mmdebstrap --version
    if [ -f "$mirror" ]; then cat "$mirror"; else echo "$mirror"; fi; } | sha256sum | cut -c1-12)
  tarball=$cache_dir/$SUITE-$VARIANT-$key.tar
  if [ "$cache_days" != 0 ] && [ -f "$tarball" ] && [ -n "$(find "$tarball" -mtime -"$cache_days")" ]; then
    say "Unpacking the cached bare root $tarball"
    root_source=cached
  else
    say "Making a bare Debian 12 root with mmdebstrap (variant $VARIANT${INCLUDE:+, plus $INCLUDE})"
    mkdir -p "$cache_dir"
    tmp_tar=$work/bare-root.tar
    mmdebstrap --mode=root --variant="$VARIANT" ${include[@]+"${include[@]}"} ${aptopts[@]+"${aptopts[@]}"} \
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
  root_seconds=$((SECONDS - start))
  echo "bare root ready ($root_source) in $(elapsed $root_seconds): $root"
}

fresh_root_enter() {
  local fn=$1; shift
  # shellcheck disable=SC2163  # exports the function named by $fn
  export -f "$fn" fresh_root_mount_system fresh_root_passed_env say elapsed
  # --kill-child: the namespace ends with unshare; --pdeathsig: unshare (or
  # timeout) ends with the caller, even if it is killed with SIGKILL
  local ns=(setpriv --pdeathsig KILL unshare --mount --propagation private --pid --fork --kill-child)
  [ "${timeout_s:-0}" != 0 ] && ns=(setpriv --pdeathsig KILL timeout -s KILL "$timeout_s" "${ns[@]}")
  "${ns[@]}" bash -c "$fn \"\$@\"" "$fn" "$root" "$@" </dev/null 9>&- &
  ns_pid=$!
  run_status=0
  wait "$ns_pid" || run_status=$?
  ns_pid=
}
