; OrbiskSetup.exe: installs orbisk.exe, the fonts it falls back on and their
; licences into the program files, and a Start-menu shortcut that starts
; Orbisk in the user's station folder, Documents\Orbisk, which it creates.
; Orbisk reads Config.xml and keeps Status\ and LastImage\ in the folder it is
; started in, so that folder is where a station's files live. Uninstalling
; removes the program and the shortcut and leaves the station folder as it is.
;
; Built by the orbisk_packages target (scripts/package-windows), which
; passes VERSION, PROGRAM_EXE (orbisk.exe as shipped), PROGRAM_DIR (the
; Windows build folder, with fonts\ and licences\), ICON and OUTFILE.

; A 64-bit installer for a 64-bit program (and Debian's Wine runs 64-bit
; programs only, without its 32-bit half).
Target amd64-unicode
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "x64.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Orbisk"

Name "Orbisk ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Orbisk"
RequestExecutionLevel admin
BrandingText "Orbisk ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "Orbisk"
VIAddVersionKey /LANG=0 "FileDescription" "Orbisk ${VERSION} setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_TITLE "$(FinishTitle)"
!define MUI_FINISHPAGE_TEXT "$(FinishText)"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The program speaks French; English for every other Windows language.
!insertmacro MUI_LANGUAGE "French"
!insertmacro MUI_LANGUAGE "English"

LangString FinishTitle ${LANG_FRENCH} "Orbisk est installé"
LangString FinishTitle ${LANG_ENGLISH} "Orbisk is installed"
LangString FinishText ${LANG_FRENCH} "Le dossier de la station est :$\r$\n$\r$\n$DOCUMENTS\Orbisk$\r$\n$\r$\nOrbisk y lit Config.xml et y range Status\ et LastImage\. Le raccourci « Orbisk » du menu Démarrer démarre Orbisk dans ce dossier. La désinstallation le laisse en place."
LangString FinishText ${LANG_ENGLISH} "Your station folder is:$\r$\n$\r$\n$DOCUMENTS\Orbisk$\r$\n$\r$\nOrbisk reads Config.xml there and keeps Status\ and LastImage\ there. The Start-menu shortcut $\"Orbisk$\" starts Orbisk in this folder. Uninstalling leaves it in place."

Function .onInit
  ${If} ${RunningX64}
    SetRegView 64
  ${Else}
    MessageBox MB_ICONSTOP "Orbisk needs 64-bit Windows." /SD IDOK
    Abort
  ${EndIf}
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Orbisk"
  ; The shortcut and the station folder belong to the user who installs.
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "${PROGRAM_EXE}"
  SetOutPath "$INSTDIR\fonts"
  File "${PROGRAM_DIR}\fonts\DejaVuSans.ttf"
  File "${PROGRAM_DIR}\fonts\DejaVuSans-Bold.ttf"
  File "${PROGRAM_DIR}\fonts\DejaVuSansMono.ttf"
  File "${PROGRAM_DIR}\fonts\NotoColorEmoji.ttf"
  SetOutPath "$INSTDIR\licences"
  File "${PROGRAM_DIR}\licences\DejaVu.txt"
  File "${PROGRAM_DIR}\licences\NotoColorEmoji.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$DOCUMENTS\Orbisk"
  ; A shortcut's working folder is the output folder when it is made.
  SetOutPath "$DOCUMENTS\Orbisk"
  CreateShortcut "$SMPROGRAMS\Orbisk.lnk" "$INSTDIR\orbisk.exe" "" "$INSTDIR\orbisk.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Orbisk"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\orbisk.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\uninstall.exe$\""
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\uninstall.exe$\" /S"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\Orbisk.lnk"
  Delete "$INSTDIR\orbisk.exe"
  Delete "$INSTDIR\fonts\DejaVuSans.ttf"
  Delete "$INSTDIR\fonts\DejaVuSans-Bold.ttf"
  Delete "$INSTDIR\fonts\DejaVuSansMono.ttf"
  Delete "$INSTDIR\fonts\NotoColorEmoji.ttf"
  RMDir "$INSTDIR\fonts"
  Delete "$INSTDIR\licences\DejaVu.txt"
  Delete "$INSTDIR\licences\NotoColorEmoji.txt"
  RMDir "$INSTDIR\licences"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; $DOCUMENTS\Orbisk, the station's Config.xml, pictures and archive, stays.
SectionEnd
