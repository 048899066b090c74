#!/usr/bin/env bash
# Installs every build and test dependency on Debian 12 with apt.
# Idempotent and quiet: it prints nothing and touches nothing when all is there.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache clang libclang-rt-14-dev clang-format pkg-config
  # libraries
  libasio-dev libssl-dev zlib1g-dev libcurl4-openssl-dev qt6-base-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # Boost.Beast: only the echo benchmark's comparison peer uses it
  libboost1.81-dev
  # interop peers
  python3 python3-websockets curl openssl
  # HPACK peer of the header compression tests
  python3-hpack
  # HTTP/2 frame peer of the frame class tests
  python3-hyperframe
  # HTTP/2 client peer of the server-side engine tests
  python3-h2
  # HTTP/2 peers of the server's h2 tests (nghttp) and its benchmark (h2load, nghttpd)
  nghttp2-client nghttp2-server
  # headless browser for the browser interop test
  chromium
  # an X server for the program windows' tests (Qt's xcb plugin comes with qt6-base-dev)
  xvfb xauth
  # proxies that the TCP client tunnels through in its tests
  tinyproxy microsocks
)

# Node and npm run the Node peers. Take Debian's packages only when the machine
# has no Node of its own: a Node distribution that bundles npm conflicts with
# Debian's npm package.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup-deps: installing ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
