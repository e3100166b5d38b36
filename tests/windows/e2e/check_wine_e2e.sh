#!/usr/bin/env bash
# orbisk.exe --check under Wine against a Linux FTP server and nginx on
# loopback: one good profile whose UrlWeb shows its folder gives its line
# on standard output (through the Windows C runtime, libcurl and the FTP
# client as built for Windows) and exit status 0, and the server is left as
# it was. No display: the check opens no window.
#
# Usage: check_wine_e2e.sh BUILD_DIR ARTIFACTS_DIR (the Windows build).
set -euo pipefail
build="$(realpath "$1")"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/support/wine_session.sh"
source "$here/../../e2e/support/one_profile_station.sh"
source "$here/../../e2e/support/web_site.sh"
have_web_server || fail "no nginx (scripts/install-deps --test unpacks it)"
program="$build/orbisk.exe"
unset DISPLAY WAYLAND_DISPLAY

enter_scratch_home
mkdir -p "$e2e_scratch/server/sstv" "$e2e_scratch/watch"
printf 'JPEG of the set' >"$e2e_scratch/server/sstv/image1.jpg"
start_station_server 40600 40649
poll_until 100 ftp_welcomes "$station_port" || fail "the FTP server did not start: $(cat "$e2e_scratch/server.log")"
start_web_site "$e2e_scratch/server"
web="http://127.0.0.1:$web_port/sstv/"

write_station_config Config.xml \
  "$(station_profile 1 FtpNom=Archive FtpActif=True FtpSecure=False FtpAdress="127.0.0.1:$station_port" \
    FtpUser=station FtpPassw="$station_password" FtpDossier=sstv DossierLocal="$(windows_path "$e2e_scratch/watch")")"
printf '<?xml version="1.0" encoding="utf-8"?>\n<Orbisk>\n  <FTP1><UrlWeb>%s</UrlWeb></FTP1>\n</Orbisk>\n' "$web" \
  >Orbisk.xml
listing() { (cd "$e2e_scratch/server" && find . -printf '%p %s %y\n' | sort); }
before="$(listing)"

status=0
WINE_RUN_SECONDS=120 "$wine_run" "$program" --check >check.out 2>check.err || status=$?
[ "$status" -eq 0 ] || fail "exit status $status; stdout: $(cat check.out); stderr: $(cat check.err)"
tr -d '\r' <check.out >check.lines
expected="FTP1: OK — connexion, dossier sstv, écriture et suppression, site web $web"
[ "$(sed -n 1p check.lines)" = "$expected" ] || fail "the good profile's line: $(cat check.lines)"
[ "$(sed -n 2p check.lines)" = "FTP2: inactif (FtpActif), non vérifié" ] || fail "line 2: $(cat check.lines)"
[ "$(wc -l <check.lines)" -eq 4 ] || fail "not one line per profile: $(cat check.lines)"
grep -qE '"GET /sstv/orbisk-essai-[0-9]+\.txt\?[^ ]* HTTP/1\.1" 200 ' "$web_access_log" ||
  fail "the probe was never served: $(cat "$web_access_log")"
[ "$(listing)" = "$before" ] || fail "the server's folder changed: $(listing)"
echo "PASS"
