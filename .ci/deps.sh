#!/usr/bin/env bash
# Makes sure the Debian packages the build needs are present: installs them when run as root,
# otherwise names the missing ones and fails. Then installs the Node packages of the outside
# peers the interoperability tests run against (tests/peers/node).
set -eu
cd "$(dirname "$0")/.."
pkgs="cmake ninja-build g++ pkg-config ccache mold libgtest-dev libgmock-dev libbenchmark-dev
      zlib1g-dev libssl-dev libidn2-dev libmimalloc-dev libgoogle-perftools-dev
      python3 python3-websockets python3-jwt python3-cryptography python3-oauthlib curl apache2-utils openssl libssl3 nghttp2-client chromium iproute2"
[ "${VRN_FUZZ_DEPS:-0}" = 1 ] && pkgs="$pkgs clang libclang-rt-14-dev"
# Node.js may come from another repository already (with npm inside); take Debian's otherwise.
command -v node >/dev/null 2>&1 || pkgs="$pkgs nodejs"
command -v npm >/dev/null 2>&1 || pkgs="$pkgs npm"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" = 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends $missing
  else
    echo "Missing Debian packages:$missing" >&2
    echo "Install them with: sudo apt-get install$missing" >&2
    exit 1
  fi
fi
peers=tests/peers/node
if [ ! -d "$peers/node_modules/ws" ]; then
  npm ci --prefix "$peers" --no-audit --no-fund --loglevel=error
fi
