#!/bin/bash
# The release gate: the third-party validators that hosts' makers trust, run on
# the very modules a release ships.
#
#   packaging/validate.sh [--reuse] DIST_DIR [VALIDATORS_DIR]
#
# DIST_DIR holds linux-x86_64/ and windows-x86_64/ as `make` writes them. Each
# validator is taken from VALIDATORS_DIR when given, else from PATH; the ones
# that cannot be found are named and left out. One line per run, then
# "N passed, M failed". Exit status 1 when any run failed, or when the plug-in
# or its framework printed anything during the runs (a plug-in stays silent in
# a host).
#
#   Steinberg's VST3 validator    normal and extensive (-e), the Linux bundle,
#                                 and its Windows build under wine on the Windows bundle
#   clap-validator validate       the three meter comparisons of the stock build may fail
#                                 (meters move while the plug-in processes); clap-validator-ro,
#                                 which leaves read-only parameters out of them, must pass all
#   clap-validator fuzz           60 s
#   pluginval                     strictness 10 with its editor tests, in Xvfb
#
# --reuse: when the same validators already passed on modules with the same
# bytes (the record in the log folder says so), say so and stop. `make release`
# uses it so that a validated build is not validated twice.
#
# Logs, and what the plug-in printed, go to KESTRO_VALIDATE_LOGS (default
# build/validate).
set -uo pipefail

reuse=0
if [ "${1:-}" = --reuse ]; then reuse=1; shift; fi
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 [--reuse] DIST_DIR [VALIDATORS_DIR]" >&2; exit 2; }
dist=$(cd "$1" 2>/dev/null && pwd) || { echo "validate: no folder $1 (run make first)" >&2; exit 2; }
validators=${2:-}
if [ -n "$validators" ]; then
  validators=$(cd "$validators" 2>/dev/null && pwd) ||
    { echo "validate: VALIDATORS=$2 is not a folder" >&2; exit 2; }
fi
root=$(cd "$(dirname "$0")/.." && pwd)
logs=${KESTRO_VALIDATE_LOGS:-$root/build/validate}
mkdir -p "$logs"
logs=$(cd "$logs" && pwd)

linux=$dist/linux-x86_64
windows=$dist/windows-x86_64
for module in "$linux/Tarvane-Kestro.vst3" "$linux/Tarvane-Kestro.clap" "$windows/Tarvane-Kestro.vst3"; do
  [ -e "$module" ] || { echo "validate: $module is missing (run make first)" >&2; exit 2; }
done

find_tool() { # find_tool NAME: the path of a validator, or nothing
  if [ -n "$validators" ]; then
    [ -x "$validators/$1" ] && echo "$validators/$1"
  else
    command -v "$1" || true
  fi
}
wine=$(command -v wine64 || { [ -x /usr/lib/wine/wine64 ] && echo /usr/lib/wine/wine64; } || true)
vst3=$(find_tool vst3-validator)
vst3_windows=$(find_tool vst3-validator.exe)
clap=$(find_tool clap-validator)
clap_ro=$(find_tool clap-validator-ro)
pluginval=$(find_tool pluginval)

# what was found, and the modules' bytes: the record a later --reuse compares
record=$(
  for tool in "$vst3" "$vst3_windows" "$clap" "$clap_ro" "$pluginval"; do
    [ -n "$tool" ] && echo "validator $(basename "$tool") $(sha256sum <"$tool" | cut -c1-64)"
  done
  cd "$dist" && find linux-x86_64 windows-x86_64 -type f -name 'Tarvane-Kestro*' | LC_ALL=C sort | xargs sha256sum)
if [ "$reuse" = 1 ] && [ -f "$logs/passed" ] && [ "$(cat "$logs/passed")" = "$record" ]; then
  echo "validators: these exact modules passed them before ($logs/summary.txt):"
  sed 's/^/  /' "$logs/summary.txt"
  exit 0
