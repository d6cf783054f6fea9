; The setup program of ORV-Meshway: installs, upgrades and uninstalls the two programs, the
; service and the tray's sign-in entry. Built by scripts/package with makensis:
;
;   makensis -DVERSION=1.0.77 -DBINDIR=<folder of the programs> -DOUTFILE=<setup.exe>
;            [-DDRIVERDIR=<folder of TAP-Windows6 files>] installer/orvmesh.nsi
;
; BINDIR holds orvmesh.exe, orvmesh-tray.exe and orvmesh-setup-helper.exe. The setup accepts the
; switches the programs start it with: /VERYSILENT (no window at all), /SUPPRESSMSGBOXES (no
; message box; the default answer is taken), /NORESTART (it never restarts the machine anyway)
; and /RESTARTTRAY=1 (start the tray again in every session where it ran). Without switches it
; shows a plain wizard, in Russian for users whose interface language is Russian, else English.
; The uninstaller takes /VERYSILENT and /SUPPRESSMSGBOXES too, and /REMOVESETTINGS=1 to remove
; the settings folder, which it keeps otherwise.
;
; Exit codes: 0 done; 2 refused or cancelled (not an administrator, an older version over a newer
; one, files that stayed in use, a 32-bit system, another setup running).

Unicode true
Target amd64-unicode
RequestExecutionLevel admin
ManifestSupportedOS all
SetCompressor /SOLID lzma

!ifndef VERSION
  !error "give the version: -DVERSION=1.0.77"
!endif
!ifndef BINDIR
  !error "give the folder of the programs: -DBINDIR=<folder>"
!endif
!ifndef OUTFILE
  !define OUTFILE "orvmesh-setup-${VERSION}.exe"
!endif
; The four numbers of the version resource (1.0.77 -> 1.0.77.0); scripts/package gives them.
!ifndef VERSION4
  !define VERSION4 "${VERSION}.0"
!endif

!define PRODUCT "ORV-Meshway"
!define PUBLISHER "ORV"
!define SERVICE "ORVMeshway"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\ORV-Meshway"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "ORV-Meshway"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WordFunc.nsh"
!include "TextFunc.nsh"
!include "x64.nsh"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

Var Silent          ; 1 with /VERYSILENT
Var NoBoxes         ; 1 with /SUPPRESSMSGBOXES or /VERYSILENT
Var RestartTray     ; 1 with /RESTARTTRAY=1
Var RemoveSettings  ; uninstaller: 1 with /REMOVESETTINGS=1
Var Installed       ; the version installed before, empty on a first install
Var TraySessions    ; the sessions where the tray ran, as the helper printed them

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Russian"

LangString NotAdmin ${LANG_ENGLISH} "Installing ${PRODUCT} needs administrator rights."
LangString NotAdmin ${LANG_RUSSIAN} "Для установки ${PRODUCT} нужны права администратора."
LangString Not64 ${LANG_ENGLISH} "${PRODUCT} runs on 64-bit Windows only."
LangString Not64 ${LANG_RUSSIAN} "${PRODUCT} работает только в 64-разрядной Windows."
LangString Newer ${LANG_ENGLISH} "A newer version of ${PRODUCT} ($Installed) is already installed; this setup holds ${VERSION}."
LangString Newer ${LANG_RUSSIAN} "Уже установлена более новая версия ${PRODUCT} ($Installed); эта программа установки содержит ${VERSION}."
LangString InUse ${LANG_ENGLISH} "A file of ${PRODUCT} stayed in use and could not be replaced: $0"
LangString InUse ${LANG_RUSSIAN} "Файл ${PRODUCT} остался занят, его не удалось заменить: $0"
LangString ServiceFailed ${LANG_ENGLISH} "The service could not be registered or started: $0"
LangString ServiceFailed ${LANG_RUSSIAN} "Не удалось зарегистрировать или запустить службу: $0"
LangString SecProgram ${LANG_ENGLISH} "Programs, service and shortcuts"
LangString SecProgram ${LANG_RUSSIAN} "Программы, служба и ярлыки"
LangString SecSettings ${LANG_ENGLISH} "Settings (networks and their credentials)"
LangString SecSettings ${LANG_RUSSIAN} "Настройки (сети и их учётные данные)"

VIProductVersion "${VERSION4}"
VIFileVersion "${VERSION4}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "${PUBLISHER}"

; --- shared ---------------------------------------------------------------------------------------

