#include "varn/common/src/msgpack/value_reader.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <vector>

namespace varn::msgpack {

std::string MsgValueReadError::to_string() const {
  switch (kind) {
    case Kind::kMarkerRead:
      return "I/O error while reading marker byte: " + io_text;
    case Kind::kDataRead:
      return "I/O error while reading non-marker bytes: " + io_text;
    case Kind::kDepthLimitExceeded:
      return "depth limit exceeded";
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
    uint64_t v = 0;
    for (uint8_t b : *data) v = (v << 8) | b;
    return v;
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

// A container being filled: its items still to read (a map counts keys and
// values), and the key read while its value is pending.
struct Open {
  MsgValue value;
  uint64_t remaining;
  std::optional<MsgValue> key;
};

// Reads one scalar, or the header of a container (returned empty, with its
// item count in `items`).
Result<MsgValue, Error> read_one(Cursor& in, uint64_t& items) {
  items = 0;
  auto m = in.marker();
  if (!m) return Fail(m.error());
  const uint8_t marker = *m;
  const auto str = [&](uint64_t n) -> Result<MsgValue, Error> {
    auto data = in.take(n);
    if (!data) return Fail(data.error());
    return MsgValue::from_str_bytes(
        std::string(reinterpret_cast<const char*>(data->data()), data->size()));
  };
  const auto bin = [&](uint64_t n) -> Result<MsgValue, Error> {
    auto data = in.take(n);
    if (!data) return Fail(data.error());
    return MsgValue::binary(MsgBinary(data->begin(), data->end()));
  };
  const auto ext = [&](uint64_t n) -> Result<MsgValue, Error> {
    auto type = in.be(1);
    if (!type) return Fail(type.error());
    auto data = in.take(n);
    if (!data) return Fail(data.error());
    return MsgValue::ext(static_cast<int8_t>(*type),
                         std::vector<uint8_t>(data->begin(), data->end()));
  };
  // Containers reserve no more slots than there are bytes left, so a
  // header announcing 2^32 items allocates nothing it cannot fill.
  const auto array = [&](uint64_t n) {
    items = n;
    MsgArray a;
    a.reserve(static_cast<size_t>(std::min<uint64_t>(n, in.remaining())));
    return MsgValue::array(std::move(a));
  };
  const auto map = [&](uint64_t n) {
    items = 2 * n;
    MsgMap entries;
    entries.reserve(static_cast<size_t>(std::min<uint64_t>(n, in.remaining() / 2)));
    return MsgValue::map(std::move(entries));
  };
  const auto counted = [&](size_t width, auto make) -> Result<MsgValue, Error> {
    auto n = in.be(width);
    if (!n) return Fail(n.error());
    return make(*n);
  };

  if (marker <= 0x7F) return MsgValue::uint(marker);
  if (marker >= 0xE0) return MsgValue::integer(static_cast<int8_t>(marker));
  if (marker <= 0x8F) return map(marker & 0x0Fu);
  if (marker <= 0x9F) return array(marker & 0x0Fu);
  if (marker <= 0xBF) return str(marker & 0x1Fu);
  switch (marker) {
    case 0xC0:
    case 0xC1:
      return MsgValue::nil();
    case 0xC2:
      return MsgValue::boolean(false);
    case 0xC3:
      return MsgValue::boolean(true);
    case 0xC4:
      return counted(1, bin);
    case 0xC5:
      return counted(2, bin);
    case 0xC6:
      return counted(4, bin);
    case 0xC7:
      return counted(1, ext);
    case 0xC8:
      return counted(2, ext);
    case 0xC9:
      return counted(4, ext);
    case 0xCA: {
      auto v = in.be(4);
      if (!v) return Fail(v.error());
      return MsgValue::f32(std::bit_cast<float>(static_cast<uint32_t>(*v)));
    }
    case 0xCB: {
      auto v = in.be(8);
      if (!v) return Fail(v.error());
      return MsgValue::f64(std::bit_cast<double>(*v));
    }
    case 0xCC:
    case 0xCD:
    case 0xCE:
    case 0xCF: {
      auto v = in.be(size_t{1} << (marker - 0xCC));
      if (!v) return Fail(v.error());
      return MsgValue::uint(*v);
    }
    case 0xD0:
    case 0xD1:
    case 0xD2:
    case 0xD3: {
      const size_t width = size_t{1} << (marker - 0xD0);
      auto v = in.be(width);
      if (!v) return Fail(v.error());
      const unsigned shift = static_cast<unsigned>(64 - 8 * width);
      return MsgValue::integer(static_cast<int64_t>(*v << shift) >> shift);
    }
    case 0xD4:
      return ext(1);
    case 0xD5:
      return ext(2);
    case 0xD6:
      return ext(4);
    case 0xD7:
      return ext(8);
    case 0xD8:
      return ext(16);
    case 0xD9:
      return counted(1, str);
    case 0xDA:
      return counted(2, str);
    case 0xDB:
      return counted(4, str);
    case 0xDC:
      return counted(2, array);
    case 0xDD:
      return counted(4, array);
    case 0xDE:
      return counted(2, map);
    case 0xDF:
      return counted(4, map);
  }
  return MsgValue::nil();
}

}  // namespace

Result<MsgValue, MsgValueReadError> read_msgpack_value(std::span<const uint8_t> bytes,
                                                       size_t* consumed, uint32_t max_levels) {
  Cursor in(bytes);
  std::vector<Open> open;
  while (true) {
    if (open.size() + 1 > max_levels) return Fail(Error{Error::Kind::kDepthLimitExceeded});
    uint64_t items = 0;
    auto value = read_one(in, items);
    if (!value) return Fail(value.error());
    if (items > 0) {
      open.push_back({std::move(*value), items, std::nullopt});
      continue;
    }
    // A complete value: hand it to its container, closing every container
    // it completes.
    MsgValue done = std::move(*value);
    while (true) {
      if (open.empty()) {
        if (consumed) *consumed = in.position();
        return done;
      }
      Open& parent = open.back();
      if (auto* items_of = parent.value.as_array()) {
        items_of->push_back(std::move(done));
      } else if (!parent.key) {
        parent.key = std::move(done);
      } else {
        parent.value.as_map()->push_back({std::move(*parent.key), std::move(done)});
        parent.key.reset();
      }
      if (--parent.remaining > 0) break;
      done = std::move(parent.value);
      open.pop_back();
    }
  }
}

}  // namespace varn::msgpack
