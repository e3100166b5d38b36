# A station as the scripts around the program set one up: a Config.xml with
# its profiles, free ports on loopback for the servers, a certificate
# authority of the run, the pyftpdlib test server, and captures dropped into
# watched folders the way a receiving program finishes them; and the bounded
# wait every script polls with. Sourced by the demo, the benchmarks and the
# end-to-end scripts; defines functions (and the server script's path) only,
# and every one of them ends by itself.

# xml_escape TEXT: TEXT as XML character data.
xml_escape() {
  local text="$1"
  # (A bare "&" in a replacement stands for the matched text in bash 5.2.)
  text="${text//&/\&amp;}"
  text="${text//</\&lt;}"
  text="${text//>/\&gt;}"
  printf '%s' "$text"
}

# free_port: a TCP port on 127.0.0.1 that nothing listened on a moment ago.
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# The order the program itself writes a profile's fields in.
station_profile_fields=(FtpNom FtpActif FtpSecure FtpAdress FtpUser FtpPassw FtpDossier DossierLocal ImageLocale LastImage)

# station_profile N [--marked] FIELD=VALUE...: one <FTPn> element, two
# spaces in, with the fields given (in the program's order; an empty value
# is written as an empty element), every value escaped. --marked puts the
# <!--FtpDataN--> comment first, as the program's own file has it.
station_profile() {
  local n="$1" marked=false argument field
  shift
  if [ "${1:-}" = --marked ]; then
    marked=true
    shift
  fi
  local -A value=()
  for argument in "$@"; do
    field="${argument%%=*}"
    [[ " ${station_profile_fields[*]} " == *" $field "* ]] || {
      echo "station_profile: no field $field" >&2
      return 1
    }
    value[$field]="${argument#*=}"
  done
  printf '  <FTP%s>\n' "$n"
  [ "$marked" = true ] && printf '    <!--FtpData%s-->\n' "$n"
  for field in "${station_profile_fields[@]}"; do
    [ -n "${value[$field]+given}" ] || continue
    if [ -z "${value[$field]}" ]; then
      printf '    <%s />\n' "$field"
    else
      printf '    <%s>%s</%s>\n' "$field" "$(xml_escape "${value[$field]}")" "$field"
    fi
  done
  printf '  </FTP%s>\n' "$n"
}

# write_station_config FILE [--no-final-newline] PROFILE...: FILE as a
# Config.xml holding the profiles (each the output of station_profile).
# --no-final-newline ends it as the program ends the file it writes.
write_station_config() {
  local file="$1" ending=$'\n' profile
  shift
  if [ "${1:-}" = --no-final-newline ]; then
    ending=""
    shift
  fi
  {
    printf '<?xml version="1.0" encoding="utf-8"?>\n<Config>\n'
    for profile in "$@"; do printf '%s\n' "$profile"; done
    printf '</Config>%s' "$ending"
  } >"$file"
}

# drop_capture WATCHED_FOLDER NAME CONVERT_ARGUMENT...: a picture made by
# ImageMagick from the arguments beside the watched folder, then moved in
# whole under NAME, as a receiver's finished picture appears.
drop_capture() {
  local watched="$1" name="$2"
  shift 2
  local staged
  staged="$(dirname "$watched")/staged-$$-$name"
  convert "$@" "$staged" || return 1
  mv "$staged" "$watched/$name"
}

# poll_until TENTHS COMMAND...: runs COMMAND every tenth of a second until it
# succeeds (status 0) or TENTHS tries have failed (status 1). The one bounded
# wait of the scripts: every "until something is there" goes through it.
poll_until() {
  local tenths="$1" try
  shift
  for ((try = 1; try <= tenths; try++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# make_test_ca FOLDER KEY CA_NAME SERVER_NAME ALT_NAMES: a certificate
# authority made for this run (FOLDER/ca.pem, ca.key) and a server
# certificate from it (FOLDER/server.pem, server.key) for SERVER_NAME with
# the subjectAltName ALT_NAMES ("DNS:localhost,IP:127.0.0.1"). KEY is rsa
# (Windows's chain engine under Wine 8 refuses an ECDSA signature whose r or
# s is shorter than 32 bytes, about one in 128) or ec (faster to make). Both
# say what they are for, as Windows's chain engine wants it said; OpenSSL
# does not mind.
make_test_ca() {
  local folder="$1" key="$2" ca_name="$3" server_name="$4" alt_names="$5"
  local -a new_key
  case "$key" in
    rsa) new_key=(-newkey rsa:2048) ;;
    ec) new_key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1) ;;
    *) echo "make_test_ca: no key type $key" >&2; return 1 ;;
  esac
  mkdir -p "$folder"
  openssl req -x509 "${new_key[@]}" -nodes -days 2 -subj "/CN=$ca_name" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$folder/ca.key" -out "$folder/ca.pem" 2>/dev/null || return 1
  openssl req "${new_key[@]}" -nodes -subj "/CN=$server_name" \
    -keyout "$folder/server.key" -out "$folder/server.csr" 2>/dev/null || return 1
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "$alt_names" >"$folder/server.ext"
  openssl x509 -req -in "$folder/server.csr" -CA "$folder/ca.pem" -CAkey "$folder/ca.key" -CAcreateserial -days 2 \
    -extfile "$folder/server.ext" -out "$folder/server.pem" 2>/dev/null
}

# start_pyftpdlib LOG SERVER_OPTION...: the test FTP server (pyftpdlib, with
# Debian's own python3) in the background, its errors into LOG; sets
# $pyftpdlib_pid. The options are the server script's own (--port, --root,
# --user, --password, --passive-low, --passive-high, --cert, --key ...).
pyftpdlib_script="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/integration/support/ftp_pyftpdlib_server.py"
start_pyftpdlib() {
  local log="$1"
  shift
  /usr/bin/python3 "$pyftpdlib_script" "$@" 2>>"$log" &
  pyftpdlib_pid=$!
}

# ftp_welcomes PORT: true when a server on 127.0.0.1:PORT answers with 220.
ftp_welcomes() {
  /usr/bin/python3 -c "import socket,sys; s=socket.create_connection(('127.0.0.1',$1),1); sys.exit(0 if s.recv(3)==b'220' else 1)" 2>/dev/null
}
