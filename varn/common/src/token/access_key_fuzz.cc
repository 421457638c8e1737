// Parses arbitrary text as an access key: no crash, and whatever parses is
// the canonical text of 33 bytes with version 0x01.
#include <cstdlib>
#include <string_view>

#include "varn/common/src/token/access_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = varn::token::parse_access_key(text);
  if (!key) {
    (void)varn::token::to_string(key.error());
    return 0;
  }
  if (text.size() != varn::token::kAccessKeyTextSize || text[0] != 'A' || !key->key_pair ||
      key->key_id->size() != varn::token::kKeyIdTextSize) {
    std::abort();
  }
  return 0;
}
