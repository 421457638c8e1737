#include "oru/src/crypto/datagram_cipher.h"

#include <limits>

#include "varn/common/src/datagram/media_datagram.h"
#include "varn/common/src/datagram/value_cursor.h"
#include "varn/common/src/msgpack/skip.h"

namespace oru::crypto {
namespace {

using varn::DatagramKind;

// The body map's key of the sealed payload.
constexpr uint8_t kSealedBodyKey = 0x06;

bool passes_clear(uint8_t kind) {
  return kind == static_cast<uint8_t>(DatagramKind::kPositionUpdate) ||
         kind == static_cast<uint8_t>(DatagramKind::kSocketData);
}

// End of the header that starts at `start`: two complete MessagePack values
// of any type; none when they do not read.
std::optional<size_t> skip_two_values(std::span<const uint8_t> bytes, size_t start) {
  size_t pos = start;
  for (int k = 0; k < 2; ++k) {
    if (varn::msgpack::skip_msgpack_value(bytes, pos) != varn::msgpack::SkipStatus::kDone) {
      return std::nullopt;
    }
  }
  return pos;
}

// End of a media datagram header that starts at `start`: a non-negative
// integer, then an array of entries, each an array of at most 4 integers;
// none when the bytes are no such header.
std::optional<size_t> skip_media_header(std::span<const uint8_t> bytes, size_t start) {
  varn::ValueCursor cursor(bytes);
  cursor.advance(start);
  auto peer_id = cursor.read_integer();
  if (!peer_id || peer_id->negative) return std::nullopt;
  auto entries = cursor.read_array_header();
  if (!entries) return std::nullopt;
  for (uint32_t e = 0; e < *entries; ++e) {
    auto members = cursor.read_array_header();
    if (!members || *members > 4) return std::nullopt;
    for (uint32_t m = 0; m < *members; ++m) {
      auto value = cursor.read_integer();
      if (!value) return std::nullopt;
      if (!value->negative &&
          value->unsigned_value > uint64_t{std::numeric_limits<int64_t>::max()}) {
        return std::nullopt;
      }
    }
  }
  return cursor.position();
}

// True when the body is the sealed map {6: [marker, ...]}, read up to the
// marker; sets `counter_offset` to the position after it. Any test that
// fails, or a body that ends first, makes it an unsealed body.
bool is_sealed_body(std::span<const uint8_t> datagram, size_t body_start, size_t& counter_offset) {
  varn::ValueCursor cursor(datagram);
  cursor.advance(body_start);
  auto entries = cursor.read_map_header();
  if (!entries || *entries != 1) return false;
  // Only the one-byte key: 6 in a wider form is some other body.
  if (cursor.at_end() || cursor.rest()[0] != kSealedBodyKey) return false;
  cursor.advance(1);
  auto elements = cursor.read_array_header();
  if (!elements || *elements != 3) return false;
  auto marker = cursor.read_integer();
  if (!marker || marker->negative || marker->unsigned_value != kDatagramMarker) return false;
  counter_offset = cursor.position();
  return true;
}

void append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

CryptoResult<void> seal_datagram(std::optional<OwnEncryptor>& encryptor,
                                 std::span<const uint8_t> datagram, std::vector<uint8_t>& out) {
  if (!encryptor) {
    append(out, datagram);
    return {};
  }
  if (datagram.empty() || datagram[0] >= 0x80) return varn::Fail(CryptoError::kInvalidFormat);
  const uint8_t kind = datagram[0];
  if (passes_clear(kind)) {
    append(out, datagram);
    return {};
  }
  const auto header_end = kind == static_cast<uint8_t>(DatagramKind::kAudio)
                              ? skip_two_values(datagram, 1)
                              : skip_media_header(datagram, 1);
  if (!header_end) return varn::Fail(CryptoError::kInvalidFormat);

  const size_t frame_start = out.size();
  append(out, datagram.first(*header_end));
  const uint8_t body_head[] = {0x81, kSealedBodyKey, 0x93, 0xCE, 0x4B, 0x41, 0x56, 0x4F};
  append(out, body_head);
  return seal_payload(*encryptor, out, frame_start, datagram.subspan(*header_end),
                      CryptoPurpose::kDatagram);
}

CryptoResult<void> open_datagram(Decryptor& decryptor, uint32_t sender,
                                 std::span<const uint8_t> datagram, std::vector<uint8_t>& out) {
  if (datagram.empty() || datagram[0] >= 0x80) return varn::Fail(CryptoError::kInvalidFormat);
  if (passes_clear(datagram[0])) {
    append(out, datagram);
    return {};
  }
  const auto header_end = skip_two_values(datagram, 1);
  if (!header_end) return varn::Fail(CryptoError::kInvalidFormat);

  size_t counter_offset = 0;
  if (!is_sealed_body(datagram, *header_end, counter_offset)) {
    if (decryptor.master_key) return varn::Fail(CryptoError::kUnencryptedInEncryptedRoom);
    append(out, datagram);
    return {};
  }
  const auto entry = decryptor.peers.find(sender);
  PeerKeyed* keyed =
      entry == decryptor.peers.end() ? nullptr : std::get_if<PeerKeyed>(&entry->second);
  if (!keyed) return varn::Fail(CryptoError::kMissingPeerKey);

  const size_t start = out.size();
  out.resize(start + datagram.size());
  std::copy(datagram.begin(), datagram.begin() + *header_end, out.begin() + start);
  const auto plaintext_area = std::span<uint8_t>(out).subspan(start + *header_end);
  auto size = open_payload(keyed->cipher, datagram, counter_offset, plaintext_area,
                           CryptoPurpose::kDatagram, ReplayCheck::kNew);
  if (!size) {
    out.resize(start);
    return varn::Fail(size.error());
  }
  out.resize(start + *header_end + *size);
  return {};
}

}  // namespace oru::crypto
