#include "varn/common/src/msgpack/value_reader.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "varn/base/src/text/utf8.h"
#include "varn/common/src/msgpack/cursor.h"

namespace varn::msgpack {

std::string MsgValueReadError::to_string() const {
  switch (kind) {
    case Kind::kMarkerRead:
      return "I/O error while reading marker byte: " + io_text;
    case Kind::kDataRead:
      return "I/O error while reading non-marker bytes: " + io_text;
    case Kind::kDepthLimitExceeded:
      break;
  }
  return "depth limit exceeded";
}

namespace {

using Error = MsgValueReadError;

// A container being filled in place: its items still to read (a map
// counts keys and values). Its own slot in its parent stays put while it is
// open, because a parent grows only once its open child is complete.
struct Open {
  MsgValue* container;
  uint64_t remaining;
};

// Reads one value into `slot` (nil on entry): a scalar whole, a container
// as an empty one with its item count in `items` (0 for scalars and empty
// containers).
Result<void, Error> read_into(MsgpackCursor& in, MsgValue& slot, uint64_t& items) {
  items = 0;
  auto head = in.read_head();
  if (!head) return Fail(Error::of(head.error()));
  const uint64_t n = head->n;
  auto& value = slot.value;
  switch (head->kind) {
    case MarkerKind::kNil:
    case MarkerKind::kNeverUsed:  // reads as nil
      return {};
    case MarkerKind::kBool:
      value.emplace<bool>(n != 0);
      return {};
    case MarkerKind::kUint:
      value.emplace<uint64_t>(n);
      return {};
    case MarkerKind::kInt: {
      const int64_t i = head->signed_n();
      if (i >= 0) {
        value.emplace<uint64_t>(static_cast<uint64_t>(i));
      } else {
        value.emplace<int64_t>(i);
      }
      return {};
    }
    case MarkerKind::kFloat32:
      value.emplace<float>(head->float32());
      return {};
    case MarkerKind::kFloat64:
      value.emplace<double>(head->float64());
      return {};
    case MarkerKind::kStr: {
      auto data = in.take(n);
      if (!data) return Fail(Error::of(data.error()));
      std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
      if (text::is_utf8(text)) {
        value.emplace<std::string>(text);
      } else {
        value.emplace<MsgInvalidString>(MsgInvalidString{std::string(text)});
      }
      return {};
    }
    case MarkerKind::kBin: {
      auto data = in.take(n);
      if (!data) return Fail(Error::of(data.error()));
      value.emplace<MsgBinary>(data->begin(), data->end());
      return {};
    }
    case MarkerKind::kExt: {
      auto type = in.take(1);
      if (!type) return Fail(Error::of(type.error()));
      auto data = in.take(n);
      if (!data) return Fail(Error::of(data.error()));
      value.emplace<MsgExt>(MsgExt{static_cast<int8_t>((*type)[0]),
                                   std::vector<uint8_t>(data->begin(), data->end())});
      return {};
    }
    // Containers reserve no more slots than there are bytes left,
    // so a header announcing 2^32 items allocates nothing it cannot fill.
    case MarkerKind::kArray:
      items = n;
      value.emplace<MsgArray>().reserve(static_cast<size_t>(std::min<uint64_t>(n, in.remaining())));
      return {};
    case MarkerKind::kMap:
      items = 2 * n;
      value.emplace<MsgMap>().reserve(
          static_cast<size_t>(std::min<uint64_t>(n, in.remaining() / 2)));
      return {};
  }
  return {};
}

}  // namespace

Result<MsgValue, MsgValueReadError> read_msgpack_value(std::span<const uint8_t> bytes,
                                                       size_t* consumed, uint32_t max_levels) {
  MsgpackCursor in(bytes);
  std::vector<Open> open;
  MsgValue root;
  MsgValue* slot = &root;
  while (true) {
    if (open.size() + 1 > max_levels) return Fail(Error{Error::Kind::kDepthLimitExceeded});
    uint64_t items = 0;
    if (auto read = read_into(in, *slot, items); !read) {
      return Fail(std::move(read.error()));
    }
    if (items > 0) {
      open.push_back({slot, items});
    } else {
      // A complete value; it may complete its containers in turn.
      while (!open.empty() && --open.back().remaining == 0) open.pop_back();
      if (open.empty()) {
        if (consumed) *consumed = in.position();
        return root;
      }
    }
    // The next slot of the innermost open container: a map's entries take
    // a key when an even number of items remains, else that key's value.
    Open& parent = open.back();
    if (MsgArray* elements = parent.container->as_array()) {
      slot = &elements->emplace_back();
    } else if (MsgMap* entries = parent.container->as_map(); parent.remaining % 2 == 0) {
      slot = &entries->emplace_back().key;
    } else {
      slot = &entries->back().value;
    }
  }
}

}  // namespace varn::msgpack
