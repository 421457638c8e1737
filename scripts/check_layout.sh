#!/usr/bin/env bash
# Checks the libraries' walls: the transport (WebTransport, QUIC, HTTP/3,
# TLS, HTTP) includes nothing of the room's wire messages, varn_common holds
# none of the room client's error types, and within the room client no file
# includes one of a higher floor. Fails, printing the lines, when any is
# crossed.
set -euo pipefail
cd "$(dirname "$0")/.."

# The room client's floors, lowest first; a file stands on the first floor
# whose pattern matches its path. The ground holds what every part needs
# (the error values, the pool thread's runtime handle, object ids), the
# session a connection's traffic (its streams, unread budgets, hello reader
# and socket writer). On both stand the services the room's parts call: the
# pool with its room opening, the gateway exchange and the event delivery.
# Above them the room's record (`room/`: the connection cell, join data,
# budgets and counters), then the parts that read and write it, one floor:
# its sockets with their table (`socket/`) and the connect attempt. The
# worker (`worker/`) drives them all from the top. Tests and their helpers
# (`testing/`) link the whole library and may reach any floor.
CLIENT=varn/client_lib/src
FLOORS=(
  "^$CLIENT/ground/"
  "^$CLIENT/session/"
  "^$CLIENT/(connection_pool/|gateway\.|downstream\.)"
  "^$CLIENT/room/"
  "^$CLIENT/(socket/|connect\.)"
  "^$CLIENT/worker/"
)
floor_of() {
  local i
  for i in "${!FLOORS[@]}"; do
    if [[ $1 =~ ${FLOORS[$i]} ]]; then
      echo "$i"
      return
    fi
  done
  echo "no floor for $1" >&2
  exit 1
}

upward=$(
  git grep -n -E "^#include \"$CLIENT/" -- "$CLIENT/*.h" "$CLIENT/*.cc" ':!*_test.cc' ':!*/testing/*' |
    while IFS=: read -r file line text; do
      included=${text#*\"}
      included=${included%\"*}
      if (($(floor_of "$included") > $(floor_of "$file"))); then
        echo "$file:$line:$text"
      fi
    done
)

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
if [ -n "$upward" ]; then
  echo "layout check failed: a room client file includes one of a higher floor:"
  echo "$upward"
  exit 1
fi
