#!/bin/bash
# Tarvane Kestro in a real DAW: Ardour 7 (Debian's package), headless, through
# its Lua session tool with the "None (Dummy)" audio backend, as a VST3 module
# or as an LV2 bundle.
#
#   run-ardour-tests.sh --format vst3|lv2 --module MODULE --clap MODULE \
#       --render KESTRO_RENDER --drum-loop KESTRO_DRUM_LOOP --tables KESTRO_PRINT_TABLES \
#       --compare KESTRO_COMPARE_AUDIO --settle KESTRO_SMOOTHING_SETTLE --work FOLDER
#
# MODULE is the plug-in binary inside its bundle: …/Tarvane-Kestro.vst3/
# Contents/x86_64-linux/Tarvane-Kestro.so, or …/Tarvane-Kestro.lv2/
# Tarvane-Kestro_dsp.so. Everything Ardour writes (configuration, plug-in
# cache, presets, sessions) stays in FOLDER: HOME and the XDG folders point
# there, and Ardour's plug-in search paths are folders there: VST3_PATH, and
# LV2_PATH holding only the bundle under test and LV2's core bundle (lv2core)
# (so Ardour can name the plug-in's LV2 class), nothing else of the system's.
#
# What is checked (the same session scripts for both formats):
#   scan       Ardour finds the plug-in with its name, maker and category
#              (VST3: its scanner indexes the module; LV2: Ardour reads the
#              bundle's Turtle files itself), lists it and its six factory
#              presets (VST3 programs; LV2: presets.ttl), and runs it on a track
#   transparent  a session without the plug-in exports the input file bit
#              for bit (float WAV, no dither, no normalisation, same rate)
#   render     with values set through the host after the session (and so the
#              plug-in) is running, the export equals kestro-render's output
#              for the same values bit for bit from the sample where the
#              control smoothing has landed on the new values
#   bypass     the host's bypass of the insert reaches the plug-in's own bypass
#              (VST3: the bypass parameter; LV2: the lv2:enabled port
#              "lv2_enabled", 0 when bypassed) and nulls against the input
#   presets    every factory preset and a user preset load through Ardour's
#              preset interface without hanging and set the program table's
#              values; a program loaded through the host renders like
#              kestro-render with that program
#   reload     a session saved with all ten values changed reloads with them
#   unloaded   a step with the plug-in fails when Ardour has not really
#              loaded it (VST3: its scan cache older than the module; LV2: the
#              bundle without its binary)
#
# Every step with the plug-in makes sure Ardour loaded it: the session scripts
# fail unless the track's insert is Tarvane Kestro in the format under test,
# active, with its ten inputs, and then print "PLUGIN-OK"; a step whose output
# lacks that line fails too. (Ardour replaces a plug-in it cannot load, such
# as one whose scan cache is older than its module, by an inactive stand-in of
# the same name, so a step could otherwise pass without the plug-in.)
#
# Ardour itself is not perfectly steady here: its command-line export
# sometimes hangs, and the Lua tool sometimes crashes while shutting down,
# with or without the plug-in. Every Ardour run goes through gdb, so a crash
# or a hang comes with a backtrace. A crash with a frame of the plug-in on the
# crashing thread's stack (its symbols or its module), a crash without a
# backtrace, or a hang in the plug-in or while a preset loads, fails the test
# at once. Any other crash or hang is Ardour's: the step runs again (up to
# ARDOUR_ATTEMPTS times), also when the crash came after the step's work was
# done (Ardour's crashes on the way out come from memory freed twice, which may
# have spoilt what it wrote), and the output names the crash: the signal and
# the top frames of the crashing thread, so what was run again, and why, shows
# in the test's own output. A failed check, or an export that differs from its
# reference, is run once more, and counts only when it fails again.
#
# KESTRO_ARDOUR_FORCE_CRASH=host:STEP or plugin:STEP (for checking this
# script's crash handling, never set in a real run) makes the first attempt of
# STEP crash: "host" with a SIGSEGV raised in Ardour's session destructor, which
# must be run again with its frames shown; "plugin" with one raised in the
# plug-in module's entry point, which must fail the test.
#
# Exit status: 0 all checks passed, 1 a check failed, 77 skipped (Ardour, gdb
# or LV2's core bundle (lv2core) missing, or Ardour never got through a step for
# reasons of its own).

