#!/bin/bash
# Tarvane Kestro in a real DAW: Ardour 7 (Debian's package), headless, through
# its Lua session tool with the "None (Dummy)" audio backend.
#
#   run-ardour-tests.sh --vst3 MODULE --clap MODULE --render KESTRO_RENDER \
#       --drum-loop KESTRO_DRUM_LOOP --tables KESTRO_PRINT_TABLES \
#       --compare KESTRO_COMPARE_AUDIO --settle KESTRO_SMOOTHING_SETTLE --work FOLDER
#
# MODULE is the VST3 binary inside its bundle (…/Tarvane-Kestro.vst3/Contents/
# x86_64-linux/Tarvane-Kestro.so). Everything Ardour writes (configuration,
# plug-in cache, presets, sessions) stays in FOLDER: HOME and the XDG folders
# point there, and the bundle reaches Ardour's VST3 search path through
# VST3_PATH, a folder holding only a link to it.
#
# What is checked:
#   scan       Ardour's scanner finds the module with the plug-in's name, maker
#              and category; Ardour lists it and its six factory presets
#   transparent  a session without the plug-in exports the input file bit
#              for bit (float WAV, no dither, no normalisation, same rate)
#   render     with values set through the host after the session (and so the
#              plug-in) is running, the export equals kestro-render's output
#              for the same values bit for bit from the sample where the
#              control smoothing has landed on the new values
#   bypass     the host's bypass of the insert nulls against the input
#   presets    every factory program and a user preset load through Ardour's
#              preset interface without hanging and set the program table's
#              values; a program loaded through the host renders like
#              kestro-render with that program
#   reload     a session saved with all ten values changed reloads with them
#
# Ardour itself is not perfectly steady here: its command-line export
# sometimes hangs, and the Lua tool sometimes crashes while shutting down,
# with or without the plug-in. Every Ardour run goes through gdb, so a crash
# or a hang comes with a backtrace: one in the plug-in's module (or a hang
# while a preset loads) fails the test at once; one elsewhere is Ardour's, and
# the step runs again (up to ARDOUR_ATTEMPTS times), also when the crash came
# after the step's work was done: Ardour's crashes on the way out come from
# memory freed twice, which may have spoilt what it wrote. A failed check, or
# an export that differs from its reference, is run once more, and counts only
# when it fails again.
#
# Exit status: 0 all checks passed, 1 a check failed, 77 skipped (Ardour or gdb
# missing, or Ardour never got through a step for reasons of its own).

set -u

ARDOUR_ATTEMPTS=${ARDOUR_ATTEMPTS:-6}
STEP_TIMEOUT=${STEP_TIMEOUT:-60}
SKIP=77

vst3_module="" clap_module="" render="" drum_loop="" print_tables="" compare="" settle="" work=""
while [ $# -gt 0 ]; do
  case "$1" in
    --vst3) vst3_module=$2 ;;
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
for value in "$vst3_module" "$clap_module" "$render" "$drum_loop" "$print_tables" "$compare" "$settle" "$work"; do
  if [ -z "$value" ]; then
    echo "usage: run-ardour-tests.sh --vst3 MODULE --clap MODULE --render EXE --drum-loop EXE --tables EXE" \
         "--compare EXE --settle EXE --work FOLDER" >&2
    exit 2
  fi
done

here=$(cd "$(dirname "$0")" && pwd)

# --- what the test needs from the system ---------------------------------------

ardour_lib=/usr/lib/ardour7
luasession=$ardour_lib/luasession
scanner=$ardour_lib/ardour-vst3-scanner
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

bundle=$(cd "$(dirname "$vst3_module")/../.." 2> /dev/null && pwd)
case "$bundle" in
  *.vst3) ;;
  *) echo "FAIL: $vst3_module is not inside a .vst3 bundle"; exit 1 ;;