fi
rm -f "$logs/passed" "$logs"/*.printed

# what the plug-in prints, caught inside the validators' processes
watch=$logs/print-watch.so
cc -shared -fPIC -O2 -o "$watch" "$root/tests/release/PrintWatch.c" -ldl ||
  { echo "validate: cannot build the print watch (a C compiler is needed)" >&2; exit 2; }
watched() { # watched NAME COMMAND...: runs with the print watch, output to NAME.log
  local name=$1; shift
  env LD_PRELOAD="$watch" KESTRO_WATCH_MODULE=Tarvane-Kestro KESTRO_WATCH_LOG="$logs/$name.printed" \
    "$@" >"$logs/$name.log" 2>&1
}

passed=0 failed=0 missing=()
summary=$logs/summary.txt
: >"$summary"
report() { # report PASS|FAIL NAME DETAILS
  local line
  line=$(printf '%-4s  %-38s %s' "$1" "$2" "$3")
  echo "$line" | tee -a "$summary"
  if [ "$1" = PASS ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}
# a run passes only if the plug-in printed nothing during it
verdict() { # verdict NAME LABEL OK DETAILS
  local name=$1 label=$2 ok=$3 details=$4 printed=$logs/$1.printed
  if [ -s "$printed" ]; then
    ok=0
    details="$details; the plug-in printed $(wc -l <"$printed") line(s), first: $(head -n 1 "$printed" | cut -c 1-120)"
  fi
  # the framework's own messages (assertions, warnings) in whatever the run printed
  if grep -aqE 'assertion failure|DPF (warning|error)|\[DPF\]' "$logs/$name.log"; then
    ok=0
    details="$details; framework message: $(grep -aE -m1 'assertion failure|DPF (warning|error)|\[DPF\]' "$logs/$name.log" | cut -c 1-120)"
  fi
  if [ "$ok" = 1 ]; then report PASS "$label" "$details"; else report FAIL "$label" "$details (log: $logs/$name.log)"; fi
}

vst3_result() { # the validator's "Result:" line, shortened
  sed -n 's/^Result: \([0-9]*\) tests passed, \([0-9]*\) tests failed.*/\1 passed, \2 failed/p' "$1" | tail -1
}
vst3_ok() { # exit status 0 and "N failed" is 0
  [ "$1" = 0 ] && grep -q '^Result: [0-9]* tests passed, 0 tests failed' "$2"
}

# ---- Steinberg's VST3 validator, Linux ----
if [ -n "$vst3" ]; then
  for mode in normal extensive; do
    args=(); [ $mode = extensive ] && args=(-e)
    watched "vst3-linux-$mode" "$vst3" "${args[@]}" "$linux/Tarvane-Kestro.vst3"; status=$?
    ok=0; vst3_ok $status "$logs/vst3-linux-$mode.log" && ok=1
    verdict "vst3-linux-$mode" "vst3-validator $mode (Linux)" $ok "$(vst3_result "$logs/vst3-linux-$mode.log")"
  done
else
  missing+=("vst3-validator")
fi

# ---- Steinberg's VST3 validator, Windows build under wine ----
if [ -n "$vst3_windows" ] && [ -n "$wine" ]; then
  prefix=$logs/wineprefix
  export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  [ -d "$prefix" ] || "$wine" wineboot -i >/dev/null 2>&1
  bundle="Z:$(echo "$windows/Tarvane-Kestro.vst3" | tr / '\\')"
  for mode in normal extensive; do
    args=(); [ $mode = extensive ] && args=(-e)
    "$wine" "$vst3_windows" "${args[@]}" "$bundle" >"$logs/vst3-windows-$mode.log" 2>&1; status=$?
    # wine's console output ends lines with CR
    sed -i 's/\r$//' "$logs/vst3-windows-$mode.log"
    ok=0; vst3_ok $status "$logs/vst3-windows-$mode.log" && ok=1
    verdict "vst3-windows-$mode" "vst3-validator $mode (Windows, wine)" $ok \
      "$(vst3_result "$logs/vst3-windows-$mode.log")"
  done
  "$wine"server -k 2>/dev/null || wineserver -k 2>/dev/null || true
  unset WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
elif [ -n "$vst3_windows" ]; then
  missing+=("wine64 (for vst3-validator.exe)")
else
  missing+=("vst3-validator.exe")
fi