set -u

ARDOUR_ATTEMPTS=${ARDOUR_ATTEMPTS:-6}
STEP_TIMEOUT=${STEP_TIMEOUT:-60}
SKIP=77

format="" module="" clap_module="" render="" drum_loop="" print_tables="" compare="" settle="" work=""
while [ $# -gt 0 ]; do
  case "$1" in
    --format) format=$2 ;;
    --module) module=$2 ;;
    --clap) clap_module=$2 ;;
    --render) render=$2 ;;
    --drum-loop) drum_loop=$2 ;;
    --tables) print_tables=$2 ;;
    --compare) compare=$2 ;;
    --settle) settle=$2 ;;
    --work) work=$2 ;;
    *) echo "run-ardour-tests: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
for value in "$format" "$module" "$clap_module" "$render" "$drum_loop" "$print_tables" "$compare" "$settle" "$work"; do
  if [ -z "$value" ]; then
    echo "usage: run-ardour-tests.sh --format vst3|lv2 --module MODULE --clap MODULE --render EXE --drum-loop EXE" \
         "--tables EXE --compare EXE --settle EXE --work FOLDER" >&2
    exit 2
  fi
done
case "$format" in
  vst3 | lv2) ;;
  *) echo "run-ardour-tests: unknown format '$format' (vst3 or lv2)" >&2; exit 2 ;;
esac

here=$(cd "$(dirname "$0")" && pwd)

# --- what the test needs from the system ---------------------------------------

ardour_lib=/usr/lib/ardour7
luasession=$ardour_lib/luasession
scanner=$ardour_lib/ardour-vst3-scanner
lv2_core=/usr/lib/lv2/core.lv2
if [ ! -x "$luasession" ] || [ ! -x "$scanner" ] || ! command -v ardour7-lua > /dev/null; then
  echo "SKIP: Ardour 7 is not installed (ardour7-lua, $luasession, $scanner);" \
       "install it with: sh cmake/install-packages.sh hosts"
  exit $SKIP
fi
if ! command -v gdb > /dev/null; then
  echo "SKIP: gdb is not installed; the test needs it to tell the plug-in's crashes and hangs from" \
       "Ardour's own (install it with: sh cmake/install-packages.sh hosts)"
  exit $SKIP
fi
if [ "$format" = lv2 ] && [ ! -f "$lv2_core/manifest.ttl" ]; then
  echo "SKIP: LV2's core bundle ($lv2_core) is not installed; without it Ardour cannot name the" \
       "plug-in's LV2 class (install it with: sh cmake/install-packages.sh hosts)"
  exit $SKIP
fi

case "$format" in
  vst3) bundle=$(cd "$(dirname "$module")/../.." 2> /dev/null && pwd) ;;
  lv2) bundle=$(cd "$(dirname "$module")" 2> /dev/null && pwd) ;;
esac
case "$bundle" in
  *."$format") ;;
  *) echo "FAIL: $module is not inside a .$format bundle"; exit 1 ;;
esac
bundle_name=Tarvane-Kestro.$format
for file in "$module" "$clap_module" "$render" "$drum_loop" "$print_tables" "$compare" "$settle"; do
  [ -e "$file" ] || { echo "FAIL: $file does not exist (build it first)"; exit 1; }
done

# --- a private world for Ardour ------------------------------------------------

case "$work" in
  / | "$HOME" | "$HOME"/) echo "run-ardour-tests: refusing to use $work as the work folder" >&2; exit 2 ;;
esac
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache" XDG_DATA_HOME="$HOME/.local/share"
export VST3_PATH="$work/vst3" LV2_PATH="$work/lv2"
mkdir -p "$XDG_CONFIG_HOME/ardour7/export" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$VST3_PATH" "$LV2_PATH" \
  "$work/logs" "$work/audio"
case "$format" in
  vst3) ln -s "$bundle" "$VST3_PATH/$bundle_name" ;;
  lv2) ln -s "$bundle" "$LV2_PATH/$bundle_name" ;;
