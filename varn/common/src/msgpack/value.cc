/*
 * Builds and inspects MsgValue trees. Strings are kept as text only when they are valid UTF-8, map
 * lookup scans entries for a string key, and debug_string prints a value by walking it with
 * TreeText rather than recursing.
 */
#include "varn/common/src/msgpack/value.h"

#include <array>

#include "varn/base/src/json/float_format.h"
#include "varn/base/src/text/tree_text.h"
#include "varn/base/src/text/utf8.h"

namespace varn::msgpack {

// Invalid UTF-8 is not rejected. Its raw bytes go into variant slot 7 as MsgInvalidString, so they
// survive and print as str[...].
MsgValue MsgValue::from_str_bytes(std::string bytes) {
  if (text::is_utf8(bytes)) return string(std::move(bytes));
  return MsgValue(Storage(std::in_place_index<7>, MsgInvalidString{std::move(bytes)}));
}

// Returns the first entry whose key is a string equal to key. Non-string keys are passed over, and
// non-maps give nullptr.
const MsgValue* MsgValue::find(std::string_view key) const {
  if (const auto* entries = as_map()) {
    for (const auto& entry : *entries) {
      if (const auto* s = entry.key.as_string(); s && *s == key) return &entry.value;
    }
  }
  return nullptr;
}

MsgValue* MsgValue::find(std::string_view key) {
  // Shares the const search; the result may be written through because this overload is reached
  // only on a non-const object.
  return const_cast<MsgValue*>(static_cast<const MsgValue*>(this)->find(key));
}

namespace {

// Writes bytes as decimals in brackets, e.g. {1, 255} becomes [1,255], and no bytes give [].
void append_bytes(std::string& out, const uint8_t* data, size_t size) {
  out += '[';
  for (size_t k = 0; k < size; ++k) {
    if (k > 0) out += ',';
    out += std::to_string(data[k]);
  }
  out += ']';
}

}  // namespace

std::string debug_string(const MsgValue& root) {
  using Tree = text::TreeText<const MsgValue*>;
  std::string out;
  Tree tree(&root);
  // Containers write their opening bracket and queue their children, separator and closing
  // bracket, which come back through next.
  while (const auto node = tree.next(out)) {
    const MsgValue& v = **node;
    switch (v.kind()) {
      case MsgValue::Kind::kNil:
        out += "nil";
        break;
      case MsgValue::Kind::kBool:
        out += *v.as_bool() ? "true" : "false";
        break;
      case MsgValue::Kind::kUint:
        out += std::to_string(*v.as_uint());
        break;
      case MsgValue::Kind::kNegInt:
        out += std::to_string(*v.as_neg_int());
        break;
      case MsgValue::Kind::kF32:
        out += "f32:" + json::format_f32(*v.as_f32());
        break;
      case MsgValue::Kind::kF64:
        out += "f64:" + json::format_f64(*v.as_f64());
        break;
      case MsgValue::Kind::kString:
        out += "\"" + *v.as_string() + "\"";
        break;
      case MsgValue::Kind::kInvalidString: {
        const auto& bytes = v.as_invalid_string()->bytes;
        out += "str";
        append_bytes(out, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        break;
      }
      case MsgValue::Kind::kBinary:
        out += "bin";
        append_bytes(out, v.as_binary()->data(), v.as_binary()->size());
        break;
      case MsgValue::Kind::kExt:
        out += "ext" + std::to_string(v.as_ext()->type);
        append_bytes(out, v.as_ext()->data.data(), v.as_ext()->data.size());
        break;
      case MsgValue::Kind::kArray: {
        const auto& items = *v.as_array();
        out += '[';
        tree.queue_items(items.size(), ", ", "]",
                         [&](size_t k) { return std::array{Tree::node(&items[k])}; });
        break;
      }
      case MsgValue::Kind::kMap: {
        const auto& entries = *v.as_map();
        out += '{';
        // Each entry queues key, the ": " text and value, so a one-entry map prints as {"k": 1}.
        tree.queue_items(entries.size(), ", ", "}", [&](size_t k) {
          return std::array{Tree::node(&entries[k].key), Tree::text(": "),
                            Tree::node(&entries[k].value)};
        });
        break;
      }
    }
  }
  return out;
}

}  // namespace varn::msgpack
