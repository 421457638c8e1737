/*
 * Builds the debugging snapshot of a room as a Python dict. join_parameters turns a hello into a
 * JSON object, and dump_room puts that object, with its token replaced, beside the room's state,
 * counters and cipher counts. It then orders the keys and converts the whole to Python. The
 * helpers above shape single values, and nothing is kept between calls.
 */
#include "python/room_dump.h"

#include "python/json_convert.h"
#include "varn/base/src/json/reader.h"
#include "varn/base/src/overloaded.h"
#include "varn/common/src/msgpack/value_writer.h"

namespace kavo::py {
namespace {

using varn::json::JsonArray;
using varn::json::JsonObject;
using varn::json::JsonValue;

// The value written over the hello's token, so a dump does not carry the token.
constexpr const char kRedacted[] = "<redacted>";

// Each byte becomes its own unsigned number, in order: {0x01, 0xFF} gives [1, 255].
JsonValue bytes_array(const std::vector<uint8_t>& bytes) {
  JsonArray out;
  out.reserve(bytes.size());
  for (uint8_t byte : bytes) out.push_back(JsonValue::uint(byte));
  return JsonValue::array(std::move(out));
}

// Structured user data as the JSON form of its value (binaries as arrays of
// numbers), or nothing when it has none (a map with keys JSON cannot hold).
std::optional<JsonValue> structured_json(const varn::msgpack::MsgValue& value) {
  // Goes through text: the MessagePack value is written as JSON text and parsed back, so a value
  // the writer refuses or text the parser rejects gives nothing, and the caller leaves user_data
  // out.
  std::string text;
  if (!varn::msgpack::write_value_json(value, text)) return std::nullopt;
  auto parsed = varn::json::parse_json(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Only the coordinate's raw bits are dumped, not a converted number.
JsonValue coordinate(varn::Coordinate c) {
  return JsonValue::object({{"bits", JsonValue::integer(c.bits)}});
}

}  // namespace

// Fields are appended token first; each optional one is left out when absent or empty, so a hello
// holding only a token gives {"token": ...}.
JsonValue join_parameters(const varn::HelloRoom& hello) {
  JsonObject out;
  out.push_back({"token", JsonValue::string(hello.token)});
  if (hello.room_id) out.push_back({"room_id", JsonValue::string(*hello.room_id)});
  // Binary user data is dumped only when it has bytes. Otherwise the data is structured and is
  // dumped only if it converts, so either path can leave "user_data" out.
  if (const auto* bytes = hello.user_data.as_binary()) {
    if (!bytes->empty()) out.push_back({"user_data", bytes_array(*bytes)});
  } else if (auto value = structured_json(*hello.user_data.as_structured())) {
    out.push_back({"user_data", std::move(*value)});
  }
  if (!hello.parameters.empty()) {
    JsonObject parameters;
    for (const auto& [key, value] : hello.parameters) parameters.push_back({key, value});
    out.push_back({"parameters", JsonValue::object(std::move(parameters))});
  }
  if (!hello.channel_masks.empty()) {
    out.push_back({"channel_masks", varn::channel_mask_list_json(hello.channel_masks)});
  }
  if (!hello.positions.empty()) {
    JsonArray positions;
    for (const auto& p : hello.positions) {
      positions.push_back(JsonValue::object({{"x", coordinate(p.x)},
                                             {"y", coordinate(p.y)},
                                             {"z", coordinate(p.z)},
                                             {"channel", JsonValue::uint(p.channel)}}));
    }
    out.push_back({"positions", JsonValue::array(std::move(positions))});
  }
  if (!hello.platform_identifiers.empty()) {
    JsonArray identifiers;
    for (const auto& name : hello.platform_identifiers) {
      identifiers.push_back(JsonValue::string(name));
    }
    out.push_back({"platform_identifiers", JsonValue::array(std::move(identifiers))});
  }
  return JsonValue::object(std::move(out));
}

PyResult<Ref> dump_room(const varn::client::RoomShared& room,
                        const varn::client::SocketTable& sockets, const bridge::JoinState& join,
                        const oru::crypto::LockedBinding* cipher, uint64_t dropped_datagrams) {
  // join_parameters always writes "token", so this loop finds it; it rewrites only the dump's
  // JSON.
  JsonValue hello = join_parameters(room.join_data_copy());
  for (auto& member : *hello.as_object()) {
    if (member.key == "token") member.value = JsonValue::string(kRedacted);
  }
  // A failure carries its reason: JoinFailed with text "timeout" gives "failed: timeout".
  std::string join_text =
      std::visit(varn::Overloaded{
                     [](const bridge::JoinPending&) { return std::string("pending"); },
                     [](const bridge::Joined&) { return std::string("joined"); },
                     [](const bridge::JoinFailed& failed) { return "failed: " + failed.text; },
                 },
                 join);
  // Absent text becomes null rather than a missing key, so "gateway" and "server_address" are
  // always present.
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? JsonValue::string(*text) : JsonValue::null();
  };
  auto own_peer_id = room.own_peer_id();
  // dropped_datagrams adds the count passed in to the socket table's: 3 voice datagrams plus 2
  // socket datagrams give 5.
  JsonValue dump = JsonValue::object({
      {"cipher", JsonValue::boolean(cipher != nullptr)},
      {"dropped_datagrams",
       JsonValue::uint(dropped_datagrams + sockets.dropped_socket_datagrams())},
      {"gateway",
       optional_text(room.gateway() ? std::optional(varn::http::to_string(*room.gateway()))
                                    : std::nullopt)},
      {"hello", std::move(hello)},
      {"id", JsonValue::uint(room.id())},
      {"is_closed", JsonValue::boolean(room.is_closed())},
      {"join", JsonValue::string(std::move(join_text))},
      {"own_peer_id", own_peer_id ? JsonValue::uint(*own_peer_id) : JsonValue::null()},
      {"refused_sockets", JsonValue::uint(sockets.refused_sockets())},
      {"repeated_key_events", JsonValue::uint(room.repeated_key_events())},
      {"server_address", optional_text(room.server_address())},
      {"unopened_datagrams", JsonValue::uint(cipher ? cipher->unopened_datagrams.load() : 0)},
      {"unopened_messages", JsonValue::uint(cipher ? cipher->unopened_messages.load() : 0)},
  });
  // A null result means the conversion failed with a Python error pending, which fetch moves into
  // the returned failure.
  Ref converted = Ref::steal(json_to_py(varn::json::sorted_unique(std::move(dump))));
  if (!converted) return varn::Fail(PendingError::fetch());
  return converted;
}

}  // namespace kavo::py
