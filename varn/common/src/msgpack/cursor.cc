#include "varn/common/src/msgpack/cursor.h"

namespace varn::msgpack {

Result<void, MsgpackReadFailure> MsgpackCursor::skip_value() {
  // A local copy walks: a member's position would go through memory at
  // each value, which costs a walk of small values a fifth of its time.
  MsgpackCursor in = *this;
  // Values still to pass: containers add their items. At most
  // 2 * (2^32 - 1) per head, so 64 bits never overflow.
  uint64_t pending = 1;
  while (pending > 0) {
    MsgpackHead head;
    if (!in.read_marker_head(head)) {
      auto wide = in.read_head();
      if (!wide) return Fail(wide.error());
      head = *wide;
    }
    if (head.kind == MarkerKind::kNeverUsed) return Fail(Failure::kTypeMismatch);
    const auto [payload, items] = head.extent();
    if (payload > in.remaining()) return Fail(Failure::kData);
    in.position_ += static_cast<size_t>(payload);
    pending = pending - 1 + items;
  }
  position_ = in.position_;
  return {};
}

}  // namespace varn::msgpack
