// The QPACK static table (RFC 9204, appendix A): 99 entries, indices 0..98.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace varn::h3 {

struct StaticEntry {
  std::string_view name;
  std::string_view value;
};

inline constexpr size_t kStaticTableSize = 99;

// The entry at `index`; index must be below kStaticTableSize.
const StaticEntry& static_table_entry(size_t index);

struct StaticMatch {
  enum class Kind : uint8_t { kNone, kName, kFull };
  Kind kind = Kind::kNone;
  uint8_t index = 0;
  friend bool operator==(const StaticMatch&, const StaticMatch&) = default;
};

// Walks the table in index order: the first entry equal in name and value is
// a full match; otherwise the first entry with an equal name is a name match.
// Comparison is byte for byte.
StaticMatch lookup_static_table(std::string_view name, std::string_view value);

}  // namespace varn::h3
