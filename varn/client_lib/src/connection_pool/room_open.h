// Opening a room on a fresh QUIC connection: the connect task, the room
// stream with its WebTransport header, and the room hello with its answer.
// Every attempt is entered in the pool's connection table while it runs and
// while its connection is open.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "varn/base/src/result.h"
#include "varn/client_lib/src/connection_pool/connection_pool.h"
#include "varn/client_lib/src/ground/room_error.h"
#include "varn/client_lib/src/session/room_session.h"
#include "varn/common/src/http/url.h"
#include "varn/common/src/quic/path_reports.h"
#include "varn/common/src/room/hello_room.h"
#include "varn/common/src/room/parameters.h"

namespace varn::client {

// A room opened on its own connection, owned by the room's worker while it
// is connected. Dropping it closes the connection and takes it out of the
// pool's table.
struct OpenedRoom {
  PoolRegistration registration;  // before session: destroyed after it
  std::unique_ptr<RoomSession> session;
  std::string server_url;  // the room server's address
};

// Opens the room at `server` with `hello`: spawns the WebTransport connect
// task onto the pool (registered as pending, so a shutdown aborts it), opens
// the room stream, writes its header and the hello, and reads the answer.
// `unread_events`: the room's count of events that wait for the program,
// which holds back the room stream (RoomSession::start). `path_reports`
// learns what the kernel says of the path to the server, for a caller that
// gives up on the open. When it is abandoned (cancelled) it stops
// the connect task. Runs on the pool thread. Errors: kClosed (the pool was shut down before or
// during the attempt, or the connect task ended without a result); kConnect with the connect task's
// error; kOpenBiDi (kConnection: the stream could not be opened; kVarIntBoundsExceeded, kWrite: its
// header); kInvalidServerHello (the hello could not be written, or the answer could not be read or
// decoded); kOpenRoomRejected with the server's message.
asio::awaitable<Result<OpenedRoom, OpenRoomError>> open_room(
    std::shared_ptr<ConnectionPool> pool, http::Url server, ConnectOptions options, HelloRoom hello,
    std::shared_ptr<UnreadBytes> unread_events, std::shared_ptr<quic::PathReports> path_reports);

}  // namespace varn::client
