#include "python/event_convert.h"

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/json_convert.h"
#include "varn/base/src/json/float_format.h"
#include "varn/base/src/text/utf8.h"
#include "varn/common/src/msgpack/cursor.h"
#include "varn/common/src/msgpack/value_reader.h"

namespace kavo::py {
namespace {

using varn::msgpack::MarkerKind;
using varn::msgpack::MsgpackHead;

// Reads values off the event's bytes, each straight into its Python
// objects. Recursive, one level per nested container: the room delivers no
// event nested deeper than kMsgValueMaxLevels, and deeper bytes are refused
// here before they reach the stack.
class EventReader {
 public:
  explicit EventReader(std::span<const uint8_t> bytes) : in_(bytes) {}

  // A new reference; NULL with the interpreter's exception set, or with
  // malformed() true for bytes that are no event.
  PyObject* value(uint32_t level) {
    if (level > varn::msgpack::kMsgValueMaxLevels) return refuse("depth limit exceeded");
    MsgpackHead head;
    if (!read_head(head)) return nullptr;
    switch (head.kind) {
      case MarkerKind::kNil:
      case MarkerKind::kNeverUsed:  // the reader takes it for nil
        Py_RETURN_NONE;
      case MarkerKind::kBool:
        return PyBool_FromLong(head.n != 0);
      case MarkerKind::kUint:
        return PyLong_FromUnsignedLongLong(head.n);
      case MarkerKind::kInt:
        return PyLong_FromLongLong(head.signed_n());
      case MarkerKind::kFloat32:
        return float_of(head.float32());
      case MarkerKind::kFloat64:
        return float_of(head.float64());
      case MarkerKind::kStr: {
        std::span<const uint8_t> data;
        if (!take(head.n, data)) return nullptr;
        std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
        if (!varn::text::is_utf8(text)) return byte_list(data);
        return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
      }
      case MarkerKind::kBin: {
        std::span<const uint8_t> data;
        if (!take(head.n, data)) return nullptr;
        return byte_list(data);
      }
      case MarkerKind::kExt:
        return ext(head.n);
      case MarkerKind::kArray:
        return array(head.n, level);
      case MarkerKind::kMap:
        return map(head.n, level);
    }
    return refuse("unknown marker");
  }

  bool at_end() const { return in_.at_end(); }
  // Why the bytes are no event, once value() returned NULL for it.
  const char* malformed() const { return malformed_; }
  PyObject* refuse(const char* why) {
    malformed_ = why;
    return nullptr;
  }

 private:
  bool read_head(MsgpackHead& head) {
    auto read = in_.read_head();
    if (!read) {
      refuse("bytes missing");
      return false;
    }
    head = *read;
    return true;
  }

  bool take(uint64_t count, std::span<const uint8_t>& out) {
    auto data = in_.take(count);
    if (!data) {
      refuse("bytes missing");
      return false;
    }
    out = *data;
    return true;
  }

  // JSON has no NaN or infinity: such a float is written null. Any other
  // float32 is written in its shortest float32 digits, which read back as
  // a double that is not the float32 widened (0.1, not
  // 0.10000000149011612).
  static PyObject* float_of(float value) {
    if (!std::isfinite(value)) Py_RETURN_NONE;
    const std::string text = varn::json::format_f32(value);
    double read = 0;
    std::from_chars(text.data(), text.data() + text.size(), read);
    return PyFloat_FromDouble(read);
  }
  static PyObject* float_of(double value) {
    if (!std::isfinite(value)) Py_RETURN_NONE;
    return PyFloat_FromDouble(value);
  }

  // Byte values below 256 are the interpreter's shared small ints: the list
  // costs a pointer per byte.
  static PyObject* byte_list(std::span<const uint8_t> bytes) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(bytes.size())));
    if (!list) return nullptr;
    for (size_t k = 0; k < bytes.size(); ++k) {
      PyObject* item = PyLong_FromLong(bytes[k]);
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), item);
    }
    return list.release();
  }

  PyObject* ext(uint64_t length) {
    std::span<const uint8_t> type;
    std::span<const uint8_t> data;
    if (!take(1, type) || !take(length, data)) return nullptr;
    Ref pair = Ref::steal(PyList_New(2));
    if (!pair) return nullptr;
    PyObject* number = PyLong_FromLong(static_cast<int8_t>(type[0]));
    if (number == nullptr) return nullptr;
    PyList_SET_ITEM(pair.get(), 0, number);
    PyObject* bytes = byte_list(data);
    if (bytes == nullptr) return nullptr;
    PyList_SET_ITEM(pair.get(), 1, bytes);
    return pair.release();
  }

  PyObject* array(uint64_t count, uint32_t level) {
    // Every item takes a byte at least: a count beyond the bytes left is a
    // lie, refused before anything is allocated for it.
    if (count > in_.remaining()) return refuse("bytes missing");
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list) return nullptr;
    for (uint64_t k = 0; k < count; ++k) {
      PyObject* item = value(level + 1);
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), item);
    }
    return list.release();
  }

  PyObject* map(uint64_t count, uint32_t level) {
    if (count > in_.remaining() / 2) return refuse("bytes missing");
    std::vector<std::pair<std::string, Ref>> members;
    members.reserve(static_cast<size_t>(count));
    for (uint64_t k = 0; k < count; ++k) {
      std::string key;
      if (!key_text(key)) return nullptr;
      Ref item = Ref::steal(value(level + 1));
      if (!item) return nullptr;
      members.emplace_back(std::move(key), std::move(item));
    }
    return dict_of_members(members);
  }

  // A key as its JSON text has it: a UTF-8 str itself, a boolean or an
  // integer as its decimal text, a finite float as its shortest digits.
  bool key_text(std::string& out) {
    MsgpackHead head;
    if (!read_head(head)) return false;
    switch (head.kind) {
      case MarkerKind::kStr: {
        std::span<const uint8_t> data;
        if (!take(head.n, data)) return false;
        out.assign(reinterpret_cast<const char*>(data.data()), data.size());
        if (varn::text::is_utf8(out)) return true;
        break;
      }
      case MarkerKind::kBool:
        out = head.n != 0 ? "true" : "false";
        return true;
      case MarkerKind::kUint:
        out = std::to_string(head.n);
        return true;
      case MarkerKind::kInt:
        out = std::to_string(head.signed_n());
        return true;
      case MarkerKind::kFloat32: {
        const float f = head.float32();
        if (!std::isfinite(f)) break;
        out = varn::json::format_f32(f);
        return true;
      }
      case MarkerKind::kFloat64: {
        const double f = head.float64();
        if (!std::isfinite(f)) break;
        out = varn::json::format_f64(f);
        return true;
      }
      default:
        break;
    }
    refuse("key must be a string");
    return false;
  }

  varn::msgpack::MsgpackCursor in_;
  const char* malformed_ = nullptr;
};

}  // namespace

PyResult<Ref> server_event_to_py(std::span<const uint8_t> event) {
  EventReader reader(event);
  Ref value = Ref::steal(reader.value(1));
  if (value && !reader.at_end()) reader.refuse("trailing bytes");
  if (reader.malformed() != nullptr) {
    return varn::Fail(voice_error_to_py(VoiceError::invalid_rpc_format(reader.malformed())));
  }
  if (!value) {
    // The interpreter's exception carries the reason; the message keeps its text.
    PendingError cause = PendingError::fetch();
    return varn::Fail(voice_error_to_py(VoiceError::rpc_conversion(std::move(cause).describe())));
  }
  return value;
}

}  // namespace kavo::py
