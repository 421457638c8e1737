// Salts whose keys' replay state the receiver has let go of: frames under
// them stay refused.
//
// A key's replay windows are what keep its old frames from opening twice;
// once the replay table has pushed them out, the key's next frame would meet
// fresh windows and its whole past would open again. So the salt of a key
// that goes is kept here, as a short hash, and its frames are refused for
// good. The set is bounded too: past its capacity the salt closed longest
// ago goes (a key that old is far beyond any room's memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

namespace oru::crypto {

// Sixteen times the replay table's keys; about 48 bytes each (3 MiB when full).
inline constexpr size_t kClosedSaltsCapacity = 65'536;

class ClosedSalts {
 public:
  explicit ClosedSalts(size_t capacity = kClosedSaltsCapacity);

  // Refuses `salt` from now on; when the set is full, the salt closed
  // longest ago is let go. Closing a closed salt changes nothing.
  void close(std::span<const uint8_t> salt);

  bool closed(std::span<const uint8_t> salt) const;

  size_t size() const { return members_.size(); }

 private:
  // The first 8 bytes of the salt's SHA-256. A member's salt comes out of a
  // random source and has 2^64 values here: with the set full, a fresh
  // salt is mistaken for a closed one about once in 2^48 keys.
  static uint64_t short_hash(std::span<const uint8_t> salt);

  size_t capacity_;
  std::vector<uint64_t> order_;  // a ring of the members, oldest at `oldest_` once full
  size_t oldest_ = 0;
  std::unordered_set<uint64_t> members_;
};

}  // namespace oru::crypto
