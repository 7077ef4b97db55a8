; The program shows nothing without the Microsoft Edge WebView2 Runtime (Evergreen), which a
; Windows 10 machine may lack. EnsureWebView2Runtime, called before any file is installed, finds it
; where Microsoft documents its registration, installs it when it is missing with Microsoft's
; Evergreen Bootstrapper (embedded when makensis is given WEBVIEW2_BOOTSTRAPPER, the file the
; release engineer downloaded from Microsoft). Where the runtime is still missing, the installer ends
; with exit status 2, having installed nothing, and says why (in a message box unless silent).
!define WEBVIEW2_CLIENT_KEY "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_PAGE "https://developer.microsoft.com/microsoft-edge/webview2/"

; $0: the installed runtime's version ("pv"), or "" when there is none. Per machine in both
; registry views (this installer is 64-bit: WOW6432Node is the 32-bit view), then per user; a
; value that is empty or "0.0.0.0" marks a runtime that is not there.
Function WebView2RuntimeVersion
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT_KEY}" "pv"
  ${IfThen} $0 == "0.0.0.0" ${|} StrCpy $0 "" ${|}
  ${If} $0 == ""
    ReadRegStr $0 HKLM "SOFTWARE\${WEBVIEW2_CLIENT_KEY}" "pv"
    ${IfThen} $0 == "0.0.0.0" ${|} StrCpy $0 "" ${|}
  ${EndIf}
  ${If} $0 == ""
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT_KEY}" "pv"
    ${IfThen} $0 == "0.0.0.0" ${|} StrCpy $0 "" ${|}
  ${EndIf}
FunctionEnd

Function EnsureWebView2Runtime
  Call WebView2RuntimeVersion
  ${IfThen} $0 != "" ${|} Return ${|}
!ifdef WEBVIEW2_BOOTSTRAPPER
  DetailPrint "Installing the Microsoft Edge WebView2 Runtime"
  InitPluginsDir
  File "/oname=$PLUGINSDIR\MicrosoftEdgeWebview2Setup.exe" "${WEBVIEW2_BOOTSTRAPPER}"
  ClearErrors
  ExecWait '"$PLUGINSDIR\MicrosoftEdgeWebview2Setup.exe" /silent /install' $1
  ${If} ${Errors}
    StrCpy $1 "not started"
  ${Else}
    IntFmt $1 "status 0x%08X" $1
  ${EndIf}
  Delete "$PLUGINSDIR\MicrosoftEdgeWebview2Setup.exe"
  ; Its exit status alone is not trusted: the runtime is there only once it is registered.
  Call WebView2RuntimeVersion
  ${IfThen} $0 != "" ${|} Return ${|}
  StrCpy $0 "The Microsoft Edge WebView2 Runtime, which ${PRODUCT_NAME} needs, could not be installed (Microsoft's installer: $1).$\r$\n$\r$\nInstall it from ${WEBVIEW2_PAGE} and run this installer again. Nothing has been installed."
!else
  StrCpy $0 "${PRODUCT_NAME} needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.$\r$\n$\r$\nInstall it with the Evergreen Bootstrapper from ${WEBVIEW2_PAGE} and run this installer again. Nothing has been installed."
!endif
  DetailPrint $0
  MessageBox MB_ICONSTOP $0 /SD IDOK
  SetErrorLevel 2
  Quit
FunctionEnd
