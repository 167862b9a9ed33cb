#!/usr/bin/env bash
# The Windows installer under wine, in a throwaway wine prefix:
#
#   tests/release/test-windows-installer.sh SETUP_EXE WINDOWS_DIST_DIR HOST_HARNESS_EXE
#
#   SETUP_EXE          Tarvane-Kestro-<version>-windows-x64-setup.exe
#   WINDOWS_DIST_DIR   the modules it was made from (dist/windows-x86_64)
#   HOST_HARNESS_EXE   the Windows build of the host tests (kestro-host-tests.exe)
#
# It installs silently, compares the installed files with the built ones, has
# the host harness load the installed modules and process audio, checks the
# uninstall entry, installs again over the first installation, uninstalls, and
# checks that a user's preset and another vendor's plug-in stay through all of
# it. Then the bad cases: a disk that fills up during the copy (over an earlier
# installation, and on a clean system) and a folder that cannot be written
# leave no half-written file and no trace of the installation, and an earlier
# installation as it was; run without administrator rights (a build of the
# installer told so, as wine grants them to every program), it refuses. The
# installer and the uninstaller it writes carry the icon made from the mark,
# and the icon and pictures come out the same from another folder. It
# prints the files and the registry entry along the way, and ends with
# "windows installer: N checks passed".
#
# Runs as root: the full disk and the read-only folder are mounts in a private
# mount namespace (unshare), seen by the installer and nothing else.

set -euo pipefail

NAME=Tarvane-Kestro
UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarvane Kestro'
WIN_COMMON='C:\Program Files\Common Files'
WIN_INSTDIR='C:\Program Files\Tarvane\Kestro'

fail() { echo "FAILED: $*" >&2; exit 1; }

# Each passed check leaves a line in a file, so that the checks made inside a
# mount namespace (another process) count too.
pass()
{
    echo "ok: $*"
    echo "$*" >>"$WORK/passed"
}

section() { printf '\n=== %s\n' "$*"; }

wine() { "$WINE64" "$@"; }

# Waits until the prefix's wine processes (an uninstaller's copy of itself
# among them) and its server have ended.
wine_settle() { "$WINESERVER" -w; }

# ---------------------------------------------------------------------------
# What is on the (wine) system

show_files()
{
    echo "--- files: $1"
    local dir
    for dir in "$COMMON/VST3" "$COMMON/CLAP" "$PROGRAMS/Tarvane"; do
        if [[ -e $dir ]]; then
            (cd "$WINEPREFIX/drive_c" && find "${dir#"$WINEPREFIX/drive_c/"}" | LC_ALL=C sort | sed 's/^/    /')
        else
            echo "    ${dir#"$WINEPREFIX/drive_c/"}: absent"
        fi
    done
}

# The uninstall entry, or a failure if there is none (reg prints its errors on
# the standard output).
registry_entry()
{
    local entry
    entry=$(wine reg query "$UNINSTALL_KEY" 2>&1) || return 1
    tr -d '\r' <<<"$entry"
}

show_registry()
{
    echo "--- registry: $1"
    local entry
    if entry=$(registry_entry); then
        sed -e '/^$/d' -e 's/^/    /' <<<"$entry"
    else
        echo "    $UNINSTALL_KEY: absent"
    fi
}

registry_value() { registry_entry | awk -v name="$1" '$1 == name { sub(/^[ \t]*[^ \t]+[ \t]+[^ \t]+[ \t]+/, ""); print }'; }

# ---------------------------------------------------------------------------
# Checks

