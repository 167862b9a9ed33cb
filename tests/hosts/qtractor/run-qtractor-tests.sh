#!/bin/bash
# Tarvane Kestro's CLAP module in a real host: Qtractor (Debian's package), on
# JACK's dummy backend in Xvfb, with nobody at the keyboard.
#
#   run-qtractor-tests.sh --clap MODULE --render KESTRO_RENDER --drum-loop KESTRO_DRUM_LOOP
#       --tables KESTRO_PRINT_TABLES --capture KESTRO_JACK_CAPTURE --match KESTRO_MATCH_CAPTURE
#       --x-driver KESTRO_X_DRIVER --sequencer QUIET_SEQUENCER.so --print-watch PRINT_WATCH.so
#       --screenshots FOLDER --work FOLDER
#
# Everything Qtractor writes (its configuration, the sessions) stays in the
# work folder: HOME and the XDG folders point there. The test starts its own
# X server (Xvfb) and its own JACK server (a name of its own, dummy backend,
# 48 kHz, 256-frame periods), and stops them at the end.
#
# Qtractor is driven as a person would: the session is a file given on its
# command line; the JACK transport plays it (Qtractor follows the transport);
# the plug-in's editor opens with a double-click on the plug-in in the
# track's list; Ctrl+S saves. Qtractor also needs the ALSA sequencer, which
# these machines do not have: a stand-in is preloaded (QuietSequencer.c).
#
# What is checked:
#   scan      Qtractor's plug-in scanner lists the module: its name, stereo in
#             and out, ten controls in and four out, an editor, a state and
#             real-time processing
#   plays     a session written by hand (an audio track with the drum loop
#             as a clip and the plug-in on it, its values in the session as
#             Qtractor keeps them) plays through the plug-in: Qtractor's
#             output is kestro-render's output for the same values, bit for bit
#   editor    the plug-in's editor opens from the track at its size and draws
#             its layout (pixels checked, screenshot kept)
#   edit      a program chosen in the editor reaches the processor: Qtractor
#             then plays kestro-render's output for that program
#   save      Ctrl+S writes the session with the plug-in's state (decoded:
#             the program number and the ten values by symbol) and Qtractor's
#             list of the values, both those of the chosen program
#   reload    the saved session, opened by a fresh Qtractor, plays that
#             program again and the editor opens again
#   quiet     the plug-in printed nothing through all of it (a preloaded
#             watch records what code in the module prints) and sent nothing
#             to Qtractor's log
#
# A capture can be spoilt by a late JACK cycle (an xrun) on a busy machine:
# a capture that does not match is taken again (up to CAPTURE_ATTEMPTS) when
# the server reported xruns during it; without xruns a mismatch fails at once.
#
# Exit status: 0 all checks passed, 1 a check failed, 77 skipped (Qtractor,
# jackd, Xvfb or another tool missing, or the servers would not start).

set -u

CAPTURE_ATTEMPTS=${CAPTURE_ATTEMPTS:-4}
START_TIMEOUT=${START_TIMEOUT:-60}
SKIP=77

clap="" render="" drum_loop="" print_tables="" capture="" match="" xdriver="" sequencer="" watch=""
screenshots="" work=""
while [ $# -gt 0 ]; do
  case "$1" in
    --clap) clap=$2 ;;
    --render) render=$2 ;;
    --drum-loop) drum_loop=$2 ;;
    --tables) print_tables=$2 ;;
    --capture) capture=$2 ;;
    --match) match=$2 ;;
    --x-driver) xdriver=$2 ;;
    --sequencer) sequencer=$2 ;;
    --print-watch) watch=$2 ;;
    --screenshots) screenshots=$2 ;;
    --work) work=$2 ;;
    *) echo "run-qtractor-tests: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
for value in "$clap" "$render" "$drum_loop" "$print_tables" "$capture" "$match" "$xdriver" "$sequencer" \
             "$watch" "$screenshots" "$work"; do
  if [ -z "$value" ]; then
    echo "usage: run-qtractor-tests.sh --clap MODULE --render EXE --drum-loop EXE --tables EXE --capture EXE" \
         "--match EXE --x-driver EXE --sequencer SO --print-watch SO --screenshots FOLDER --work FOLDER" >&2
    exit 2
  fi
done

here=$(cd "$(dirname "$0")" && pwd)
started=$(date +%s)

# --- what the test needs from the system ---------------------------------------

missing=""
for tool in qtractor jackd jack_lsp Xvfb import python3; do
  command -v "$tool" > /dev/null || missing="$missing $tool"
