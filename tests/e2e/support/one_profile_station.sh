# Shared by the end-to-end publication scripts, on Linux and under Wine: one
# profile "Archive" publishing to a pyftpdlib server on loopback that serves
# $e2e_scratch/server, a capture dropped into its watched folder, and the
# checks that it went out whole. Sourced after x11_session.sh (for fail,
# e2e_pids and $e2e_scratch). Every wait is bounded.

one_profile_here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$one_profile_here/../../support/station.sh"
station_password='p&ss<word>'

# start_station_server PASSIVE_LOW PASSIVE_HIGH [more server options…]:
# starts the server for user "station" and sets $station_port.
start_station_server() {
  local low="$1" high="$2"
  shift 2
  station_port=$(free_port)
  mkdir -p "$e2e_scratch/server"
  start_pyftpdlib "$e2e_scratch/server.log" --port "$station_port" --root "$e2e_scratch/server" --user station \
    --password "$station_password" --passive-low "$low" --passive-high "$high" "$@"
  e2e_pids+=("$pyftpdlib_pid")
}

# archive_profile N SECURE ADDRESS WATCHED_FOLDER: the profile "Archive"
# of user "station" publishing WATCHED_FOLDER (named as the program's system
# names it) to ADDRESS.
archive_profile() {
  station_profile "$1" FtpNom=Archive FtpActif=True FtpSecure="$2" FtpAdress="$3" FtpUser=station \
    FtpPassw="$station_password" FtpDossier= DossierLocal="$4"
}

# write_one_profile_config SECURE WATCHED_FOLDER: Config.xml in the working
# directory with the one profile, publishing to the station's server.
write_one_profile_config() {
  write_station_config Config.xml "$(archive_profile 1 "$1" "127.0.0.1:$station_port" "$2")"
}

# drop_magenta_capture WATCHED_FOLDER: a flat magenta picture, easy to find
# on screen, moved in whole as the receiving program does.
drop_magenta_capture() {
  drop_capture "$1" capture.jpg -size 320x240 xc:'#ff00ff'
}

# wait_for_archived_capture WATCHED_FOLDER SECONDS: sets $archived_capture
# to the archived name of capture.jpg once it is there; fails the test after
# SECONDS.
archived_capture_in() {
  archived_capture="$(ls "$1/Archive" 2>/dev/null | grep '_capture.jpg$' || true)"
  [ -n "$archived_capture" ]
}
wait_for_archived_capture() {
  archived_capture=""
  poll_until $(( $2 * 10 )) archived_capture_in "$1" ||
    fail "the capture was never archived; server log: $(tail -5 "$e2e_scratch/server.log")"
}

# check_capture_published WATCHED_FOLDER ARCHIVED_NAME: the server's
# image1.jpg and the last-picture copy are the archived capture byte for
# byte, and nothing is left in the watched folder.
check_capture_published() {
  local watch="$1" archived="$2"
  cmp "$e2e_scratch/server/image1.jpg" "$watch/Archive/$archived" || fail "the server's image1.jpg differs"
  cmp "$e2e_scratch/LastImage/Ftp1.jpg" "$watch/Archive/$archived" || fail "LastImage/Ftp1.jpg differs"
  [ ! -e "$watch/capture.jpg" ] || fail "the capture is still in the watched folder"
}
