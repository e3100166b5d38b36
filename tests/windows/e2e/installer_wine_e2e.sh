#!/usr/bin/env bash
# The installer under Wine: OrbiskSetup.exe /S puts orbisk.exe, its fonts and
# their licences in the program files and a Start-menu shortcut to it whose
# working folder is the user's station folder, Documents\Orbisk, which it
# creates; uninstall.exe /S removes the program and the shortcut and leaves
# the station folder with what it holds. The portable zip holds the same
# program files.
#
# Usage: installer_wine_e2e.sh PACKAGES_DIR (OrbiskSetup.exe and the zip).
set -euo pipefail
packages="$(realpath "$1")"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/support/wine_session.sh"
setup="$packages/OrbiskSetup.exe"
[ -f "$setup" ] || fail "no $setup"

enter_scratch_home
wine_idle

# Wine links the prefix user's Documents to the Linux home folder: for this
# run it becomes a folder inside the prefix, so nothing lands outside it.
users="$WINEPREFIX/drive_c/users"
user_dir=""
for candidate in "$users"/*; do
  if [ -L "$candidate/Documents" ] || [ -d "$candidate/Documents" ]; then
    [ "$(basename "$candidate")" = "Public" ] && continue
    user_dir="$candidate"
    break
  fi
done
[ -n "$user_dir" ] || fail "no user folder in the prefix"
if [ -L "$user_dir/Documents" ]; then rm "$user_dir/Documents"; mkdir "$user_dir/Documents"; fi
user="$(basename "$user_dir")"

WINE_RUN_SECONDS=120 "$wine_run" "$setup" /S || fail "the silent install failed (status $?)"
program_dir="$WINEPREFIX/drive_c/Program Files/Orbisk"
for file in orbisk.exe uninstall.exe fonts/DejaVuSans.ttf fonts/DejaVuSans-Bold.ttf fonts/DejaVuSansMono.ttf \
    fonts/NotoColorEmoji.ttf licences/DejaVu.txt licences/NotoColorEmoji.txt; do
  [ -f "$program_dir/$file" ] || fail "not installed: $file"
done
station="$user_dir/Documents/Orbisk"
[ -d "$station" ] || fail "the station folder $station was not made"
shortcut="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Orbisk.lnk"
[ -f "$shortcut" ] || fail "no Start-menu shortcut"
link="$(/usr/bin/python3 "$here/support/shell_link.py" "$shortcut")"
target="$(sed -n 's/^target=//p' <<<"$link")"
working_dir="$(sed -n 's/^working_dir=//p' <<<"$link")"
icon="$(sed -n 's/^icon=//p' <<<"$link")"
[ "${target,,}" = 'c:\program files\orbisk\orbisk.exe' ] || fail "the shortcut points to '$target'"
[ "${working_dir,,}" = "c:\\users\\${user,,}\\documents\\orbisk" ] || fail "the shortcut works in '$working_dir'"
# Its icon is the program's own (the resource the window test checks).
[ "${icon,,}" = "${target,,}" ] || fail "the shortcut's icon comes from '$icon'"
echo "installed; shortcut to $target, working in $working_dir, icon from $icon"

# The station's own file, which uninstalling must leave.
echo '<Config />' >"$station/Config.xml"
WINE_RUN_SECONDS=60 "$wine_run" "$program_dir/uninstall.exe" /S || fail "the silent uninstall failed"
# The uninstaller runs on from a copy of itself in the temporary folder.
uninstalled() { [ ! -e "$program_dir" ] && [ ! -e "$shortcut" ]; }
poll_until 300 uninstalled || true
[ ! -e "$program_dir" ] || fail "the program folder is still there: $(ls -R "$program_dir")"
[ ! -e "$shortcut" ] || fail "the shortcut is still there"
[ -f "$station/Config.xml" ] || fail "uninstalling took the station folder's Config.xml"
echo "uninstalled; the station folder and its Config.xml stay"

# The portable zip: the same program files under Orbisk/.
listing="$(unzip -Z1 "$packages"/Orbisk-*-windows-x64.zip)"
for file in orbisk.exe fonts/DejaVuSans.ttf fonts/DejaVuSans-Bold.ttf fonts/DejaVuSansMono.ttf \
    fonts/NotoColorEmoji.ttf licences/DejaVu.txt licences/NotoColorEmoji.txt; do
  grep -qx "Orbisk/$file" <<<"$listing" || fail "the portable zip lacks Orbisk/$file"
done
echo "portable zip: the program, its fonts and their licences"
echo "PASS"
