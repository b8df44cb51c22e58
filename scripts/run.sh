#!/usr/bin/env bash
# Builds the release preset and starts the BBS with ZAPMOD loaded: data in
# ./var, on 127.0.0.1 telnet 2323, ssh 2222 and the web page 8080, 16 lines.
# Extra arguments go to `minibbs serve` (for example --port 2424 or --channels 4).
set -euo pipefail
cd "$(dirname "$0")/.."
# The ports above, not those of a settings file installed on the machine
# (set MINIBBS_CONFIG=FILE to use one).
export MINIBBS_CONFIG="${MINIBBS_CONFIG-}"
./scripts/install-deps.sh run
cmake --preset release >/dev/null
cmake --build --preset release --target minibbs
bin=build/release/minibbs/minibbs
# The hint stands until some account holds the operator key.
if [ -z "$("$bin" users list --data var --key SYSOP 2>/dev/null)" ]; then
  echo "No operator yet: create the first one in another terminal with" >&2
  echo "  $bin adduser --data var Sysop --keys SYSOP,NORMAL" >&2
fi
exec "$bin" serve --data var --bind 127.0.0.1 --port 2323 --channels 16 \
  --flavour server --module build/release/modules/zapmod_server.so "$@"
