#!/bin/bash
# Tarvane Kestro's LV2 editor in a real LV2 host: jalv's GTK front end
# (jalv.gtk3, Debian's jalv), which embeds X11 editors through suil, on JACK's
# dummy backend, in an X server of its own (Xvfb with Mesa's software GL).
#
#   run-jalv-tests.sh --bundle DIR --probe KESTRO_EDITOR_PROBE \
#       [--player KESTRO_JACK_DRUM_LOOP] --screenshots DIR --work FOLDER
#
# DIR is the built Tarvane-Kestro.lv2; jalv sees it alone, through LV2_PATH
# set to a folder holding only a link to it. The player plays the demo drum
# loop into jalv's inputs; without it the checks that need sound are left out.
#
# What is checked:
#   editor     the editor sits inside jalv's window at its own size (780 x
#              520) and draws (its colours at known points, a screenshot of
#              jalv's window with many colours in it)
#   idle       with nothing playing, the editor draws no frame, although jalv
#              hands it every meter's value about 30 times a second
#   playing    with the drum loop playing, the meters move (frames drawn) and
#              the plug-in shapes the sound (output meter differs from input)
#   bypass     a click on the bypass switch turns it red and reaches the
#              plug-in through jalv's lv2:enabled port: jalv's meter reports
#              then show the output equal to the input
#   close      closing jalv's window ends jalv with exit status 0
#   quiet      nothing in jalv's output comes from the plug-in: every line is
#              one jalv itself writes (its report, the control values it
#              prints) or a message of the GUI toolkit
#
# The CPU time jalv uses over KESTRO_JALV_SECONDS (20) seconds, idle and
# playing, and the frames the editor draws meanwhile are printed, not checked
# against any figure.
#
# Exit status: 0 all checks passed, 1 a check failed, 77 skipped (jalv, JACK,
# Xvfb or ImageMagick missing).

set -u

SECONDS_MEASURED=${KESTRO_JALV_SECONDS:-20}
SKIP=77
TITLE="Tarvane Kestro"            # jalv names its window after the plug-in
URI="urn:tarvane:kestro"

bundle="" probe="" player="" screenshots="" work=""
while [ $# -gt 0 ]; do
  case "$1" in
    --bundle) bundle=$2 ;;
    --probe) probe=$2 ;;
    --player) player=$2 ;;
    --screenshots) screenshots=$2 ;;
    --work) work=$2 ;;
    *) echo "run-jalv-tests: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
if [ -z "$bundle" ] || [ -z "$probe" ] || [ -z "$screenshots" ] || [ -z "$work" ]; then
  echo "usage: run-jalv-tests.sh --bundle DIR --probe EXE [--player EXE] --screenshots DIR --work FOLDER" >&2
  exit 2
fi

# --- what the test needs from the system ---------------------------------------

missing=""
for tool in jalv.gtk3 jackd jack_lsp jack_connect Xvfb import convert; do
  command -v "$tool" > /dev/null || missing="$missing $tool"
done
if [ -n "$missing" ]; then
  echo "SKIP: not installed:$missing; install them with: sh cmake/install-packages.sh test hosts" \
       "(jalv, jackd2, xvfb, imagemagick)"
  exit $SKIP
fi
for file in "$bundle/manifest.ttl" "$probe"; do
  [ -e "$file" ] || { echo "FAIL: $file does not exist (build it first)"; exit 1; }
done
if [ -n "$player" ] && [ ! -x "$player" ]; then
  echo "FAIL: $player does not exist (build it first)"
  exit 1
fi

case "$work" in
  / | "$HOME" | "$HOME"/) echo "run-jalv-tests: refusing to use $work as the work folder" >&2; exit 2 ;;
esac
rm -rf "$work"
mkdir -p "$work/lv2" "$work/home" "$screenshots"
work=$(cd "$work" && pwd)
ln -s "$(cd "$bundle" && pwd)" "$work/lv2/Tarvane-Kestro.lv2"

