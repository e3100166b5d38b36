# Shared by the scripts that run orbisk --headless with one profile: the
# end-to-end helpers (fail, e2e_pids, the scratch home, wait_for_exit), the
# one-profile station on pyftpdlib, and an environment with no display and
# no service manager, so the program runs as a plain command unless a
# script gives it one. Sourced right after the script's `set -euo pipefail`.

headless_session_here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$headless_session_here/x11_session.sh"
source "$headless_session_here/one_profile_station.sh"
unset DISPLAY WAYLAND_DISPLAY JOURNAL_STREAM NOTIFY_SOCKET WATCHDOG_USEC WATCHDOG_PID
