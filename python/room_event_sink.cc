#include "python/room_event_sink.h"

#include "varn/common/src/json/reader.h"
#include "varn/common/src/json/writer.h"

namespace kavo::py {
namespace {

using varn::client::RoomStatus;

const char* status_name(RoomStatus status) {
  switch (status) {
    case RoomStatus::kJoining:
      return "joining";
    case RoomStatus::kJoined:
      return "joined";
    case RoomStatus::kClosed:
      break;
  }
  return "closed";
}

}  // namespace

std::string room_status_event(const varn::client::StatusChanged& status) {
  std::string text = R"({"RoomStatusChanged":{"message":)";
  varn::json::append_string(text, status.message);
  text += R"(,"status":")";
  text += status_name(status.status);
  text += R"("}})";
  return text;
}

std::optional<bridge::Joined> joined_from_event(std::string_view text) {
  // Every event passes here: only a Joined payload is read as a tree, the
  // rest is skipped, so a large event costs no copy.
  varn::json::JsonReader in(text, varn::json::kRoomEventJsonDepthBudget);
  if (!in.begin_object("an event")) return std::nullopt;
  std::optional<std::string> first;  // in ascending key order
  std::optional<varn::json::JsonValue> joined;
  while (true) {
    auto key = in.next_key();
    if (!key) return std::nullopt;
    if (!*key) break;
    if (**key == "Joined" && !joined) {
      auto value = in.read_value();
      if (!value) return std::nullopt;
      joined = std::move(*value);
    } else if (!in.skip_value()) {
      return std::nullopt;
    }
    if (!first || **key < *first) first = std::move(**key);
  }
  if (!in.end_object() || !in.finish() || first != "Joined") return std::nullopt;
  const uint64_t* peer = nullptr;
  const std::string* room_id = nullptr;
  const std::string* customer = nullptr;
  if (const auto* value = joined->find("own_peer_id")) peer = value->as_uint();
  if (const auto* value = joined->find("room_id")) room_id = value->as_string();
  if (const auto* value = joined->find("customer")) customer = value->as_string();
  if (peer == nullptr || room_id == nullptr || customer == nullptr) return std::nullopt;
  return bridge::Joined{static_cast<uint32_t>(*peer), *room_id, *customer};
}

void RoomEventSink::handle(varn::client::RoomEvent event) {
  if (auto* status = std::get_if<varn::client::StatusChanged>(&event)) {
    switch (status->status) {
      case RoomStatus::kJoining:
        join_state_.send(bridge::JoinPending{});
        break;
      case RoomStatus::kJoined:
        break;  // only a "Joined" event makes the room joined
      case RoomStatus::kClosed:
        join_state_.send(
            bridge::JoinFailed{status->message.empty() ? "room closed" : status->message});
        break;
    }
    std::string text = room_status_event(*status);
    if (cipher_) oru::crypto::observe_cipher_event(*cipher_, text);
    rpcs_->send(std::move(text));
    return;
  }
  if (auto* datagram = std::get_if<varn::client::DatagramReceived>(&event)) {
    if (cipher_) {
      std::lock_guard lock(cipher_->mutex);
      auto opened =
          oru::crypto::decrypt_datagram(cipher_->binding, datagram->peer_id, datagram->bytes);
      if (!opened) return;
      datagram->bytes = std::move(*opened);
    }
    datagrams_.send(Datagram{std::move(datagram->bytes), datagram->channel_mask, datagram->room_id,
                             datagram->peer_id, datagram->stream_id});
    return;
  }
  if (auto* message = std::get_if<varn::client::SocketMessageReceived>(&event)) {
    sockets_.send(SocketMessage{std::move(message->socket), std::move(message->bytes),
                                std::move(message->unread)});
    return;
  }
  auto& message = std::get<varn::client::ServerMessage>(event);
  if (auto joined = joined_from_event(message.json)) join_state_.send(std::move(*joined));
  if (cipher_) oru::crypto::observe_cipher_event(*cipher_, message.json);
  rpcs_->send(std::move(message.json));
}

}  // namespace kavo::py
