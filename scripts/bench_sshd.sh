#!/usr/bin/env bash
# Starts OpenSSH's sshd for the benchmark's comparison, on a loopback port,
# with everything of its own in a directory: its config, host key and the
# key the load generator logs on with. Nothing of the machine's own sshd or
# users changes. Each session runs a plain echo: cat on the session's pty,
# the pty's own echo and line editing off, so every byte comes back from a
# program as it does from the BBS.
#
#   scripts/bench_sshd.sh DIR PORT     prints sshd's pid; the client key is DIR/client_key
set -euo pipefail
dir=$1
port=$2
mkdir -p "$dir"
chmod 700 "$dir"
ssh-keygen -q -t ed25519 -N "" -f "$dir/host_key" >/dev/null
ssh-keygen -q -t ed25519 -N "" -f "$dir/client_key" >/dev/null
cp "$dir/client_key.pub" "$dir/authorized_keys"
cat >"$dir/sshd_config" <<CONFIG
ListenAddress 127.0.0.1:$port
HostKey $dir/host_key
PidFile none
AuthorizedKeysFile $dir/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
UseDNS no
PrintMotd no
PrintLastLog no
X11Forwarding no
AllowTcpForwarding no
AllowAgentForwarding no
MaxStartups 100
LogLevel ERROR
ForceCommand stty -echo -icanon min 1 time 0; exec cat
CONFIG
# sshd run by root separates its pre-logon work into this directory, which
# Debian's own start-up makes; it is empty and on tmpfs.
if [ "$(id -u)" = 0 ] && [ ! -d /run/sshd ]; then mkdir -m 755 /run/sshd; fi
/usr/sbin/sshd -f "$dir/sshd_config" -D -e </dev/null >/dev/null 2>"$dir/sshd.log" &
echo $!