failures=0
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# --- an X server, a JACK server and jalv of our own ----------------------------

xvfb_pid="" jackd_pid="" jalv_pid="" player_pid=""
cleanup() {
  for pid in "$player_pid" "$jalv_pid" "$jackd_pid" "$xvfb_pid"; do
    [ -n "$pid" ] && kill "$pid" 2> /dev/null && wait "$pid" 2> /dev/null
  done
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number.
Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp 3> "$work/display" > "$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "FAIL: Xvfb did not start ($work/xvfb.log)"; exit 1; }
export DISPLAY=":$(cat "$work/display")"

# JACK with a server name of its own, without real-time scheduling (not
# needed to run in time with the dummy backend, and not always allowed).
export JACK_DEFAULT_SERVER="kestro-jalv-$$" JACK_NO_AUDIO_RESERVATION=1
jackd --no-realtime --name "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 > "$work/jackd.log" 2>&1 &
jackd_pid=$!
for _ in $(seq 100); do
  jack_lsp > /dev/null 2>&1 && break
  sleep 0.1
done
jack_lsp > /dev/null 2>&1 || { echo "FAIL: the JACK dummy server did not start ($work/jackd.log)"; exit 1; }

# jalv sees only this bundle; what it or GTK would write goes to the work
# folder. Attack at 80 % so that the plug-in audibly shapes the drums.
export LV2_PATH="$work/lv2" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
export XDG_CACHE_HOME="$work/home/.cache" XDG_DATA_HOME="$work/home/.local/share"
export LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
jalv.gtk3 --print-controls -c attack=80 "$URI" > "$work/jalv.out" 2> "$work/jalv.err" < /dev/null &
jalv_pid=$!

# --- editor: inside jalv's window, at its size, drawn --------------------------

# "EDITOR X Y WIDTH HEIGHT TOP X Y WIDTH HEIGHT": the editor's window and
# jalv's, their places on the screen and sizes
if ! found=$("$probe" editor "$TITLE"); then
  fail "editor: jalv showed no window with the editor in it (jalv's output: $work/jalv.out, $work/jalv.err)"
  exit 1
fi
read -r editor _ <<< "$found"
# GTK places the embedded window in steps: its place counts once it is drawn
"$probe" settle "$editor" || fail "editor: it never stopped drawing after it opened"
found=$("$probe" editor "$TITLE")
read -r editor ex ey ew eh top tx ty tw th <<< "$found"
if [ "$ew" = 780 ] && [ "$eh" = 520 ] && [ "$ex" -ge "$tx" ] && [ "$ey" -ge "$ty" ] \
   && [ $((ex + ew)) -le $((tx + tw)) ] && [ $((ey + eh)) -le $((ty + th)) ]; then
  pass "editor: embedded in jalv's ${tw} x ${th} window at ($((ex - tx)), $((ey - ty))), 780 x 520"
else
  fail "editor: expected 780 x 520 inside jalv's window; the editor is ${ew} x ${eh} at ($ex, $ey)," \
       "jalv's window ${tw} x ${th} at ($tx, $ty)"
fi

# colours at canvas points (960 x 640), each channel within 3 of the one
# expected, as in the editor tests
colour_near() {  # colour_near X Y "R G B"
  "$probe" pixel "$editor" "$1" "$2" | awk -v want="$3" '{ split(want, w, " ")
    for (i = 1; i <= 3; ++i) if ($i - w[i] > 3 || w[i] - $i > 3) exit 1 } END { if (NR != 1) exit 1 }'
}
pixel_is() {  # pixel_is WHAT X Y "R G B"
  colour_near "$2" "$3" "$4" && return 0
  echo "    $1 at canvas ($2, $3): ($("$probe" pixel "$editor" "$2" "$3")), expected ($4)"
  return 1
}
drawn=1
pixel_is "background" 6 6 "12 15 19" || drawn=0
pixel_is "main panel" 30 300 "18 22 27" || drawn=0
pixel_is "program box" 600 139 "28 34 40" || drawn=0
pixel_is "bypass switch, active" 745 139 "37 47 39" || drawn=0
shot="$screenshots/jalv-editor.png"
colours=0
if import -window "$top" "$shot" 2> "$work/import.log"; then
  colours=$(convert "$shot" -format '%k' info: 2> /dev/null || echo 0)
  [ "$colours" -ge 100 ] || { echo "    the screenshot of jalv's window has only $colours colours"; drawn=0; }
