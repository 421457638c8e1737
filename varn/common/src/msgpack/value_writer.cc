/*
 * Writes a MsgValue tree back out as MessagePack bytes through MsgpackWriter or as compact JSON
 * text, and checks ahead of time whether a tree has a JSON form. All three walks use a heap stack
 * or the TreeText queue instead of recursion. The MessagePack walk stops as soon as the writer
 * records an error and returns the writer's status. The JSON walk stops at the first map key that
 * has no JSON form. key_error is shared by append_key and has_json_form, so the check and the
 * writer agree on which keys pass.
 */
#include "varn/common/src/msgpack/value_writer.h"

#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include "varn/base/src/json/float_format.h"
#include "varn/base/src/json/writer.h"
#include "varn/base/src/text/tree_text.h"

namespace varn::msgpack {

// Pops one value at a time and writes it. A container writes its header at once and pushes its
// children, so the output is in pre-order: each header is followed by its elements in stored
// order.
Result<void, MsgpackEncodeError> encode_msgpack_value(const MsgValue& root, MsgpackWriter& w) {
  // Values still to write, the next on top. Room for a typical call or
  // event up front, instead of growing one step at a time.
  constexpr size_t kInitialWork = 32;
  std::vector<const MsgValue*> work;
  work.reserve(kInitialWork);
  work.push_back(&root);
  // Once the writer has failed, the loop stops and the values still on the stack are dropped
  // unwritten.
  while (!work.empty() && w.ok()) {
    const MsgValue& v = *work.back();
    work.pop_back();
    switch (v.kind()) {
      case MsgValue::Kind::kNil:
        w.write_nil();
        break;
      case MsgValue::Kind::kBool:
        w.write_bool(*v.as_bool());
        break;
      case MsgValue::Kind::kUint:
        w.write_uint(*v.as_uint());
        break;
      case MsgValue::Kind::kNegInt:
        w.write_int(*v.as_neg_int());
        break;
      case MsgValue::Kind::kF32:
        w.write_f32(*v.as_f32());
        break;
      case MsgValue::Kind::kF64:
        w.write_f64(*v.as_f64());
        break;
      case MsgValue::Kind::kString:
        w.write_str(*v.as_string());
        break;
      case MsgValue::Kind::kInvalidString: {
        const auto& bytes = v.as_invalid_string()->bytes;
        // Bytes that are not valid UTF-8 go out as bin, so they never appear under a str marker.
        w.write_bin({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
        break;
      }
      case MsgValue::Kind::kBinary:
        w.write_bin(*v.as_binary());
        break;
      case MsgValue::Kind::kExt:
        w.write_ext(v.as_ext()->type, v.as_ext()->data);
        break;
      case MsgValue::Kind::kArray: {
        const auto& items = *v.as_array();
        w.write_array_header(items.size());
        // Pushing in reverse puts the first item on top. For [a,b,c] the pushes are c, b, a, so a
        // is written first. The k-- > 0 form pushes nothing for an empty array and never wraps
        // below zero.
        for (size_t k = items.size(); k-- > 0;) work.push_back(&items[k]);
        break;
      }
      case MsgValue::Kind::kMap: {
        const auto& entries = *v.as_map();
        w.write_map_header(entries.size());
        for (size_t k = entries.size(); k-- > 0;) {
          // The value is pushed before its key so the key pops first. Entries (k1,v1),(k2,v2) push
          // v2,k2,v1,k1, which yields k1 v1 k2 v2 after the header.
          work.push_back(&entries[k].value);
          work.push_back(&entries[k].key);
        }
        break;
      }
    }
  }
  // Writer errors are sticky, so this also reports an error that was recorded before the call; in
  // that case nothing was written.
  return w.status();
}

Result<void, MsgpackEncodeError> encode_msgpack_value(const MsgValue& value,
                                                      std::vector<uint8_t>& out) {
  // The writer uses the default map form and the largest size_t as its size limit.
  MsgpackWriter writer(out);
  return encode_msgpack_value(value, writer);
}

std::string ValueJsonError::to_string() const {
  switch (kind) {
    case Kind::kKeyMustBeString:
      return "key must be a string";
    case Kind::kFloatKeyNotFinite:
      return "float key must be finite (got NaN or +/-inf)";
  }
  // Reached only if kind holds a value outside the enum.
  return "key must be a string";
}

namespace {

// Writes bytes as a JSON array of decimal numbers: {1, 255} gives "[1,255]" and an empty span
// gives "[]".
void append_byte_array(std::string& out, std::span<const uint8_t> bytes) {
  out += '[';
  for (size_t k = 0; k < bytes.size(); ++k) {
    if (k > 0) out += ',';
    json::append_uint(out, bytes[k]);
  }
  out += ']';
}

template <class F>
void append_float(std::string& out, F value) {
  // JSON has no NaN or infinity, so these become null. sizeof picks f32 formatting at compile time
  // for float, so a float keeps the digits of its own width.
  if (!std::isfinite(value)) {
    out += "null";
  } else if constexpr (sizeof(F) == 4) {
    json::append_f32(out, value);
  } else {
    json::append_f64(out, value);
  }
}

// Why a map key has no JSON form, if it has none.
std::optional<ValueJsonError> key_error(const MsgValue& key) {
  // Only scalar keys pass. Strings, booleans and integers always pass, floats pass when finite,
  // and every other kind fails with kKeyMustBeString.
  switch (key.kind()) {
    case MsgValue::Kind::kString:
    case MsgValue::Kind::kBool:
    case MsgValue::Kind::kUint:
    case MsgValue::Kind::kNegInt:
      return std::nullopt;
    case MsgValue::Kind::kF32:
      if (std::isfinite(*key.as_f32())) return std::nullopt;
      return ValueJsonError{ValueJsonError::Kind::kFloatKeyNotFinite};
    case MsgValue::Kind::kF64:
      if (std::isfinite(*key.as_f64())) return std::nullopt;
      return ValueJsonError{ValueJsonError::Kind::kFloatKeyNotFinite};
    default:
      return ValueJsonError{ValueJsonError::Kind::kKeyMustBeString};
  }
}

// A map key as a JSON string.
Result<void, ValueJsonError> append_key(std::string& out, const MsgValue& key) {
  // Checking first leaves only accepted kinds for the switch below, which is why its default can
  // stand for kF64.
  if (auto error = key_error(key)) return Fail(*error);
  std::string text;
  switch (key.kind()) {
    case MsgValue::Kind::kString:
      // A string key is already a JSON string, so it is written with its own quoting and returns
      // early.
      json::append_string(out, *key.as_string());
      return {};
    case MsgValue::Kind::kBool:
      text = *key.as_bool() ? "true" : "false";
      break;
    case MsgValue::Kind::kUint:
      json::append_uint(text, *key.as_uint());
      break;
    case MsgValue::Kind::kNegInt:
      json::append_int(text, *key.as_neg_int());
      break;
    case MsgValue::Kind::kF32:
      json::append_f32(text, *key.as_f32());
      break;
    default:  // kF64, the last kind key_error lets through
      json::append_f64(text, *key.as_f64());
      break;
  }
  // Other keys are formatted first and then quoted: uint 7 becomes "7", true becomes "true", and
  // -3 becomes "-3".
  out += '"';
  out += text;
  out += '"';
  return {};
}

}  // namespace

// Opening brackets are written here when a container is met. The separator, the closing text and a
// function that builds each item's nodes are handed to tree.queue_items, and tree.next(out) then
// hands back the queued nodes one by one.
Result<void, ValueJsonError> write_value_json(const MsgValue& root, std::string& out) {
  struct Node {
    const MsgValue* value;
    // Sends the node to append_key instead of the value switch below.
    bool is_key;  // a map key, written as a JSON string
  };
  using Tree = text::TreeText<Node>;
  Tree tree({&root, false});
  while (const auto node = tree.next(out)) {
    const MsgValue& v = *node->value;
    if (node->is_key) {
      // Returns at the first bad key; the text written before it stays in out.
      if (auto r = append_key(out, v); !r) return r;
      continue;
    }
    switch (v.kind()) {
      case MsgValue::Kind::kNil:
        out += "null";
        break;
      case MsgValue::Kind::kBool:
        out += *v.as_bool() ? "true" : "false";
        break;
      case MsgValue::Kind::kUint:
        json::append_uint(out, *v.as_uint());
        break;
      case MsgValue::Kind::kNegInt:
        json::append_int(out, *v.as_neg_int());
        break;
      case MsgValue::Kind::kF32:
        append_float(out, *v.as_f32());
        break;
      case MsgValue::Kind::kF64:
        append_float(out, *v.as_f64());
        break;
      case MsgValue::Kind::kString:
        json::append_string(out, *v.as_string());
        break;
      case MsgValue::Kind::kInvalidString: {
        const auto& bytes = v.as_invalid_string()->bytes;
        append_byte_array(out, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
        break;
      }
      case MsgValue::Kind::kBinary:
        append_byte_array(out, *v.as_binary());
        break;
      case MsgValue::Kind::kExt:
        out += '[';
        json::append_int(out, v.as_ext()->type);
        out += ',';
        append_byte_array(out, v.as_ext()->data);
        out += ']';
        break;
      case MsgValue::Kind::kArray: {
        const auto& items = *v.as_array();
        out += '[';
        tree.queue_items(items.size(), ",", "]", [&](size_t k) {
          return std::array{Tree::node({&items[k], false})};
        });
        break;
      }
      case MsgValue::Kind::kMap: {
        const auto& entries = *v.as_map();
        out += '{';
        tree.queue_items(entries.size(), ",", "}", [&](size_t k) {
          // Each entry is three pieces in order: the key node flagged as a key, a literal ":", and
          // the value node.
          return std::array{Tree::node({&entries[k].key, true}), Tree::text(":"),
                            Tree::node({&entries[k].value, false})};
        });
        break;
      }
    }
  }
  return {};
}

// Visit order does not matter here, only whether any map key fails. Map keys are not pushed for
// descent, because a key that passes key_error is a scalar with nothing inside.
bool has_json_form(const MsgValue& root) {
  std::vector<const MsgValue*> work = {&root};
  while (!work.empty()) {
    const MsgValue* value = work.back();
    work.pop_back();
    if (const MsgArray* elements = value->as_array()) {
      for (const MsgValue& element : *elements) work.push_back(&element);
    } else if (const MsgMap* entries = value->as_map()) {
      for (const MsgMapEntry& entry : *entries) {
        // Stops at the first key without a JSON form.
        if (key_error(entry.key)) return false;
        work.push_back(&entry.value);
      }
    }
  }
  return true;
}

}  // namespace varn::msgpack