esac
[ -d "$lv2_core" ] && ln -s "$lv2_core" "$LV2_PATH/core.lv2"
cp "$here/export/kestro-float-wav.format" "$here/export/kestro-float-wav.preset" "$XDG_CONFIG_HOME/ardour7/export/"
# what /usr/bin/ardour7-lua sets before it starts the Lua session tool
ardour_env=(env "LD_LIBRARY_PATH=$ardour_lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  ARDOUR_DATA_PATH=/usr/share/ardour7 ARDOUR_CONFIG_PATH=/etc/ardour7 "ARDOUR_DLL_PATH=$ardour_lib"
  "VAMP_PATH=$ardour_lib/vamp")
# more environment for the next steps (the check of an unloaded plug-in)
step_env=()

failures=0
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# --- crashes -------------------------------------------------------------------

# The backtrace of the thread that received the signal, from a gdb log.
signalled_thread_backtrace() {
  local log=$1 thread
  thread=$(sed -n 's/^Thread \([0-9]*\) .* received signal .*/\1/p' "$log" | tail -n 1)
  [ -n "$thread" ] || return 0
  awk -v t="$thread" '$1 == "Thread" && $2 == t && $3 ~ /^\(/ { p = 1 } p && /^$/ { exit } p { print }' "$log"
}

# The backtrace of the main thread (where a hang shows), from a gdb log.
main_thread_backtrace() {
  awk '$1 == "Thread" && $2 == 1 && $3 ~ /^\(/ { p = 1 } p && /^$/ { exit } p { print }' "$1"
}

# Whether a backtrace has a frame of the plug-in: one of its symbols (the
# framework's namespace holds them all) or an address in its module (a
# release module has no symbols of its own; gdb names its file).
has_plugin_frame() {
  printf '%s\n' "$1" | grep '^#' | grep -q -F -e Tarvane -e DISTRHO -e "$bundle" -e "$bundle_name"
}

