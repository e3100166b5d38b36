#!/usr/bin/env bash
# Time from a worker's message to the frame that shows it, under Xvfb
# (bench/message_latency.cpp): the window woken by the channel, beside the
# frame timeout alone (how it was before).
# Usage: bench/message_latency.sh <build-dir>   (build with -DORBISK_BENCH=ON)
set -euo pipefail
build="$(realpath "${1:-build}")"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../tests/e2e/support/x11_session.sh"
enter_scratch_home
start_display
"$build/bench/message_latency"
