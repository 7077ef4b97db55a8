; The per-user installer of the Windows program. makensis is given IDENTITY (a file the build
; writes with PRODUCT_NAME, PUBLISHER, IDENTIFIER and ICON), VERSION, FILES (the folder of
; vorla-desktop.exe and WebView2Loader.dll) and OUTFILE.
;
; Switches, as the program's update sends them: /S silent, /P passive (progress only, no
; questions), /R start the program afterwards, /UPDATE (over an existing install: the running
; program is asked to close and the files are replaced once it has ended; always in the installed
; folder), /ARGS followed by the program's launch arguments, already escaped for a command line,
; passed on as they stand (none holds a double quote, which NSIS's own parser cannot carry: the
; program leaves such arguments out).
;
; SIGN, when given, is the command that signs a file in place with Authenticode: the installer and
; the uninstaller it carries are signed with it (the uninstaller before it is packed).
!ifdef SIGN
  !finalize '"${SIGN}" "%1"' = 0
  !uninstfinalize '"${SIGN}" "%1"' = 0
!endif
!include "${IDENTITY}"
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh
!include "webview2_runtime.nsh"

!define EXE "vorla-desktop.exe"
!define DEFAULT_INSTDIR "$LOCALAPPDATA\Programs\${PRODUCT_NAME}"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"
; How long a running program is given to end before the installer gives up, in milliseconds
; (tests give a shorter time).
!ifndef CLOSE_TIMEOUT
  !define CLOSE_TIMEOUT 60000
!endif

Name "${PRODUCT_NAME}"
OutFile "${OUTFILE}"
InstallDir "${DEFAULT_INSTDIR}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
Icon "${ICON}"
UninstallIcon "${ICON}"
ShowInstDetails show
BrandingText "${PRODUCT_NAME} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT_NAME}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT_NAME} installer"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

Var Passive
Var Update
Var Relaunch
Var LaunchArgs

Page directory SkipUnlessInteractive
Page instfiles
UninstPage uninstConfirm un.SkipWhenSilent
UninstPage instfiles

; $0: the parameters. Sets $LaunchArgs to what follows the "/ARGS" switch and $1 to what precedes it.
Function SplitLaunchArgs
  StrCpy $1 $0
  StrCpy $LaunchArgs ""
  StrLen $R1 $0
  StrCpy $R0 0
  ${Do}
    ${IfThen} $R0 >= $R1 ${|} ${ExitDo} ${|}
    StrCpy $R2 $0 5 $R0
    IntOp $R3 $R0 + 5
    StrCpy $R4 $0 1 $R3
    IntOp $R5 $R0 - 1
    StrCpy $R6 " "
    ${IfThen} $R0 > 0 ${|} StrCpy $R6 $0 1 $R5 ${|}
    ; A switch of its own: at the start or after a blank, and followed by a blank or the end.
    StrCpy $R7 0
    ${If} $R2 S== "/ARGS"
    ${AndIf} $R6 == " "
      ${IfThen} $R4 == " " ${|} StrCpy $R7 1 ${|}
      ${IfThen} $R4 == "" ${|} StrCpy $R7 1 ${|}
    ${EndIf}
    ${If} $R7 = 1
      StrCpy $1 $0 $R0
      IntOp $R3 $R3 + 1
      StrCpy $LaunchArgs $0 "" $R3
      ${ExitDo}
    ${EndIf}
    IntOp $R0 $R0 + 1
  ${Loop}
FunctionEnd

Function .onInit
  ${GetParameters} $0
  Call SplitLaunchArgs
  ClearErrors
  ${GetOptionsS} $1 "/P" $2
  ${IfNot} ${Errors}
    StrCpy $Passive 1
    SetAutoClose true
  ${EndIf}
  ClearErrors
  ${GetOptionsS} $1 "/R" $2
  ${IfNot} ${Errors}
    StrCpy $Relaunch 1
  ${EndIf}
  ClearErrors
  ${GetOptionsS} $1 "/UPDATE" $2
  ${IfNot} ${Errors}
    StrCpy $Update 1
    Call UseInstalledFolder
  ${EndIf}
FunctionEnd

