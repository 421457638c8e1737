/*
 * Builds normalized copies of JSON trees and the text of typed-read error messages. sorted_unique
 * walks a tree bottom-up, sorting each object's members by key and keeping one member per key.
 * describe turns a found value into a short phrase by its kind and hands strings to
 * describe_string for escaping. invalid_type_message and invalid_length_message wrap those phrases
 * in fixed "invalid ..., expected ..." sentences.
 */
#include "varn/base/src/json/value.h"

#include <algorithm>
#include <cstdio>

#include "varn/base/src/json/float_format.h"

namespace varn::json {

JsonValue sorted_unique(JsonValue value) {
  if (auto* array = value.as_array()) {
    // Arrays keep their item order; only their items are normalized.
    for (auto& item : *array) item = sorted_unique(std::move(item));
  } else if (auto* object = value.as_object()) {
    // Stable sort keeps equal keys in document order, so the last of each
    // run is the member given last.
    std::stable_sort(object->begin(), object->end(),
                     [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; });
    // Example: members a:1, b:2, a:3 sort to a:1, a:3, b:2, and the merge leaves a:3, b:2.
    JsonObject unique;
    unique.reserve(object->size());
    for (auto& member : *object) {
      if (!unique.empty() && unique.back().key == member.key) {
        unique.back().value = std::move(member.value);
      } else {
        unique.push_back(std::move(member));
      }
    }
    // Nested values are normalized only after duplicates are dropped, so discarded values are
    // never walked.
    for (auto& member : unique) member.value = sorted_unique(std::move(member.value));
    *object = std::move(unique);
  }
  return value;
}

}  // namespace varn::json

namespace varn::json {

std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  for (char c : text) {
    // The unsigned copy keeps bytes at or above 0x80 out of the control-character test, so UTF-8
    // text is copied unchanged.
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (b < 0x20 || b == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", b);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string describe(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::kNull:
      return "unit value";
    case JsonValue::Kind::kBool:
      return *value.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::kUint:
      return "integer `" + std::to_string(*value.as_uint()) + "`";
    case JsonValue::Kind::kNegInt:
      // Negative integers keep their sign, for example -3 gives "integer `-3`".
      return "integer `" + std::to_string(*value.as_neg_int()) + "`";
    case JsonValue::Kind::kFloat:
      return "floating point `" + format_f64(*value.as_float()) + "`";
    case JsonValue::Kind::kString:
      return describe_string(*value.as_string());
    case JsonValue::Kind::kArray:
      return "sequence";
    case JsonValue::Kind::kObject:
      return "map";
  }
  // Reached only if the stored index falls outside the listed kinds.
  return "unit value";
}

std::string invalid_type_message(const JsonValue& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_length_message(size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

}  // namespace varn::json