# Every built file is installed with the same bytes, and the installed bundle
# holds nothing else (no ".partial" file either).
check_installed_as_built()
{
    local what=$1 file target
    while IFS= read -r file; do
        case $file in
            "$NAME.vst3"/*) target="$COMMON/VST3/$file" ;;
            "$NAME.clap") target="$COMMON/CLAP/$file" ;;
            *) fail "$what: $WINDOWS_DIST_DIR/$file is not a file the installer knows" ;;
        esac
        cmp -s "$WINDOWS_DIST_DIR/$file" "$target" || fail "$what: ${target#"$WINEPREFIX/"} differs from $file or is missing"
    done < <(cd "$WINDOWS_DIST_DIR" && find . -type f | sed 's|^\./||')
    diff <(cd "$WINDOWS_DIST_DIR/$NAME.vst3" && find . | LC_ALL=C sort) \
         <(cd "$COMMON/VST3/$NAME.vst3" && find . | LC_ALL=C sort) >/dev/null ||
        fail "$what: the installed VST3 bundle holds other files than the built one"
    [[ -z $(find "$COMMON" "$PROGRAMS/Tarvane" -name '*.partial' 2>/dev/null) ]] || fail "$what: a .partial file is left"
    [[ -f $PROGRAMS/Tarvane/Kestro/Uninstall.exe ]] || fail "$what: no uninstaller"
    pass "$what: every installed file is the built one, nothing else in the bundle"
}

check_user_files_intact()
{
    cmp -s "$WORK/mine.vstpreset" "$PRESET" || fail "$1: the user's preset $PRESET is gone or changed"
    cmp -s "$WORK/other.vst3" "$OTHER_PLUGIN" || fail "$1: the other vendor's plug-in is gone or changed"
    pass "$1: the user's preset and the other vendor's plug-in are untouched"
}

# An earlier version's installation, in place of the one made: modules with
# other bytes than the ones to be installed, and an older version number.
EARLIER_VERSION=0.0.1
make_earlier_installation()
{
    local module
    mkdir -p "$WORK/earlier"
    for module in "$VST3_MODULE" "$CLAP_MODULE"; do
        printf 'built earlier\n' >>"$module"
        cp "$module" "$WORK/earlier/"
    done
    wine reg add "$UNINSTALL_KEY" /v DisplayVersion /d "$EARLIER_VERSION" /f >/dev/null
}

check_earlier_installation()
{
    local module
    for module in "$VST3_MODULE" "$CLAP_MODULE"; do
        cmp -s "$WORK/earlier/$(basename "$module")" "$module" || fail "$1: the earlier ${module#"$WINEPREFIX/"} is damaged or gone"
    done
    [[ -z $(find "$COMMON" "$PROGRAMS/Tarvane" -name '*.partial') ]] || fail "$1: a .partial file is left"
    [[ -f $PROGRAMS/Tarvane/Kestro/Uninstall.exe ]] || fail "$1: the earlier uninstaller is gone"
    [[ $(registry_value DisplayVersion) == "$EARLIER_VERSION" ]] || fail "$1: the earlier uninstall entry changed"
    pass "$1: the earlier installation and its uninstall entry are intact, no .partial file"
}

# No file, folder or registry entry of ours, and nothing half-written.
check_nothing_of_ours()
{
    local left
    left=$(find "$COMMON" "$PROGRAMS" \( -iname "$NAME*" -o -iname '*.partial' -o -iname Tarvane \) 2>/dev/null || true)
    [[ -z $left ]] || fail "$1: left behind: $left"
    ! registry_entry >/dev/null || fail "$1: the uninstall entry is still in the registry"
    pass "$1: no file, folder or registry entry of the plug-in is left"
}

# expect_refusal SETUP_EXE CODE LABEL WHY: a silent installation that must end
# with exit code CODE.
expect_refusal()
{
    local rc=0
    wine "$1" /S || rc=$?
    wine_settle
    echo "installer exit code: $rc"
    ((rc == $2)) || fail "$3: the installer exited with $rc, not $2 ($4)"
    pass "$3: the installer fails with exit code $2"
}

# The icon and the pictures, made from the mark, in OUT_DIR.
make_images() { bash "$REPO/packaging/windows/make-images.sh" "$1" >/dev/null; }

# ico_images ICO: the SHA-256 of each image in an .ico file, sorted.
ico_images()
{
    local ico=$1 count i size offset
    count=$(od -An -tu2 -j4 -N2 "$ico" | tr -d ' ')
    ((count > 0)) || fail "$ico holds no image"
    for ((i = 0; i < count; i++)); do
        read -r size offset < <(od -An -tu4 -j$((6 + 16 * i + 8)) -N8 "$ico")
        dd if="$ico" iflag=skip_bytes,count_bytes skip="$offset" count="$size" status=none | sha256sum | cut -d' ' -f1
    done | LC_ALL=C sort
}

# exe_icon_images EXE: the SHA-256 of each icon image among its resources, sorted.
exe_icon_images()
{
    local name
    wrestool -l --type=3 "$1" >"$WORK/icon-resources" || fail "wrestool cannot read $1"
    sed -n 's/.*--name=\([0-9]*\) .*/\1/p' "$WORK/icon-resources" | while read -r name; do
        wrestool -x --raw --type=3 --name="$name" "$1" | sha256sum | cut -d' ' -f1
    done | LC_ALL=C sort
}