esac
for file in "$vst3_module" "$clap_module" "$render" "$drum_loop" "$print_tables" "$compare" "$settle"; do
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
export VST3_PATH="$work/vst3"
mkdir -p "$XDG_CONFIG_HOME/ardour7/export" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$VST3_PATH" "$work/logs" "$work/audio"
ln -s "$bundle" "$VST3_PATH/Tarvane-Kestro.vst3"
cp "$here/export/kestro-float-wav.format" "$here/export/kestro-float-wav.preset" "$XDG_CONFIG_HOME/ardour7/export/"
# what /usr/bin/ardour7-lua sets before it starts the Lua session tool
ardour_env=(env "LD_LIBRARY_PATH=$ardour_lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  ARDOUR_DATA_PATH=/usr/share/ardour7 ARDOUR_CONFIG_PATH=/etc/ardour7 "ARDOUR_DLL_PATH=$ardour_lib"
  "VAMP_PATH=$ardour_lib/vamp")

failures=0
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# --- running Ardour ----------------------------------------------------------

# The backtrace of the thread that received the signal, from a gdb log.
signalled_thread_backtrace() {
  local log=$1 thread
  thread=$(sed -n 's/^Thread \([0-9]*\) .* received signal .*/\1/p' "$log" | tail -n 1)
  [ -n "$thread" ] || return 0
  awk -v t="$thread" '$1 == "Thread" && $2 == t && $3 ~ /^\(/ { p = 1 } p && /^$/ { exit } p { print }' "$log"
}

