/*
 * Turns JsonValue trees into compact JSON text. append_string copies runs of plain bytes in one
 * append and escapes only quote, backslash and control bytes. append_value walks the tree without
 * recursion through text::TreeText: each container writes its opening bracket and queues its
 * children, with "," as separator and the closing bracket. Each object member becomes two nodes,
 * its key and then its value.
 */
#include "varn/base/src/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>

#include "varn/base/src/json/float_format.h"
#include "varn/base/src/text/tree_text.h"

namespace varn::json {

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // start marks the first byte not yet copied. For "a\nb", k=1 copies "a", writes \n and sets
  // start to 2; the final append copies "b".
  size_t start = 0;
  for (size_t k = 0; k < text.size(); ++k) {
    const auto b = static_cast<uint8_t>(text[k]);
    // Bytes at 0x80 and above pass unchanged, so UTF-8 sequences are never split.
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    out.append(text, start, k - start);
    start = k + 1;
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
  }
  out.append(text, start, text.size() - start);
  out += '"';
}

void append_uint(std::string& out, uint64_t value) {
  // 24 bytes is enough: the largest uint64_t has 20 digits, and the smallest int64_t takes 20
  // characters with its sign.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_int(std::string& out, int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_value(std::string& out, const JsonValue& root) {
  struct Node {
    const JsonValue* value;
    // Exactly one of value and member is set.
    const JsonMember* member;  // instead of a value: the key and colon
  };
  using Tree = text::TreeText<Node>;
  Tree tree({&root, nullptr});
  while (const auto node = tree.next(out)) {
    if (node->member) {
      append_string(out, node->member->key);
      out += ':';
      continue;
    }
    const JsonValue& v = *node->value;
    switch (v.kind()) {
      case JsonValue::Kind::kNull:
        out += "null";
        break;
      case JsonValue::Kind::kBool:
        out += *v.as_bool() ? "true" : "false";
        break;
      case JsonValue::Kind::kUint:
        append_uint(out, *v.as_uint());
        break;
      case JsonValue::Kind::kNegInt:
        append_int(out, *v.as_neg_int());
        break;
      case JsonValue::Kind::kFloat:
        // JSON has no NaN or infinity, and number() does not check, so such floats are written as
        // null.
        if (std::isfinite(*v.as_float())) {
          append_f64(out, *v.as_float());
        } else {
          out += "null";
        }
        break;
      case JsonValue::Kind::kString:
        append_string(out, *v.as_string());
        break;
      case JsonValue::Kind::kArray: {
        const auto& items = *v.as_array();
        out += '[';
        tree.queue_items(items.size(), ",", "]", [&](size_t k) {
          return std::array{Tree::node({&items[k], nullptr})};
        });
        break;
      }
      case JsonValue::Kind::kObject: {
        const auto& members = *v.as_object();
        out += '{';
        // Two nodes per member, so commas fall only between members and the colon joins a key to
        // its value.
        tree.queue_items(members.size(), ",", "}", [&](size_t k) {
          return std::array{Tree::node({nullptr, &members[k]}),
                            Tree::node({&members[k].value, nullptr})};
        });
        break;
      }
    }
  }
}

}  // namespace varn::json
