// Decodes arbitrary text with both strict decoders; whatever decodes must
// encode back to exactly the same text (one text per byte string).
#include <cstdlib>
#include <string_view>

#include "varn/common/src/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = varn::base64::decode_standard(text)) {
    if (varn::base64::encode_standard(*bytes) != text) std::abort();
  } else {
    (void)varn::base64::to_string(bytes.error());
  }
  if (auto bytes = varn::base64::decode_url(text)) {
    if (varn::base64::encode_url(*bytes) != text) std::abort();
  } else {
    (void)varn::base64::to_string(bytes.error());
  }
  return 0;
}