; An update replaces the installed program where it is: the folder recorded at its installation, or
; the default. A /D= on its command line is not taken: that command line carries launch arguments,
; which must not choose where the program goes (and every later install reuses the folder).
Function UseInstalledFolder
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 == ""
    StrCpy $0 "${DEFAULT_INSTDIR}"
  ${EndIf}
  StrCpy $INSTDIR $0
FunctionEnd

Function SkipUnlessInteractive
  ${If} $Passive == 1
  ${OrIf} $Update == 1
    Abort
  ${EndIf}
FunctionEnd

; Asks a running copy of the program to close (each of its windows gets WM_CLOSE) and waits until
; its process has ended. Gives up, changing nothing, when it has not ended in time.
Function CloseRunningProgram
  ; The single-instance mutex exists while a copy runs.
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${IDENTIFIER}-sim") p .r0'
  ${If} $0 P= 0
    Return
  ${EndIf}
  DetailPrint "Closing the running ${PRODUCT_NAME}"
  FindWindow $1 "${IDENTIFIER}-sic" "${IDENTIFIER}-siw"
  StrCpy $2 0
  ${If} $1 P<> 0
    System::Call 'user32::GetWindowThreadProcessId(p r1, *i 0 r2)'
  ${EndIf}
  StrCpy $4 0
  ${If} $2 <> 0
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r2) p .r4'
    StrCpy $3 0
    ${Do}
      FindWindow $3 "VorlaWindow" "" "" $3
      ${IfThen} $3 P= 0 ${|} ${ExitDo} ${|}
      System::Call 'user32::GetWindowThreadProcessId(p r3, *i 0 r5)'
      ${If} $5 = $2
        System::Call 'user32::PostMessageW(p r3, i ${WM_CLOSE}, p 0, p 0)'
      ${EndIf}
    ${Loop}
  ${EndIf}
  ; Ended: its process handle is signalled; a copy still starting or ending is known only by
  ; the mutex, which is let go (or abandoned) when it ends.
  ${If} $4 P<> 0
    System::Call 'kernel32::WaitForSingleObject(p r4, i ${CLOSE_TIMEOUT}) i .r6'
    System::Call 'kernel32::CloseHandle(p r4)'
  ${Else}
    System::Call 'kernel32::WaitForSingleObject(p r0, i ${CLOSE_TIMEOUT}) i .r6'
    ${If} $6 = 0
    ${OrIf} $6 = 0x80
      System::Call 'kernel32::ReleaseMutex(p r0)'
      StrCpy $6 0
    ${EndIf}
  ${EndIf}
  System::Call 'kernel32::CloseHandle(p r0)'
  ${If} $6 <> 0
    MessageBox MB_ICONSTOP "${PRODUCT_NAME} is still running. Close it and run this installer again." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
FunctionEnd

; Moves $INSTDIR\$0 aside into .previous (when it exists). Sets the error flag on failure.
!macro MoveAside name
  ${If} ${FileExists} "$INSTDIR\${name}"
    Rename "$INSTDIR\${name}" "$INSTDIR\.previous\${name}"
  ${EndIf}
!macroend
!macro PutBack name
  ${If} ${FileExists} "$INSTDIR\.previous\${name}"
    Delete "$INSTDIR\${name}"
    Rename "$INSTDIR\.previous\${name}" "$INSTDIR\${name}"
  ${EndIf}
!macroend

; Puts the staged files in place all together: the old ones are moved aside first, and on any
; failure they come back, so the folder holds the old release or the new one, never a mix.
Function SwapIn
  RMDir /r "$INSTDIR\.previous"
  CreateDirectory "$INSTDIR\.previous"
  ; Testing the error flag clears it: the outcome is kept in $0.
  StrCpy $0 0
  ClearErrors
  !insertmacro MoveAside "${EXE}"
  !insertmacro MoveAside "WebView2Loader.dll"
  !insertmacro MoveAside "uninstall.exe"
  ${If} ${Errors}
    StrCpy $0 1
  ${Else}
    Rename "$INSTDIR\.staging\${EXE}" "$INSTDIR\${EXE}"
    Rename "$INSTDIR\.staging\WebView2Loader.dll" "$INSTDIR\WebView2Loader.dll"
    Rename "$INSTDIR\.staging\uninstall.exe" "$INSTDIR\uninstall.exe"
    ${IfThen} ${Errors} ${|} StrCpy $0 1 ${|}
  ${EndIf}
  ${If} $0 = 1
    !insertmacro PutBack "${EXE}"
    !insertmacro PutBack "WebView2Loader.dll"
    !insertmacro PutBack "uninstall.exe"
    RMDir /r "$INSTDIR\.staging"
    ; Only when empty: an old file that could not be put back is not thrown away.
    RMDir "$INSTDIR\.previous"
    MessageBox MB_ICONSTOP "The files of ${PRODUCT_NAME} in $INSTDIR could not be replaced; the installed release is unchanged." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  RMDir /r "$INSTDIR\.staging"
  ; A file still in use is left for the next installation to remove.
  RMDir /r "$INSTDIR\.previous"
