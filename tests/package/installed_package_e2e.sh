#!/usr/bin/env bash
# The amd64 package as a station gets it, under Xvfb: installed with
# apt-get, started by its menu entry's own command, which works in the
# station folder "Orbisk" in the Documents folder (found as xdg-user-dir
# finds it: a table of cases, and one where the folder cannot be made),
# made on first start; /usr/bin/orbisk started from a terminal works in the
# current folder. Then the whole job from the menu entry with
# XDG_DOCUMENTS_DIR pointing at a scratch folder: a capture dropped in a
# watched folder is published to a test server and archived, the close box
# ends the program with status 0 (screenshot kept). Last, `apt-get remove`
# removes the program and its menu entry and leaves the station folder,
# Config.xml and the per-user key as they were.
#
# Installs and removes the package system-wide (through sudo when not
# root), one run at a time on a machine, and refuses to run where an orbisk
# package is installed already (it would remove what a user installed).
#
# Usage: installed_package_e2e.sh DEB ARTIFACTS
set -euo pipefail
deb="$(realpath "$1")"
artifacts="$(realpath -m "$2")"
mkdir -p "$artifacts"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../e2e/support/x11_session.sh"
source "$here/../e2e/support/one_profile_station.sh"

SUDO=()
if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi
# Read access is enough for flock, whoever made the file.
lock=/var/lock/orbisk-installed-package-test.lock
[ -e "$lock" ] || touch "$lock"
exec 8<"$lock"
flock -w 1800 8 || fail "another run of this test has held its lock for 30 minutes"
if dpkg-query -W -f='${Status}' orbisk 2>/dev/null | grep -q "ok installed"; then
  fail "an orbisk package is installed on this machine; this test would remove it: remove it first"
fi

installed=0
remove_package() {
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq -o DPkg::Lock::Timeout=300 orbisk \
    >"$e2e_scratch/apt.log" 2>&1 ||
    fail "apt-get remove failed: $(cat "$e2e_scratch/apt.log")"
  installed=0
}
finish() {
  e2e_cleanup
  if [ "$installed" = 1 ]; then
    "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq -o DPkg::Lock::Timeout=300 orbisk \
      >/dev/null 2>&1 || true
  fi
}
trap finish EXIT

enter_scratch_home
echo "== apt-get install $(basename "$deb")"
# Its dependencies are Orbisk's build dependencies: already here.
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  -o DPkg::Lock::Timeout=300 "$deb" \
  >"$e2e_scratch/apt.log" 2>&1 || true
dpkg-query -W -f='${Status}' orbisk 2>/dev/null | grep -q "ok installed" ||
  fail "the package did not install: $(cat "$e2e_scratch/apt.log")"
installed=1
entry=/usr/share/applications/orbisk.desktop
menu_command="$(sed -n 's/^Exec=//p' "$entry")"
[ -n "$menu_command" ] || fail "no Exec line in $entry"
case "$menu_command" in *%*|*' '*) fail "the menu command takes arguments: $menu_command" ;; esac
[ -x /usr/bin/orbisk ] || fail "no /usr/bin/orbisk"
# The headless station's user unit, as installed: nothing to say about it.
unit_verified="$(systemd-analyze verify --man=no /usr/lib/systemd/user/orbisk.service 2>&1)" ||
  fail "systemd-analyze verify: $unit_verified"
[ -z "$unit_verified" ] || fail "systemd-analyze verify has something to say: $unit_verified"

start_display
title="Orbisk v1.1.8"

# start_and_close FOLDER [ENV...]: runs COMMAND (in $command) with the
# environment entries given, checks that the window opens and that the
# program works in FOLDER, then closes it with the close box: status 0.
start_and_close() {
  local folder="$1"
  shift
  env "$@" $command & app=$!
  e2e_pids+=($app)
  window="$(wait_for_window "$title")" || fail "$label: no window"
  local cwd
  cwd="$(readlink "/proc/$app/cwd")"
  [ "$cwd" = "$folder" ] || fail "$label: works in '$cwd', not '$folder'"
  close_like_window_manager "$window"
  wait_for_exit "$app" 5 || fail "$label: the close box did not end the program within 5 s"
  [ "$exit_status" -eq 0 ] || fail "$label: status $exit_status after the close box"
  echo "$label: works in $folder"
}

# From a terminal: the current folder.
mkdir -p "$e2e_scratch/terminal folder"
command=/usr/bin/orbisk
label="from a terminal"
cd "$e2e_scratch/terminal folder"
start_and_close "$e2e_scratch/terminal folder"
cd "$e2e_scratch"

