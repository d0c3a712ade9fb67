#!/usr/bin/env bash
# Makes sure the Debian packages the build needs are present: installs them when run as root,
# otherwise names the missing ones and fails.
set -eu
pkgs="cmake ninja-build g++ pkg-config ccache libgtest-dev libgmock-dev libbenchmark-dev
      zlib1g-dev libssl-dev libidn2-dev libmimalloc-dev libgoogle-perftools-dev"
[ "${VRN_FUZZ_DEPS:-0}" = 1 ] && pkgs="$pkgs clang libclang-rt-14-dev"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $missing
else
  echo "Missing Debian packages:$missing" >&2
  echo "Install them with: sudo apt-get install$missing" >&2
  exit 1
fi
