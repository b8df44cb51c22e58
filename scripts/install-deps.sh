#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the BBS need, when
# missing; further package names given as arguments are installed too.
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config libsqlite3-dev libsodium-dev
          libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
          telnet python3 python3-pexpect python3-pyte python3-pil fonts-dejavu-core "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