# The numbers of the threads with a frame of the plug-in, from a gdb log of
# all threads' stacks.
threads_in_plugin() {
  awk -v a="Tarvane" -v b="DISTRHO" -v c="$bundle" -v d="$bundle_name" '
    $1 == "Thread" && $3 ~ /^\(/ { thread = $2 }
    /^#/ && thread != "" && (index($0, a) || index($0, b) || index($0, c) || index($0, d)) { seen[thread] = 1 }
    END { for (t in seen) print t }' "$1" | sort -n | tr '\n' ' ' | sed 's/ $//'
}

# The top frames of a backtrace, one a line: "#N function [library]", the
# function without its arguments (and long template arguments shortened to
# <...>), "??" where gdb could not name it. The frames of the C library's own
# abort and allocator at the top of the stack (a heap check that failed) are
# left out, so the frames shown are where the crash came from.
top_frames() {
  printf '%s\n' "$1" | awk -v limit="${2:-8}" '
    /^#[0-9]+ / {
      number = $1
      line = $0
      sub(/^#[0-9]+ +/, "", line)
      sub(/^0x[0-9a-f]+ in /, "", line)
      library = ""
      source = ""
      if (match(line, / (from|at) [^ ]+$/)) {
        where = substr(line, RSTART + 1)
        sub(/^(from|at) /, "", where)
        line = substr(line, 1, RSTART - 1)
        if (where ~ /:[0-9]+$/) source = where
        else { library = where; sub(/.*\//, "", library) }
      }
      if (shown == 0 && (library ~ /^libc\.so/ || source ~ /^\.\.?\//)) {
        skipped++
        if (line ~ /^malloc_printerr / && match(line, /"[^"]*"/)) message = ": " substr(line, RSTART, RLENGTH)
        next
      }
      # the name ends at the first " (" outside template brackets: the
      # argument list gdb appends
      depth = 0; name = ""; inner = ""
      for (i = 1; i <= length(line); i++) {
        c = substr(line, i, 1)
        if (depth == 0 && c == " " && substr(line, i + 1, 1) == "(") break
        if (c == "<") depth++
        if (depth > 0) inner = inner c; else name = name c
        if (c == ">" && --depth == 0) { name = name (length(inner) > 40 ? "<...>" : inner); inner = "" }
      }
      if (name == "") name = "??"
      if (shown == 0 && skipped > 0) print "(" skipped " frames of the C library'"'"'s abort or allocator above" message ")"
      print number " " name (library != "" ? " [" library "]" : "")
      if (++shown >= limit) exit
    }'
}

# --- running Ardour ----------------------------------------------------------

# KESTRO_ARDOUR_FORCE_CRASH (see the top): a gdb script that raises SIGSEGV
# in the thread that reaches the given function.
force_crash_script() {  # force_crash_script FUNCTION
  cat << EOF
set breakpoint pending on
break $1
commands
silent
python import ctypes, gdb; ptid = gdb.selected_thread().ptid; ctypes.CDLL("libc.so.6").tgkill(ptid[0], ptid[1], 11)
continue
end
EOF
}
force_crash_step="" force_crash_gdb=""
if [ -n "${KESTRO_ARDOUR_FORCE_CRASH:-}" ]; then
  force_crash_step=${KESTRO_ARDOUR_FORCE_CRASH#*:}
  force_crash_gdb="$work/force-crash.gdb"
  case "${KESTRO_ARDOUR_FORCE_CRASH%%:*}" in
    host) force_crash_script 'ARDOUR::Session::~Session' > "$force_crash_gdb" ;;
    plugin) force_crash_script "$([ "$format" = vst3 ] && echo GetPluginFactory || echo lv2_descriptor)" \
              > "$force_crash_gdb" ;;
    *) echo "run-ardour-tests: KESTRO_ARDOUR_FORCE_CRASH is host:STEP or plugin:STEP" >&2; exit 2 ;;
  esac
  echo "note: KESTRO_ARDOUR_FORCE_CRASH=$KESTRO_ARDOUR_FORCE_CRASH: the first attempt of step" \
       "'$force_crash_step' crashes on purpose"
fi

# ardour_step NAME MARKER SCRIPT FORMAT ARG...
# Runs SCRIPT FORMAT ARG... in Ardour's Lua session tool under gdb until a run
# exits cleanly with MARKER in its output and, unless FORMAT is "none", with
# the "PLUGIN-OK" line of a plug-in Ardour really loaded; LAST_LOG names that
# run's log. A crash with a frame of the plug-in or without a backtrace, or a
# hang in the plug-in or while a preset loads, fails at once. Any other crash
# or hang is Ardour's: the step runs again (a crash even after the step's work
# was done: Ardour's crashes on the way out come from freeing memory twice,
# which may have spoilt what it wrote), and what crashed is printed. A failed
# check runs again once, so that only a failure seen twice counts. Returns 0
# when done, 1 on a failure, 77 when Ardour failed every attempt for reasons
# of its own.
LAST_LOG=""
# A check of the run in $log failed for reason $1: the first time, a note and
# another run to confirm it; the second time, the failure with the step's lines.
confirm_failure() {
  if [ "$checks_failed" -eq 0 ]; then
    checks_failed=1
    echo "  note: $name: a check failed ($1; attempt $attempt, $log); running the step again to confirm"
    return 0
  fi
  fail "$name ($1, in two runs; $log):"
  grep -E '^(FAIL|LOADED|VALUES|HOST|PLUGIN|PLUGIN-OK) ' "$log" | sed 's/^/    /'
  return 1
}
ardour_step() {
  local name=$1 marker=$2 with=$4 attempt=1 log status backtrace signal when reason others checks_failed=0
  local -a gdb_extra
  shift 2
  while [ "$attempt" -le "$ARDOUR_ATTEMPTS" ]; do
    log="$work/logs/$name.$attempt.log"
    LAST_LOG=$log
    gdb_extra=()
    if [ "$name" = "$force_crash_step" ] && [ "$attempt" = 1 ]; then gdb_extra=(-x "$force_crash_gdb"); fi
    # SIGINT stops the program inside gdb, which then prints every thread's stack.
    "${ardour_env[@]}" "${step_env[@]}" timeout -s INT -k 30 "$STEP_TIMEOUT" \
      gdb -q -nx -batch -return-child-result \
        -ex 'set pagination off' -ex 'set print thread-events off' \
        -ex 'handle SIGPIPE nostop noprint pass' -ex 'handle SIGUSR1 nostop noprint pass' \
        -ex 'handle SIGUSR2 nostop noprint pass' "${gdb_extra[@]}" \
        -ex run -ex 'thread apply all bt 40' \
        --args "$luasession" "$@" > "$log" 2>&1 < /dev/null
    status=$?

    if grep -q "received signal SIG\(SEGV\|ABRT\|BUS\|FPE\|ILL\)" "$log" && grep -q "^FAIL " "$log"; then
      # the step had failed a check already: the crash on the way out does
      # not make that a reason to run it again for Ardour's sake
      confirm_failure "$(grep -m 1 '^FAIL ' "$log"), then a crash on the way out" || return 1
    elif grep -q "received signal SIG\(SEGV\|ABRT\|BUS\|FPE\|ILL\)" "$log"; then
      backtrace=$(signalled_thread_backtrace "$log")
      signal=$(grep -o 'received signal SIG[A-Z]*' "$log" | tail -n 1 | sed 's/received signal //')
      when=""
      grep -q "^$marker" "$log" && when=" after the step's work was done"
      if [ -z "$(printf '%s\n' "$backtrace" | grep '^#')" ]; then
        fail "$name: Ardour crashed ($signal$when, attempt $attempt) and gdb gave no backtrace, so the plug-in" \
             "cannot be ruled out ($log)"
        return 1
      fi
      if has_plugin_frame "$backtrace"; then
        fail "$name: Ardour crashed inside the plug-in ($signal$when, attempt $attempt, $log);" \
             "the crashing thread's stack:"
        printf '%s\n' "$backtrace" | sed 's/^/    /'
        return 1
      fi
      echo "  retry: $name: Ardour crashed ($signal$when, attempt $attempt of $ARDOUR_ATTEMPTS, $log), with no" \
           "frame of the plug-in on the crashing thread's stack; running the step again. Its top frames:"
      top_frames "$backtrace" | sed 's/^/      /'
      others=$(threads_in_plugin "$log")
      [ -z "$others" ] || echo "      (other threads were inside the plug-in at the time: $others)"
    elif [ "$status" -eq 124 ] || grep -q "received signal SIGINT" "$log"; then
      backtrace=$(main_thread_backtrace "$log")
      if has_plugin_frame "$backtrace" \
         || [ "$(grep -E '^(LOADING|LOADED) ' "$log" | tail -n 1 | cut -d' ' -f1)" = LOADING ]; then
        fail "$name: Ardour hung in the plug-in (no end after ${STEP_TIMEOUT} s; last line:" \
             "'$(grep -E '^[A-Z-]+ ' "$log" | tail -n 1)'; $log); the host's main thread:"
        printf '%s\n' "$backtrace" | sed 's/^/    /'
        return 1
      fi
      echo "  retry: $name: Ardour hung outside the plug-in (no end after ${STEP_TIMEOUT} s, attempt $attempt of" \
           "$ARDOUR_ATTEMPTS, $log); running the step again. The main thread's top frames:"
      top_frames "$backtrace" | sed 's/^/      /'
    elif [ "$status" -eq 3 ]; then
      echo "  retry: $name: $(grep '^AGAIN ' "$log" | tail -n 1) (attempt $attempt of $ARDOUR_ATTEMPTS);" \
           "running the step again"
    else
      reason=""
      if [ "$status" -ne 0 ] || ! grep -q "^$marker" "$log"; then
        reason="exit status $status"
      elif [ "$with" != none ] && ! grep -q "^PLUGIN-OK " "$log"; then
        reason="no PLUGIN-OK line: the step did not make sure Ardour had loaded the plug-in"
      else
        return 0
      fi
      confirm_failure "$reason" || return 1
    fi
    attempt=$((attempt + 1))
  done
  echo "SKIP: $name: Ardour did not get through this step in $ARDOUR_ATTEMPTS attempts, each time for" \
       "reasons of its own (no fault in the plug-in seen); logs in $work/logs"
  return $SKIP
}

# Runs a step and leaves the script when Ardour cannot get through it.
step() {
  ardour_step "$@"
  local status=$?
  if [ "$status" -eq $SKIP ]; then
    exit $SKIP
  fi
  return $status
}

lua() { printf '%s/%s' "$here" "$1"; }

# --- inputs ----------------------------------------------------------------------

tables="$work/tables.lua"
"$print_tables" > "$tables" || { echo "FAIL: $print_tables failed"; exit 1; }
rate=48000
loop="$work/audio/drum-loop.wav"
"$drum_loop" "$loop" "$rate" || { echo "FAIL: cannot write the drum loop"; exit 1; }
frames=$("$compare" "$loop" "$loop" | sed -n 's/^frames \([0-9]*\) .*/\1/p')
echo "format: $format ($bundle)"
echo "input: synthesized drum loop, $frames frames at $rate Hz, 24-bit stereo"

# Values set through the host for the render and bypass checks. Each is exact
# in single precision as a normalised value too (a quarter, an eighth... of
# its range), so a host's normalised round trip delivers the value itself.
# The input gain stays at 0 dB: the detector's state then does not depend on
# when the change arrived.
render_values="attack=50 body=-25 length=37.5 sensitivity=75 tone=-50 drive=25 mix=87.5 output=-1.5"
render_options=$(printf -- '--%s ' $render_values | sed 's/=/ /g')
# All ten changed, for the saved-and-reloaded session.
reload_values="input=-4.5 attack=-62.5 body=37.5 length=12.5 sensitivity=87.5 tone=25 drive=62.5 mix=62.5 output=-9 bypass=1"
# How the host shows the engaged bypass (the last of the values it shows).
case "$format" in
  vst3) host_bypassed="bypass=1" ;;
  lv2) host_bypassed="lv2_enabled=0" ;;
