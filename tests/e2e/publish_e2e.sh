#!/usr/bin/env bash
# A capture dropped into a watched folder reaches the FTP server as
# image1.jpg and shows in its card of the images tab within a second of being
# archived (the moment its "envoyé" line is sent). Real program under Xvfb,
# real FTP server (pyftpdlib) on loopback. The status pictures are FIFOs,
# which an ordinary open would wait on for ever: they count as missing, and
# a window-manager close still ends the program at once.
set -euo pipefail
binary="$(realpath "$1")"
artifacts="$(realpath -m "$2")"
mkdir -p "$artifacts"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/support/x11_session.sh"

enter_scratch_home
mkdir -p "$e2e_scratch/server" "$e2e_scratch/watch"

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
/usr/bin/python3 "$here/../integration/support/ftp_pyftpdlib_server.py" --port "$port" --root "$e2e_scratch/server" \
  --user station --password 'p&ss<word>' --passive-low 40200 --passive-high 40249 2>"$e2e_scratch/server.log" &
e2e_pids+=($!)

cat > Config.xml <<XML
<?xml version="1.0" encoding="utf-8"?>
<Config>
  <FTP1>
    <FtpNom>Archive</FtpNom>
    <FtpActif>True</FtpActif>
    <FtpSecure>False</FtpSecure>
    <FtpAdress>127.0.0.1:$port</FtpAdress>
    <FtpUser>station</FtpUser>
    <FtpPassw>p&amp;ss&lt;word&gt;</FtpPassw>
    <FtpDossier />
    <DossierLocal>$e2e_scratch/watch</DossierLocal>
  </FTP1>
</Config>
XML

mkdir -p Status
mkfifo Status/OnAir.gif Status/OffAir.gif

start_display
"$binary" & app=$!
e2e_pids+=($app)
window="$(wait_for_window "Orbisk v1.1.8")" || fail "no window"
sleep 1
xdotool mousemove --window "$window" 230 15 click 1   # "🖼️ IMAGES"
sleep 1

# A flat magenta picture, easy to find on screen.
convert -size 320x240 xc:'#ff00ff' "$e2e_scratch/capture.jpg"
mv "$e2e_scratch/capture.jpg" "$e2e_scratch/watch/capture.jpg"

archived=""
for i in $(seq 1 300); do   # up to 30 s for connection and publication
  archived="$(ls "$e2e_scratch/watch/Archive" 2>/dev/null | grep '_capture.jpg$' || true)"
  [ -n "$archived" ] && break
  sleep 0.1
done
[ -n "$archived" ] || fail "the capture was never archived; server log: $(tail -5 "$e2e_scratch/server.log")"
# The card's picture area starts below the first card's title.
shown_ms="$(wait_for_pixel 200 150 ff00ff 5)" || true
import -window root -crop 460x820+0+0 "$artifacts/published.png"
[ -n "$shown_ms" ] || fail "the picture did not appear in its card within 5 s"
[ "$shown_ms" -le 1000 ] || fail "the picture appeared ${shown_ms} ms after the archive move"
echo "picture shown ${shown_ms} ms after the archive move"

cmp "$e2e_scratch/server/image1.jpg" "$e2e_scratch/watch/Archive/$archived" || fail "server image1.jpg differs"
cmp "$e2e_scratch/LastImage/Ftp1.jpg" "$e2e_scratch/watch/Archive/$archived" || fail "LastImage/Ftp1.jpg differs"
[ ! -e "$e2e_scratch/watch/capture.jpg" ] || fail "the capture is still in the watched folder"
[ ! -e "$e2e_scratch/server/Status.gif" ] || fail "a FIFO was uploaded as the status picture"

close_like_window_manager "$window"
wait_for_exit "$app" 3 || fail "the program was still running 3 s after a window-manager close"
[ "$exit_status" -eq 0 ] || fail "exit status $exit_status after the close"
echo "PASS"