FunctionEnd

; Gives the shortcut $0 the AppUserModelID that the program's notifications are filed under.
Function SetAppUserModelId
  System::Call 'ole32::CoCreateInstance(g "{00021401-0000-0000-C000-000000000046}", p 0, i 1, g "{000214F9-0000-0000-C000-000000000046}", *p .r1) i .r2'
  ${If} $2 <> 0
    DetailPrint "Cannot open the shortcut $0 ($2)"
    Return
  ${EndIf}
  System::Call '$1->0(g "{0000010b-0000-0000-C000-000000000046}", *p .r3) i .r2'
  ${If} $2 = 0
    System::Call '$3->5(w r0, i 2) i .r2'
    System::Call '$1->0(g "{886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99}", *p .r4) i .r5'
    ${If} $2 = 0
    ${AndIf} $5 = 0
      ; PROPERTYKEY PKEY_AppUserModel_ID and a PROPVARIANT of type VT_LPWSTR.
      System::Call '*(g "{9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}", i 5) p .r6'
      System::Call '*(&i2 31, &i2 0, &i2 0, &i2 0, w "${IDENTIFIER}", p 0) p .r7'
      System::Call '$4->6(p r6, p r7) i .r2'
      ${If} $2 = 0
        System::Call '$4->7() i .r2'
      ${EndIf}
      ${If} $2 = 0
        System::Call '$3->6(w r0, i 1) i .r2'
      ${EndIf}
      System::Free $6
      System::Free $7
      System::Call '$4->2()'
    ${EndIf}
    ${If} $2 <> 0
      DetailPrint "Cannot set the AppUserModelID of $0 ($2)"
    ${EndIf}
    System::Call '$3->2()'
  ${EndIf}
  System::Call '$1->2()'
FunctionEnd

Section "${PRODUCT_NAME}"
  SetShellVarContext current
  Call EnsureWebView2Runtime
  CreateDirectory "$INSTDIR"
  RMDir /r "$INSTDIR\.staging"
  SetOutPath "$INSTDIR\.staging"
  File "${FILES}\${EXE}"
  File "${FILES}\WebView2Loader.dll"
  WriteUninstaller "$INSTDIR\.staging\uninstall.exe"
  ; Out of the staging folder, so that it can go.
  SetOutPath "$INSTDIR"
  Call CloseRunningProgram
  Call SwapIn

  CreateShortcut "$SMPROGRAMS\${PRODUCT_NAME}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
  StrCpy $0 "$SMPROGRAMS\${PRODUCT_NAME}.lnk"
  Call SetAppUserModelId

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${EXE}",0'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  ${If} $Relaunch == 1
    Exec '"$INSTDIR\${EXE}" $LaunchArgs'
  ${EndIf}
SectionEnd

Function un.SkipWhenSilent
  ${IfThen} ${Silent} ${|} Abort ${|}
FunctionEnd

Function un.onInit
  ${IfThen} ${Silent} ${|} SetAutoClose true ${|}
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\${PRODUCT_NAME}.lnk"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\uninstall.exe"
  RMDir /r "$INSTDIR\.staging"
  RMDir /r "$INSTDIR\.previous"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The link scheme the program registered, when it still leads to this copy.
  ReadRegStr $0 HKCU "Software\Classes\${SCHEME}\shell\open\command" ""
  ${If} $0 == '"$INSTDIR\${EXE}" "%1"'
    DeleteRegKey HKCU "Software\Classes\${SCHEME}"
  ${EndIf}
SectionEnd