done
scanner=$(ls /usr/lib/*/qtractor/qtractor_plugin_scan /usr/lib/qtractor/qtractor_plugin_scan 2> /dev/null | head -n 1)
[ -n "$scanner" ] || missing="$missing qtractor_plugin_scan"
if [ -n "$missing" ]; then
  echo "SKIP: not installed:$missing (Qtractor, JACK, Xvfb, ImageMagick and Python are needed);" \
       "install them with: sh cmake/install-packages.sh hosts"
  exit $SKIP
fi
for file in "$clap" "$render" "$drum_loop" "$print_tables" "$capture" "$match" "$xdriver" "$sequencer" "$watch"; do
  [ -e "$file" ] || { echo "FAIL: $file does not exist (build it first)"; exit 1; }
done

# --- a private world ---------------------------------------------------------------

case "$work" in
  / | "$HOME" | "$HOME"/) echo "run-qtractor-tests: refusing to use $work as the work folder" >&2; exit 2 ;;
esac
rm -rf "$work"
mkdir -p "$work" "$screenshots"
work=$(cd "$work" && pwd)
clap=$(cd "$(dirname "$clap")" && pwd)/$(basename "$clap")
export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache" XDG_DATA_HOME="$HOME/.local/share"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_CONFIG_HOME/rncbc.org" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$work/logs" \
  "$work/session"
chmod 700 "$XDG_RUNTIME_DIR"
printed="$work/logs/printed-by-the-plug-in.txt"

# Qtractor's settings: no auto-save (a crash-recovery question would wait for
# an answer at the next start), what it prints goes to its log rather than
# its messages window, a plug-in's double-click opens its editor.
cat > "$XDG_CONFIG_HOME/rncbc.org/Qtractor.conf" << 'CONF'
[AutoSave]
Enabled=false

[Default]
SessionBackup=false

[Options]
Display\StdoutCapture=false
Display\ConfirmRemove=false
Display\ConfirmArchive=false
Transport\TransportMode=3

[Plugins]
OpenEditor=true
QueryEditorType=false
CONF

failures=0
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
elapsed() { echo "$(($(date +%s) - started)) s"; }

xvfb_pid="" jackd_pid="" qtractor_pid=""
cleanup() {
  local pid
  for pid in "$qtractor_pid" "$jackd_pid" "$xvfb_pid"; do
    [ -n "$pid" ] && kill -9 "$pid" 2> /dev/null && wait "$pid" 2> /dev/null
  done
  return 0
}
trap cleanup EXIT

# whether the JACK server has the port: has_port NAME
has_port() { jack_lsp 2> /dev/null | grep -qxF "$1"; }

# whether a child process has ended (and waits to be reaped): exited PID
exited() {
  local state
  state=$(cut -d' ' -f3 "/proc/$1/stat" 2> /dev/null)
  [ -z "$state" ] || [ "$state" = Z ]
}

# waits up to SECONDS for COMMAND to succeed: until SECONDS COMMAND...
until_ok() {
  local seconds=$1 deadline
  shift
  deadline=$(($(date +%s) + seconds))
  until "$@" > /dev/null 2>&1; do
    [ "$(date +%s)" -ge "$deadline" ] && return 1
    sleep 0.2
  done
}

# --- the X server and the JACK server ------------------------------------------

exec 3> "$work/logs/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp > "$work/logs/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
if ! until_ok 20 grep -q '[0-9]' "$work/logs/display"; then
  echo "SKIP: Xvfb did not start ($work/logs/xvfb.log)"
  exit $SKIP
fi
export DISPLAY=":$(head -n 1 "$work/logs/display")"

export JACK_NO_AUDIO_RESERVATION=1
server_count=0

# A JACK server of its own for each Qtractor run: one that has lost a client
# in the middle of a synchronous cycle does not take new ones.
start_jack() {
  server_count=$((server_count + 1))
  export JACK_DEFAULT_SERVER="kestro-qtractor-$$-$server_count"
  # synchronous: a cycle ends when every client is done with it, so a cycle a
  # busy machine makes late (an xrun) still carries all that Qtractor played
  jackd -S -t 2000 -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 \
    > "$work/logs/jackd-$server_count.log" 2>&1 &
  jackd_pid=$!
  until_ok 20 has_port system:playback_1
}

stop_jack() {
  [ -n "$jackd_pid" ] || return 0
  kill -TERM "$jackd_pid" 2> /dev/null
  until_ok 10 exited "$jackd_pid" || kill -9 "$jackd_pid" 2> /dev/null
  wait "$jackd_pid" 2> /dev/null
  jackd_pid=""
}

if ! start_jack; then
  echo "SKIP: the JACK server did not start ($work/logs/jackd-1.log)"
  exit $SKIP
fi
echo "X server $DISPLAY, JACK server $JACK_DEFAULT_SERVER (synchronous, dummy backend, 48 kHz, 256 frames)" \
     "($(elapsed))"

# --- running Qtractor ------------------------------------------------------------

# start_qtractor NAME SESSION: Qtractor with the session, until its window and
# its master outputs are there. Its output goes to logs/NAME.log.
start_qtractor() {
  local name=$1 session=$2
  if [ -z "$jackd_pid" ] && ! start_jack; then
    fail "$name: the JACK server did not start ($work/logs/jackd-$server_count.log)"
    return 1
  fi
  env LD_PRELOAD="$sequencer $watch" KESTRO_WATCH_MODULE=Tarvane-Kestro KESTRO_WATCH_LOG="$printed" \
    qtractor "$session" > "$work/logs/$name.log" 2>&1 < /dev/null &
  qtractor_pid=$!
  if ! "$xdriver" window "$(basename "$session")" "$START_TIMEOUT" > /dev/null \
     || ! until_ok "$START_TIMEOUT" has_port Qtractor:Master/out_2; then
    fail "$name: Qtractor did not come up with the session within $START_TIMEOUT s ($work/logs/$name.log)"
    import -window root "$work/logs/$name-start.png" 2> /dev/null
    return 1
  fi
  # the track's plug-in list, drawn once the session is loaded
  until_ok 20 "$xdriver" find-colour "$(basename "$session")" $plugin_led
}

# Qtractor does not quit without asking about what it has not saved: its JACK
# server is stopped (it tells its clients), then Qtractor.
stop_qtractor() {
  stop_jack
  if [ -n "$qtractor_pid" ]; then
    kill -9 "$qtractor_pid" 2> /dev/null
    wait "$qtractor_pid" 2> /dev/null
    qtractor_pid=""
  fi
}

# The plug-in's entry in the track's plug-in list has a green light (activated)
# at its left: colour, tolerance and the part of Qtractor's window searched.
plugin_led="5 243 23 12 100 100 220 400"

# open_editor NAME SESSION: double-clicks the plug-in in the track's list and
# waits for the editor's window; EDITOR holds "ID X Y WIDTH HEIGHT".
EDITOR=""
open_editor() {
  local name=$1 session=$2 at
  at=$("$xdriver" find-colour "$(basename "$session")" $plugin_led) || {
    fail "$name: the plug-in is not in the track's plug-in list"
    return 1
  }
  set -- $at
  "$xdriver" double-click $(($2 + 30)) "$3"
  EDITOR=$("$xdriver" window "Tarvane Kestro" 20 | sed 's/^window //') || EDITOR=""
  if [ -z "$EDITOR" ]; then
    fail "$name: no editor window after a double-click on the plug-in ($work/logs/$name.log)"
    import -window root "$work/logs/$name-no-editor.png" 2> /dev/null
    return 1
  fi
}

# editor_point X Y: root coordinates of a point of the editor's canvas
# (960 x 640 points, drawn at the window's size)
editor_point() {
  set -- "$1" "$2" $EDITOR
  echo $(($4 + $1 * $6 / 960)) $(($5 + $2 * $7 / 640))
}

# check_editor_pixels NAME: the layout's colours where the editor tests expect them
check_editor_pixels() {
  local name=$1 what x y expected actual bad=0 r g b
  while IFS='|' read -r what x y expected; do
    actual=$("$xdriver" pixel $(editor_point "$x" "$y"))
    read -r r g b <<< "$actual"
    set -- $expected
    if [ -z "$b" ] || [ $(((r - $1) * (r - $1))) -gt 36 ] || [ $(((g - $2) * (g - $2))) -gt 36 ] \
       || [ $(((b - $3) * (b - $3))) -gt 36 ]; then
      echo "    $name: $what at ($x, $y): ($actual), expected ($expected)"
      bad=1
    fi
  done << 'PROBES'
background|6|6|12 15 19
main panel|30|300|18 22 27
program box|600|139|28 34 40
bypass box, active|745|139|37 47 39
big-knob panel|60|435|21 27 32
meter track|400|502|36 42 47
PROBES
  return $bad
}

# --- inputs ----------------------------------------------------------------------

tables="$work/tables.lua"
"$print_tables" > "$tables" || { echo "FAIL: $print_tables failed"; exit 1; }
rate=48000
loop="$work/session/drum-loop.wav"
"$drum_loop" "$loop" "$rate" > /dev/null || { echo "FAIL: cannot write the drum loop"; exit 1; }
frames=$("$match" "$loop" "$loop" --near 0 --within 0 | sed -n 's/^identical-frames [0-9]* //p')
# the clip starts a second into the timeline; the capture runs half a second past its end
clip_start=$rate
capture_frames=$((clip_start + frames + rate / 2))
echo "input: synthesized drum loop, $frames frames at $rate Hz, on the timeline from frame $clip_start"

# capture_matches WHAT REFERENCE NAME: plays the session through the JACK
# transport, records Qtractor's master output and looks for REFERENCE in it,
# bit for bit, near the clip's place on the timeline.
capture_matches() {
  local what=$1 reference=$2 name=$3 attempt=1 output report xruns
  while [ "$attempt" -le "$CAPTURE_ATTEMPTS" ]; do
    output=$("$capture" --left Qtractor:Master/out_1 --right Qtractor:Master/out_2 --frames "$capture_frames" \
               --output "$work/logs/$name.wav" --timeout 60 2>&1)
    xruns=$(printf '%s\n' "$output" | sed -n 's/.* \([0-9]*\) xruns)\{0,1\}$/\1/p')
    if ! printf '%s\n' "$output" | grep -q '^captured '; then
      report=$output
    elif report=$("$match" "$reference" "$work/logs/$name.wav" --near "$clip_start" --within $((rate / 10))); then
      pass "$what (offset $(printf '%s\n' "$report" | sed -n 's/^offset //p') on the timeline," \
           "$(printf '%s\n' "$report" | sed -n 's/^identical-frames \([0-9]*\) .*/\1/p') frames identical;" \
           "$output; $(elapsed))"
      return 0
    fi
    if [ "${xruns:-0}" -eq 0 ] || [ "$attempt" -eq "$CAPTURE_ATTEMPTS" ]; then
      break
    fi
    echo "  note: $what: the capture does not match ($output; $(printf '%s\n' "$report" | grep -E \
         '^(identical-frames|first-difference)' | tr '\n' ' ')) (attempt $attempt); capturing again"
    attempt=$((attempt + 1))
  done
  fail "$what: $output; the capture ($work/logs/$name.wav) against $reference:"
  printf '%s\n' "$report" | sed 's/^/    /'
  return 1
}

