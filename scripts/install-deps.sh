#!/usr/bin/env bash
# Installs the Debian packages a task needs, when missing. Each script asks
# for its own sets, so running the BBS does not pull in the test toolchain.
#
#   install-deps.sh run          building minibbs and the module, and running them
#                                (with the web page's npm packages: npm ci in web/)
#   install-deps.sh test         run, plus GoogleTest, clang for the fuzz targets,
#                                telnet, tmux, GNU screen and the Python packages of the end-to-end tests,
#                                systemd and lintian for the packaging tests, ssh-audit, Chromium,
#                                python3-websockets and the browser test's npm packages
#   install-deps.sh bench        run, plus Google Benchmark, readline, gnuplot (and its font),
#                                valgrind, strace, OpenSSH's sshd (the ssh peer; the bench starts
#                                its own, but Debian's package also enables the machine's ssh service)
#   install-deps.sh screenshot   run, plus what scripts/screenshot.py draws with (Pillow, fonts)
#
# Several sets may be given; other words are further package names. With no
# arguments it installs run, test and screenshot.
set -euo pipefail
run=(build-essential cmake ninja-build pkg-config libsqlite3-dev libsodium-dev libssh-dev
     libssl-dev)  # the web port's handshake (SHA-1)
test=(libgtest-dev libgmock-dev clang libclang-rt-14-dev
      telnet tmux screen python3 python3-pexpect python3-pyte openssh-client python3-paramiko
      systemd lintian logrotate  # the packaging tests: systemd-analyze verify, lintian, logrotate -d
      chromium python3-websockets  # the web port's tests
      ssh-audit)  # scores the ssh port's algorithms
bench=(libbenchmark-dev libreadline-dev gnuplot-nox valgrind strace python3 fonts-dejavu-core
       openssh-server openssh-client)  # sshd, ssh-keygen
screenshot=(telnet python3 python3-pexpect python3-pyte python3-pil fonts-dejavu-core)

(($#)) || set -- run test screenshot
packages=()
npm_dirs=()  # whose package-lock.json npm ci installs
for word in "$@"; do
  case "$word" in
    run) packages+=("${run[@]}"); npm_dirs+=(web) ;;
    test) packages+=("${run[@]}" "${test[@]}"); npm_dirs+=(web tests/browser) ;;
    bench) packages+=("${run[@]}" "${bench[@]}"); npm_dirs+=(web) ;;
    screenshot) packages+=("${run[@]}" "${screenshot[@]}"); npm_dirs+=(web) ;;
    *) packages+=("$word") ;;
  esac
done
# Debian's node and npm, when the machine has none and a set needs npm ci.
if ((${#npm_dirs[@]})) && ! command -v npm >/dev/null; then packages+=(nodejs npm); fi
missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
# The web page's npm packages (run) and the browser test's (test), as pinned in their locks.
for d in $(printf '%s\n' "${npm_dirs[@]}" | sort -u); do
  (cd "$(dirname "$0")/../$d" && npm ci --no-audit --no-fund --loglevel=error)
done
