/*
 * Maps why a peer's socket stream is stopped to its HTTP/3 wire code: request-cancelled for a
 * let-go socket, excessive-load for crowding.
 */
#include "varn/client_lib/src/socket/socket_stream_stop.h"

#include "varn/common/src/h3/error_code.h"

namespace varn::client {

uint64_t stop_code(SocketStreamStop why) {
  switch (why) {
    case SocketStreamStop::kLetGo:
      return h3::to_wire(h3::H3ErrorCode::kRequestCancelled);
    case SocketStreamStop::kOverShare:
    case SocketStreamStop::kStalled:
    case SocketStreamStop::kIdleBeside:
      return h3::to_wire(h3::H3ErrorCode::kExcessiveLoad);
  }
  // Reached only by a value outside the enumerators.
  return h3::to_wire(h3::H3ErrorCode::kInternalError);
}

}  // namespace varn::client
