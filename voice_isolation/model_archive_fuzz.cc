// Unpacks arbitrary bytes as a model archive (gzip, tar, INI).
#include <cstddef>
#include <cstdint>
#include <span>

#include "voice_isolation/model_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kavo::vi::unpack_model_archive(std::span(data, size));
  return 0;
}
