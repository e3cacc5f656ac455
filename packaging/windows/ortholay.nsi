; The Windows installer: Ortholay's command line for the current user or for
; all users (chosen on the first page, or /CurrentUser and /AllUsers with /S),
; a Start-menu entry with the icon that opens a command prompt where
; ortholay-cli is on the PATH, and an uninstaller that removes every file,
; folder, shortcut and registry value the installer made.
;
;   makensis -DVERSION=0.1.0 -DSTAGE=DIR -DOUTFILE=ortholay-0.1.0-setup.exe ortholay.nsi
;
; STAGE holds what is installed: bin\ortholay-cli.exe, share\proj\proj.db,
; ortholay.ico, README.md, LICENSE.txt. With -DWINDOW, the window too:
; bin\ortholay.exe, Qt's translations in translations\, and a Start-menu
; entry "Ortholay" that starts it.

; A 64-bit installer for the 64-bit program: it runs where the program can
; (and under a 64-bit-only Wine, which starts no 32-bit program).
Target amd64-unicode
SetCompressor /SOLID lzma

!define APP "Ortholay"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Ortholay"
!define SETTINGS_KEY "Software\Ortholay"

!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_MUI
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_USE_PROGRAMFILES64
!define MULTIUSER_INSTALLMODE_INSTDIR "${APP}"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_KEY "${SETTINGS_KEY}"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_VALUENAME "InstallMode"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_KEY "${SETTINGS_KEY}"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_VALUENAME "InstallDir"
!include MultiUser.nsh
!include MUI2.nsh

Name "${APP} ${VERSION}"
OutFile "${OUTFILE}"
!define MUI_ICON "${STAGE}\ortholay.ico"
!define MUI_UNICON "${STAGE}\ortholay.ico"

!insertmacro MULTIUSER_PAGE_INSTALLMODE
!insertmacro MUI_PAGE_LICENSE "${STAGE}\LICENSE.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "TradChinese"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${APP}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${APP} installer"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Copyright (c) 2026 The Ortholay developers, MIT License"

