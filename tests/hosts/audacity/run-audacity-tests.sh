#!/bin/bash
# Tarvane Kestro's LV2 bundle in Audacity (Debian's package, 3.2), headless in
# an X server of its own, driven through Audacity's scripting pipe
# (mod-script-pipe) by audacity_client.py, as a user applies an effect to a
# clip or a one-shot in an audio editor.
#
#   run-audacity-tests.sh --bundle DIR --clap MODULE --render KESTRO_RENDER \
#       --drum-loop KESTRO_DRUM_LOOP --mono-copy KESTRO_MONO_COPY \
#       --compare KESTRO_COMPARE_AUDIO --tables KESTRO_PRINT_TABLES \
#       --keep-suil KEEP_SUIL_MODULE_DIR_SO --probe KESTRO_EDITOR_PROBE \
#       --screenshots DIR --work FOLDER
#
# DIR is the built Tarvane-Kestro.lv2. Everything Audacity writes stays in
# FOLDER: HOME and the XDG folders point there, and LV2_PATH names a folder
# holding only the bundle (Audacity adds its standard LV2 folders after it,
# so a bundle of the same plug-in installed in the system is found second).
#
# What is checked:
#   presets    each of the six factory presets (Use_Preset="Factory
#              Preset:...") and a user preset with explicit values (written
#              into Audacity's pluginsettings.cfg before it starts; "User
#              Preset:...") applied to the demo drum loop and to real one-shot
#              kicks (hydrogen-drumkits), stereo and mono, at 48 and 44.1 kHz,
#              and exported as 32-bit float WAV, equal kestro-render's output
#              (the CLAP module with the same values) bit for bit from the
#              first sample
#   editor     with suil's module folder given, Audacity's effect dialog shows
#              the plug-in's own editor, drawn (its colours at known points, a
#              screenshot with many colours in it); closed, the dialog leaves
#              the audio as it was
#
# Debian's Audacity sets SUIL_MODULE_DIR to an empty string while it loads its
# LV2 support, so suil finds no module to embed an X11 editor in GTK and the
# dialog shows Audacity's generic sliders instead; setting the variable is not
# enough, as Audacity overwrites it. The editor check preloads
# KEEP_SUIL_MODULE_DIR_SO, which keeps the folder the test gives.
#
# Named effect parameters (TarvaneKestro: Golpe=40) are not used: Audacity
# accepts and ignores them, applying the last settings used.
#
# The pipe has a fixed name for each user (/tmp/audacity_script_pipe.*.UID),
# so the test refuses to start while another Audacity of the same user runs.
#
# Exit status: 0 all checks passed, 1 a check failed, 77 skipped (Audacity, its
# scripting module, Xvfb, ImageMagick or Python 3 missing, or another Audacity
# running).

set -u

SKIP=77
TITLE="Tarvane Kestro"   # the effect dialog's title: the plug-in's name
USER_PRESET="Prueba Kestro"
USER_VALUES="input=-4.5 attack=-62.5 body=37.5 length=12.5 sensitivity=87.5 tone=25 drive=62.5 mix=62.5 output=-9"
here=$(cd "$(dirname "$0")" && pwd)
client="$here/audacity_client.py"
started=$(date +%s.%N)

bundle="" clap="" render="" drum_loop="" mono_copy="" compare="" tables="" keep_suil="" probe="" screenshots="" work=""
while [ $# -gt 0 ]; do
  case "$1" in
    --bundle) bundle=$2 ;;
    --clap) clap=$2 ;;
    --render) render=$2 ;;
    --drum-loop) drum_loop=$2 ;;
    --mono-copy) mono_copy=$2 ;;
    --compare) compare=$2 ;;
    --tables) tables=$2 ;;
    --keep-suil) keep_suil=$2 ;;
    --probe) probe=$2 ;;
    --screenshots) screenshots=$2 ;;
    --work) work=$2 ;;
    *) echo "run-audacity-tests: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
for value in "$bundle" "$clap" "$render" "$drum_loop" "$mono_copy" "$compare" "$tables" "$keep_suil" "$probe" \
             "$screenshots" "$work"; do
  if [ -z "$value" ]; then
    echo "usage: run-audacity-tests.sh --bundle DIR --clap MODULE --render EXE --drum-loop EXE --mono-copy EXE" \
         "--compare EXE --tables EXE --keep-suil SO --probe EXE --screenshots DIR --work FOLDER" >&2
    exit 2
  fi