esac

# From where an export must match: the smoothing lands on the new values a
# number of samples after they reach the plug-in (kestro-smoothing-settle runs
# the engine to find out, from the defaults: a value the host sets reaches
# the running plug-in as a change from the defaults here, since the session
# scripts set the values once Ardour runs the plug-in; only values in force
# at the first block after activation would start there without a glide);
# Ardour runs the plug-in through its export pre-roll (and while idle) after
# the host sets them, so only what is left of the smoothing after the pre-roll
# can show in the file.
settle_frame() {  # settle_frame PREROLL_FRAMES SYMBOL=VALUE...
  local preroll=$1 n
  shift
  n=$("$settle" "$rate" "$@" | sed -n 's/^settle //p')
  if [ "$n" = never ] || [ -z "$n" ]; then
    echo "$frames"
  elif [ "$n" -gt "$preroll" ]; then
    echo $((n - preroll))
  else
    echo 0
  fi
}

# exported_matches WHAT EXPECTED FORMAT SESSION_DIR SESSION_NAME OUTPUT_NAME "SETTLE_VALUES" ACTION...
# Exports the session through export-session.lua (after the actions) into
# $work/audio/OUTPUT_NAME.wav and checks it against EXPECTED bit for bit,
# from the frame where the smoothing towards SETTLE_VALUES is over. A
# mismatch is exported and compared once more; only one seen twice fails.
exported_matches() {
  local what=$1 expected=$2 with=$3 session=$4 session_name=$5 name=$6 settle_values=$7 round preroll from report status
  shift 7
  for round in 1 2; do
    rm -f "$work/audio/$name.wav"
    step "export-$name-$round" "EXPORTED" "$(lua export-session.lua)" "$with" "$tables" "$session" "$session_name" \
      "$work/audio" "$name" "$@" || return 1
    EXPORT_LOG=$LAST_LOG
    preroll=$(sed -n 's/^PREROLL //p' "$EXPORT_LOG" | tail -n 1)
    from=$(settle_frame "${preroll:-0}" $settle_values)
    if [ ! -f "$work/audio/$name.wav" ]; then
      report="Ardour wrote no file $work/audio/$name.wav"
      status=1
    else
      report=$("$compare" "$expected" "$work/audio/$name.wav" --identical-from "$from")
      status=$?
    fi
    if [ "$status" -eq 0 ]; then
      pass "$what (identical from frame $(printf '%s\n' "$report" | sed -n 's/^identical-from //p');" \
           "required from $from)"
      return 0
    fi
    if [ "$round" = 1 ]; then
      echo "  note: $what: the export differs ($(printf '%s\n' "$report" | grep -E '^(differing-samples|first-difference)' | tr '\n' ' '));" \
           "exporting again to confirm"
    fi
  done
  fail "$what: not identical from frame $from, in two exports:"
  printf '%s\n' "$report" | sed 's/^/    /'
  return 1
}