# From the menu: the station folder, made on first start. Each case: its
# user-dirs.dirs line (empty: no file), XDG_DOCUMENTS_DIR (empty: unset),
# and the station folder expected.
command="$menu_command"
dirs_file="$XDG_CONFIG_HOME/user-dirs.dirs"
cases=(
  "environment only||$e2e_scratch/docs|$e2e_scratch/docs/Orbisk"
  "neither: ~/Documents|||$HOME/Documents/Orbisk"
  "user-dirs.dirs before the environment|XDG_DOCUMENTS_DIR=\"\$HOME/Dokumente\"|$e2e_scratch/docs|$HOME/Dokumente/Orbisk"
  "user-dirs.dirs, an absolute folder with quotes and spaces|XDG_DOCUMENTS_DIR=\"$e2e_scratch/Mes \\\"docs\\\" à moi\"||$e2e_scratch/Mes \"docs\" à moi/Orbisk"
  "user-dirs.dirs without the entry|XDG_MUSIC_DIR=\"\$HOME/Musique\"|$e2e_scratch/docs2|$e2e_scratch/docs2/Orbisk"
)
mkdir -p "$XDG_CONFIG_HOME"
for entry_case in "${cases[@]}"; do
  IFS='|' read -r label line documents expected <<<"$entry_case"
  rm -f "$dirs_file"
  if [ -n "$line" ]; then printf '# written by the test\n%s\n' "$line" >"$dirs_file"; fi
  [ ! -e "$expected" ] || fail "$label: $expected exists before the first start"
  if [ -n "$documents" ]; then
    start_and_close "$expected" XDG_DOCUMENTS_DIR="$documents"
  else
    start_and_close "$expected" -u XDG_DOCUMENTS_DIR
  fi
  [ -d "$expected" ] || fail "$label: $expected was not made"
done
rm -f "$dirs_file"

# A station folder that cannot be made: the launcher says so, status 1.
touch "$e2e_scratch/not-a-folder"
status=0
XDG_DOCUMENTS_DIR="$e2e_scratch/not-a-folder" $menu_command 2>"$e2e_scratch/stderr" || status=$?
[ "$status" -eq 1 ] || fail "with a file in the station folder's way the status was $status"
grep -q '^Error: .*not-a-folder/Orbisk' "$e2e_scratch/stderr" || fail "no 'Error: ' line: $(cat "$e2e_scratch/stderr")"
echo "station folder in a file's way: Error line and status 1"

# The whole job from the menu, in the station folder of the first case
# (made above, as a station's first start makes it).
station="$e2e_scratch/docs/Orbisk"
cd "$station"
watch="$e2e_scratch/watch"
mkdir -p "$watch"
start_station_server 40250 40299
write_one_profile_config False "$watch"
# A per-user key as a first save leaves it, to see that removal keeps it.
mkdir -p -m 0700 "$XDG_CONFIG_HOME/orbisk"
(umask 077 && head -c 32 /dev/urandom >"$XDG_CONFIG_HOME/orbisk/key")
cp -p "$XDG_CONFIG_HOME/orbisk/key" "$e2e_scratch/key.before"
cp -p Config.xml "$e2e_scratch/Config.before"
cd "$e2e_scratch"

XDG_DOCUMENTS_DIR="$e2e_scratch/docs" $menu_command & app=$!
e2e_pids+=($app)
window="$(wait_for_window "$title")" || fail "no window from the menu command"
drop_magenta_capture "$watch"
wait_for_archived_capture "$watch" 30
cmp "$e2e_scratch/server/image1.jpg" "$watch/Archive/$archived_capture" || fail "the server's image1.jpg is not the capture"
cmp "$station/LastImage/Ftp1.jpg" "$watch/Archive/$archived_capture" || fail "the station folder's LastImage/Ftp1.jpg is not the capture"
[ ! -e "$watch/capture.jpg" ] || fail "the capture is still in the watched folder"
sleep 1
import -window root -crop 460x820+0+0 "$artifacts/installed-package.png"
close_like_window_manager "$window"
wait_for_exit "$app" 5 || fail "the close box did not end the program within 5 s"
[ "$exit_status" -eq 0 ] || fail "status $exit_status after the close box"
echo "from the menu: capture published as image1.jpg, archived as $archived_capture, status 0 after the close box"

echo "== apt-get remove orbisk"
remove_package
[ ! -e /usr/bin/orbisk ] || fail "/usr/bin/orbisk is still there after removal"
[ ! -e "$entry" ] || fail "the menu entry is still there after removal"
[ -d "$station" ] || fail "the station folder went with the package"
cmp "$station/Config.xml" "$e2e_scratch/Config.before" || fail "Config.xml changed with the removal"
cmp "$XDG_CONFIG_HOME/orbisk/key" "$e2e_scratch/key.before" || fail "the per-user key changed with the removal"
[ "$(stat -c %a "$XDG_CONFIG_HOME/orbisk/key")" = 600 ] || fail "the per-user key's mode changed"
[ -f "$station/LastImage/Ftp1.jpg" ] || fail "LastImage/ went with the package"
echo "removed: program and menu entry gone; station folder, Config.xml and key kept"
echo "PASS"
