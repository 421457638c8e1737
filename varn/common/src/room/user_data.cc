/*
 * Converts JSON into Structured user data, writes user data as MessagePack, packs Structured
 * values into Binary bytes, and prints either form for logs. value_tree_from_json builds the
 * MsgValue tree that decode_user_data wraps. encode_user_data writes that tree directly, while
 * pack_user_value encodes it into a byte vector first, so a later encode_user_data emits it as
 * bin.
 */
#include "varn/common/src/room/user_data.h"

#include "varn/common/src/msgpack/value_writer.h"

namespace varn {

using msgpack::MsgValue;

std::string debug_string(const UserData& user_data) {
  if (const auto* value = user_data.as_structured()) {
    return "Structured(" + msgpack::debug_string(*value) + ")";
  }
  std::string out = "Binary([";
  const auto& bytes = *user_data.as_binary();
  // Each byte is printed as its decimal value, comma-separated: bytes {1, 2} give "Binary([1,
  // 2])".
  for (size_t k = 0; k < bytes.size(); ++k) {
    if (k > 0) out += ", ";
    out += std::to_string(bytes[k]);
  }
  return out + "])";
}

MsgValue value_tree_from_json(const json::JsonValue& value) {
  switch (value.kind()) {
    case json::JsonValue::Kind::kNull:
      return MsgValue::nil();
    case json::JsonValue::Kind::kBool:
      return MsgValue::boolean(*value.as_bool());
    case json::JsonValue::Kind::kUint:
      return MsgValue::uint(*value.as_uint());
    case json::JsonValue::Kind::kNegInt:
      return MsgValue::integer(*value.as_neg_int());
    case json::JsonValue::Kind::kFloat:
      return MsgValue::f64(*value.as_float());
    case json::JsonValue::Kind::kString:
      return MsgValue::string(*value.as_string());
    case json::JsonValue::Kind::kArray: {
      msgpack::MsgArray items;
      items.reserve(value.as_array()->size());
      for (const auto& item : *value.as_array()) items.push_back(value_tree_from_json(item));
      return MsgValue::array(std::move(items));
    }
    case json::JsonValue::Kind::kObject: {
      msgpack::MsgMap entries;
      entries.reserve(value.as_object()->size());
      // Members are copied in document order and each repeated key becomes its own entry, unlike
      // encode_json_value, which sorts and keeps the last.
      for (const auto& member : *value.as_object()) {
        entries.push_back({MsgValue::string(member.key), value_tree_from_json(member.value)});
      }
      return MsgValue::map(std::move(entries));
    }
  }
  // Any kind not handled by the switch becomes nil.
  return MsgValue::nil();
}

Result<UserData, json::JsonError> decode_user_data(const json::JsonValue& value) {
  return UserData::structured(value_tree_from_json(value));
}

Result<UserData, json::JsonError> decode_user_data(json::JsonReader& reader) {
  auto value = reader.read_value();
  // Reader errors pass through unchanged; a value that was read always decodes.
  if (!value) return Fail(value.error());
  return decode_user_data(*value);
}

Result<void, msgpack::MsgpackEncodeError> encode_user_data(const UserData& user_data,
                                                           msgpack::MsgpackWriter& writer) {
  if (const auto* value = user_data.as_structured()) {
    return msgpack::encode_msgpack_value(*value, writer);
  }
  writer.write_bin(*user_data.as_binary());
  return writer.status();
}

Result<UserData, PackUserValueError> pack_user_value(UserData user_data) {
  const auto* value = user_data.as_structured();
  // Binary user data is returned as given, without re-encoding.
  if (!value) return user_data;
  std::vector<uint8_t> bytes;
  // The encoder's error is kept as the source of PackUserValueError.
  if (auto packed = msgpack::encode_msgpack_value(*value, bytes); !packed) {
    return Fail(PackUserValueError{packed.error()});
  }
  return UserData::binary(std::move(bytes));
}

}  // namespace varn