# --- scan --------------------------------------------------------------------

scan_line=$(echo "CLAP:$clap" | env LD_PRELOAD="$watch" KESTRO_WATCH_MODULE=Tarvane-Kestro KESTRO_WATCH_LOG="$printed" \
              timeout -k 5 60 "$scanner" 2> "$work/logs/scan.log")
echo "$scan_line" >> "$work/logs/scan.log"
if printf '%s\n' "$scan_line" | grep -qxF "CLAP|Tarvane Kestro|2:2|0:0|10:4|GUI,EXT,RT|$clap|0|$(
     printf '%s\n' "$scan_line" | sed -n 's/.*|\(0x[0-9a-f]*\)$/\1/p')"; then
  pass "scan: Qtractor's scanner lists 'Tarvane Kestro': stereo in and out, 10 controls in and 4 out," \
       "editor, state, real-time ($(elapsed))"
else
  fail "scan: Qtractor's scanner gave '$scan_line' ($work/logs/scan.log)"
fi

# --- a session by hand, played -------------------------------------------------

values="attack=50 body=-25 length=37.5 sensitivity=75 tone=-50 drive=25 mix=87.5 output=-1.5"
session="$work/session/kestro-qtractor.qtr"
python3 "$here/qtractor_session.py" write --tables "$tables" --out "$session" --directory "$work/session" \
  --audio "$(basename "$loop")" --frames "$frames" --start "$clip_start" --clap "$clap" $values \
  || { echo "FAIL: cannot write the session"; exit 1; }
