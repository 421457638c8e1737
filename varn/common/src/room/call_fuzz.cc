// Parses arbitrary text as a call. A call that parses must write as exactly
// one complete MessagePack value.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "varn/common/src/msgpack/skip.h"
#include "varn/common/src/room/call.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto call = varn::parse_call_json({data, size});
  if (!call) {
    if (call.error().message.empty()) std::abort();
    return 0;
  }
  (void)varn::debug_string(*call);
  std::vector<uint8_t> out;
  varn::msgpack::MsgpackWriter writer(out);
  varn::encode_call(*call, writer);
  size_t end = 0;
  if (!writer.ok() ||
      varn::msgpack::skip_msgpack_value(out, end) != varn::msgpack::SkipStatus::kDone ||
      end != out.size()) {
    std::abort();
  }
  return 0;
}