done

# --- what the test needs from the system ---------------------------------------

missing=""
for tool in audacity Xvfb import convert python3; do
  command -v "$tool" > /dev/null || missing="$missing $tool"
done
module=""
for candidate in /usr/lib/audacity/modules/mod-script-pipe.so /usr/lib/*/audacity/modules/mod-script-pipe.so; do
  [ -f "$candidate" ] && { module=$candidate; break; }
done
[ -n "$module" ] || missing="$missing mod-script-pipe"
if [ -n "$missing" ]; then
  echo "SKIP: not installed:$missing; install them with: sh cmake/install-packages.sh test hosts" \
       "(audacity, xvfb, imagemagick, python3)"
  exit $SKIP
fi
if pgrep -u "$(id -u)" -x audacity > /dev/null; then
  echo "SKIP: another Audacity of this user is running, and Audacity's scripting pipe has one name per user;" \
       "close it and run the test again"
  exit $SKIP
fi
kit=/usr/share/hydrogen/data/drumkits
kick48="$kit/ForzeeStereo/Kick-3.wav"
kick44="$kit/ColomboAcousticDrumkit/bassdrum-4mics-br-stereo-normal3.flac"
for file in "$bundle/manifest.ttl" "$bundle/Tarvane-Kestro_ui.so" "$clap" "$render" "$drum_loop" "$mono_copy" \
            "$compare" "$tables" "$keep_suil" "$probe"; do
  [ -e "$file" ] || { echo "FAIL: $file does not exist (build it first)"; exit 1; }
done
for file in "$kick48" "$kick44"; do
  [ -f "$file" ] || { echo "FAIL: $file does not exist: install hydrogen-drumkits (sh cmake/install-packages.sh test)"; exit 1; }
done
# suil's module folder (Debian's libsuil-0-0, which Audacity depends on)
SUIL_DIR=""
for candidate in /usr/lib/*/suil-0; do
  [ -e "$candidate/libsuil_x11_in_gtk3.so" ] && { SUIL_DIR=$candidate; break; }
done
[ -n "$SUIL_DIR" ] || { echo "FAIL: suil's X11-in-GTK3 module not found in /usr/lib/*/suil-0 (Debian's libsuil-0-0)"; exit 1; }

case "$work" in
  / | "$HOME" | "$HOME"/) echo "run-audacity-tests: refusing to use $work as the work folder" >&2; exit 2 ;;
esac
rm -rf "$work"
mkdir -p "$work/lv2" "$work/home" "$work/in" "$work/out" "$work/reference" "$work/logs" "$screenshots"
work=$(cd "$work" && pwd)
ln -s "$(cd "$bundle" && pwd)" "$work/lv2/Tarvane-Kestro.lv2"

failures=0 checks=0
pass() { echo "PASS: $*"; checks=$((checks + 1)); }
fail() { echo "FAIL: $*"; checks=$((checks + 1)); failures=$((failures + 1)); }

# --- inputs: the demo loop and two real kicks, stereo and mono, 48 and 44.1 kHz --

"$tables" > "$work/tables.lua" || { echo "FAIL: $tables failed"; exit 1; }
"$drum_loop" "$work/in/loop-48k-stereo.wav" 48000 > /dev/null \
  && "$drum_loop" "$work/in/loop-44k-stereo.wav" 44100 > /dev/null \
  && cp "$kick48" "$work/in/kick-48k-stereo.wav" && cp "$kick44" "$work/in/kick-44k-stereo.flac" \
  && "$mono_copy" "$work/in/loop-48k-stereo.wav" "$work/in/loop-48k-mono.wav" \
  && "$mono_copy" "$work/in/loop-44k-stereo.wav" "$work/in/loop-44k-mono.wav" \
  && "$mono_copy" "$work/in/kick-48k-stereo.wav" "$work/in/kick-48k-mono.wav" \
  && "$mono_copy" "$work/in/kick-44k-stereo.flac" "$work/in/kick-44k-mono.wav" \
  || { echo "FAIL: the inputs could not be made"; exit 1; }
