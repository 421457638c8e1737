/*
 * Turns JSON into the room's parameter map, pulls ConnectOptions out of its reserved entry, and
 * writes maps and arbitrary JSON values as MessagePack. decode_parameter_map normalises each value
 * with json::sorted_unique. encode_parameter_map walks the std::map in ascending key order and
 * passes each value to encode_json_value, which sorts and deduplicates object keys itself, so it
 * also accepts JSON that never went through the map.
 */
#include "varn/common/src/room/parameters.h"

#include <algorithm>
#include <vector>

namespace varn {

using json::JsonError;
using json::JsonValue;

Result<ParameterMap, JsonError> decode_parameter_map(const JsonValue& value) {
  const auto* object = value.as_object();
  if (!object) return Fail(JsonError{json::invalid_type_message(value, "a map")});
  ParameterMap parameters;
  // Members arrive in document order, so insert_or_assign lets a repeated key overwrite the
  // earlier value: {"a":1,"a":2} leaves one entry, a=2. An empty object gives an empty map.
  for (const auto& member : *object) {
    parameters.insert_or_assign(member.key, json::sorted_unique(member.value));
  }
  return parameters;
}

Result<void, msgpack::MsgpackEncodeError> encode_json_value(const JsonValue& value,
                                                            msgpack::MsgpackWriter& w) {
  switch (value.kind()) {
    case JsonValue::Kind::kNull:
      w.write_nil();
      break;
    case JsonValue::Kind::kBool:
      w.write_bool(*value.as_bool());
      break;
    case JsonValue::Kind::kUint:
      w.write_uint(*value.as_uint());
      break;
    case JsonValue::Kind::kNegInt:
      w.write_int(*value.as_neg_int());
      break;
    case JsonValue::Kind::kFloat:
      w.write_f64(*value.as_float());
      break;
    case JsonValue::Kind::kString:
      w.write_str(*value.as_string());
      break;
    case JsonValue::Kind::kArray:
      w.write_array_header(value.as_array()->size());
      for (const auto& item : *value.as_array()) {
        if (auto r = encode_json_value(item, w); !r) return r;
      }
      break;
    case JsonValue::Kind::kObject: {
      // Ascending keys, the last member of each key: a stable sort keeps
      // equal keys in document order.
      std::vector<const json::JsonMember*> members;
      for (const auto& member : *value.as_object()) members.push_back(&member);
      std::stable_sort(members.begin(), members.end(),
                       [](const auto* a, const auto* b) { return a->key < b->key; });
      // After sorting, equal keys sit together with the later document member last, so keeping the
      // last of each run picks the winner. For example, {"b":1,"a":2,"a":3} sorts to a:2, a:3, b:1
      // and leaves a:3, b:1.
      std::vector<const json::JsonMember*> last;
      for (const auto* member : members) {
        if (!last.empty() && last.back()->key == member->key) {
          last.back() = member;
        } else {
          last.push_back(member);
        }
      }
      // The header counts distinct keys, not members, so it matches the entries written below.
      w.write_map_header(last.size());
      for (const auto* member : last) {
        w.write_str(member->key);
        if (auto r = encode_json_value(member->value, w); !r) return r;
      }
      break;
    }
  }
  // Individual writes are not checked; the writer's status after the last one decides the result.
  return w.status();
}

Result<void, msgpack::MsgpackEncodeError> encode_parameter_map(const ParameterMap& parameters,
                                                               msgpack::MsgpackWriter& w) {
  w.write_map_header(parameters.size());
  for (const auto& [key, value] : parameters) {
    w.write_str(key);
    if (auto r = encode_json_value(value, w); !r) return r;
  }
  return w.status();
}

Result<ConnectOptions, JsonError> decode_connect_options(const JsonValue& value) {
  static constexpr std::string_view kNames[] = {"allow_invalid_certificates",
                                                "allow_invalid_hostnames"};
  ConnectOptions options;
  // fields[k] is the member named kNames[k], and the array form uses the same index as its
  // position, so the two tables must stay in the same order.
  bool* fields[] = {&options.allow_invalid_certificates, &options.allow_invalid_hostnames};
  const auto take = [&](size_t field, const JsonValue& v) -> Result<void, JsonError> {
    const bool* b = v.as_bool();
    if (!b) return Fail(JsonError{json::invalid_type_message(v, "a boolean")});
    *fields[field] = *b;
    return {};
  };
  if (const auto* object = value.as_object()) {
    bool seen[2] = {false, false};
    for (const auto& member : *object) {
      // A key matching neither name is skipped, and seen[k] refuses a second occurrence of a name
      // instead of letting it overwrite the first.
      for (size_t k = 0; k < 2; ++k) {
        if (member.key != kNames[k]) continue;
        if (seen[k]) return Fail(JsonError{"duplicate field `" + std::string(kNames[k]) + "`"});
        seen[k] = true;
        if (auto r = take(k, member.value); !r) return Fail(r.error());
      }
    }
    return options;
  }
  if (const auto* array = value.as_array()) {
    if (array->size() > 2) {
      return Fail(JsonError{
          json::invalid_length_message(array->size(), "struct ConnectOptions with 2 elements")});
    }
    // Positions fill the fields in order and missing positions keep their false default:
    // [false,true] sets only allow_invalid_hostnames, and [] sets nothing.
    for (size_t k = 0; k < array->size(); ++k) {
      if (auto r = take(k, (*array)[k]); !r) return Fail(r.error());
    }
    return options;
  }
  return Fail(JsonError{json::invalid_type_message(value, "struct ConnectOptions")});
}

std::optional<ConnectOptions> read_connect_options(const ParameterMap& parameters) {
  // The map is keyed by std::string, so the view is turned into one for find.
  const auto it = parameters.find(std::string(kConnectOptionsKey));
  if (it == parameters.end()) return std::nullopt;
  auto options = decode_connect_options(it->second);
  // A present but undecodable entry is treated like an absent one, and its error text is dropped.
  if (!options) return std::nullopt;
  return *options;
}

}  // namespace varn