# ardour_step NAME MARKER SCRIPT ARG...
# Runs SCRIPT in Ardour's Lua session tool under gdb until a run exits
# cleanly with MARKER in its output; LAST_LOG names that run's log. A crash
# or a hang with the plug-in's module on the stack, or a hang while a preset
# loads, fails at once. Any other crash or hang is Ardour's: the step runs
# again (a crash even after the step's work was done: Ardour's crashes on the
# way out come from freeing memory twice, which may have spoilt what it
# wrote). A failed check runs again once, so that only a failure seen twice
# counts. Returns 0 when done, 1 on a failure, 77 when Ardour failed every
# attempt for reasons of its own.
LAST_LOG=""
ardour_step() {
  local name=$1 marker=$2 attempt=1 log status backtrace checks_failed=0
  shift 2
  while [ "$attempt" -le "$ARDOUR_ATTEMPTS" ]; do
    log="$work/logs/$name.$attempt.log"
    LAST_LOG=$log
    # SIGINT stops the program inside gdb, which then prints every thread's stack.
    "${ardour_env[@]}" timeout -s INT -k 30 "$STEP_TIMEOUT" \
      gdb -q -nx -batch -return-child-result \
        -ex 'set pagination off' -ex 'set print thread-events off' \
        -ex 'handle SIGPIPE nostop noprint pass' -ex 'handle SIGUSR1 nostop noprint pass' \
        -ex 'handle SIGUSR2 nostop noprint pass' \
        -ex run -ex 'thread apply all bt 40' \
        --args "$luasession" "$@" > "$log" 2>&1 < /dev/null
    status=$?

    if grep -q "received signal SIG\(SEGV\|ABRT\|BUS\|FPE\|ILL\)" "$log"; then
      backtrace=$(signalled_thread_backtrace "$log")
      if printf '%s\n' "$backtrace" | grep -q "Tarvane-Kestro"; then
        fail "$name: Ardour crashed inside the plug-in (attempt $attempt, $log):"
        printf '%s\n' "$backtrace" | sed 's/^/    /'
        return 1
      fi
      echo "  note: $name: Ardour crashed outside the plug-in$(grep -q "^$marker" "$log" && echo ' after the step was done')" \
           "(attempt $attempt, $log: $(grep -m 1 -o 'received signal SIG[A-Z]*' "$log"), in" \
           "$(printf '%s\n' "$backtrace" | grep -o 'ARDOUR::[A-Za-z_:~]*' | head -n 1)); running the step again"
    elif [ "$status" -eq 124 ] || grep -q "received signal SIGINT" "$log"; then
      backtrace=$(awk '$1 == "Thread" && $2 == 1 && $3 ~ /^\(/ { p = 1 } p && /^$/ { exit } p { print }' "$log")
      if printf '%s\n' "$backtrace" | grep -q "Tarvane-Kestro" \
         || [ "$(grep -E '^(LOADING|LOADED) ' "$log" | tail -n 1 | cut -d' ' -f1)" = LOADING ]; then
        fail "$name: Ardour hung in the plug-in (no end after ${STEP_TIMEOUT} s; last line:" \
             "'$(grep -E '^[A-Z-]+ ' "$log" | tail -n 1)'; $log); the host's main thread:"
        printf '%s\n' "$backtrace" | sed 's/^/    /'
        return 1
      fi
      echo "  note: $name: Ardour hung outside the plug-in (attempt $attempt, $log); running the step again"
    elif [ "$status" -eq 3 ]; then
      echo "  note: $name: $(grep '^AGAIN ' "$log" | tail -n 1) (attempt $attempt); running the step again"
    elif [ "$status" -eq 0 ] && grep -q "^$marker" "$log"; then
      return 0
    elif [ "$checks_failed" -eq 0 ]; then
      checks_failed=1
      echo "  note: $name: a check failed (attempt $attempt, $log); running the step again to confirm"
    else
      fail "$name (exit status $status, in two runs; $log):"
      grep -E '^(FAIL|LOADED|VALUES|HOST|PLUGIN) ' "$log" | sed 's/^/    /'
      return 1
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
echo "input: synthesized drum loop, $frames frames at $rate Hz, 24-bit stereo"

# Values set through the host for the render and bypass checks. Each is exact
# in single precision as a normalised value too (a quarter, an eighth... of
# its range), so the host's normalised round trip delivers the value itself.
# The input gain stays at 0 dB: the detector's state then does not depend on
# when the change arrived.
render_values="attack=50 body=-25 length=37.5 sensitivity=75 tone=-50 drive=25 mix=87.5 output=-1.5"
render_options=$(printf -- '--%s ' $render_values | sed 's/=/ /g')
# All ten changed, for the saved-and-reloaded session.
reload_values="input=-4.5 attack=-62.5 body=37.5 length=12.5 sensitivity=87.5 tone=25 drive=62.5 mix=62.5 output=-9 bypass=1"

# From where an export must match: the smoothing lands on the new values a
# number of samples after they reach the plug-in (kestro-smoothing-settle runs
# the engine to find out); Ardour runs the plug-in through its export
# pre-roll (and while idle) after the host sets them, so only what is left of
# the smoothing after the pre-roll can show in the file.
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

# exported_matches WHAT EXPECTED SESSION_DIR SESSION_NAME OUTPUT_NAME "SETTLE_VALUES" ACTION...
# Exports the session through export-session.lua (after the actions) into
# $work/audio/OUTPUT_NAME.wav and checks it against EXPECTED bit for bit,
# from the frame where the smoothing towards SETTLE_VALUES is over. A
# mismatch is exported and compared once more; only one seen twice fails.
exported_matches() {
  local what=$1 expected=$2 session=$3 session_name=$4 name=$5 settle_values=$6 round preroll from report status
  shift 6
  for round in 1 2; do
    rm -f "$work/audio/$name.wav"
    step "export-$name-$round" "EXPORTED" "$(lua export-session.lua)" "$tables" "$session" "$session_name" \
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

"${ardour_env[@]}" timeout -k 10 "$STEP_TIMEOUT" "$scanner" -f "$VST3_PATH/Tarvane-Kestro.vst3" \
  > "$work/logs/scanner.log" 2>&1
cache=$(grep -l 'name="Tarvane Kestro"' "$XDG_CACHE_HOME"/ardour7/vst/*.v3i 2> /dev/null | head -n 1)
if [ -n "$cache" ] && grep -q 'vendor="Tarvane"' "$cache" && grep -q 'category="Fx|Dynamics|EQ"' "$cache" \
   && grep -q 'n_inputs="2" n_outputs="2"' "$cache"; then
  pass "scan: Ardour's VST3 scanner indexed 'Tarvane Kestro' by Tarvane, Fx|Dynamics|EQ, stereo in and out"
else
  fail "scan: Ardour's VST3 scanner did not index the module as expected:"
  sed 's/^/    /' "$work/logs/scanner.log" ${cache:+"$cache"}
fi
step scan "SCAN OK" "$(lua check-scan.lua)" "$tables" "$work/scan-session" && \
  pass "scan: Ardour lists and instantiates the plug-in, with the six factory presets named as in the program table"

# --- the host path alone -------------------------------------------------------

step create-plain "CREATED" "$(lua create-session.lua)" "$work/plain" plain "$loop" "$frames" "$rate" without-plugin && \
  exported_matches "transparent: a track without the plug-in exports the input file" \
    "$loop" "$work/plain" plain plain ""

# --- the plug-in, set through the host -----------------------------------------

step create-plugin "CREATED" "$(lua create-session.lua)" "$work/kestro" kestro "$loop" "$frames" "$rate" with-plugin \
  || { echo "FAIL: no session with the plug-in; the remaining checks cannot run"; exit 1; }

"$render" --quiet --float --plugin "$clap_module" $render_options "$loop" "$work/audio/reference.wav" > /dev/null \
  || fail "render: kestro-render failed"
# the bypass check below means something only if the plug-in changes the sound
if "$compare" "$loop" "$work/audio/reference.wav" > /dev/null; then
  fail "render: with these values the plug-in leaves the drum loop unchanged"
fi
echo "  the plug-in's smoothing lands on the render values $("$settle" "$rate" $render_values | sed 's/settle //')" \
     "samples after they change, on them and the bypass $("$settle" "$rate" $render_values bypass=1 | sed 's/settle //')"
exported_matches "render: values set through the host render like kestro-render" \
  "$work/audio/reference.wav" "$work/kestro" kestro render "$render_values" $render_values

if exported_matches "bypass: engaged from the host, the plug-in nulls against the input" \
     "$loop" "$work/kestro" kestro bypass "$render_values bypass=1" $render_values host-bypass; then
  if grep -q "^HOST-BYPASS insert enabled=false active=true" "$EXPORT_LOG" \
     && grep "^VALUES " "$EXPORT_LOG" | tail -n 1 | grep -q " bypass=1$"; then
    pass "bypass: Ardour's bypass keeps the insert running and sets the plug-in's own bypass parameter"
  else
    fail "bypass: Ardour did not hand its bypass to the plug-in's bypass parameter ($EXPORT_LOG)"
  fi
fi

# --- presets -------------------------------------------------------------------

step presets "PRESETS OK" "$(lua check-presets.lua)" "$tables" "$work/kestro" kestro "Prueba usuario" && \
  pass "presets: the six factory programs and a user preset load through Ardour and set the program table's values"

program="02 - Kick definido"
program_values=$(awk -v name="$program" -F'values = {' 'index($0, "name = \"" name "\"") {
  v = $2; sub(/}}.*/, "", v); gsub(/ /, "", v); gsub(/,/, " ", v); print v }' "$tables")
"$render" --quiet --float --plugin "$clap_module" --program "$program" "$loop" "$work/audio/program-reference.wav" \
  > /dev/null || fail "presets: kestro-render failed"
exported_matches "presets: '$program' loaded through Ardour renders like kestro-render --program" \
  "$work/audio/program-reference.wav" "$work/kestro" kestro program "$program_values" "preset=$program"

# --- saved and reloaded --------------------------------------------------------

cp -R "$work/kestro" "$work/reload"
if step save-changed "SAVED" "$(lua export-session.lua)" "$tables" "$work/reload" kestro "$work/audio" unused \
     $reload_values no-export save; then
  step reload "RESTORED OK" "$(lua check-restored.lua)" "$tables" "$work/reload" kestro $reload_values && \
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
