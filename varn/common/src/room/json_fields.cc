#include "varn/common/src/room/json_fields.h"

#include <string_view>
#include <variant>

namespace varn {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A pair [peer id, mask], exactly two numbers.
Result<PeerChannelMask, json::JsonError> read_mask_pair(json::JsonReader& in) {
  constexpr std::string_view kTuple = "a tuple of size 2";
  if (auto begin = in.begin_array(kTuple); !begin) return Fail(begin.error());
  PeerChannelMask pair;
  for (size_t i = 0; i < 2; ++i) {
    auto more = in.next_element();
    if (!more) return Fail(more.error());
    if (!*more) {
      return Fail(in.data_error("invalid length " + std::to_string(i) + ", expected " +
                                std::string(kTuple)));
    }
    if (i == 0) {
      auto peer_id = in.read_u32();
      if (!peer_id) return Fail(peer_id.error());
      pair.peer_id = *peer_id;
    } else {
      auto mask = in.read_u64();
      if (!mask) return Fail(mask.error());
      pair.mask = *mask;
    }
  }
  if (auto end = in.end_array(); !end) return Fail(end.error());
  return pair;
}

}  // namespace

void write_json_value(const json::JsonValue& value, msgpack::MsgpackWriter& out) {
  std::visit(Overloaded{
                 [&](std::nullptr_t) { out.write_nil(); },
                 [&](bool b) { out.write_bool(b); },
                 [&](uint64_t u) { out.write_uint(u); },
                 [&](int64_t i) { out.write_int(i); },
                 [&](double f) { out.write_f64(f); },
                 [&](const std::string& s) { out.write_str(s); },
                 [&](const json::JsonArray& items) {
                   out.write_array_header(items.size());
                   for (const auto& item : items) write_json_value(item, out);
                 },
                 [&](const json::JsonObject& members) {
                   out.write_map_header(members.size());
                   for (const auto& member : members) {
                     out.write_str(member.key);
                     write_json_value(member.value, out);
                   }
                 },
             },
             value.value);
}

void write_channel_mask_list(const std::vector<PeerChannelMask>& masks,
                             msgpack::MsgpackWriter& out) {
  out.write_array_header(masks.size());
  for (const PeerChannelMask& pair : masks) {
    out.write_array_header(2);
    out.write_uint(pair.peer_id);
    out.write_uint(pair.mask);
  }
}

Result<std::vector<PeerChannelMask>, json::JsonError> read_channel_mask_list(json::JsonReader& in) {
  std::vector<PeerChannelMask> masks;
  auto read = read_sequence(in, [&](json::JsonReader& element) -> Result<void, json::JsonError> {
    auto pair = read_mask_pair(element);
    if (!pair) return Fail(pair.error());
    masks.push_back(*pair);
    return {};
  });
  if (!read) return Fail(read.error());
  return masks;
}

Result<std::vector<std::string>, json::JsonError> read_string_list(json::JsonReader& in) {
  std::vector<std::string> strings;
  auto read = read_sequence(in, [&](json::JsonReader& element) -> Result<void, json::JsonError> {
    auto text = element.read_string();
    if (!text) return Fail(text.error());
    strings.push_back(std::move(*text));
    return {};
  });
  if (!read) return Fail(read.error());
  return strings;
}

Result<json::JsonValue, json::JsonError> read_parameter_map(json::JsonReader& in) {
  if (auto colon = in.colon(); !colon) return Fail(colon.error());
  if (in.peek() != '{') return Fail(in.invalid_type_here("a map"));
  auto parameters = in.read_value();
  if (!parameters) return Fail(parameters.error());
  return json::sorted_unique(std::move(*parameters));
}

}  // namespace varn
