// Arbitrary bytes as a frame of the room stream, read as a server event
// through a filter that passes user data and messages on cut by their first
// byte (so that the room's rewriting meets every shape). A frame is refused
// exactly when it is no value within 1024 levels, and what is delivered must
// be one whole value within them with a JSON form, an event of one entry.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "varn/client_lib/src/downstream.h"
#include "varn/client_lib/src/room/event_bytes.h"
#include "varn/client_lib/src/room/room_filter.h"
#include "varn/client_lib/src/socket/socket_table.h"
#include "varn/client_lib/src/worker/server_events.h"
#include "varn/common/src/msgpack/value_scan.h"

namespace {

using varn::client::Bytes;

// Passes user data and messages on without their first byte; refuses empty
// ones.
class CuttingFilter final : public varn::client::RoomFilter {
 public:
  std::optional<Bytes> outgoing_user_data(const Bytes& user_data) override { return user_data; }
  std::optional<Bytes> incoming_user_data(uint32_t, Bytes user_data,
                                          varn::client::PeerNews) override {
    return cut(std::move(user_data));
  }
  std::optional<Bytes> outgoing_message(Bytes message) override { return message; }
  std::optional<Bytes> incoming_message(uint32_t, Bytes message) override {
    return cut(std::move(message));
  }
  varn::client::SealOverhead seal_overhead() const override { return {}; }

 private:
  static std::optional<Bytes> cut(Bytes bytes) {
    if (bytes.empty()) return std::nullopt;
    bytes.erase(bytes.begin());
    return bytes;
  }
};

class CheckingHandler final : public varn::client::RoomEventHandler {
 public:
  std::vector<uint8_t> frame;
  void handle(varn::client::RoomEvent event) override {
    const auto* message = std::get_if<varn::client::ServerMessage>(&event);
    if (message == nullptr) std::abort();
    auto scan = varn::msgpack::scan_msgpack_value(message->value);
    if (!scan || scan->length != message->value.size() || !scan->json_form) std::abort();
    auto delivered = varn::client::EventBytes::parse(message->value);
    if (!delivered || delivered->has_further_entries()) std::abort();
  }
};

// A room whose events reach `handler`; its dropped events are logged at
// debug level, which the fuzzer leaves off.
std::shared_ptr<varn::client::RoomShared> room_for(
    std::shared_ptr<varn::client::RoomEventHandler> handler) {
  auto [commands, receiver] = varn::runtime::make_channel<varn::client::RoomCommand>();
  return std::make_shared<varn::client::RoomShared>(
      1, std::weak_ptr<varn::client::ConnectionPool>(), std::nullopt, varn::HelloRoom{},
      std::make_shared<varn::client::Downstream>(std::move(handler)), std::move(commands));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto room = room_for(std::make_shared<CheckingHandler>());
  static const auto sockets = std::make_shared<varn::client::SocketTable>(room);
  const std::span<const uint8_t> frame(data, size);
  CuttingFilter filter;
  auto result = varn::client::deliver_server_event(filter, room, sockets, frame);
  auto scan = varn::msgpack::scan_msgpack_value(frame);
  if (static_cast<bool>(result) != static_cast<bool>(scan)) std::abort();
  return 0;
}