inputs="loop-48k-stereo.wav loop-48k-mono.wav loop-44k-stereo.wav loop-44k-mono.wav
kick-48k-stereo.wav kick-48k-mono.wav kick-44k-stereo.flac kick-44k-mono.wav"
describe() {  # describe INPUT: what the input is, for the output
  case "$1" in
    loop-*) printf 'the demo drum loop' ;;
    kick-48k*) printf 'a real kick (%s)' "${kick48#"$kit"/}" ;;
    kick-44k*) printf 'a real kick (%s)' "${kick44#"$kit"/}" ;;
  esac
  case "$1" in *-48k-*) printf ', 48 kHz' ;; *) printf ', 44.1 kHz' ;; esac
  case "$1" in *-mono*) printf ' mono' ;; *) printf ' stereo' ;; esac
}
sed -n 's/.*{name = "\([^"]*\)", values.*/\1/p' "$work/tables.lua" > "$work/programs.txt"
[ "$(wc -l < "$work/programs.txt")" = 6 ] || { echo "FAIL: the program table lists no six programs"; exit 1; }
user_options=$(printf -- '--%s ' $USER_VALUES | sed 's/=/ /g')

# --- an X server of our own, and Audacity's settings in the work folder ----------

xvfb_pid="" audacity_pid=""
cleanup() {
  if [ -n "$audacity_pid" ] && kill -0 "$audacity_pid" 2> /dev/null; then
    kill "$audacity_pid" 2> /dev/null
    sleep 1
    kill -9 "$audacity_pid" 2> /dev/null
    wait "$audacity_pid" 2> /dev/null
  fi
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2> /dev/null && wait "$xvfb_pid" 2> /dev/null
  # Audacity leaves its pipes behind (no other Audacity of this user runs)
  rm -f "/tmp/audacity_script_pipe.to.$(id -u)" "/tmp/audacity_script_pipe.from.$(id -u)"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3> "$work/display" > "$work/logs/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "FAIL: Xvfb did not start ($work/logs/xvfb.log)"; exit 1; }
export DISPLAY=":$(cat "$work/display")"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" LV2_PATH="$work/lv2" NO_AT_BRIDGE=1 LIBGL_ALWAYS_SOFTWARE=1
config="$XDG_CONFIG_HOME/audacity"

configure() {
  python3 "$client" configure --config "$config" --temp "$work/projects" --module "$module" \
    --tables "$work/tables.lua" --user-preset "$USER_PRESET" $USER_VALUES >> "$work/logs/configure.log" 2>&1
}

# launch NAME: starts Audacity (with suil's module folder kept for it)
launch() {
  rm -rf "$work/projects"
  configure || { echo "FAIL: Audacity's settings could not be written ($work/logs/configure.log)"; exit 1; }
  # (a pipe left by an Audacity that ended badly is ours: no other runs)
  rm -f "/tmp/audacity_script_pipe.to.$(id -u)" "/tmp/audacity_script_pipe.from.$(id -u)"
  SUIL_MODULE_DIR="$SUIL_DIR" LD_PRELOAD="$keep_suil" audacity > "$work/logs/audacity-$1.out" 2>&1 < /dev/null &
  audacity_pid=$!
}

# quit: asks Audacity to quit through the pipe (no track left, so no question),
# and stops it if it does not
quit() {
  if python3 "$client" send --timeout 20 "RemoveTracks:" "Exit:" >> "$work/logs/pipe.log" 2>&1; then
    for _ in $(seq 100); do
      kill -0 "$audacity_pid" 2> /dev/null || break
      sleep 0.1
    done
  fi
  if kill -0 "$audacity_pid" 2> /dev/null; then
    kill "$audacity_pid" 2> /dev/null
    sleep 1
    kill -9 "$audacity_pid" 2> /dev/null
  fi
  wait "$audacity_pid" 2> /dev/null
  audacity_pid=""
}

# The first launch scans the plug-ins (in a child process, for about 12 s on
# a fresh configuration) and its pipe may not answer: it only has to register
# the plug-in.
launch scan
registered=0
for _ in $(seq 1200); do
  grep -q "^Path=urn:tarvane:kestro$" "$config/pluginregistry.cfg" 2> /dev/null && { registered=1; break; }
  kill -0 "$audacity_pid" 2> /dev/null || break
  sleep 0.1
done
python3 "$client" connect --timeout 20 >> "$work/logs/pipe.log" 2>&1
quit
if [ "$registered" = 0 ]; then
  echo "FAIL: Audacity did not register the plug-in in its first launch ($work/logs/audacity-scan.out," \
       "$config/pluginregistry.cfg)"
  exit 1
fi
pass "scan: Audacity registers Tarvane Kestro from the bundle ($(sed -n 's/^Vendor=\(Tarvane\)$/by \1/p' \
  "$config/pluginregistry.cfg" | sed -n 1p))"

launch session
if ! python3 "$client" connect --timeout 90 >> "$work/logs/pipe.log" 2>&1; then
  echo "FAIL: Audacity's scripting pipe did not answer ($work/logs/pipe.log, $work/logs/audacity-session.out)"
  exit 1
fi
if ! grep -q "UserPresets/$USER_PRESET\]" "$config/pluginsettings.cfg"; then
  fail "presets: the user preset was not written into $config/pluginsettings.cfg"
fi

# --- presets: every preset on every input, against kestro-render -------------------

# run_job INPUT PRESET OUTPUT: imports INPUT, applies the preset ("Factory
# Preset:NAME" or "User Preset:NAME") and exports OUTPUT as a float WAV
run_job() {
  local channels=2
  case "$1" in *-mono*) channels=1 ;; esac
  python3 "$client" send "Import2: Filename=\"$work/in/$1\"" "SelectAll:" \
    "TarvaneKestro: Use_Preset=\"$2\"" "Export2: Filename=\"$3\" NumChannels=$channels" "RemoveTracks:" \
    >> "$work/logs/pipe.log" 2>&1
}

