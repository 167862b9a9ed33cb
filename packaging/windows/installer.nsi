; Tarvane Kestro: the Windows installer.
;
;   makensis -V2 -INPUTCHARSET UTF8 -DVERSION=0.1.1 -DSTAGE=/abs/stage/dir \
;            -DIMAGES=/abs/images/dir \
;            -DOUTFILE=/abs/out/Tarvane-Kestro-0.1.1-windows-x64-setup.exe installer.nsi
;
; STAGE holds Tarvane-Kestro.vst3/ (the whole bundle), Tarvane-Kestro.clap,
; LICENSE.txt and README.txt. IMAGES holds the icon and the pictures that
; make-images.sh (beside this file) makes from the mark. The installer is for 64-bit Windows, per machine:
;
;   C:\Program Files\Common Files\VST3\Tarvane-Kestro.vst3\   the VST3 bundle
;   C:\Program Files\Common Files\CLAP\Tarvane-Kestro.clap     the CLAP module
;   C:\Program Files\Tarvane\Kestro\                          uninstaller, licence, read-me
;
; Every file is first written next to its place as "<name>.partial" and renamed
; into place only once all of them are completely written, so a disk that fills
; up or a folder that cannot be written leaves no half-written module behind,
; and an earlier installation stays as it was. Installing over an earlier
; installation replaces its files.
;
; Exit codes (of /S runs especially):
;   0  installed
;   2  a file could not be written or put in place: the installation
;      stopped and took its ".partial" files away
;   3  not run with administrator rights
;   4  not 64-bit Windows
;
; The same inputs give the same bytes: makensis embeds no build time, and with
; SetDateSave off no file times either.

; A 64-bit program, like the plug-ins it installs: 32-bit Windows does not
; start it at all ("This app can't run on your PC"), and it runs under a plain
; 64-bit wine for the release test. With the 32-bit stub (Target
; x86-unicode), the RunningX64 check below says so instead.
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma
RequestExecutionLevel admin
; The installed files get the time of their installation: the installer holds
; no file times, so its bytes depend on the files' contents only.
SetDateSave off

!ifndef VERSION
  !error "define VERSION, STAGE and OUTFILE: -DVERSION=0.1.1 -DSTAGE=/abs/stage -DOUTFILE=/abs/setup.exe"
!endif
!ifndef STAGE
  !error "define VERSION, STAGE and OUTFILE: -DVERSION=0.1.1 -DSTAGE=/abs/stage -DOUTFILE=/abs/setup.exe"
!endif
!ifndef OUTFILE
  !error "define VERSION, STAGE and OUTFILE: -DVERSION=0.1.1 -DSTAGE=/abs/stage -DOUTFILE=/abs/setup.exe"
!endif
!ifndef IMAGES
  !error "define IMAGES, the folder packaging/windows/make-images.sh wrote: -DIMAGES=/abs/images"
!endif

!define PRODUCT "Tarvane Kestro"
!define PUBLISHER "Tarvane"
!define MODULE "Tarvane-Kestro"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define UNINSTALLER "Uninstall.exe"

; Where the files go: the 64-bit Common Files and Program Files folders, and
; the 64-bit view of the registry (SetRegView 64), whichever stub is used.
!define VST3_DIR "$COMMONFILES64\VST3"
!define VST3_BUNDLE "${VST3_DIR}\${MODULE}.vst3"
!define VST3_BINARY_DIR "${VST3_BUNDLE}\Contents\x86_64-win"
!define VST3_BINARY "${VST3_BINARY_DIR}\${MODULE}.vst3"
!define CLAP_DIR "$COMMONFILES64\CLAP"
!define CLAP_FILE "${CLAP_DIR}\${MODULE}.clap"
!define VENDOR_DIR "$PROGRAMFILES64\${PUBLISHER}"

; The staged files this script installs; the release test compares every file
; of the built modules with the installed copies, so a file added to the bundle
; and not listed here does not go unnoticed.
!define STAGED_VST3 "${STAGE}/${MODULE}.vst3/Contents/x86_64-win/${MODULE}.vst3"
!define STAGED_CLAP "${STAGE}/${MODULE}.clap"
!define STAGED_LICENCE "${STAGE}/LICENSE.txt"
!define STAGED_README "${STAGE}/README.txt"
!if ! /FileExists "${STAGED_VST3}"
  !error "missing ${STAGED_VST3}"
!endif
!if ! /FileExists "${STAGED_CLAP}"
  !error "missing ${STAGED_CLAP}"