; Reads the switches of the command line into the variables above.
!macro ReadSwitches un
Function ${un}ReadSwitches
  StrCpy $Silent 0
  StrCpy $NoBoxes 0
  StrCpy $RestartTray 0
  StrCpy $RemoveSettings 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/VERYSILENT" $R1
  ${IfNot} ${Errors}
    StrCpy $Silent 1
    StrCpy $NoBoxes 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/SUPPRESSMSGBOXES" $R1
  ${IfNot} ${Errors}
    StrCpy $NoBoxes 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/RESTARTTRAY=" $R1
  ${If} $R1 == "1"
    StrCpy $RestartTray 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/REMOVESETTINGS=" $R1
  ${If} $R1 == "1"
    StrCpy $RemoveSettings 1
  ${EndIf}
  ${If} ${Silent}
    StrCpy $Silent 1
    StrCpy $NoBoxes 1
  ${EndIf}
  ${If} $Silent == 1
    SetSilent silent
  ${EndIf}
  ; The tray's rule: Russian for every Russian interface language, else English.
  System::Call 'kernel32::GetUserDefaultUILanguage() i .r0'
  IntOp $0 $0 & 0x3FF
  ${If} $0 == 0x19
    StrCpy $LANGUAGE ${LANG_RUSSIAN}
  ${Else}
    StrCpy $LANGUAGE ${LANG_ENGLISH}
  ${EndIf}
FunctionEnd
!macroend
!insertmacro ReadSwitches ""
!insertmacro ReadSwitches "un."

; Tells a failure: a message box unless boxes are suppressed; always in the details and in the
; setup's log line on standard output (none for a GUI program, but kept for a debugger).
!macro Tell text
  DetailPrint "${text}"
  ${If} $NoBoxes != 1
    MessageBox MB_OK|MB_ICONSTOP "${text}" /SD IDOK
  ${EndIf}
!macroend

!macro Refuse text
  !insertmacro Tell "${text}"
  SetErrorLevel 2
  Quit
!macroend

; Stops the tray in every session (their sessions into $TraySessions) and the service, waiting for
; the service's process to end.
!macro StopEverything
  nsExec::ExecToStack '"$PLUGINSDIR\orvmesh-setup-helper.exe" stop-tray "$INSTDIR"'
  Pop $0
  Pop $1
  StrCpy $TraySessions ""
  ${If} $0 == 0
    ; "sessions: 1 3" and a line end
    StrCpy $TraySessions $1 "" 10
    ${TrimNewLines} $TraySessions $TraySessions
  ${EndIf}
  DetailPrint "tray sessions: $TraySessions"
  nsExec::ExecToLog '"$PLUGINSDIR\orvmesh-setup-helper.exe" stop-service'
  Pop $0
!macroend

; Places one file of BINDIR into $INSTDIR, retrying for a minute while the old one is in use.
!macro PlaceProgram name
  StrCpy $R8 0
  ${Do}
    ClearErrors
    SetOverwrite try
    File "${BINDIR}\${name}"
    ${IfNot} ${Errors}
      ${Break}
    ${EndIf}
    IntOp $R8 $R8 + 1
    ${If} $R8 >= 120
      StrCpy $0 "$INSTDIR\${name}"
      !insertmacro Refuse "$(InUse)"
    ${EndIf}
    Sleep 500
  ${Loop}
  SetOverwrite on
!macroend

; --- install --------------------------------------------------------------------------------------

Function .onInit
  Call ReadSwitches
  ; One setup at a time: a second one (the service asking again while the first still runs)
  ; leaves the work to the first.
  System::Call 'kernel32::CreateMutexW(p 0, i 0, w "Global\OrvMeshwaySetup") p .r0 ?e'
  Pop $1
  ${If} $1 == 183
    SetErrorLevel 2
    Quit
  ${EndIf}
  ${IfNot} ${RunningX64}
    !insertmacro Refuse "$(Not64)"
  ${EndIf}
  SetRegView 64
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    !insertmacro Refuse "$(NotAdmin)"
  ${EndIf}
  ; The installed version: the one the installed client carries, else the uninstall entry's.
  StrCpy $Installed ""
  ${If} ${FileExists} "$INSTDIR\orvmesh.exe"
    GetDLLVersion "$INSTDIR\orvmesh.exe" $R0 $R1
    ${IfNot} ${Errors}
      IntOp $R2 $R0 >> 16
      IntOp $R3 $R0 & 0xFFFF
      IntOp $R4 $R1 >> 16
      IntOp $R5 $R1 & 0xFFFF
      StrCpy $Installed "$R2.$R3.$R4.$R5"
    ${EndIf}
  ${EndIf}
  ${If} $Installed == ""
    ReadRegStr $Installed HKLM "${UNINSTALL_KEY}" "DisplayVersion"
  ${EndIf}
  ${If} $Installed != ""
    ${VersionCompare} "${VERSION4}" "$Installed" $R0
    ${If} $R0 == 2
      !insertmacro Refuse "$(Newer)"
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "Install"
  SetRegView 64
  SetShellVarContext all
  InitPluginsDir
  File "/oname=$PLUGINSDIR\orvmesh-setup-helper.exe" "${BINDIR}\orvmesh-setup-helper.exe"
  StrCpy $TraySessions ""
  ${If} $Installed != ""
    DetailPrint "upgrading $Installed to ${VERSION}"
    !insertmacro StopEverything
  ${EndIf}

  SetOutPath "$INSTDIR"
  !insertmacro PlaceProgram "orvmesh.exe"
  !insertmacro PlaceProgram "orvmesh-tray.exe"
