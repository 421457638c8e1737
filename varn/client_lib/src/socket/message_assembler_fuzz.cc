// Feeds arbitrary stream bytes to the message assembler in chunks whose
// sizes come from the input, checking that it never takes more than is
// buffered, that only taken bytes count as progress and only progress grows
// a message, that every whole message is as long as the bytes that grew it
// and within the limit, and that nothing of a skipped message is kept.
#include <cstdint>
#include <cstdlib>
#include <variant>
#include <vector>

#include "varn/client_lib/src/ground/room_error.h"
#include "varn/client_lib/src/socket/message_assembler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  const uint8_t* stream = data + 1;
  const size_t stream_size = size - 1;

  varn::client::MessageAssembler assembler;
  std::vector<uint8_t> buffer;
  size_t fed = 0;
  uint64_t grown = 0;  // since the last message ended
  for (;;) {
    auto piece = assembler.take(buffer);
    if (!piece) return 0;
    if (piece->consumed > buffer.size() || piece->progress > piece->consumed ||
        piece->grown > piece->progress) {
      std::abort();
    }
    if (piece->consumed == 0) {
      if (!std::holds_alternative<varn::client::NothingEnded>(piece->ended)) std::abort();
      if (fed == stream_size) return 0;
      for (size_t i = 0; i < chunk && fed < stream_size; ++i) buffer.push_back(stream[fed++]);
      continue;
    }
    grown += piece->grown;
    if (const auto* whole = std::get_if<std::vector<uint8_t>>(&piece->ended)) {
      if (whole->size() != grown || whole->size() > varn::client::kSocketMessageLimitBytes) {
        std::abort();
      }
      grown = 0;
    } else if (std::holds_alternative<varn::client::MessageSkipped>(piece->ended)) {
      if (grown != 0 || piece->progress != 0) std::abort();
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(piece->consumed));
  }
}
