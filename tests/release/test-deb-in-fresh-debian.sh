#!/bin/bash
# Proves the Debian package on a fresh Debian 12 machine: builds a minimal
# Debian 12 (bookworm) root with mmdebstrap (Essential packages and apt, no
# more, so that every library the package needs has to come through its
# Depends), installs the .deb there with apt and checks that
#
#   deps      apt brings the package and exactly the closure of its Depends
#             line (as `apt-get install --simulate` resolves it), no -dev package
#   libs      with only that installed, every ELF file of the package finds
#             all the libraries it links
#   render    kestro-render --list works with the installed CLAP module
#   modules   the host-level test harness loads the CLAP module from
#             /usr/lib/clap and the VST3 module from /usr/lib/vst3 and
#             processes audio through both
#   lv2       lv2ls (lilv-utils) lists urn:tarvane:kestro from /usr/lib/lv2
#   ardour    Ardour's plug-in discovery finds the VST3 bundle in its own
#             default search path (nothing added to it), its scanner indexes
#             it, and Ardour lists and instantiates Tarvane Kestro
#   man       `man kestro-render` shows the manual page
#   purge     `apt-get purge` removes every file the package brought, and
#             leaves nothing behind anywhere in the file tree
#
#   tests/release/test-deb-in-fresh-debian.sh DEB HOST_HARNESS
#
# DEB is tarvane-kestro_VERSION-1_amd64.deb; HOST_HARNESS the Linux host test
# binary (build/linux/tests/host/kestro-host-tests), which takes the modules
# to load from KESTRO_CLAP_MODULE and KESTRO_VST3_MODULE. The packages the
# checks themselves need (whatever the harness links, lilv-utils, ardour,
# man-db) are installed only after the package's own binaries have run. Must run as root
# (mmdebstrap, chroot, mounts); installs mmdebstrap with apt-get if missing.
#
# Settings (environment): those of tests/support/fresh-root.sh, which makes
# the root. Exit status: 0 when every check passed, 1 when one failed (each is
# named), 2 when the root could not be made.
set -euo pipefail

SUITE=bookworm
VARIANT=minbase
INCLUDE=
IN_ROOT_DIR=/tmp/kestro   # the .deb, the harness, Ardour's home and sessions, inside the root
# shellcheck source=tests/support/fresh-root.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/fresh-root.sh"