cp "$session" "$work/logs/session-as-written.qtr"

"$render" --quiet --float --plugin "$clap" $(printf -- '--%s ' $values | sed 's/=/ /g') "$loop" \
  "$work/logs/reference-values.wav" > /dev/null || { echo "FAIL: kestro-render failed"; exit 1; }
# the program one click on the editor's program box steps to, from the first
program=1
program_name=$(grep -o 'name = "[0-9][^"]*"' "$tables" | cut -d'"' -f2 | sed -n "$((program + 1))p")
"$render" --quiet --float --plugin "$clap" --program "$program_name" "$loop" "$work/logs/reference-program.wav" \
  > /dev/null || { echo "FAIL: kestro-render failed"; exit 1; }
# the checks below mean something only if the plug-in changes the sound
if "$match" "$loop" "$work/logs/reference-values.wav" --near 0 --within 0 > /dev/null \
   || "$match" "$loop" "$work/logs/reference-program.wav" --near 0 --within 0 > /dev/null; then
  fail "the references: with these values the plug-in leaves the drum loop unchanged"
fi

if start_qtractor first-run "$session"; then
  echo "  Qtractor is up with the session ($(elapsed))"
  capture_matches "plays: the session written by hand plays through the plug-in as kestro-render renders it" \
    "$work/logs/reference-values.wav" capture-values

  # --- the editor --------------------------------------------------------------
  if open_editor editor "$session"; then
    echo "  the editor's window is up ($(elapsed))"
    set -- $EDITOR
    # (drawn a moment after the window shows)
    if [ "$4" = 780 ] && [ "$5" = 520 ] && { until_ok 10 check_editor_pixels editor || check_editor_pixels editor; }; then
      pass "editor: opens from the track's plug-in list at 780 x 520 and draws its layout ($(elapsed))"
    else
      fail "editor: the window is $4 x $5 (780 x 520 expected), or its layout is not drawn as expected"
    fi
    import -window root "$screenshots/qtractor-editor.png"

    # --- a program chosen in the editor, played and saved ----------------------
    "$xdriver" click $(editor_point 300 149)
    sleep 1
    import -window root "$screenshots/qtractor-editor-program.png"
    capture_matches "edit: the program chosen in the editor ('$program_name') reaches the processor" \
      "$work/logs/reference-program.wav" capture-program

    before=$(cksum < "$session")
    "$xdriver" key "$(basename "$session")" ctrl+s
    if until_ok 20 sh -c '[ "$(cksum < "$1")" != "$2" ]' - "$session" "$before"; then
      sleep 1
      cp "$session" "$work/logs/session-as-saved.qtr"
      if python3 "$here/qtractor_session.py" expect --tables "$tables" --program 0 --values-of "$program" \
           "$session" > "$work/logs/saved-state.txt"; then
        pass "save: Ctrl+S saves the plug-in's state (program number 0 and the ten values of '$program_name')" \
             "and Qtractor's list of the same values ($(elapsed))"
      else
        fail "save: the saved session does not hold the values set in the editor:"
        sed 's/^/    /' "$work/logs/saved-state.txt"
      fi
    else
      fail "save: Ctrl+S did not save the session ($work/logs/first-run.log)"
      import -window root "$work/logs/save.png" 2> /dev/null
    fi
  fi
