// Test helpers for rooms: an event handler that records what a room
// delivers, and room tokens for the direct path.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "varn/client_lib/src/downstream.h"

namespace varn::client {
// Test output: "joining(\"initial connect\")".
void PrintTo(const StatusChanged& status, std::ostream* out);
}  // namespace varn::client

namespace varn::client::testing {

class RecordingHandler final : public RoomEventHandler {
 public:
  void handle(RoomEvent event) override;

  // The events from the `first`-th on, all of them by default (a loop that
  // looks at each new event only copies each once).
  std::vector<RoomEvent> events(size_t first = 0);
  // The status changes only, in order.
  std::vector<StatusChanged> statuses();
  // Waits (up to `timeout`) until `done` holds for the events so far.
  bool wait_until(const std::function<bool(const std::vector<RoomEvent>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until the `count`-th status change has arrived.
  bool wait_statuses(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until a server event whose JSON text contains `part` has arrived.
  bool wait_message(const std::string& part,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RoomEvent> events_;
};

// The JSON text the program reads a server event as ("no JSON form" for
// one it could not read).
std::string event_json(const ServerMessage& message);

// An unsigned token ("alg" none) with the claims `payload_json`, which the
// room client decodes without checking a signature.
std::string unsigned_token(const std::string& payload_json);

// A token for the room server at 127.0.0.1:`port`, audience "sfu".
std::string sfu_token(uint16_t port, const std::string& uid = "alice");

}  // namespace varn::client::testing
