// Reads arbitrary bytes as a media datagram. Whatever reads must write back
// to bytes that read as the same datagram.
#include <cstdint>
#include <cstdlib>
#include <variant>
#include <vector>

#include "varn/common/src/datagram/media_datagram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  auto head = varn::decode_media_datagram_header(bytes);
  if (!head) return 0;
  if (head->consumed > size) std::abort();
  auto datagram = varn::decode_media_datagram_body(bytes, *head);
  if (!datagram || std::holds_alternative<varn::UnknownDatagram>(*datagram)) return 0;

  std::vector<uint8_t> out;
  varn::msgpack::MsgpackWriter writer(out);
  if (!varn::encode_media_datagram(*datagram, writer)) std::abort();
  auto again = varn::decode_media_datagram(out);
  if (!again || !(*again == *datagram)) std::abort();
  return 0;
}