fi
stop_qtractor

# --- the saved session, reloaded -------------------------------------------------

if [ -f "$work/logs/session-as-saved.qtr" ] && start_qtractor reload "$session"; then
  echo "  a fresh Qtractor is up with the saved session ($(elapsed))"
  capture_matches "reload: the saved session plays the program set in the editor" \
    "$work/logs/reference-program.wav" capture-reloaded
  if open_editor reload "$session"; then
    if until_ok 10 check_editor_pixels reload || check_editor_pixels reload; then
      pass "reload: the editor opens again ($(elapsed))"
    else
      fail "reload: the editor's layout is not drawn as expected"
    fi
    import -window root "$screenshots/qtractor-editor-reloaded.png"
  fi
fi
stop_qtractor

# --- quiet -------------------------------------------------------------------------

# what code in the module printed, and what it told Qtractor's log extension
# (Qtractor prints those as "clap_log: ...")
logged=$(cat "$work/logs/first-run.log" "$work/logs/reload.log" 2> /dev/null | grep 'clap_log:')
if [ -s "$printed" ] || [ -n "$logged" ]; then
  fail "quiet: the plug-in printed, inside Qtractor or its scanner ($printed), or logged through Qtractor:"
  { head -c 2000 "$printed" 2> /dev/null; echo; printf '%s\n' "$logged"; } | sed 's/^/    /'
else
  pass "quiet: the plug-in printed nothing in Qtractor or its scanner, and logged nothing through Qtractor"
fi

# -------------------------------------------------------------------------------

echo
echo "Screenshots: $screenshots/qtractor-editor*.png; logs, sessions and captures: $work/logs ($(elapsed))"
if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "All checks passed."
exit 0