!endif
!if ! /FileExists "${STAGED_LICENCE}"
  !error "missing ${STAGED_LICENCE}"
!endif
!if ! /FileExists "${STAGED_README}"
  !error "missing ${STAGED_README}"
!endif

; The icon and the pictures: the mark, in the editor's colours.
!define ICON_FILE "${IMAGES}/kestro.ico"
!define WELCOME_BITMAP "${IMAGES}/welcome.bmp"
!define HEADER_BITMAP "${IMAGES}/header.bmp"
!if ! /FileExists "${ICON_FILE}"
  !error "missing ${ICON_FILE} (packaging/windows/make-images.sh makes it)"
!endif
!if ! /FileExists "${WELCOME_BITMAP}"
  !error "missing ${WELCOME_BITMAP} (packaging/windows/make-images.sh makes it)"
!endif
!if ! /FileExists "${HEADER_BITMAP}"
  !error "missing ${HEADER_BITMAP} (packaging/windows/make-images.sh makes it)"
!endif

; The four numbers of the file version: 0.1.1 or 0.1.1-rc1 gives 0.1.1.0.
!searchparse /noerrors "${VERSION}-" "" VERSION_MAJOR "." VERSION_MINOR "." VERSION_PATCH "-"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PUBLISHER}\Kestro"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show
; A module that cannot be written is never skipped: the choice is to retry or
; to cancel the installation (which a silent installation does at once).
AllowSkipFiles off

!include MUI2.nsh
!include LogicLib.nsh
!include x64.nsh

