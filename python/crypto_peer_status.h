// KavoCryptoPeerStatus: how the cipher of an encrypted room sees one peer.
#pragma once

#include <cstdint>

#include "python/enum.h"

namespace kavo::py {

enum class CryptoPeerStatus : int8_t {
  kPasswordMismatch = -1,  // the peer seals with another password, or a keyed room sees plain data
  kUnknown = 0,            // nothing received from the peer yet
  kUnencrypted = 1,
  kEncrypted = 2,
};

template <>
struct PyEnum<CryptoPeerStatus> {
  static const EnumTable& table();
};

}  // namespace kavo::py
