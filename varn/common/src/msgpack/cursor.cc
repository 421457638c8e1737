#include "varn/common/src/msgpack/cursor.h"

namespace varn::msgpack {

Result<void, MsgpackReadFailure> MsgpackCursor::skip_value() {
  // Values still to pass: containers add their items. At most
  // 2 * (2^32 - 1) per head, so 64 bits never overflow.
  uint64_t pending = 1;
  while (pending > 0) {
    auto head = read_head();
    if (!head) return Fail(head.error());
    if (head->kind == MarkerKind::kNeverUsed) return Fail(Failure::kTypeMismatch);
    const auto [payload, items] = head->extent();
    if (auto passed = take(payload); !passed) return Fail(passed.error());
    pending = pending - 1 + items;
  }
  return {};
}

}  // namespace varn::msgpack