# ---- clap-validator ----
# results by test from the JSON report: "failed: a b c; warnings: d"
clap_results() {
  python3 - "$1" <<'EOF'
import json, sys
try:
    results = json.load(open(sys.argv[1]))["results"]
except (OSError, ValueError, KeyError) as error:
    print("unreadable report: %s" % error)
    sys.exit(0)
by = {}
for r in results:
    test = next(iter(r["test"].values()))["test"]
    by.setdefault(r["status"]["code"], []).append(test)
print("%d run, %d passed, %d failed, %d warnings, %d skipped" % (len(results), len(by.get("success", [])),
      sum(len(v) for k, v in by.items() if k not in ("success", "warning", "skipped")),
      len(by.get("warning", [])), len(by.get("skipped", []))))
print(" ".join(sorted(t for k, v in by.items() if k not in ("success", "warning", "skipped") for t in v)))
EOF
}
known_meter_failures="param-set-events param-set-no-cookies param-set-wrong-namespace"
if [ -n "$clap" ]; then
  # the JSON is on stdout, the progress on stderr: keep them apart for parsing
  env LD_PRELOAD="$watch" KESTRO_WATCH_MODULE=Tarvane-Kestro KESTRO_WATCH_LOG="$logs/clap-validate.printed" \
    "$clap" validate --json "$linux/Tarvane-Kestro.clap" >"$logs/clap-validate.json" 2>"$logs/clap-validate.log"
  counts= failures=
  { read -r counts; read -r failures; } < <(clap_results "$logs/clap-validate.json")
  ok=0
  [ -n "$counts" ] && [ -z "$(comm -23 <(tr ' ' '\n' <<<"$failures" | sed '/^$/d' | sort) \
    <(tr ' ' '\n' <<<"$known_meter_failures" | sort))" ] && ok=1
  details=$counts
  [ -n "$failures" ] && details="$details (failed: $failures)"
  [ "$failures" = "$known_meter_failures" ] && details="$counts (the three known meter comparisons)"
  verdict clap-validate "clap-validator validate" $ok "$details"
else
  missing+=("clap-validator")
fi
if [ -n "$clap_ro" ]; then
  env LD_PRELOAD="$watch" KESTRO_WATCH_MODULE=Tarvane-Kestro KESTRO_WATCH_LOG="$logs/clap-ro-validate.printed" \
    "$clap_ro" validate --json "$linux/Tarvane-Kestro.clap" >"$logs/clap-ro-validate.json" 2>"$logs/clap-ro-validate.log"
  status=$?
  counts= failures=
  { read -r counts; read -r failures; } < <(clap_results "$logs/clap-ro-validate.json")
  ok=0; [ $status = 0 ] && [ -z "$failures" ] && [ -n "$counts" ] && ok=1
  verdict clap-ro-validate "clap-validator-ro validate" $ok "$counts${failures:+ (failed: $failures)}"
else
  missing+=("clap-validator-ro")
fi
if [ -n "$clap" ]; then
  watched clap-fuzz "$clap" fuzz -d 60s "$linux/Tarvane-Kestro.clap"; status=$?
  ok=0; [ $status = 0 ] && ok=1
  verdict clap-fuzz "clap-validator fuzz (60 s)" $ok "exit status $status"
fi

# ---- pluginval, with its editor tests in Xvfb ----
if [ -n "$pluginval" ] && command -v xvfb-run >/dev/null; then
  # pluginval writes its settings under HOME; keep them out of the user's
  (cd "$logs" && HOME=$logs/pluginval-home xvfb-run -a -s '-screen 0 1280x1024x24' env LD_PRELOAD="$watch" \
    KESTRO_WATCH_MODULE=Tarvane-Kestro KESTRO_WATCH_LOG="$logs/pluginval.printed" \
    "$pluginval" --strictness-level 10 --validate "$linux/Tarvane-Kestro.vst3" >"$logs/pluginval.log" 2>&1)
  status=$?
  ok=0; [ $status = 0 ] && ok=1
  verdict pluginval "pluginval strictness 10 (editor in Xvfb)" $ok \
    "exit status $status, $(grep -c '^Starting test' "$logs/pluginval.log") test groups"
elif [ -n "$pluginval" ]; then
  missing+=("xvfb-run (for pluginval's editor tests)")
else
  missing+=("pluginval")
fi

for name in "${missing[@]}"; do
  echo "not found: $name" | tee -a "$summary"
done
echo "$passed passed, $failed failed${missing[*]:+, ${#missing[@]} not found}" | tee -a "$summary"
[ "$failed" = 0 ] || exit 1
echo "$record" >"$logs/passed"
exit 0