# --- scan --------------------------------------------------------------------

if [ "$format" = vst3 ]; then
  "${ardour_env[@]}" timeout -k 10 "$STEP_TIMEOUT" "$scanner" -f "$VST3_PATH/$bundle_name" \
    > "$work/logs/scanner.log" 2>&1
  cache=$(grep -l 'name="Tarvane Kestro"' "$XDG_CACHE_HOME"/ardour7/vst/*.v3i 2> /dev/null | head -n 1)
  if [ -n "$cache" ] && grep -q 'vendor="Tarvane"' "$cache" && grep -q 'category="Fx|Dynamics|EQ"' "$cache" \
     && grep -q 'n_inputs="2" n_outputs="2"' "$cache"; then
    pass "scan: Ardour's VST3 scanner indexed 'Tarvane Kestro' by Tarvane, Fx|Dynamics|EQ, stereo in and out"
  else
    fail "scan: Ardour's VST3 scanner did not index the module as expected:"
    sed 's/^/    /' "$work/logs/scanner.log" ${cache:+"$cache"}
  fi
fi
step scan "SCAN OK" "$(lua check-scan.lua)" "$format" "$tables" "$work/scan-session" && \
  pass "scan: Ardour lists the $format plug-in ($(sed -n 's/^LISTED [^,]*, category \([^,]*\),.*/\1/p' "$LAST_LOG")) and" \
       "runs it on a track; it lists the six factory presets, named as in the program table, and no others"

# --- the host path alone -------------------------------------------------------

step create-plain "CREATED" "$(lua create-session.lua)" none "$tables" "$work/plain" plain "$loop" "$frames" "$rate" && \
  exported_matches "transparent: a track without the plug-in exports the input file" \
    "$loop" none "$work/plain" plain plain ""

# --- the plug-in, set through the host -----------------------------------------

step create-plugin "CREATED" "$(lua create-session.lua)" "$format" "$tables" "$work/kestro" kestro "$loop" "$frames" \
  "$rate" || { echo "FAIL: no session with the plug-in; the remaining checks cannot run"; exit 1; }

# --- a plug-in Ardour did not load fails the step --------------------------------

# The session with the plug-in, opened where Ardour cannot load the plug-in:
# the step must fail on the missing plug-in (it would pass otherwise: it only
# loads the session). VST3: a copy of the bundle scanned, then its cache made
# older than the module, as after a rebuild; LV2: a copy of the bundle without
# its binary.
cp -R "$work/kestro" "$work/unloaded"
case "$format" in
  vst3)
    mkdir -p "$work/vst3-stale"
    cp -R "$bundle" "$work/vst3-stale/$bundle_name"
    "${ardour_env[@]}" VST3_PATH="$work/vst3-stale" timeout -k 10 "$STEP_TIMEOUT" "$scanner" \
      -f "$work/vst3-stale/$bundle_name" > "$work/logs/scanner-stale.log" 2>&1
    stale_cache=$(grep -l -F "$work/vst3-stale/" "$XDG_CACHE_HOME"/ardour7/vst/*.v3i 2> /dev/null | head -n 1)
    [ -n "$stale_cache" ] && touch -d '1 hour ago' "$stale_cache"
    unloaded_env=(VST3_PATH="$work/vst3-stale")
    unloaded_how="with its scan cache older than the module"
    ;;
  lv2)
    mkdir -p "$work/lv2-no-binary"
    cp -R "$bundle" "$work/lv2-no-binary/$bundle_name"
    rm -f "$work/lv2-no-binary/$bundle_name"/*.so
    [ -d "$lv2_core" ] && ln -s "$lv2_core" "$work/lv2-no-binary/core.lv2"
    unloaded_env=(LV2_PATH="$work/lv2-no-binary")
    unloaded_how="with the bundle's binary gone"
    stale_cache=none
    ;;
esac
if [ -z "$stale_cache" ]; then
  fail "unloaded: the scanner made no cache entry for the copy of the module ($work/logs/scanner-stale.log)"
else
  unloaded_output=$(step_env=("${unloaded_env[@]}"); ardour_step unloaded "SAVED" "$(lua export-session.lua)" "$format" \
    "$tables" "$work/unloaded" kestro "$work/audio" unused no-export save)
  unloaded_status=$?
  unloaded_reason=$(grep -h '^FAIL ' "$work"/logs/unloaded.*.log 2> /dev/null | tail -n 1)
  if [ "$unloaded_status" -eq 1 ] && printf '%s\n' "$unloaded_reason" | grep -q "did not load the plug-in\|has no .* insert"; then
    pass "unloaded: $unloaded_how, a step with the plug-in fails ('${unloaded_reason#FAIL }')"
  else
    fail "unloaded: $unloaded_how, the step did not fail on the missing plug-in (status $unloaded_status):"
    printf '%s\n' "$unloaded_output" | sed 's/^/    /'
  fi
fi

# --- render and bypass -----------------------------------------------------------

"$render" --quiet --float --plugin "$clap_module" $render_options "$loop" "$work/audio/reference.wav" > /dev/null \
  || fail "render: kestro-render failed"
# the bypass check below means something only if the plug-in changes the sound
if "$compare" "$loop" "$work/audio/reference.wav" > /dev/null; then
  fail "render: with these values the plug-in leaves the drum loop unchanged"
fi
echo "  the plug-in's smoothing lands on the render values $("$settle" "$rate" $render_values | sed 's/settle //')" \
     "samples after they change, on them and the bypass $("$settle" "$rate" $render_values bypass=1 | sed 's/settle //')"
exported_matches "render: values set through the host render like kestro-render" \
  "$work/audio/reference.wav" "$format" "$work/kestro" kestro render "$render_values" $render_values

if exported_matches "bypass: engaged from the host, the plug-in nulls against the input" \
     "$loop" "$format" "$work/kestro" kestro bypass "$render_values bypass=1" $render_values host-bypass; then
  if grep -q "^HOST-BYPASS insert enabled=false active=true" "$EXPORT_LOG" \
     && grep "^VALUES " "$EXPORT_LOG" | tail -n 1 | grep -q " $host_bypassed$"; then
    pass "bypass: Ardour's bypass keeps the insert running and sets the plug-in's own bypass ($host_bypassed)"
  else
    fail "bypass: Ardour did not hand its bypass to the plug-in's own bypass, $host_bypassed ($EXPORT_LOG)"
  fi
fi

# --- presets -------------------------------------------------------------------

step presets "PRESETS OK" "$(lua check-presets.lua)" "$format" "$tables" "$work/kestro" kestro "Prueba usuario" && \
  pass "presets: the six factory presets and a user preset load through Ardour and set the program table's values"

program="02 - Kick definido"
program_values=$(awk -v name="$program" -F'values = {' 'index($0, "name = \"" name "\"") {
  v = $2; sub(/}}.*/, "", v); gsub(/ /, "", v); gsub(/,/, " ", v); print v }' "$tables")
"$render" --quiet --float --plugin "$clap_module" --program "$program" "$loop" "$work/audio/program-reference.wav" \
  > /dev/null || fail "presets: kestro-render failed"
exported_matches "presets: '$program' loaded through Ardour renders like kestro-render --program" \
  "$work/audio/program-reference.wav" "$format" "$work/kestro" kestro program "$program_values" "preset=$program"

# --- saved and reloaded --------------------------------------------------------

cp -R "$work/kestro" "$work/reload"
if step save-changed "SAVED" "$(lua export-session.lua)" "$format" "$tables" "$work/reload" kestro "$work/audio" unused \
     $reload_values no-export save; then
  step reload "RESTORED OK" "$(lua check-restored.lua)" "$format" "$tables" "$work/reload" kestro $reload_values && \
    pass "reload: a session saved with all ten values changed reloads with them, in the host and in the plug-in"
fi

# -------------------------------------------------------------------------------

echo
if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed; Ardour's logs and the exported files are in $work"
  exit 1
fi
echo "All checks passed."
exit 0