# stuck WHAT: Audacity stopped answering (a dialog is open, most likely): a
# screenshot shows why, and nothing more is asked of it
stuck=0
stuck() {
  import -window root "$work/logs/stuck.png" 2> /dev/null
  fail "$1: Audacity stopped answering on its pipe (a dialog open? $work/logs/stuck.png, $work/logs/pipe.log)"
  stuck=1
}

audacity_seconds=0
for input in $inputs; do
  [ "$stuck" = 0 ] || break
  what=$(describe "$input")
  bad=0
  n=0
  while IFS= read -r program; do
    n=$((n + 1))
    for kind in factory user; do
      if [ "$kind" = user ]; then
        [ "$n" = 1 ] || continue
        preset="User Preset:$USER_PRESET" name=user options=$user_options
      else
        preset="Factory Preset:$program" name="program-$n" options="--program $n"
      fi
      out="$work/out/${input%.*}-$name.wav"
      reference="$work/reference/${input%.*}-$name.wav"
      # shellcheck disable=SC2086
      "$render" --quiet --float --plugin "$clap" $options "$work/in/$input" "$reference" > /dev/null \
        || { fail "presets: kestro-render failed on $input with $preset"; bad=1; continue; }
      before=$(date +%s.%N)
      run_job "$input" "$preset" "$out"
      status=$?
      if [ "$status" = 3 ]; then
        stuck "presets: $what, '$preset'"
        break 2
      elif [ "$status" != 0 ]; then
        fail "presets: $what, '$preset': Audacity did not apply and export it ($work/logs/pipe.log)"
        bad=1
        continue
      fi
      audacity_seconds=$(awk -v a="$audacity_seconds" -v b="$before" -v c="$(date +%s.%N)" 'BEGIN { print a + c - b }')
      if report=$("$compare" "$reference" "$out"); then
        # the neutral program leaves the input as it is; the others must not
        if [ "$kind" = factory ] && [ "$n" != 1 ] && "$compare" "$work/in/$input" "$reference" > /dev/null; then
          fail "presets: $what, '$preset' leaves the input unchanged: the comparison shows nothing"
          bad=1
        fi
      else
        fail "presets: $what, '$preset': Audacity's export differs from kestro-render's" \
             "($(printf '%s\n' "$report" | grep -E '^(frames|format-mismatch|differing-samples|identical-from|largest-difference)' \
                 | tr '\n' ' ' | sed 's/ $//'))"
        bad=1
      fi
    done
  done < "$work/programs.txt"
  [ "$bad" = 0 ] && [ "$stuck" = 0 ] && pass "presets: $what: the six factory presets and the user preset, exported as 32-bit float," \
                         "equal kestro-render's output from the first sample"
