#!/usr/bin/env bash
# orbisk --check against real servers on loopback, without a display: four
# active profiles (a good one whose UrlWeb shows its folder, a refused
# login, an account that may not store, a UrlWeb that answers 404) give one
# line each on standard output, in profile order, and exit status 1; the
# good profile alone gives 0, a missing remote folder and a refused removal
# their own lines, a refused Orbisk.xml its error line and 1. Nothing changes on the servers
# (the probe was fetched on the web, then removed) nor in the station
# folder. pyftpdlib for FTP, nginx with a configuration of this test's own
# for the web; every wait is bounded and only processes started here are
# stopped, by PID.
set -euo pipefail
binary="$(realpath "$1")"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/support/x11_session.sh"   # fail, e2e_pids, the scratch home, wait_for_exit
unset DISPLAY WAYLAND_DISPLAY JOURNAL_STREAM NOTIFY_SOCKET ORBISK_TRACE

source "$here/support/web_site.sh"
have_web_server || fail "no nginx (scripts/install-deps --test unpacks it)"

enter_scratch_home
password='p&ss<word>'
site="$e2e_scratch/site"         # the good server's files, also the web root
closed="$e2e_scratch/closed"     # the server whose account may not store
station="$e2e_scratch/station"
mkdir -p "$site/sstv" "$closed" "$station"
printf 'JPEG of the set' >"$site/sstv/image1.jpg"
printf 'GIF89a on air' >"$site/Status.gif"
printf 'JPEG of the set' >"$closed/image1.jpg"

# --- the servers ---
site_port=$(free_port)
start_pyftpdlib "$e2e_scratch/site.log" --port "$site_port" --root "$site" --user station --password "$password" \
  --passive-low 40700 --passive-high 40749
e2e_pids+=("$pyftpdlib_pid")
closed_port=$(free_port)
start_pyftpdlib "$e2e_scratch/closed.log" --port "$closed_port" --root "$closed" --user station \
  --password "$password" --passive-low 40750 --passive-high 40799 --refuse-store
e2e_pids+=("$pyftpdlib_pid")
poll_until 100 ftp_welcomes "$site_port" || fail "the FTP server did not start: $(cat "$e2e_scratch/site.log")"
poll_until 100 ftp_welcomes "$closed_port" || fail "the second FTP server did not start"
start_web_site "$site"

# --- the station folder ---
cd "$station"
profile() {  # N ACTIVE PORT PASSWORD FOLDER
  station_profile "$1" FtpNom="Profil$1" FtpActif="$2" FtpSecure=False FtpAdress="127.0.0.1:$3" FtpUser=station \
    FtpPassw="$4" FtpDossier="$5" DossierLocal="$station/watch$1"
}
write_checked_config() {  # ACTIVE1 ACTIVE2 ACTIVE3 ACTIVE4 [FOLDER1]
  write_station_config Config.xml \
    "$(profile 1 "$1" "$site_port" "$password" "${5:-sstv}")" \
    "$(profile 2 "$2" "$site_port" "not the password" sstv)" \
    "$(profile 3 "$3" "$closed_port" "$password" "")" \
    "$(profile 4 "$4" "$site_port" "$password" sstv)"
}
good_web="http://127.0.0.1:$web_port/sstv/"
wrong_web="http://127.0.0.1:$web_port/wrong/"
cat >Orbisk.xml <<XML
<?xml version="1.0" encoding="utf-8"?>
<Orbisk>
  <FTP1><UrlWeb>$good_web</UrlWeb></FTP1>
  <FTP4><UrlWeb>$wrong_web</UrlWeb></FTP4>
</Orbisk>
XML
write_checked_config True True True True

servers_listing() { (cd "$e2e_scratch" && find site closed -printf '%p %s %y\n' | sort); }
station_listing() { find . -printf '%p %s %y %T@\n' | sort; }
servers_before="$(servers_listing)"
station_before="$(station_listing)"

# run_check: the program, bounded; sets $check_status, stdout in check.out.
run_check() {
  "$binary" --check >"$e2e_scratch/check.out" 2>"$e2e_scratch/check.err" &
  local app=$!
  e2e_pids+=($app)
  wait_for_exit "$app" 60 || fail "--check still running after 60 s: $(cat "$e2e_scratch/check.out")"
  check_status=$exit_status
}
line() { sed -n "${1}p" "$e2e_scratch/check.out"; }
expect_line() {  # N REGEX
  [[ "$(line "$1")" =~ $2 ]] || fail "line $1 is \"$(line "$1")\", not /$2/; all: $(cat "$e2e_scratch/check.out")"
}

