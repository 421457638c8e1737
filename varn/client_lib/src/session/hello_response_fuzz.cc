// Reads arbitrary bytes as the server's answer to the room hello, both as one
// frame and as a room stream delivered in chunks.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "varn/client_lib/src/session/hello_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  auto response = varn::client::decode_bidi_hello_response(bytes);
  if (!response && response.error().to_string().empty()) std::abort();

  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 8;
  const auto stream = bytes.subspan(1);
  varn::client::ServerHelloReader reader;
  std::vector<uint8_t> buffer;
  for (size_t fed = 0;;) {
    if (auto done = reader.on_bytes(buffer)) {
      if (*done && **done > buffer.size()) std::abort();
      return 0;
    }
    if (fed == stream.size()) break;
    for (size_t i = 0; i < chunk && fed < stream.size(); ++i) buffer.push_back(stream[fed++]);
  }
  auto end = reader.on_end(buffer);
  if (end && *end > buffer.size()) std::abort();
  return 0;
}
