// Turns arbitrary text into a room hello the way join_room does. Every text
// gives a hello; a text that is no authorization becomes the token whole.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "varn/common/src/room/authorization.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> text(data, size);
  auto hello = varn::hello_room_from_authorization(text);
  if (!hello) std::abort();  // packing into a growable buffer cannot fail
  auto decoded = varn::decode_authorization(text);
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  if (!decoded && (hello->token != whole || !(*hello == varn::HelloRoom{.token = hello->token}))) {
    std::abort();
  }
  std::vector<uint8_t> out;
  varn::msgpack::MsgpackWriter writer(out);
  varn::encode_bidi_hello_room(*hello, writer);
  if (!writer.ok()) std::abort();
  return 0;
}