# The program's icons are the images of our .ico, every size byte for byte,
# and no other (NSIS's own icon among them).
check_icon()
{
    local exe=$1 what=$2
    [[ $(exe_icon_images "$exe") == "$(ico_images "$WORK/images/kestro.ico")" ]] ||
        fail "$what: the icons of ${exe#"$WORK/"} are not the images of the mark's kestro.ico"
    pass "$what carries the mark's icon, all $(ico_images "$WORK/images/kestro.ico" | wc -l) sizes and nothing else"
}

# ---------------------------------------------------------------------------
# The bad cases run in a mount namespace of their own (this script again):
# the mounts are seen by the installer started there and by nothing else. The
# wine server opens the files for the installer, so it has to start in the
# namespace too, and end there: no server may be running when one begins.

in_namespace()
{
    local case=$1 free module_kb label
    case $case in
        full-upgrade) label="g) full disk during an update" ;;
        full-clean) label="g) full disk during a first installation" ;;
        read-only) label="g) a CLAP folder that cannot be written" ;;
    esac
    case $case in
        full-upgrade)
            # The Common Files folder, earlier installation included, on a
            # small disk: less room left than one module needs (an update
            # written straight over the earlier module would fit in the room
            # that module leaves, and is caught by the comparison).
            mkdir -p "$WORK/full"
            mount -t tmpfs -o "size=$(($(du -sk "$COMMON" | cut -f1) + 1024))k" kestro-full "$WORK/full"
            cp -a "$COMMON/." "$WORK/full/"
            mount --bind "$WORK/full" "$COMMON"
            ;;
        full-clean)
            mount -t tmpfs -o size=1M kestro-full "$COMMON"
            ;;
        read-only)
            # Root writes through any file mode, so the folder is a read-only
            # mount instead: the VST3 module is written, then the CLAP folder
            # refuses its file.
            mount --bind "$COMMON/CLAP" "$COMMON/CLAP"
            mount -o remount,bind,ro "$COMMON/CLAP"
            ;;
    esac
    if [[ $case == full-* ]]; then
        free=$(df -k --output=avail "$COMMON" | tail -1)
        module_kb=$(($(stat -c %s "$WINDOWS_DIST_DIR/$NAME.clap") / 1024))
        ((free < module_kb)) || fail "$label: the small disk has room for a module ($free KB free)"
    fi

    expect_refusal "$SETUP_EXE" 2 "$label" "could not write its files"
    show_files "$label, after the failed installation, as the installer saw them"
    show_registry "$label, after the failed installation"

    case $case in
        full-upgrade)
            check_earlier_installation "$label, on the small disk"
            ;;
        full-clean)
            check_nothing_of_ours "$label, on the small disk"
            [[ -z $(ls -A "$COMMON") ]] || fail "$label: the installer left folders on the small disk"
            pass "$label: the installer took away the VST3 folder it had made"
            ;;
        read-only)
            # the VST3 module was written before the CLAP folder refused
            check_nothing_of_ours "$label"
            ;;
    esac
    # The registry queries above started the server again: it has to end
    # here, or the next wine program outside would go through it and see the
    # namespace's mounts.
    wine_settle
}

run_in_namespace()
{
    wine_settle
    unshare --mount --propagation private -- bash "$SCRIPT" --in-namespace "$1"
}

# ---------------------------------------------------------------------------

