// Reader of ustar archives (POSIX.1-1988, also what GNU tar and Python's
// tarfile write): 512-byte headers with octal sizes and a checksum, data
// padded to 512 bytes, two zero blocks (or the end of the data) at the end.
// Entries other than regular files are reported with `regular` false and
// their data skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "voice_isolation/archive/byte_source.h"

namespace kavo::archive {

struct TarEntry {
  std::string path;  // prefix + "/" + name for long ustar paths
  uint64_t size = 0;
  bool regular = true;
};

struct TarError {
  enum class Kind : uint8_t {
    kHeader,  // a header block is cut short, corrupt or unreadable
    kData,    // the data of an entry could not be read
  };
  Kind kind;
  std::string message;
};

class TarReader {
 public:
  // Entries larger than `max_entry_size` are refused when their data is read.
  explicit TarReader(ByteSource& source, uint64_t max_entry_size = uint64_t{64} << 20)
      : source_(source), max_entry_size_(max_entry_size) {}

  // The next entry, or nullopt at the end of the archive. Skips the unread
  // data of the previous entry. Errors: kHeader (with the source's message
  // when the source failed), kData when skipping the previous data failed.
  varn::Result<std::optional<TarEntry>, TarError> next();

  // The data of the entry that next() returned; callable once per entry.
  // Errors: kData when the data is cut short, too large or unreadable.
  varn::Result<std::vector<uint8_t>, TarError> read_data();

 private:
  varn::Result<void, TarError> skip_rest();

  ByteSource& source_;
  uint64_t max_entry_size_;
  uint64_t pending_ = 0;   // unread data bytes of the current entry
  uint64_t padding_ = 0;   // padding after them
  bool data_read_ = true;  // read_data() was called (or nothing to read)
  bool ended_ = false;
};

}  // namespace kavo::archive
