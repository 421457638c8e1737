#!/usr/bin/env bash
# Checks the libraries' walls: the transport (WebTransport, QUIC, HTTP/3,
# TLS, HTTP) includes nothing of the room's wire messages, and varn_common
# holds none of the room client's error types. Fails, printing the lines,
# when either is crossed.
set -euo pipefail
cd "$(dirname "$0")/.."

crossed=$(
  git grep -n -E '#include "varn/common/src/(room|socket|datagram)/' -- \
    varn/common/src/webtransport varn/common/src/quic varn/common/src/h3 \
    varn/common/src/tls varn/common/src/http || true
  git grep -n -E 'OpenRoomError|RoomError|SocketSendError' -- \
    'varn/common/src/*.h' 'varn/common/src/*.cc' ':!*_test.cc' || true
)
if [ -n "$crossed" ]; then
  echo "layout check failed: the transport or varn_common reaches into the room client:"
  echo "$crossed"
  exit 1
fi
