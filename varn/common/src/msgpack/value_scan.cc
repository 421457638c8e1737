#include "varn/common/src/msgpack/value_scan.h"

#include <cmath>
#include <string_view>
#include <vector>

#include "varn/base/src/text/utf8.h"
#include "varn/common/src/msgpack/cursor.h"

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
// nil, bin and ext have none); `text` is a str's data.
bool key_has_json_form(const MsgpackHead& head, std::span<const uint8_t> text) {
  switch (head.kind) {
    case MarkerKind::kStr:
      return text::is_utf8(
          std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    case MarkerKind::kBool:
    case MarkerKind::kUint:
    case MarkerKind::kInt:
      return true;
    case MarkerKind::kFloat32:
      return std::isfinite(head.float32());
    case MarkerKind::kFloat64:
      return std::isfinite(head.float64());
    default:
      return false;
  }
}

}  // namespace

Result<ValueScan, MsgValueReadError> scan_msgpack_value(std::span<const uint8_t> bytes,
                                                        uint32_t max_levels) {
  ValueScan scan;
  // The innermost container stays out of the vector: its count is touched
  // at every value, and in memory that costs a walk of small values a
  // third of its time. At first it is a stand-in holding the one value.
  Open inner{1, false};
  std::vector<Open> outer;  // the containers around it, innermost last
  MsgpackCursor in(bytes);
  while (true) {
    if (outer.size() + 1 > max_levels) return Fail(Error{Error::Kind::kDepthLimitExceeded});
    const bool is_key = inner.is_map && inner.remaining % 2 == 0;
    MsgpackHead head;
    if (!in.read_marker_head(head)) {
      auto wide = in.read_head();
      if (!wide) return Fail(Error::of(wide.error()));
      head = *wide;
    }
    const auto [payload, items] = head.extent();
    auto data = in.take(payload);
    if (!data) return Fail(Error::of(data.error()));
    if (is_key && scan.json_form) scan.json_form = key_has_json_form(head, *data);
    if (items > 0) {
      outer.push_back(inner);
      inner = {items, head.kind == MarkerKind::kMap};
      continue;
    }
    // A complete value; it may complete its containers in turn.
    while (--inner.remaining == 0) {
      if (outer.empty()) {
        scan.length = in.position();
        return scan;
      }
      inner = outer.back();
      outer.pop_back();
    }
  }
}

}  // namespace varn::msgpack