else
  echo "    no screenshot of jalv's window ($work/import.log)"
  drawn=0
fi
if [ "$drawn" = 1 ]; then
  pass "editor: drawn in jalv (background, panel, program box, bypass switch; $colours colours in $shot)"
else
  fail "editor: not drawn as expected in jalv (screenshot: $shot)"
fi

# --- idle and playing: frames drawn and CPU time ---------------------------------

# The CPU jalv used over the measured seconds, in % of one core, and the
# frames the editor drew meanwhile (FRAMES, CPU).
FRAMES=0 CPU=0
measure() {
  local ticks=$(getconf CLK_TCK) before after
  "$probe" frames "$editor" "$SECONDS_MEASURED" > "$work/frames" &
  local watch=$!
  before=$(awk '{ print $14 + $15 }' "/proc/$jalv_pid/stat")
  sleep "$SECONDS_MEASURED"
  after=$(awk '{ print $14 + $15 }' "/proc/$jalv_pid/stat")
  wait "$watch"
  FRAMES=$(cat "$work/frames")
  CPU=$(awk -v a="$before" -v b="$after" -v t="$ticks" -v s="$SECONDS_MEASURED" \
        'BEGIN { printf "%.1f", 100 * (b - a) / t / s }')
}

measure
echo "  idle: jalv used $CPU % of a core over $SECONDS_MEASURED s; the editor drew $FRAMES frame(s)" \
     "(load average $(cut -d' ' -f1-3 /proc/loadavg))"
if [ "$FRAMES" = 0 ]; then
  pass "idle: no frame drawn while nothing plays, with jalv sending the meters' unchanged values"
else
  fail "idle: the editor drew $FRAMES frame(s) in $SECONDS_MEASURED s while nothing changed"
fi

# The meters' reports jalv printed from line FROM on, as pairs: for each
# report of both peaks, "IN OUT". Silence (the meters' floor, -90 dB) left out.
meter_pairs() {
  awk -v from="$1" 'NR >= from && $1 == "in_peak" { i = $3 }
    NR >= from && $1 == "out_peak" && i != "" { if (i + 0 > -89) print i, $3; i = "" }' "$work/jalv.out"
}
lines() { wc -l < "$work/jalv.out"; }

if [ -z "$player" ]; then
  echo "  note: no JACK player built (Debian's libjack-jackd2-dev missing): the checks with sound are left out"
else
  "$player" kestro-drum-loop > "$work/player.log" 2>&1 &
  player_pid=$!
  for _ in $(seq 100); do
    jack_lsp kestro-drum-loop:out_2 2> /dev/null | grep -q out_2 && break
    sleep 0.1
  done
  from=$(lines)
  jack_connect kestro-drum-loop:out_1 "Tarvane Kestro:lv2_audio_in_1" \
    && jack_connect kestro-drum-loop:out_2 "Tarvane Kestro:lv2_audio_in_2" \
    || fail "playing: could not connect the player to jalv's inputs ($(jack_lsp | tr '\n' ' '))"
  for _ in $(seq 100); do
    [ -n "$(meter_pairs "$from")" ] && break
    sleep 0.1
  done
  from=$(lines)
  measure
  echo "  playing: jalv used $CPU % of a core over $SECONDS_MEASURED s; the editor drew $FRAMES frame(s)" \
       "(load average $(cut -d' ' -f1-3 /proc/loadavg))"
  [ "$FRAMES" -gt 0 ] && pass "playing: the editor draws the meters moving ($FRAMES frames)" \
                      || fail "playing: the editor drew nothing while the drums played"
  reports=$(meter_pairs "$from" | wc -l)
  shaped=$(meter_pairs "$from" | awk '$1 != $2' | wc -l)
  if [ "$reports" -gt 0 ] && [ "$shaped" -gt 0 ]; then
    pass "playing: the plug-in shapes the drums ($shaped of $reports meter reports with output unlike input)"
  else
    fail "playing: $reports meter reports with sound, $shaped with the output unlike the input"
  fi