Function .onInit
  ; /D=FOLDER (already in $INSTDIR here) wins over the folder MULTIUSER_INIT
  ; picks for the mode (the recorded one, else the mode's default).
  StrCpy $0 $INSTDIR
  !insertmacro MULTIUSER_INIT
  ${If} $0 != ""
    StrCpy $INSTDIR $0
  ${EndIf}
FunctionEnd

; The topmost of the folders that installing into $INSTDIR makes (SetOutPath
; makes every missing parent), recorded for the uninstaller; a second install
; into the same folder makes none and keeps the first's record.
Var MadeFolder

Function un.onInit
  !insertmacro MULTIUSER_UNINIT
  ReadRegStr $MadeFolder SHCTX "${SETTINGS_KEY}" "MadeFolder"
FunctionEnd

Function RecordMadeFolders
  StrCpy $0 $INSTDIR
  StrCpy $MadeFolder ""
  ${DoUntil} ${FileExists} "$0\*.*"
    StrCpy $MadeFolder $0
    ${GetParent} $0 $0
    ${IfThen} $0 == "" ${|} ${ExitDo} ${|}
  ${Loop}
  ${If} $MadeFolder != ""
    WriteRegStr SHCTX "${SETTINGS_KEY}" "MadeFolder" $MadeFolder
  ${EndIf}
FunctionEnd

Section "Ortholay"
  Call RecordMadeFolders
  SetOutPath "$INSTDIR\bin"
  File "${STAGE}\bin\ortholay-cli.exe"
  SetOutPath "$INSTDIR\share\proj"
  File "${STAGE}\share\proj\proj.db"
!ifdef WINDOW
  SetOutPath "$INSTDIR\bin"
  File "${STAGE}\bin\ortholay.exe"
  SetOutPath "$INSTDIR\translations"
  File "${STAGE}\translations\qtbase_zh_TW.qm"
  File "${STAGE}\translations\qtbase_zh_CN.qm"
!endif
  SetOutPath "$INSTDIR"
  File "${STAGE}\ortholay.ico"
  File "${STAGE}\README.md"
  File "${STAGE}\LICENSE.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; A command prompt in the user's folder with ortholay-cli on its PATH.
  CreateDirectory "$SMPROGRAMS\${APP}"
  CreateShortcut "$SMPROGRAMS\${APP}\Ortholay command line.lnk" "$SYSDIR\cmd.exe" \
    '/k "set PATH=$INSTDIR\bin;%PATH%&& cd /d %USERPROFILE%&& ortholay-cli --version"' \
    "$INSTDIR\ortholay.ico" 0
!ifdef WINDOW
  CreateShortcut "$SMPROGRAMS\${APP}\Ortholay.lnk" "$INSTDIR\bin\ortholay.exe" "" \
    "$INSTDIR\ortholay.ico" 0
!endif
  CreateShortcut "$SMPROGRAMS\${APP}\Uninstall Ortholay.lnk" "$INSTDIR\uninstall.exe" "" \
    "$INSTDIR\ortholay.ico" 0

  WriteRegStr SHCTX "${SETTINGS_KEY}" "InstallMode" "$MultiUser.InstallMode"
  WriteRegStr SHCTX "${SETTINGS_KEY}" "InstallDir" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\ortholay.ico"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  ; Only what the installer put there: a folder the user chose that holds
  ; files of their own keeps them.
  Delete "$SMPROGRAMS\${APP}\Ortholay command line.lnk"
  Delete "$SMPROGRAMS\${APP}\Uninstall Ortholay.lnk"
  Delete "$SMPROGRAMS\${APP}\Ortholay.lnk"
  RMDir "$SMPROGRAMS\${APP}"
  Delete "$INSTDIR\bin\ortholay-cli.exe"
  Delete "$INSTDIR\bin\ortholay.exe"
  Delete "$INSTDIR\translations\qtbase_zh_TW.qm"
  Delete "$INSTDIR\translations\qtbase_zh_CN.qm"
  RMDir "$INSTDIR\translations"
  RMDir "$INSTDIR\bin"
  Delete "$INSTDIR\share\proj\proj.db"
  RMDir "$INSTDIR\share\proj"
  RMDir "$INSTDIR\share"
  Delete "$INSTDIR\ortholay.ico"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
  DeleteRegKey SHCTX "${SETTINGS_KEY}"
  ; What the window remembers (its folder, options, size) for the user who
  ; uninstalls, kept by Qt under Software\ortholay\ortholay.
  DeleteRegKey HKCU "Software\ortholay\ortholay"
  DeleteRegKey /ifempty HKCU "Software\ortholay"
  ; The folders the first install made above its own (the per-user programs
  ; folder, the parents of a /D= folder), each removed when empty, up to the
  ; topmost of them; and the per-user uninstall key a first per-user install
  ; made, when no other program is in it.
  ${If} $MadeFolder != ""
    StrLen $1 $MadeFolder
    StrCpy $2 $INSTDIR $1
    ${If} $2 == $MadeFolder
      StrCpy $0 $INSTDIR
      ${DoWhile} $0 != $MadeFolder
        ${un.GetParent} $0 $0
        ${IfThen} $0 == "" ${|} ${ExitDo} ${|}
        RMDir $0
      ${Loop}
    ${EndIf}
  ${EndIf}
  ${If} $MultiUser.InstallMode == CurrentUser
    DeleteRegKey /ifempty HKCU "Software\Microsoft\Windows\CurrentVersion\Uninstall"
  ${EndIf}
  ; This uninstaller runs as a copy in a folder of its own under %TEMP%
  ; (Windows cannot delete a running program), which Windows deletes at the
  ; next restart: the copy is marked so, and the folder, marked only before
  ; the copy, is marked again to go after it.
  ${If} $EXEDIR != $INSTDIR
    RMDir /REBOOTOK "$EXEDIR"
  ${EndIf}
SectionEnd
