# A station as the scripts around the program set one up: a Config.xml with
# its profiles, free ports on loopback for the servers, and captures dropped
# into watched folders the way a receiving program finishes them. Sourced by
# the demo, the benchmarks and the end-to-end scripts; defines functions
# only, and every one of them ends by itself.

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