fi

# --- bypass: a click on the switch reaches the plug-in through jalv ---------------

from=$(lines)
"$probe" click "$editor" 800 149
turned=0
for _ in $(seq 50); do
  colour_near 745 139 "83 49 44" && { turned=1; break; }
  sleep 0.1
done
[ "$turned" = 1 ] && pass "bypass: the switch turns red when clicked" \
                  || fail "bypass: the switch did not turn red ($("$probe" pixel "$editor" 745 139))"
if [ -n "$player" ]; then
  # once the plug-in's crossfade is over, every report has the output equal
  # to the input; wait (up to 30 s) for 20 reports in a row like that
  alike=0
  for _ in $(seq 300); do
    alike=$(meter_pairs "$from" | awk '{ run = ($1 == $2) ? run + 1 : 0 } END { print run + 0 }')
    [ "$alike" -ge 20 ] && break
    sleep 0.1
  done
  if [ "$alike" -ge 20 ]; then
    pass "bypass: the plug-in got it through jalv's lv2:enabled port (jalv's meter reports: output equal to input)"
  else
    fail "bypass: jalv's meter reports do not show the output equal to the input after the click" \
         "($(meter_pairs "$from" | tail -n 3 | tr '\n' ';'))"
  fi
fi

# --- close -----------------------------------------------------------------------

"$probe" close "$TITLE" || fail "close: could not ask jalv's window to close"
for _ in $(seq 300); do
  kill -0 "$jalv_pid" 2> /dev/null || break
  sleep 0.1
done
if kill -0 "$jalv_pid" 2> /dev/null; then
  fail "close: jalv still running 30 s after its window was closed"
else
  wait "$jalv_pid"
  status=$?
  jalv_pid=""
  [ "$status" = 0 ] && pass "close: closing the window ends jalv with exit status 0" \
                    || fail "close: jalv ended with exit status $status (jalv's output: $work/jalv.err)"
fi

# --- quiet: nothing printed by the plug-in ------------------------------------------

# Every line jalv 1.6 writes itself: its report on start, the control values
# it prints (--print-controls); and messages of GLib and GTK, which carry the
# program's name and process id. Anything else was printed by the plug-in or
# its framework.
foreign=$(for file in "$work/jalv.out" "$work/jalv.err"; do grep -v -E \
  -e '^$' \
  -e '^(Plugin|JACK Name|Sample rate|Block length|MIDI buffers|UI|Comm buffers|Update rate|Scale factor): ' \
  -e '^[a-z_][a-z0-9_]* = -?[0-9]+\.[0-9]+$' \
  -e '^\(jalv\.gtk3:[0-9]+\): ' \
  -e '^Exiting\.\.\.$' "$file"; done)
if [ -z "$foreign" ]; then
  pass "quiet: every line in jalv's output is jalv's own"
else
  fail "quiet: lines in jalv's output that jalv does not write:"
  printf '%s\n' "$foreign" | head -n 20 | sed 's/^/    /'
fi

# -------------------------------------------------------------------------------

echo
if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed; jalv's output and the logs are in $work"
  exit 1
fi
echo "All checks passed."
exit 0