; The licence page shows LICENSE.txt. makensis reads a text file without a
; byte order mark in the language's ANSI code page, so the page gets a copy
; marked as UTF-8 (the names in the third-party notices are UTF-8), with
; Windows line ends; the installed LICENSE.txt is the staged file as it is.
; (makensis turns every backslash of a !system command into a slash, so the
; copy is made with awk's sprintf rather than escapes.)
!tempfile LICENCE_PAGE
!system `LC_ALL=C awk 'BEGIN { cr = sprintf("%c", 13); bom = sprintf("%c%c%c", 239, 187, 191); printf "%s", bom } NR == 1 && substr($0, 1, 3) == bom { $0 = substr($0, 4) } { sub(cr "$", ""); printf "%s%s%c", $0, cr, 10 }' '${STAGED_LICENCE}' > '${LICENCE_PAGE}'` = 0

!define MUI_ICON "${ICON_FILE}"
!define MUI_UNICON "${ICON_FILE}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WELCOME_BITMAP}"
!define MUI_HEADERIMAGE
!define MUI_HEADERIMAGE_RIGHT
!define MUI_HEADERIMAGE_BITMAP "${HEADER_BITMAP}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${LICENCE_PAGE}"
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE ComponentsLeave
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\README.txt"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"
!delfile "${LICENCE_PAGE}"

VIProductVersion "${VERSION_MAJOR}.${VERSION_MINOR}.${VERSION_PATCH}.0"
VIFileVersion "${VERSION_MAJOR}.${VERSION_MINOR}.${VERSION_PATCH}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "${PUBLISHER}, ISC licence"

; The shared folders this run created (1) or found (0): a failed installation
; removes only those it created, and only when they are empty.
Var CreatedVst3Dir
Var CreatedClapDir
Var CreatedVendorDir
Var SizeBytes

; ---------------------------------------------------------------------------
; Start-up checks

!macro RefuseToStart CODE MESSAGE
  MessageBox MB_OK|MB_ICONSTOP "${MESSAGE}" /SD IDOK
  SetErrorLevel ${CODE}
  Quit
!macroend

!macro StartUpChecks
  SetRegView 64
  ${IfNot} ${RunningX64}
    !insertmacro RefuseToStart 4 "${PRODUCT} is a 64-bit plug-in and needs 64-bit Windows. Nothing was installed or removed."
  ${EndIf}
!ifdef KESTRO_TEST_ACCOUNT_TYPE
  ; a test build: wine, where the release tests run, gives every program
  ; administrator rights, so the refusal is tested with the account's type given
  StrCpy $0 "${KESTRO_TEST_ACCOUNT_TYPE}"
!else
  UserInfo::GetAccountType
  Pop $0
!endif
  ${If} $0 != "Admin"
    !insertmacro RefuseToStart 3 "${PRODUCT} is installed for every user of this computer, into the Program Files folder, which needs administrator rights. Run this program again as an administrator. Nothing was installed or removed."
  ${EndIf}
!macroend

Function .onInit
  !insertmacro StartUpChecks
  ; The locations are fixed (hosts look for plug-ins in the Common Files
  ; folders): there is no folder page, and /D= is not followed.
  StrCpy $INSTDIR "$PROGRAMFILES64\${PUBLISHER}\Kestro"
FunctionEnd

; ---------------------------------------------------------------------------
; Writing the files: first every file under its ".partial" name...

Function NoteDir  ; directory -> 1 if this run creates it, 0 if it is there
  Exch $0
  ${If} ${FileExists} "$0\*.*"
    StrCpy $0 0
  ${Else}
    StrCpy $0 1
  ${EndIf}
  Exch $0
FunctionEnd

!macro NoteDir DIR VAR
  Push "${DIR}"
  Call NoteDir
  Pop ${VAR}
!macroend

!macro Fail MESSAGE
  MessageBox MB_OK|MB_ICONSTOP "${MESSAGE}" /SD IDOK
  Abort "${MESSAGE}"
!macroend

; SOURCE on this machine -> TARGET.partial on the user's
!macro Stage SOURCE TARGET DIR
  ClearErrors
  CreateDirectory "${DIR}"
  File "/oname=${TARGET}.partial" "${SOURCE}"
  ${If} ${Errors}
    !insertmacro Fail "Could not write ${TARGET}.partial. Check that the disk has room and that the folder can be written, then run the installer again. Nothing was installed or changed."
  ${EndIf}
!macroend

; Before anything is written: which shared folders are there already.
Section "-Look"
  !insertmacro NoteDir "${VST3_DIR}" $CreatedVst3Dir
  !insertmacro NoteDir "${CLAP_DIR}" $CreatedClapDir
  !insertmacro NoteDir "${VENDOR_DIR}" $CreatedVendorDir
SectionEnd

Section "VST3 plug-in" SectionVst3
  !insertmacro Stage "${STAGED_VST3}" "${VST3_BINARY}" "${VST3_BINARY_DIR}"
SectionEnd

Section "CLAP plug-in" SectionClap
  !insertmacro Stage "${STAGED_CLAP}" "${CLAP_FILE}" "${CLAP_DIR}"
SectionEnd

Section "-Licence, read-me and uninstaller"
  !insertmacro Stage "${STAGED_LICENCE}" "$INSTDIR\LICENSE.txt" "$INSTDIR"
  !insertmacro Stage "${STAGED_README}" "$INSTDIR\README.txt" "$INSTDIR"
  ClearErrors
  WriteUninstaller "$INSTDIR\${UNINSTALLER}.partial"
  ${If} ${Errors}
    !insertmacro Fail "Could not write $INSTDIR\${UNINSTALLER}.partial. Check that the disk has room, then run the installer again. Nothing was installed or changed."
  ${EndIf}
SectionEnd

; ... then, with all of them written, each in place of the earlier file.

; A module that a running host has loaded cannot be replaced; look before
; touching any file, so that an installation is either done or not started.
!macro RefuseIfInUse FILE
  ${If} ${FileExists} "${FILE}"
    ClearErrors
    FileOpen $0 "${FILE}" a
    ${If} ${Errors}
      !insertmacro Fail "${FILE} is in use. Close the programs that use ${PRODUCT} (your audio host), then try again. Nothing was changed."
    ${EndIf}
    FileClose $0
  ${EndIf}
!macroend

!macro Commit TARGET
  ClearErrors
  Delete "${TARGET}"
  Rename "${TARGET}.partial" "${TARGET}"
  ${If} ${Errors}
    !insertmacro Fail "Could not put ${TARGET} in place. Run the installer again."
  ${EndIf}
!macroend

Function AddSize  ; file -> adds its size to $SizeBytes
  Exch $0
  Push $1
  ClearErrors
  FileOpen $1 "$0" r
  ${IfNot} ${Errors}
    FileSeek $1 0 END $0
    FileClose $1
    IntOp $SizeBytes $SizeBytes + $0
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

!macro AddSize FILE
  Push "${FILE}"
  Call AddSize
!macroend

Section "-Put in place"
  ${If} ${SectionIsSelected} ${SectionVst3}
    !insertmacro RefuseIfInUse "${VST3_BINARY}"
  ${EndIf}
  ${If} ${SectionIsSelected} ${SectionClap}
    !insertmacro RefuseIfInUse "${CLAP_FILE}"
  ${EndIf}

  ${If} ${SectionIsSelected} ${SectionVst3}
    !insertmacro Commit "${VST3_BINARY}"
    DetailPrint "Installed ${VST3_BUNDLE}"
  ${EndIf}
  ${If} ${SectionIsSelected} ${SectionClap}
    !insertmacro Commit "${CLAP_FILE}"
    DetailPrint "Installed ${CLAP_FILE}"
  ${EndIf}
  !insertmacro Commit "$INSTDIR\LICENSE.txt"
  !insertmacro Commit "$INSTDIR\README.txt"
  !insertmacro Commit "$INSTDIR\${UNINSTALLER}"

  ; The size of what is installed now (the other format may remain from an
  ; earlier installation), in KB, for Apps & features.
  StrCpy $SizeBytes 0
  !insertmacro AddSize "${VST3_BINARY}"
  !insertmacro AddSize "${CLAP_FILE}"
  !insertmacro AddSize "$INSTDIR\LICENSE.txt"
  !insertmacro AddSize "$INSTDIR\README.txt"
  !insertmacro AddSize "$INSTDIR\${UNINSTALLER}"
  IntOp $0 $SizeBytes + 1023
  IntOp $0 $0 / 1024

  ClearErrors
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${UNINSTALLER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${If} ${Errors}
    !insertmacro Fail "The plug-ins are installed, but the uninstaller could not be registered."
  ${EndIf}
SectionEnd

; The components page: at least one format.
Function ComponentsLeave
  ${IfNot} ${SectionIsSelected} ${SectionVst3}
  ${AndIfNot} ${SectionIsSelected} ${SectionClap}
    MessageBox MB_OK|MB_ICONEXCLAMATION "Choose VST3, CLAP or both."
    Abort
  ${EndIf}
FunctionEnd

; A failed installation (the messages above, a write that fails half-way
; through, a cancelled retry) takes away its ".partial" files and the folders
; it made that are still empty; the files of an earlier installation stay.
Function .onInstFailed
  Delete "${VST3_BINARY}.partial"
  Delete "${CLAP_FILE}.partial"
  Delete "$INSTDIR\LICENSE.txt.partial"
  Delete "$INSTDIR\README.txt.partial"
  Delete "$INSTDIR\${UNINSTALLER}.partial"
  RMDir "${VST3_BINARY_DIR}"
  RMDir "${VST3_BUNDLE}\Contents"
  RMDir "${VST3_BUNDLE}"
  RMDir "$INSTDIR"
  ${If} $CreatedVst3Dir == 1
    RMDir "${VST3_DIR}"
  ${EndIf}
  ${If} $CreatedClapDir == 1
    RMDir "${CLAP_DIR}"
  ${EndIf}
  ${If} $CreatedVendorDir == 1
    RMDir "${VENDOR_DIR}"
  ${EndIf}
  SetErrorLevel 2
FunctionEnd

; ---------------------------------------------------------------------------
; The uninstaller: the installed files, the folders that held only them, and
; the registry entry. The user's presets (Documents\VST3 Presets) and anything
; else in the VST3 and CLAP folders stay; those two folders go only if empty.

Function un.onInit
  !insertmacro StartUpChecks
FunctionEnd

Section "Uninstall"
  !insertmacro RefuseIfInUse "${VST3_BINARY}"
  !insertmacro RefuseIfInUse "${CLAP_FILE}"

  ClearErrors
  Delete "${VST3_BINARY}"
  Delete "${CLAP_FILE}"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\README.txt"
  ${If} ${Errors}
    ; the registry entry stays, so that the uninstaller can be run again
    MessageBox MB_OK|MB_ICONSTOP "Some files of ${PRODUCT} could not be removed. Close your audio host and run the uninstaller again." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  RMDir "${VST3_BINARY_DIR}"
  RMDir "${VST3_BUNDLE}\Contents"
  RMDir "${VST3_BUNDLE}"
  RMDir "${VST3_DIR}"
  RMDir "${CLAP_DIR}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  ; Started as Windows starts it, the uninstaller runs from a copy in the
  ; temporary folder and removes itself and its folder here. Run in place
  ; (with _?=), it cannot: both go at the next restart.
  Delete /REBOOTOK "$INSTDIR\${UNINSTALLER}"
  RMDir /REBOOTOK "$INSTDIR"
  ${If} ${RebootFlag}
    RMDir /REBOOTOK "${VENDOR_DIR}"
  ${Else}
    RMDir "${VENDOR_DIR}"
  ${EndIf}
SectionEnd
