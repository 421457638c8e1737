// Decodes arbitrary field sections and Huffman strings. Checks that a decoded
// head re-encodes to a section that decodes to the same head, and that a
// Huffman string that decodes is exactly the canonical encoding of its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "varn/common/src/h3/header_block.h"
#include "varn/common/src/h3/huffman.h"

#define CHECK(cond)            \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varn::h3;
  std::span<const uint8_t> input(data, size);

  auto head = decode_header_block(input);
  if (head) {
    std::vector<uint8_t> encoded;
    encode_header_block(head->pseudo, head->fields, encoded);
    auto again = decode_header_block(encoded);
    CHECK(again);
    CHECK(*again == *head);
  }

  auto text = huffman_decode(input);
  if (text) {
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text->data()), text->size());
    std::vector<uint8_t> encoded(huffman_encoded_size(bytes));
    CHECK(huffman_encode(bytes, encoded));
    CHECK(std::vector<uint8_t>(input.begin(), input.end()) == encoded);
  }
  return 0;
}
