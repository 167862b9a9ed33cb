#!/bin/bash
# Proves that the README's first command works on a fresh Debian 12 machine:
# builds a minimal Debian 12 (bookworm) root with mmdebstrap, clones the
# project's committed main into it, runs `make demo` there as root (the
# project installs its own Debian packages) and checks that the demo renders
# and the plug-in modules exist.
#
#   tests/fresh-system/make-demo-in-fresh-debian.sh [TARGET ...]
#
# TARGET is a make target run in the clone, in the order given; `make` (or
# `all`) means plain `make`. Default: demo. Targets may also be given as
# KESTRO_FRESH_TARGETS="make test". Must run as root (mmdebstrap, chroot,
# mounts); installs mmdebstrap with apt-get if missing. Non-interactive.
#
# Settings (environment): those of tests/support/fresh-root.sh, which makes
# the root (only the bare root is cached: the packages the project installs
# are installed in the throwaway root on every run), and
#   KESTRO_FRESH_REPO        repository to clone (default: the one holding this script)
#   KESTRO_FRESH_REF         branch or commit to clone (default: main, else HEAD)
#   KESTRO_FRESH_TIMEOUT     seconds allowed for the clone and all make runs (default 0 = none)
set -euo pipefail

SUITE=bookworm
VARIANT=buildd
INCLUDE=git,ca-certificates      # buildd brings make and g++; cmake and libraries are the project's to install
CLONE_DIR=/root/tarvane-kestro     # where the clone lives inside the root
ORIGIN_DIR=/mnt/kestro-origin      # read-only view of the repository inside the root

# shellcheck source=tests/support/fresh-root.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/fresh-root.sh"

label() { if [ "$1" = all ]; then echo make; else echo "make $1"; fi; }
labels() { local t s=; for t in "$@"; do s+="${s:+, }\`$(label "$t")\`"; done; echo "$s"; }

# Runs inside the private mount + PID namespace (as its PID 1): mounts what a
# booted machine would have, clones, runs the make targets, unmounts.
inside_namespace() {
  set -uo pipefail
  local repo=$2 commit=$3 work=$4
  root=$1
  shift 4
  fresh_root_mount_system || return 2
  mkdir -p "$root$ORIGIN_DIR"
  mnt "$root$ORIGIN_DIR" --bind "$repo" || return 2
  mount -o remount,bind,ro "$root$ORIGIN_DIR" || return 2

  # a login-like, clean environment: nothing of the caller's but CI and proxies
  local envv=(HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
  mapfile -t -O ${#envv[@]} envv < <(fresh_root_passed_env CI)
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

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=${KESTRO_FRESH_REPO:-$(git -C "$script_dir" rev-parse --show-toplevel)}
repo=$(cd "$repo" && pwd)
if [ -n "${KESTRO_FRESH_REF:-}" ]; then ref=$KESTRO_FRESH_REF
elif git -C "$repo" rev-parse --verify --quiet refs/heads/main >/dev/null; then ref=main
else ref=$(git -C "$repo" rev-parse HEAD)
fi
commit=$(git -C "$repo" rev-parse --verify "$ref^{commit}") || die "no commit '$ref' in $repo"

timeout_s=${KESTRO_FRESH_TIMEOUT:-0}
fresh_root_prepare kestro-fresh

echo "Fresh Debian 12 check of $repo"
echo "  commit:  $commit ($ref, committed state; the working tree is not used)"
echo "  run:     $(labels "${targets[@]}")"
if [ -n "$(git -C "$repo" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  echo "  note: $repo has uncommitted changes; this check leaves them out"
fi

fresh_root_unpack

# ---- clone and make, inside a private mount + PID namespace ----
export ORIGIN_DIR CLONE_DIR
say "Cloning $ref into the root and running $(labels "${targets[@]}")"
fresh_root_enter inside_namespace "$repo" "$commit" "$work" "${targets[@]}"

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
      web)
        check_binary dist/web/Tarvane-Kestro.wclap/module.wasm 0061736d
        check_file dist/web/Tarvane-Kestro.wclap.tar.gz
        check_binary dist/web/page-support.wasm 0061736d
        check_file dist/web/index.html
        check_file dist/web/app.mjs
        ;;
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
      "$work/make-$failed.log" | sed -n '1,15s/^/  /p'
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