# --- four active profiles, three failing ---
run_check
[ "$check_status" -eq 1 ] || fail "exit status $check_status with failing profiles, not 1"
[ "$(wc -l <"$e2e_scratch/check.out")" -eq 4 ] || fail "not one line per profile: $(cat "$e2e_scratch/check.out")"
[ "$(line 1)" = "FTP1: OK — connexion, dossier sstv, écriture et suppression, site web $good_web" ] ||
  fail "the good profile's line: $(line 1)"
expect_line 2 '^FTP2: ÉCHEC à la connexion \(Login échoué : [^)]*\[530\][^)]*\) : vérifiez FtpUser et FtpPassw$'
expect_line 3 "^FTP3: ÉCHEC à l'écriture \\([^)]*\\[550\\][^)]*\\) : le compte doit pouvoir écrire dans le dossier de connexion$"
expect_line 4 "^FTP4: ÉCHEC au site web ${wrong_web//./\\.} \\(HTTP 404.*\\) : UrlWeb doit montrer le dossier distant$"
grep -qx 'détail : FTP1: \[ACTION\] Connexion FTP à 127.0.0.1:[0-9]*\.\.\.' "$e2e_scratch/check.err" ||
  fail "the connection's lines are not on standard error as detail: $(cat "$e2e_scratch/check.err")"
grep -qE '"GET /sstv/orbisk-essai-[0-9]+\.txt\?[^ ]* HTTP/1\.1" 200 ' "$web_access_log" ||
  fail "the good profile's probe was never served: $(cat "$web_access_log")"
grep -qE '"GET /wrong/orbisk-essai-[0-9]+\.txt\?[^ ]* HTTP/1\.1" 404 ' "$web_access_log" ||
  fail "the wrong UrlWeb was never asked: $(cat "$web_access_log")"
[ "$(servers_listing)" = "$servers_before" ] || fail "the servers' folders changed: $(servers_listing)"
[ "$(station_listing)" = "$station_before" ] || fail "the station folder changed: $(station_listing)"

# --- the good profile alone ---
write_checked_config True False False False
station_before="$(station_listing)"
run_check
[ "$check_status" -eq 0 ] || fail "exit status $check_status with the good profile alone: $(cat "$e2e_scratch/check.out")"
[ "$(line 1)" = "FTP1: OK — connexion, dossier sstv, écriture et suppression, site web $good_web" ] ||
  fail "the good profile's line alone: $(line 1)"
for i in 2 3 4; do [ "$(line $i)" = "FTP$i: inactif (FtpActif), non vérifié" ] || fail "line $i: $(line $i)"; done
[ "$(servers_listing)" = "$servers_before" ] || fail "the servers' folders changed: $(servers_listing)"
[ "$(station_listing)" = "$station_before" ] || fail "the station folder changed: $(station_listing)"

# --- a remote folder that is not there; an account that may not remove ---
kept="$e2e_scratch/kept"
mkdir -p "$kept"
kept_port=$(free_port)
start_pyftpdlib "$e2e_scratch/kept.log" --port "$kept_port" --root "$kept" --user station \
  --password "$password" --passive-low 40650 --passive-high 40699 --refuse-delete
e2e_pids+=("$pyftpdlib_pid")
poll_until 100 ftp_welcomes "$kept_port" || fail "the third FTP server did not start"
write_station_config Config.xml \
  "$(profile 1 True "$site_port" "$password" absent)" "$(profile 2 True "$kept_port" "$password" "")"
run_check
[ "$check_status" -eq 1 ] || fail "exit status $check_status with a missing folder, not 1"
expect_line 1 '^FTP1: ÉCHEC au dossier absent \([^)]*\[550\][^)]*\) : le dossier FtpDossier doit exister sur le serveur$'
expect_line 2 '^FTP2: ÉCHEC à la suppression \([^)]*\) : le compte doit pouvoir supprimer et renommer dans le dossier de connexion$'
ls "$kept" | grep -qE '^orbisk-essai-[0-9]+\.txt$' || fail "the refused removal left no probe behind: it was never stored"

# --- a refused Orbisk.xml ---
printf '<?xml version="1.0" encoding="utf-8"?>\n<Orbisk>\n  <Nonsense />\n</Orbisk>\n' >Orbisk.xml
run_check
[ "$check_status" -eq 1 ] || fail "exit status $check_status with a refused Orbisk.xml, not 1"
[ ! -s "$e2e_scratch/check.out" ] || fail "lines on standard output with a refused Orbisk.xml: $(cat "$e2e_scratch/check.out")"
grep -qE '^\[ERREUR\] Lecture de Orbisk\.xml échouée \(.*line 3.*\)$' "$e2e_scratch/check.err" ||
  fail "no error line for the refused Orbisk.xml: $(cat "$e2e_scratch/check.err")"
[ "$(servers_listing)" = "$servers_before" ] || fail "the servers' folders changed: $(servers_listing)"
echo "PASS"
