/*
 * Records each room event under a mutex and wakes waiting tests, so a test can block until a
 * predicate over the recorded events holds or a timeout passes. The file also renders a server
 * event as JSON and builds room tokens from claims text.
 */
#include "varn/client_lib/src/room/testing/recording_handler.h"

#include "varn/common/src/msgpack/value_reader.h"
#include "varn/common/src/msgpack/value_writer.h"
#include "varn/common/src/token/token.h"

namespace varn::client {

void PrintTo(const StatusChanged& status, std::ostream* out) {
  // Indexed by the status value, so the enum's order must be joining, joined, closed.
  constexpr const char* kNames[] = {"joining", "joined", "closed"};
  *out << kNames[static_cast<int>(status.status)] << "(\"" << status.message << "\")";
}

}  // namespace varn::client

namespace varn::client::testing {

void RecordingHandler::handle(RoomEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
  changed_.notify_all();
}

std::vector<RoomEvent> RecordingHandler::events(size_t first) {
  std::lock_guard lock(mutex_);
  if (first >= events_.size()) return {};
  // Copies the tail under the lock; the caller gets its own vector.
  return {events_.begin() + static_cast<std::ptrdiff_t>(first), events_.end()};
}

std::vector<StatusChanged> RecordingHandler::statuses() {
  std::vector<StatusChanged> out;
  // Filters a copy taken by events(), so the lock is not held while filtering.
  for (const RoomEvent& event : events()) {
    if (const auto* status = std::get_if<StatusChanged>(&event)) out.push_back(*status);
  }
  return out;
}

bool RecordingHandler::wait_until(const std::function<bool(const std::vector<RoomEvent>&)>& done,
                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate runs under mutex_, both before the first wait and on every notify, so `done`
  // must not call events() or other locking members.
  return changed_.wait_for(lock, timeout, [&] { return done(events_); });
}

bool RecordingHandler::wait_statuses(size_t count, std::chrono::milliseconds timeout) {
  return wait_until(
      [count](const std::vector<RoomEvent>& events) {
        size_t seen = 0;
        for (const RoomEvent& event : events) seen += std::holds_alternative<StatusChanged>(event);
        return seen >= count;
      },
      timeout);
}

bool RecordingHandler::wait_message(const std::string& part, std::chrono::milliseconds timeout) {
  return wait_until(
      [&part](const std::vector<RoomEvent>& events) {
        for (const RoomEvent& event : events) {
          const auto* message = std::get_if<ServerMessage>(&event);
          // Each wake re-renders every recorded message, not only the new ones.
          if (message && event_json(*message).find(part) != std::string::npos) return true;
        }
        return false;
      },
      timeout);
}

std::string event_json(const ServerMessage& message) {
  auto value = msgpack::read_msgpack_value(message.value);
  std::string text;
  if (!value || !msgpack::write_value_json(*value, text)) return "no JSON form";
  return text;
}

std::string unsigned_token(const std::string& payload_json) {
  return token::sign_token(
      token::SigningKey{},
      {reinterpret_cast<const uint8_t*>(payload_json.data()), payload_json.size()});
}

std::string sfu_token(uint16_t port, const std::string& uid) {
  return unsigned_token(R"({"uid":")" + uid + R"(","rid":"room","aud":["sfu"],"adr":"127.0.0.1:)" +
                        std::to_string(port) + R"("})");
}

}  // namespace varn::client::testing
