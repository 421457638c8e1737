#include "varn/common/src/msgpack/value_reader.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <string_view>
#include <vector>

#include "varn/base/src/text/utf8.h"
#include "varn/common/src/msgpack/marker.h"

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

class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  size_t position() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }

  Result<uint8_t, Error> marker() {
    if (pos_ >= bytes_.size()) return Fail(Error{Error::Kind::kMarkerRead});
    return bytes_[pos_++];
  }
  Result<uint64_t, Error> be(size_t width) {
    auto data = take(width);
    if (!data) return Fail(data.error());
    return read_big_endian(data->data(), width);
  }
  Result<std::span<const uint8_t>, Error> take(uint64_t n) {
    if (n > remaining()) return Fail(Error{Error::Kind::kDataRead});
    auto out = bytes_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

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
Result<void, Error> read_into(Cursor& in, MsgValue& slot, uint64_t& items) {
  items = 0;
  auto m = in.marker();
  if (!m) return Fail(m.error());
  const MarkerInfo& info = marker_info(*m);
  // The value or length, from the marker itself or the bytes after it.
  uint64_t n = info.inline_value;
  if (info.width > 0) {
    auto v = in.be(info.width);
    if (!v) return Fail(v.error());
    n = *v;
  }
  auto& value = slot.value;
  switch (info.kind) {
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
      const int64_t i = signed_value(n, info.width);
      if (i >= 0) {
        value.emplace<uint64_t>(static_cast<uint64_t>(i));
      } else {
        value.emplace<int64_t>(i);
      }
      return {};
    }
    case MarkerKind::kFloat32:
      value.emplace<float>(std::bit_cast<float>(static_cast<uint32_t>(n)));
      return {};
    case MarkerKind::kFloat64:
      value.emplace<double>(std::bit_cast<double>(n));
      return {};
    case MarkerKind::kStr: {
      auto data = in.take(n);
      if (!data) return Fail(data.error());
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
      if (!data) return Fail(data.error());
      value.emplace<MsgBinary>(data->begin(), data->end());
      return {};
    }
    case MarkerKind::kExt: {
      auto type = in.be(1);
      if (!type) return Fail(type.error());
      auto data = in.take(n);
      if (!data) return Fail(data.error());
      value.emplace<MsgExt>(
          MsgExt{static_cast<int8_t>(*type), std::vector<uint8_t>(data->begin(), data->end())});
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
  Cursor in(bytes);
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
        return std::move(root);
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