done
echo "  Audacity imported, applied and exported $(ls "$work/out" | wc -l) files in $(printf '%.1f' "$audacity_seconds") s"

# --- editor: Audacity's effect dialog with the plug-in's own editor ------------------

# Colours at canvas points (960 x 640), each channel within 3 of the one
# expected, as in the editor tests.
colour_near() {  # colour_near X Y "R G B"
  "$probe" pixel "$editor" "$1" "$2" | awk -v want="$3" '{ split(want, w, " ")
    for (i = 1; i <= 3; ++i) if ($i - w[i] > 3 || w[i] - $i > 3) exit 1 } END { if (NR != 1) exit 1 }'
}
pixel_is() {  # pixel_is WHAT X Y "R G B"
  colour_near "$2" "$3" "$4" && return 0
  echo "    $1 at canvas ($2, $3): ($("$probe" pixel "$editor" "$2" "$3")), expected ($4)"
  return 1
}

editor_input="$work/in/loop-48k-stereo.wav"
if [ "$stuck" = 1 ]; then
  echo "  (the editor is not checked: Audacity does not answer)"
elif ! python3 "$client" send "Import2: Filename=\"$editor_input\"" "SelectAll:" >> "$work/logs/pipe.log" 2>&1; then
  fail "editor: Audacity did not import the loop ($work/logs/pipe.log)"
else
  # the effect's menu command has a shortcut (written by configure): pressed
  # over Audacity's window, it opens the effect's dialog as the menu does
  python3 "$client" key Control_L+Shift_L+F9 800 500 >> "$work/logs/pipe.log" 2>&1
  if ! found=$("$probe" editor "$TITLE" 2> "$work/logs/probe.log"); then
    fail "editor: Audacity's '$TITLE' dialog with the plug-in's editor did not appear ($work/logs/probe.log)"
    import -window root "$screenshots/audacity-editor.png" 2> /dev/null
  else
    read -r editor ex ey ew eh top tx ty tw th <<< "$found"
    "$probe" settle "$editor" || fail "editor: it never stopped drawing after it opened"
    drawn=1
    pixel_is "background" 6 6 "12 15 19" || drawn=0
    pixel_is "main panel" 30 300 "18 22 27" || drawn=0
    pixel_is "program box" 600 139 "28 34 40" || drawn=0
    pixel_is "bypass switch, active" 745 139 "37 47 39" || drawn=0
    shot="$screenshots/audacity-editor.png"
    colours=0
    if import -window root "$shot" 2> "$work/logs/import.log"; then
      colours=$(convert "$shot" -crop "${ew}x${eh}+${ex}+${ey}" -format '%k' info: 2> /dev/null || echo 0)
      [ "$colours" -ge 100 ] || { echo "    the editor has only $colours colours in the screenshot"; drawn=0; }
    else
      echo "    no screenshot ($work/logs/import.log)"
      drawn=0
    fi
    if [ "$drawn" = 1 ]; then
      pass "editor: Audacity's '$TITLE' dialog (${tw} x ${th}) shows the plug-in's editor, ${ew} x ${eh}, drawn" \
           "(background, panel, program box, bypass switch; $colours colours; $shot)"
    else
      fail "editor: not drawn as expected in Audacity's dialog (screenshot: $shot)"
    fi
    # closed as its close button closes it: nothing applied
    "$probe" close "$TITLE" || fail "editor: the dialog could not be asked to close"
    gone=0
    "$probe" gone "$TITLE" 2>> "$work/logs/probe.log" && gone=1
    untouched="$work/out/after-editor.wav"
    if [ "$gone" = 1 ] && python3 "$client" send "Export2: Filename=\"$untouched\" NumChannels=2" "RemoveTracks:" \
         >> "$work/logs/pipe.log" 2>&1 && "$compare" "$editor_input" "$untouched" > /dev/null; then
      pass "editor: closing the dialog leaves the loop as it was (nothing applied), and Audacity still answers"
    else
      fail "editor: after closing the dialog (gone: $gone), the loop is not as it was or Audacity does not answer"
    fi
  fi
fi

[ "$stuck" = 1 ] || quit
elapsed=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')
echo
echo "The test took $elapsed s (load average $(cut -d' ' -f1-3 /proc/loadavg))."
echo "$((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