main()
{
    section "the installer's icon and pictures"
    make_images "$WORK/images"
    # Again from a copy of the sources in another folder, with other file
    # times: the release is the same bytes wherever and whenever it is made.
    local copy="$WORK/elsewhere/tarvane-kestro" picture
    mkdir -p "$copy/packaging/windows" "$copy/plugin/editor"
    cp "$REPO/packaging/windows/make-images.sh" "$REPO/packaging/windows/mark.svg" "$copy/packaging/windows/"
    cp "$REPO/plugin/editor/Palette.hpp" "$copy/plugin/editor/"
    touch -d '2001-02-03 04:05:06 UTC' "$copy/packaging/windows/"* "$copy/plugin/editor/Palette.hpp"
    make_images "$WORK/elsewhere/images"
    for picture in kestro.ico welcome.bmp header.bmp; do
        cmp "$WORK/images/$picture" "$WORK/elsewhere/images/$picture" ||
            fail "the icon and pictures: $picture differs when made in another folder"
    done
    pass "the icon and pictures are the same bytes when made in another folder from sources with other times"
    check_icon "$SETUP_EXE" "the installer"

    section "setting up a throwaway wine prefix in $WORK"
    wine wineboot -i
    wine_settle

    # The user's Documents folder, as wine made it for this prefix.
    local profile documents
    profile=$(wine cmd /c echo %USERPROFILE% | tr -d '\r')
    documents=$(wine winepath -u "$profile\\Documents" | tr -d '\r')
    PRESET="$documents/VST3 Presets/Tarvane/Tarvane Kestro/mine.vstpreset"
    OTHER_PLUGIN="$COMMON/VST3/Other-Vendor.vst3/Contents/x86_64-win/Other-Vendor.vst3"
    export PRESET OTHER_PLUGIN
    mkdir -p "$(dirname "$PRESET")" "$(dirname "$OTHER_PLUGIN")"
    printf 'a user preset %s\n' "$RANDOM" >"$WORK/mine.vstpreset"
    printf 'another vendor plug-in %s\n' "$RANDOM" >"$WORK/other.vst3"
    cp "$WORK/mine.vstpreset" "$PRESET"
    cp "$WORK/other.vst3" "$OTHER_PLUGIN"
    echo "user preset: $profile\\Documents\\VST3 Presets\\Tarvane\\Tarvane Kestro\\mine.vstpreset"
    show_files "before installing"
    show_registry "before installing"

    section "a) silent installation"
    local rc=0
    wine "$SETUP_EXE" /S || rc=$?
    ((rc == 0)) || fail "a) silent installation: exit code $rc"
    pass "a) silent installation exits 0"
    show_files "after installing"
    check_installed_as_built "a) installed modules"
    check_icon "$PROGRAMS/Tarvane/Kestro/Uninstall.exe" "a) the installed uninstaller"

    section "b) the host harness loads the installed modules and processes audio"
    local out
    rc=0
    out=$(KESTRO_CLAP_MODULE="$WIN_COMMON\\CLAP\\$NAME.clap" \
          KESTRO_VST3_MODULE="$WIN_COMMON\\VST3\\$NAME.vst3\\Contents\\x86_64-win\\$NAME.vst3" \
          wine "$HOST_HARNESS_EXE" --gtest_filter="$HARNESS_TESTS" 2>&1) || rc=$?
    grep -E '^\[ *(OK|FAILED|PASSED) *\]' <<<"$out" || true
    ((rc == 0)) || { echo "$out" >&2; fail "b) host harness on the installed modules: exit code $rc"; }
    grep -q "^\[  PASSED  \] $HARNESS_TEST_COUNT tests" <<<"$out" ||
        fail "b) host harness: not all $HARNESS_TEST_COUNT tests ran and passed"
    pass "b) the host harness loaded both installed modules and processed audio ($HARNESS_TEST_COUNT tests)"

    section "c) the uninstall entry"
    show_registry "after installing"
    [[ $(registry_value DisplayVersion) == "$VERSION" ]] || fail "c) DisplayVersion is not $VERSION"
    [[ $(registry_value QuietUninstallString) == "\"$WIN_INSTDIR\\Uninstall.exe\" /S" ]] ||
        fail "c) QuietUninstallString is not the uninstaller with /S"
    pass "c) the uninstall entry has DisplayVersion $VERSION and a quiet uninstall command"
    check_user_files_intact "e) after installing"

    section "d) installing again over the first installation"
    rc=0
    wine "$SETUP_EXE" /S || rc=$?
    ((rc == 0)) || fail "d) second installation: exit code $rc"
    pass "d) the second installation exits 0"
    check_installed_as_built "d) after the second installation"
    check_user_files_intact "e) after the second installation"

    section "g) the disk fills up while an update is copied"
    make_earlier_installation
    run_in_namespace full-upgrade
    check_earlier_installation "g) after the failed update, outside the small disk"

    section "f) silent uninstallation, run in place so that it can be waited for"
    # _?= must be the last argument and is read up to the end of the command
    # line, unquoted; wine quotes an argument with a space, so the folder is
    # handed over in two.
    local uninstaller
    uninstaller=$(registry_value UninstallString | tr -d '"') || true
    [[ $uninstaller == "$WIN_INSTDIR\\Uninstall.exe" ]] || fail "f) UninstallString is $uninstaller"
    rc=0
    wine "$uninstaller" /S "_?=${WIN_INSTDIR%% *}" "${WIN_INSTDIR#* }" || rc=$?
    ((rc == 0)) || fail "f) silent uninstallation: exit code $rc"
    pass "f) silent uninstallation exits 0"
    show_files "after uninstalling (run in place)"
    show_registry "after uninstalling"
    check_user_files_intact "e) after uninstalling"
    [[ -d $COMMON/VST3 ]] || fail "f) the VST3 folder, which holds another plug-in, was removed"
    [[ ! -e $COMMON/CLAP ]] || fail "f) the CLAP folder, empty now, is left"
    # Run in place, the uninstaller cannot remove itself: it leaves itself
    # and its folder to the next restart.
    [[ $(cd "$PROGRAMS" && find Tarvane | LC_ALL=C sort | tr '\n' ' ') == "Tarvane Tarvane/Kestro Tarvane/Kestro/Uninstall.exe " ]] ||
        fail "f) other files than the running uninstaller are left in Program Files"
    pass "f) all but the running uninstaller removed; VST3 folder kept for the other plug-in, CLAP folder gone"
    wine wineboot -r
    wine_settle
    show_files "after a restart"
    check_nothing_of_ours "f) after the uninstallation and a restart"

    section "g) the disk fills up during a first installation"
    run_in_namespace full-clean
    check_nothing_of_ours "g) full disk during a first installation, outside the small disk"

    section "g) a folder that cannot be written"
    mkdir "$COMMON/CLAP"
    run_in_namespace read-only
    rmdir "$COMMON/CLAP"
    check_user_files_intact "e) after the failed installations"

    section "f) installing, then uninstalling as Windows does (QuietUninstallString)"
    rc=0
    wine "$SETUP_EXE" /S || rc=$?
    ((rc == 0)) || fail "f) installation before the quiet uninstallation: exit code $rc"
    check_installed_as_built "f) installed again"
    local quiet
    quiet=$(registry_value QuietUninstallString) || true
    # The uninstaller copies itself to the temporary folder, starts the copy
    # and returns: its exit code says nothing, the result is checked instead.
    [[ $quiet == *' /S' ]] || fail "f) QuietUninstallString is $quiet"
    wine "$(sed 's/^"\([^"]*\)".*/\1/' <<<"$quiet")" /S || fail "f) the quiet uninstaller did not start"
    wine_settle
    show_files "after the quiet uninstallation"
    show_registry "after the quiet uninstallation"
    check_nothing_of_ours "f) after the quiet uninstallation"
    check_user_files_intact "e) after the quiet uninstallation"

    section "without administrator rights"
    # wine gives every program administrator rights (the installer's account
    # check always reads "Admin"): a build of the same script that is told the
    # account is a plain user's shows the refusal.
    local stage="$WORK/stage/$NAME-$VERSION-windows-x64" limited="$WORK/setup-user-account.exe"
    mkdir -p "$stage"
    cp -R "$WINDOWS_DIST_DIR/$NAME.vst3" "$WINDOWS_DIST_DIR/$NAME.clap" "$stage/"
    echo "licence" >"$stage/LICENSE.txt"
    echo "read me" >"$stage/README.txt"
    makensis -V1 -INPUTCHARSET UTF8 -DVERSION="$VERSION" -DSTAGE="$stage" -DIMAGES="$WORK/images" -DOUTFILE="$limited" \
        -DKESTRO_TEST_ACCOUNT_TYPE=User "$REPO/packaging/windows/installer.nsi" >/dev/null ||
        fail "without administrator rights: makensis could not build the installer for a user's account"
    expect_refusal "$limited" 3 "without administrator rights" "no administrator rights"
    check_nothing_of_ours "without administrator rights"

    echo
    echo "windows installer: $(wc -l <"$WORK/passed") checks passed"
}

# The installer tests that load a module from the given path and process
# audio with it, through each format's entry point.
HARNESS_TESTS='ClapEntry.ReportsVersionAndOnlyThePluginFactory:ClapProcess.AppliesParameterEventsBeforeTheBlockWhateverTheirTime:Vst3Factory.DescribesBothClassesInAllThreeForms:Vst3Process.AppliesTheFirstPointBeforeAndTheLastPointAfterTheBlock'
HARNESS_TEST_COUNT=4

if [[ ${1-} == --in-namespace ]]; then
    in_namespace "$2"
    exit 0
fi

if [[ $# -ne 3 ]]; then
    echo "usage: $0 SETUP_EXE WINDOWS_DIST_DIR HOST_HARNESS_EXE" >&2
    exit 2
fi
[[ $(id -u) -eq 0 ]] || fail "run as root: the full disk and the read-only folder are mounts"
SETUP_EXE=$(realpath "$1")
WINDOWS_DIST_DIR=$(realpath "$2")
HOST_HARNESS_EXE=$(realpath "$3")
[[ -f $SETUP_EXE ]] || fail "no installer $1"
[[ -f $WINDOWS_DIST_DIR/$NAME.clap && -d $WINDOWS_DIST_DIR/$NAME.vst3 ]] || fail "no Windows modules in $2"
[[ -f $HOST_HARNESS_EXE ]] || fail "no host harness $3"
VERSION=$(basename "$SETUP_EXE" | sed -n "s/^$NAME-\(.*\)-windows-x64-setup\.exe\$/\1/p")
[[ -n $VERSION ]] || fail "$1 is not named $NAME-<version>-windows-x64-setup.exe"

WINE64=${WINE64:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
WINESERVER=${WINESERVER:-$(command -v wineserver || echo "$(dirname "$WINE64")/wineserver")}
[[ -x $WINE64 && -x $WINESERVER ]] || fail "wine64 is not installed"

WORK=$(mktemp -d /tmp/kestro-installer-test.XXXXXX)
# HOME too: wine links the prefix's Documents and Desktop to the home folder.
export WINEPREFIX="$WORK/prefix" HOME="$WORK/home" WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
SCRIPT=$(realpath "$0")
REPO=$(cd "$(dirname "$SCRIPT")/../.." && pwd)
command -v wrestool >/dev/null || fail "wrestool is not installed (icoutils)"
export WORK SETUP_EXE WINDOWS_DIST_DIR VERSION WINE64 WINESERVER SCRIPT
export PROGRAMS="$WINEPREFIX/drive_c/Program Files" COMMON="$WINEPREFIX/drive_c/Program Files/Common Files"
export VST3_MODULE="$COMMON/VST3/$NAME.vst3/Contents/x86_64-win/$NAME.vst3" CLAP_MODULE="$COMMON/CLAP/$NAME.clap"
mkdir -p "$HOME"
# the prefix's wine server, then the prefix
trap '"$WINESERVER" -k 2>/dev/null || true; rm -rf "$WORK"' EXIT

main
