#include "varn/common/src/msgpack/value_scan.h"

#include <bit>
#include <cmath>
#include <string_view>
#include <vector>

#include "varn/base/src/text/utf8.h"
#include "varn/common/src/msgpack/marker.h"

namespace varn::msgpack {
namespace {

using Error = MsgValueReadError;

// A container being walked: the items still to come (a map counts keys and
// values) and whether it is a map, whose items alternate key and value.
struct Open {
  uint64_t remaining;
  bool is_map;
};

// Whether a key has a JSON form as write_value_json gives it (containers,
// nil, bin and ext have none).
bool key_has_json_form(MarkerKind kind, uint64_t n, std::span<const uint8_t> text) {
  switch (kind) {
    case MarkerKind::kStr:
      return text::is_utf8(
          std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    case MarkerKind::kBool:
    case MarkerKind::kUint:
    case MarkerKind::kInt:
      return true;
    case MarkerKind::kFloat32:
      return std::isfinite(std::bit_cast<float>(static_cast<uint32_t>(n)));
    case MarkerKind::kFloat64:
      return std::isfinite(std::bit_cast<double>(n));
    default:
      return false;
  }
}

}  // namespace

Result<ValueScan, MsgValueReadError> scan_msgpack_value(std::span<const uint8_t> bytes,
                                                        uint32_t max_levels) {
  ValueScan scan;
  std::vector<Open> open;
  size_t pos = 0;
  while (true) {
    if (open.size() + 1 > max_levels) return Fail(Error{Error::Kind::kDepthLimitExceeded});
    const bool is_key = !open.empty() && open.back().is_map && open.back().remaining % 2 == 0;
    if (pos >= bytes.size()) return Fail(Error{Error::Kind::kMarkerRead});
    const MarkerInfo& info = marker_info(bytes[pos++]);
    uint64_t n = info.inline_value;
    if (info.width > 0) {
      if (info.width > bytes.size() - pos) return Fail(Error{Error::Kind::kDataRead});
      n = read_big_endian(bytes.data() + pos, info.width);
      pos += info.width;
    }
    const auto [payload, items] = value_extent(info.kind, n);
    if (payload > bytes.size() - pos) return Fail(Error{Error::Kind::kDataRead});
    if (is_key && scan.json_form) {
      scan.json_form = key_has_json_form(info.kind, n, bytes.subspan(pos, payload));
    }
    pos += static_cast<size_t>(payload);
    if (items > 0) {
      open.push_back({items, info.kind == MarkerKind::kMap});
      continue;
    }
    // A complete value; it may complete its containers in turn.
    while (!open.empty() && --open.back().remaining == 0) open.pop_back();
    if (open.empty()) {
      scan.length = pos;
      return scan;
    }
  }
}

}  // namespace varn::msgpack
