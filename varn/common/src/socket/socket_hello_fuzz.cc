// Reads arbitrary bytes as a socket hello. Whatever reads must write back
// (in map and in array form) to bytes that read as the same hello.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "varn/common/src/socket/socket_hello.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto hello = varn::decode_uni_hello({data, size});
  if (!hello) {
    if (hello.error().to_string().empty()) std::abort();
    return 0;
  }
  for (auto form : {varn::msgpack::RecordForm::kMap, varn::msgpack::RecordForm::kArray}) {
    std::vector<uint8_t> out;
    varn::msgpack::MsgpackWriter writer(out, form);
    varn::encode_uni_hello_socket(*hello, writer);
    auto again = varn::decode_uni_hello(out);
    if (!writer.ok() || !again || !(*again == *hello)) std::abort();
  }
  return 0;
}
