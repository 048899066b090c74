#!/usr/bin/env bash
# Installs what is missing, builds the programs (Release, in build/) and starts
# both side by side: the server program Vornask (listening on port 8750 at
# once, received files saved into the folder this script is started from) and
# the client program Pellumo (press Start to connect to 127.0.0.1:8750).
# Closing either window leaves the other open; the script returns when both
# are closed, and Ctrl+C closes both.
set -euo pipefail
here="$(pwd)"
source "$(dirname "$0")/env.sh"
cd "$QVT_ROOT"

bash scripts/setup-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVT_WERROR=ON >/dev/null
cmake --build build -j "$JOBS" --target Vornask Pellumo

cd "$here"
# The server first, so that it listens before the client's Start. On X11 the
# -geometry option places each window; elsewhere both open centred.
"$QVT_ROOT/build/programs/server/Vornask" -geometry +0+0 &
server=$!
"$QVT_ROOT/build/programs/client/Pellumo" -geometry -0+0 &
client=$!
trap 'kill "$server" "$client" 2>/dev/null || true' INT TERM
wait "$server" "$client"
