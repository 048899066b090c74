#!/usr/bin/env bash
# Installs what is missing, builds the programs (Release, in build/) and starts
# the server program Vornask: port 8750, received files saved into the folder
# this script is started from.
set -euo pipefail
here="$(pwd)"
source "$(dirname "$0")/env.sh"
cd "$QVT_ROOT"

bash scripts/setup-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVT_WERROR=ON >/dev/null
cmake --build build -j "$JOBS" --target Vornask

cd "$here"
exec "$QVT_ROOT/build/programs/server/Vornask"