# Runs inside the private mount + PID namespace (as its PID 1): mounts what a
# booted machine would have, then runs every check against the root.
inside_namespace() {
  set -uo pipefail
  local host_harness=$3 deb_name=$4
  root=$1 work=$2
  fresh_root_mount_system || return 2

  # a login-like, clean environment: nothing of the caller's but proxies
  local envv=(HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb LANG=C.UTF-8
    DEBIAN_FRONTEND=noninteractive PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
  # shellcheck disable=SC2119  # no extra variables
  mapfile -t -O ${#envv[@]} envv < <(fresh_root_passed_env)
  # in_root [VAR=VALUE...] COMMAND...
  in_root() { chroot "$root" /usr/bin/env -i "${envv[@]}" "$@" </dev/null; }
  # as a user would run the plug-in's programs: a home of its own, in /tmp
  local user_env=("HOME=$IN_ROOT_DIR/home")

  local passed=0 failed=()
  pass() { passed=$((passed + 1)); echo "PASS: $*"; }
  fail() { failed+=("$1"); echo "FAIL: $1${2:+: $2}"; }
  indent() { sed 's/^/    /'; }
  timed() { echo "$1=$2" >>"$work/times"; }

  # The root's file tree, one path a line (/tmp, where the checks work, left out).
  snapshot() { in_root find / -xdev -path /tmp -prune -o -print | LC_ALL=C sort >"$work/$1"; }
  # Installs packages a check needs (not the plug-in's); what that adds to the
  # file tree is recorded, to tell it from anything the plug-in's package leaves.
  install_for_check() {
    local log=$work/apt-$1.log status
    snapshot before-extra
    echo "\$ apt-get install --no-install-recommends $*"
    in_root apt-get install -y -q --no-install-recommends "$@" >"$log" 2>&1
    status=$?
    snapshot after-extra
    LC_ALL=C comm -13 "$work/before-extra" "$work/after-extra" >>"$work/added-by-others"
    grep -E '^[0-9]+ upgraded, ' "$log" | indent
    [ "$status" -eq 0 ] || { tail -n 15 "$log" | indent; return 1; }
  }
  # shellcheck disable=SC2016  # dpkg-query's own ${...} fields
  installed_packages() {
    in_root dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }' | LC_ALL=C sort
  }

  local start deb=$IN_ROOT_DIR/$deb_name
  say "apt-get update in the fresh root"
  in_root apt-get update -q >"$work/apt-update.log" 2>&1 || { tail -n 15 "$work/apt-update.log"; return 2; }
  echo "$(installed_packages | wc -l) packages installed in the bare root"

  # ---- deps: the package and the closure of its Depends, nothing more ----
  say "Installing $deb_name with apt"
  local depends names
  depends=$(in_root dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  names=$(printf '%s\n' "$depends" | sed 's/([^)]*)//g; s/[,|]/\n/g' | tr -d ' ' | sed '/^$/d' | sort -u)
  # shellcheck disable=SC2086  # one package name a word
  in_root apt-get install --simulate -q --no-install-recommends $names 2>/dev/null |
    sed -n 's/^Inst \([^ ]*\).*/\1/p' | LC_ALL=C sort >"$work/expected-packages"
  installed_packages >"$work/packages-before"
  snapshot before-install
  start=$SECONDS
  echo "\$ apt-get install -y --no-install-recommends ./$deb_name"
  in_root sh -c "cd $IN_ROOT_DIR && exec apt-get install -y -q --no-install-recommends ./$deb_name" \
    >"$work/apt-deb.log" 2>&1
  local status=$?
  timed install-deb $((SECONDS - start))
  snapshot after-install
  installed_packages >"$work/packages-after"
  LC_ALL=C comm -13 "$work/packages-before" "$work/packages-after" >"$work/new-packages"
  if [ "$status" -ne 0 ] || ! grep -qx tarvane-kestro "$work/new-packages"; then
    fail "deps: apt-get install ./$deb_name failed (exit $status)"
    tail -n 20 "$work/apt-deb.log" | indent
    printf '%s\n' "${failed[@]}" >"$work/failed"
    return 1
  fi
  grep -vx tarvane-kestro "$work/new-packages" >"$work/new-dependencies"
  echo "apt installed tarvane-kestro and $(wc -l <"$work/new-dependencies") packages with it:"
  fmt -w 100 "$work/new-dependencies" | indent
  if cmp -s "$work/new-dependencies" "$work/expected-packages"; then
    pass "deps: apt installed exactly the $(wc -l <"$work/expected-packages") packages the Depends line resolves to"
  else
    fail "deps: what apt installed differs from the closure of the Depends line" \
         "$(diff "$work/expected-packages" "$work/new-dependencies" | grep '^[<>]' | tr '\n' ' ')"
  fi
  if grep -- '-dev$' "$work/new-dependencies" >"$work/dev-packages"; then
    fail "deps: development packages were pulled in" "$(tr '\n' ' ' <"$work/dev-packages")"
  else
    pass "deps: no -dev package among them"
  fi
  # the package's own paths, as dpkg lists them
  in_root dpkg-query -L tarvane-kestro | LC_ALL=C sort >"$work/package-files"
  # What the dependencies added: the new paths the package does not list, but
  # for any in a folder the package brought or named after it (made by a
  # maintainer script of the package, they are the package's to remove).
  LC_ALL=C comm -13 "$work/before-install" "$work/package-files" >"$work/package-new"
  LC_ALL=C comm -13 "$work/before-install" "$work/after-install" |
    LC_ALL=C comm -23 - "$work/package-files" |
    awk -v list="$work/package-new" 'BEGIN { while ((getline line < list) > 0) mine[line] = 1 }
         { d = $0; ours = tolower($0) ~ /kestro|tarvane/
           while (!ours && sub(/\/[^\/]*$/, "", d) && d != "") ours = (d in mine)
           if (!ours) print }' >>"$work/added-by-others"

  # ---- libs: with only the Depends installed, every binary finds its libraries ----
  say "Libraries of the installed binaries, before anything else is installed"
  local f n_elf=0 unresolved=()
  while IFS= read -r f; do
    if [ ! -f "$root$f" ] || [ -L "$root$f" ] ||
       [ "$(head -c 4 "$root$f" | od -An -tx1 | tr -d ' \n')" != 7f454c46 ]; then
      continue
    fi
    n_elf=$((n_elf + 1))
    in_root ldd "$f" >"$work/ldd.txt" 2>&1
    echo "ldd $f: $(grep -c '=>' "$work/ldd.txt") libraries, $(grep -c 'not found' "$work/ldd.txt") not found"
    grep -q 'not found' "$work/ldd.txt" &&
      unresolved+=("$f: $(awk '/not found/ { print $1 }' "$work/ldd.txt" | tr '\n' ' ')")
  done <"$work/package-files"
  if [ "$n_elf" -ge 4 ] && [ ${#unresolved[@]} -eq 0 ]; then
    pass "libs: the package's $n_elf ELF files find every library they link"
  else
    fail "libs: unresolved libraries ($n_elf ELF files)" "${unresolved[*]:-no ELF files found}"
  fi


  # ---- render: kestro-render finds and loads the installed CLAP module ----
  say "kestro-render"
  echo "\$ kestro-render --list"
  in_root "${user_env[@]}" kestro-render --list >"$work/render-list.txt" 2>&1
  status=$?
  indent <"$work/render-list.txt"
  if [ "$status" -eq 0 ] && grep -q '^  attack ' "$work/render-list.txt" \
     && grep -q '^  6  06 - Ataque suave$' "$work/render-list.txt"; then
    pass "render: kestro-render --list loads /usr/lib/clap/Tarvane-Kestro.clap and lists parameters and programs"
  else
    fail "render: kestro-render --list failed (exit $status)"
  fi
  # ---- modules: the host harness, on the installed modules ----
  say "Host harness on /usr/lib/clap and /usr/lib/vst3"
  local harness=$IN_ROOT_DIR/kestro-host-tests lib path pkg missing_pkgs=()
  # libraries the harness needs that the root lacks: the Debian packages
  # that hold them on this machine
  for lib in $(in_root ldd "$harness" | awk '/=> not found/ { print $1 }'); do
    path=$(ldd "$host_harness" | awk -v l="$lib" '$1 == l { print $3 }')
    pkg=$(dpkg -S "$path" 2>/dev/null | sed -n '1s/:.*//p' || true)
    [ -n "$pkg" ] && missing_pkgs+=("$pkg")
  done
  if [ ${#missing_pkgs[@]} -gt 0 ]; then
    echo "the harness needs: ${missing_pkgs[*]}"
    install_for_check "${missing_pkgs[@]}" || true
  else
    echo "ldd: the harness needs nothing the root lacks"
  fi
  local filter='ClapEntry.*:ClapFactory.*:ClapPlugin.*:ClapProcess.*:Vst3Factory.*:Vst3Component.*:Vst3Process.*'
  local clap=/usr/lib/clap/Tarvane-Kestro.clap vst3=/usr/lib/vst3/Tarvane-Kestro.vst3/Contents/x86_64-linux/Tarvane-Kestro.so
  echo "\$ KESTRO_CLAP_MODULE=$clap KESTRO_VST3_MODULE=$vst3 kestro-host-tests --gtest_filter=$filter"
  in_root "${user_env[@]}" KESTRO_CLAP_MODULE=$clap KESTRO_VST3_MODULE=$vst3 "$harness" --gtest_filter="$filter" \
    >"$work/harness.log" 2>&1
  status=$?
  local ran
  ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' "$work/harness.log")
  grep -E '^\[(==========|  PASSED  |  FAILED  )\]' "$work/harness.log" | indent
  # (the harness was built elsewhere: the modules it would load by default do not exist here)
  if [ "$status" -eq 0 ] && [ "${ran:-0}" -gt 0 ] && grep -q '^\[       OK \] ClapProcess\.' "$work/harness.log" \
     && grep -q '^\[       OK \] Vst3Process\.' "$work/harness.log"; then
    pass "modules: $ran harness tests passed on the installed CLAP and VST3 modules, audio through both"
  else
    fail "modules: the host harness failed on the installed modules (exit $status)"
    grep -E '^\[  FAILED  \]|Failure|error' "$work/harness.log" | sed -n 1,20p | indent
  fi

  # ---- lv2: lilv finds the bundle in the system LV2 path ----
  say "LV2: lv2ls"
  if install_for_check lilv-utils; then
    in_root lv2ls >"$work/lv2ls.txt" 2>&1
    if grep -qx 'urn:tarvane:kestro' "$work/lv2ls.txt"; then
      pass "lv2: lv2ls lists urn:tarvane:kestro (of $(wc -l <"$work/lv2ls.txt") in the system LV2 path)"
    else
      fail "lv2: lv2ls does not list urn:tarvane:kestro" "$(tr '\n' ' ' <"$work/lv2ls.txt")"
    fi
  else
    fail "lv2: lilv-utils could not be installed"
  fi

  # ---- ardour: found in its default VST3 path, scanned, listed ----
  say "Ardour: its default VST3 search path"
  start=$SECONDS
  install_for_check ardour
  status=$?
  timed install-ardour $((SECONDS - start))
  echo "(installing Ardour took $(elapsed $((SECONDS - start))))"
  if [ "$status" -ne 0 ]; then
    fail "ardour: the ardour package could not be installed"
  else
    # Ardour's Lua session tool reads the plug-in cache only, but its
    # discovery walks the default VST3 path (~/.vst3, /usr/local/lib/vst3,
    # /usr/lib/vst3) and logs each bundle it finds as new; "scan for plug-ins"
    # then runs ardour-vst3-scanner on each, as done here.
    local run=0
    ardour_list() { # up to three runs: Ardour's Lua tool does not always shut down cleanly
      local attempt
      for attempt in 1 2 3; do
        run=$((run + 1))
        in_root "${user_env[@]}" timeout -k 10 120 ardour7-lua "$IN_ROOT_DIR/list-vst3.lua" \
          "$IN_ROOT_DIR/session-$run" >"$work/ardour-$1.log" 2>&1
        grep -q '^LIST DONE' "$work/ardour-$1.log" && return 0
        echo "  note: Ardour's Lua tool did not get through (attempt $attempt); running it again"
      done
      return 1
    }
    local scan_log=$root$IN_ROOT_DIR/home/.config/ardour7/plugin_metadata/scan_log found bundle
    echo "\$ ardour7-lua list-vst3.lua   (discovery, with the plug-in cache still empty)"
    ardour_list discover
    found=$(grep -o '<PluginScanLogEntry type="VST3" path="[^"]*"' "$scan_log" 2>/dev/null | sed 's/.*path="//; s/"$//')
    printf '%s\n' "$found" | sed '/^$/d; s/^/    VST3 bundle found: /'
    if grep -qx /usr/lib/vst3/Tarvane-Kestro.vst3 <<<"$found"; then
      pass "ardour: Ardour's discovery found /usr/lib/vst3/Tarvane-Kestro.vst3 in its default search path"
    else
      fail "ardour: Ardour's discovery did not find the bundle in /usr/lib/vst3" "$(tail -n 5 "$work/ardour-discover.log" | tr '\n' ' ')"
    fi
    for bundle in $found; do
      echo "\$ ardour-vst3-scanner -f -f $bundle"
      in_root "${user_env[@]}" LD_LIBRARY_PATH=/usr/lib/ardour7 timeout -k 10 120 \
        /usr/lib/ardour7/ardour-vst3-scanner -f -f "$bundle" 2>&1 | indent
    done
    echo "\$ ardour7-lua list-vst3.lua"
    ardour_list listed
    grep -E '^(VST3|INSTANCE) ' "$work/ardour-listed.log" | indent
    if grep -qx "VST3 Tarvane Kestro | Tarvane | $vst3" "$work/ardour-listed.log" \
       && grep -q '^INSTANCE ' "$work/ardour-listed.log"; then
      pass "ardour: Ardour lists the VST3 'Tarvane Kestro' by Tarvane from /usr/lib/vst3 and instantiates it"
    else
      fail "ardour: Ardour does not list or instantiate the installed VST3" "$(tail -n 5 "$work/ardour-listed.log" | tr '\n' ' ')"
    fi
  fi

  # ---- man: the manual page ----
  say "man kestro-render"
  if install_for_check man-db; then
    echo "\$ MANPAGER=cat man kestro-render | head -n 12"
    in_root MANPAGER=cat MANWIDTH=80 man kestro-render >"$work/man.txt" 2>&1
    status=$?
    head -n 12 "$work/man.txt" | indent
    # (man justifies the lines: runs of spaces between words)
    tr -s ' ' <"$work/man.txt" >"$work/man-squeezed.txt"
    # (its footer carries the upstream version the package was built for)
    local upstream=${deb_name#tarvane-kestro_}
    upstream=${upstream%-*}
    if [ "$status" -eq 0 ] && grep -q '^ kestro-render - process audio files' "$work/man-squeezed.txt" \
       && grep -qF "Tarvane Kestro $upstream" "$work/man-squeezed.txt"; then
      pass "man: man kestro-render shows the manual page"
    else
      fail "man: man kestro-render failed (exit $status)"
    fi
  else
    fail "man: man-db could not be installed"
  fi

  # ---- purge: nothing left behind ----
  say "apt-get purge -y tarvane-kestro"
  in_root apt-get purge -y -q tarvane-kestro >"$work/apt-purge.log" 2>&1
  status=$?
  grep -E '^(Removing|Purging) ' "$work/apt-purge.log" | indent
  local state
  # shellcheck disable=SC2016
  state=$(in_root dpkg-query -W -f='${db:Status-Abbrev}' tarvane-kestro 2>/dev/null)
  if [ "$status" -eq 0 ] && { [ -z "${state// /}" ] || [ "${state:0:2}" = un ] || [ "${state:0:2}" = pn ]; }; then
    pass "purge: apt-get purge removed the package, dpkg keeps no record of it"
  else
    fail "purge: apt-get purge failed or dpkg still knows the package (exit $status, state '$state')"
  fi
  local p left=()
  for p in "$root"/usr/lib/vst3/Tarvane-Kestro* "$root"/usr/lib/clap/Tarvane-Kestro* "$root"/usr/lib/lv2/Tarvane-Kestro* \
           "$root"/usr/bin/kestro-render "$root"/usr/share/doc/tarvane-kestro "$root"/usr/share/man/man1/kestro-render.1.gz \
           "$root"/usr/share/lintian/overrides/tarvane-kestro; do
    [ -e "$p" ] || [ -L "$p" ] && left+=("${p#"$root"}")
  done
  if [ ${#left[@]} -eq 0 ]; then
    pass "purge: the modules, kestro-render, its manual page and the documentation are gone"
  else
    fail "purge: left behind" "${left[*]}"
  fi
  # The whole tree against the one before the install: what remains new is
  # either the checks' own packages and what they made, a path an installed
  # package owns, apt's and dpkg's state, logs and caches, or a leftover.
  snapshot after-purge
  cat "$root"/var/lib/dpkg/info/*.list | LC_ALL=C sort -u >"$work/owned"
  LC_ALL=C sort -u "$work/added-by-others" >"$work/added-by-others.sorted"
  LC_ALL=C comm -13 "$work/before-install" "$work/after-purge" |
    LC_ALL=C comm -23 - "$work/added-by-others.sorted" |
    LC_ALL=C comm -23 - "$work/owned" |
    grep -vE '^/(var/lib/(dpkg|apt)|var/cache/(apt|debconf|man|ldconfig)|var/log)(/|$)|^/etc/ld\.so\.cache$' \
      >"$work/leftovers"
  if [ -s "$work/leftovers" ]; then
    fail "purge: $(wc -l <"$work/leftovers") new paths remain in the file tree" "$(head -n 20 "$work/leftovers" | tr '\n' ' ')"
  else
    pass "purge: the file tree holds nothing new but the checks' own packages and apt's and dpkg's state" \
         "($(wc -l <"$work/package-files") paths of the package gone)"
  fi

  echo "$passed" >"$work/passed"
  : >"$work/failed"
  [ ${#failed[@]} -eq 0 ] || printf '%s\n' "${failed[@]}" >"$work/failed"
  [ ${#failed[@]} -eq 0 ]
}

# ---- arguments and settings ----
case "${1:-}" in
  -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
esac
[ $# -eq 2 ] || die "usage: test-deb-in-fresh-debian.sh DEB HOST_HARNESS"
deb=$1 harness=$2
[ -f "$deb" ] || die "no package $deb"
case "$(basename "$deb")" in
  tarvane-kestro_*_amd64.deb) ;;
  *) die "$deb is not named tarvane-kestro_VERSION_amd64.deb" ;;
esac
if [ ! -x "$harness" ] || [ "$(head -c 4 "$harness" | od -An -tx1 | tr -d ' \n')" != 7f454c46 ]; then
  die "$harness is not an executable ELF file (the Linux kestro-host-tests)"
fi
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
harness=$(cd "$(dirname "$harness")" && pwd)/$(basename "$harness")

fresh_root_prepare kestro-deb-fresh

echo "Debian package check in a fresh Debian 12 root"
echo "  package: $deb"
echo "  harness: $harness"

fresh_root_unpack

# What the checks bring into the root: the package, the harness, and the Lua
# script that asks Ardour for its VST3 plug-ins.
mkdir -p "$root$IN_ROOT_DIR/home"
cp "$deb" "$root$IN_ROOT_DIR/"
cp "$harness" "$root$IN_ROOT_DIR/kestro-host-tests"
cat >"$root$IN_ROOT_DIR/list-vst3.lua" <<'EOF'
-- Lists the VST3 plug-ins Ardour knows and makes an instance of Tarvane
-- Kestro. The plug-in list needs a running engine, hence the scratch session.
--   ardour7-lua list-vst3.lua SCRATCH_SESSION_DIR
if not create_session(arg[1], "scan", 48000) then print("NO SESSION") return end
for info in ARDOUR.LuaAPI.list_plugins():iter() do
  if info.type == ARDOUR.PluginType.VST3 then
    print(string.format("VST3 %s | %s | %s", info.name, info.creator, info.path))
  end
end
local proc = ARDOUR.LuaAPI.new_plugin(Session, "Tarvane Kestro", ARDOUR.PluginType.VST3, "")
if not proc:isnil() then print("INSTANCE made") end
print("LIST DONE")
EOF
chmod -R a+rX "$root$IN_ROOT_DIR"

# ---- the checks, inside a private mount + PID namespace ----
export IN_ROOT_DIR
checks_start=$SECONDS
fresh_root_enter inside_namespace "$work" "$harness" "$(basename "$deb")"
checks_seconds=$((SECONDS - checks_start))

# ---- results ----
value() { sed -n "s/^$1=\([0-9]*\)$/\1/p" "$work/times" 2>/dev/null | tail -1; }
say "Summary"
printf '  %-30s  %s\n' "bare root ($root_source):" "$(elapsed "$root_seconds")"
[ -n "$(value install-deb)" ] && printf '  %-30s  %s\n' "installing the package:" "$(elapsed "$(value install-deb)")"
[ -n "$(value install-ardour)" ] && printf '  %-30s  %s\n' "installing Ardour:" "$(elapsed "$(value install-ardour)")"
printf '  %-30s  %s\n' "all checks in the root:" "$(elapsed "$checks_seconds")"
printf '  %-30s  %s\n' "total:" "$(elapsed $((SECONDS - SCRIPT_START)))"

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
printf '\ndebian package: %s checks passed\n' "$passed"
