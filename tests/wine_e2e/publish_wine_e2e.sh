#!/usr/bin/env bash
# The whole job with the Windows program under Wine: a Config.xml with one
# profile to a Linux FTP server on loopback over explicit TLS (pyftpdlib,
# certificate from a CA made for this run and trusted in the run's Wine
# prefix), a capture dropped into a watched folder whose name has an accent,
# published as image1.jpg byte for byte, archived under the profile's name,
# copied to LastImage/Ftp1.jpg, and its card shown in the images tab
# (screenshot kept).
#
# Usage: publish_wine_e2e.sh BUILD_DIR ARTIFACTS_DIR (the Windows build).
set -euo pipefail
build="$(realpath "$1")"
artifacts="$(realpath -m "$2")"
mkdir -p "$artifacts"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/support/wine_session.sh"
program="$build/orbisk.exe"

enter_scratch_home
watch="$e2e_scratch/Réception SSTV"
mkdir -p "$e2e_scratch/server" "$watch" "$e2e_scratch/tls"

# A CA of this run, and the server's certificate for 127.0.0.1 from it.
tls="$e2e_scratch/tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=Orbisk Wine test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' >"$tls/server.ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial -days 2 \
  -extfile "$tls/server.ext" -out "$tls/server.pem" 2>/dev/null
"$wine_run" "$build/tests/orbisk_trust_ca.exe" "$(windows_path "$tls/ca.pem")" || fail "the run's CA was not trusted"

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
/usr/bin/python3 "$here/../integration/support/ftp_pyftpdlib_server.py" --port "$port" --root "$e2e_scratch/server" \
  --user station --password 'p&ss<word>' --passive-low 40250 --passive-high 40299 \
  --cert "$tls/server.pem" --key "$tls/server.key" 2>"$e2e_scratch/server.log" &
e2e_pids+=($!)

# Config.xml is UTF-8; the watched folder is given as Windows names it.
watch_windows="$(windows_path "$watch")"
watch_windows="${watch_windows//&/&amp;}"
cat > Config.xml <<XML
<?xml version="1.0" encoding="utf-8"?>
<Config>
  <FTP1>
    <FtpNom>Archive</FtpNom>
    <FtpActif>True</FtpActif>
    <FtpSecure>True</FtpSecure>
    <FtpAdress>127.0.0.1:$port</FtpAdress>
    <FtpUser>station</FtpUser>
    <FtpPassw>p&amp;ss&lt;word&gt;</FtpPassw>
    <FtpDossier />
    <DossierLocal>$watch_windows</DossierLocal>
  </FTP1>
</Config>
XML

wine_draws_frames
start_display
wine_idle
WINE_RUN_SECONDS=180 "$wine_run" "$program" >"$e2e_scratch/output.txt" 2>&1 & app=$!
e2e_pids+=($app)
window="$(wait_for_wine_window "Orbisk v1.1.8" 60)" || fail "no window; output: $(cat "$e2e_scratch/output.txt")"
read -r client x y width height < <(client_area "$window") || fail "the window has no client area"
sleep 1
xdotool mousemove --window "$client" 230 15 click 1   # "🖼️ IMAGES"
sleep 1

# A flat magenta picture, easy to find on screen.
convert -size 320x240 xc:'#ff00ff' "$e2e_scratch/capture.jpg"
mv "$e2e_scratch/capture.jpg" "$watch/capture.jpg"

archived=""
for i in $(seq 1 600); do   # up to 60 s for the connection and the publication
  archived="$(ls "$watch/Archive" 2>/dev/null | grep '_capture.jpg$' || true)"
  [ -n "$archived" ] && break
  sleep 0.1
done
[ -n "$archived" ] || fail "the capture was never archived; server log: $(tail -5 "$e2e_scratch/server.log")"
shown_ms="$(wait_for_pixel $(( x + 200 )) $(( y + 150 )) ff00ff 5)" || true
import -window root -crop "460x820+$x+$y" +repage "$artifacts/windows-published.png"
[ -n "$shown_ms" ] || fail "the picture did not appear in its card within 5 s of being archived"
echo "archived as $archived; picture shown ${shown_ms} ms after the archive move"

cmp "$e2e_scratch/server/image1.jpg" "$watch/Archive/$archived" || fail "the server's image1.jpg differs"
cmp "$e2e_scratch/LastImage/Ftp1.jpg" "$watch/Archive/$archived" || fail "LastImage/Ftp1.jpg differs"
[ ! -e "$watch/capture.jpg" ] || fail "the capture is still in the watched folder"
echo "image1.jpg on the server (TLS required on control and data) is the capture byte for byte"

xdotool mousemove --window "$client" 440 15 click 1   # "❌"
wait_for_exit "$app" 15 || fail "the program did not end within 15 s of the quit button"
[ "$exit_status" -eq 0 ] || fail "exit status $exit_status after the quit button"
echo "PASS"