!ifdef DRIVERDIR
  SetOutPath "$INSTDIR\driver"
  File /r "${DRIVERDIR}\*.*"
  SetOutPath "$INSTDIR"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The service: registered once, as "orvmesh -service install" does; an upgrade keeps the
  ; registration (and any -config in it) and starts it again.
  nsExec::ExecToStack '"$INSTDIR\orvmesh.exe" -service status'
  Pop $0
  Pop $1
  ${TrimNewLines} $1 $1
  ${If} $1 == "service ${SERVICE} is not installed"
    nsExec::ExecToStack '"$INSTDIR\orvmesh.exe" -service install'
    Pop $0
    Pop $1
    DetailPrint "$1"
    ${If} $0 != 0
      StrCpy $0 $1
      !insertmacro Tell "$(ServiceFailed)"
    ${EndIf}
  ${EndIf}
  nsExec::ExecToStack '"$INSTDIR\orvmesh.exe" -service start'
  Pop $0
  Pop $1
  DetailPrint "$1"
  ${If} $0 != 0
    StrCpy $0 $1
    !insertmacro Tell "$(ServiceFailed)"
  ${EndIf}

  ; Every user's sign-in starts the tray; the Start menu shows it.
  WriteRegStr HKLM "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\orvmesh-tray.exe" -installed'
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\orvmesh-tray.exe" "-show" \
    "$INSTDIR\orvmesh-tray.exe" 0

  ; "Apps & features".
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\orvmesh-tray.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /VERYSILENT'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  ; The tray again in every session where it ran. A tray that started this setup itself has
  ; closed before it was looked for: without sessions the helper starts it in the session of the
  ; user who started the setup (none when that is the service). A setup run by hand starts it
  ; there too.
  ${If} $RestartTray == 1
  ${OrIf} $Silent != 1
    nsExec::ExecToLog '"$PLUGINSDIR\orvmesh-setup-helper.exe" start-tray "$INSTDIR\orvmesh-tray.exe" $TraySessions'
    Pop $0
  ${EndIf}
  SetErrorLevel 0
SectionEnd

; --- uninstall ------------------------------------------------------------------------------------


Section "un.$(SecProgram)" SecUnProgram
  SectionIn RO
  SetRegView 64
  SetShellVarContext all
  InitPluginsDir
  File "/oname=$PLUGINSDIR\orvmesh-setup-helper.exe" "${BINDIR}\orvmesh-setup-helper.exe"
  !insertmacro StopEverything
  ${If} ${FileExists} "$INSTDIR\orvmesh.exe"
    ; What "orvmesh cleanup" does: the firewall rules and the old hosts-file block.
    nsExec::ExecToLog '"$INSTDIR\orvmesh.exe" cleanup'
    Pop $0
    nsExec::ExecToLog '"$INSTDIR\orvmesh.exe" -service uninstall'
    Pop $0
  ${EndIf}
  DeleteRegValue HKLM "${RUN_KEY}" "${RUN_VALUE}"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  ; Only what the setup placed: the folder may have been given files of the administrator's own.
  StrCpy $R8 0
  ${Do}
    ClearErrors
    Delete "$INSTDIR\orvmesh.exe"
    Delete "$INSTDIR\orvmesh-tray.exe"
    ${IfNot} ${Errors}
      ${Break}
    ${EndIf}
    IntOp $R8 $R8 + 1
    ${If} $R8 >= 60
      ${Break}
    ${EndIf}
    Sleep 500
  ${Loop}
  RMDir /r "$INSTDIR\driver"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.$(SecSettings)" SecUnSettings
  ; The settings folder is where the programs look for it: %ProgramData%\ORV-Meshway.
  ReadEnvStr $0 "ProgramData"
  ${If} $0 != ""
    RMDir /r "$0\${PRODUCT}"
  ${EndIf}
SectionEnd

Function un.onInit
  Call un.ReadSwitches
  SetRegView 64
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    !insertmacro Refuse "$(NotAdmin)"
  ${EndIf}
  ${If} $RemoveSettings == 1
    SectionSetFlags ${SecUnSettings} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
