/*
 * Walks a ustar archive one 512-byte block at a time through a ByteSource. next() first skips
 * whatever the previous entry left unread, then reads and checks a header and records the lengths
 * of the entry's data and padding. read_data() consumes the data itself. pending_, padding_ and
 * data_read_ carry the position between calls, so read_data() works only after next() has returned
 * an entry, and once per entry.
 */
#include "voice_isolation/archive/tar_reader.h"

#include <array>
#include <cstring>

namespace kavo::archive {
namespace {

constexpr size_t kBlock = 512;

varn::Failure<TarError> tar_fail(TarError::Kind kind, std::string message) {
  return varn::Fail(TarError{kind, std::move(message)});
}

// An octal field: optional leading spaces, octal digits, ended by a space,
// NUL or the field's end.
std::optional<uint64_t> octal(const uint8_t* field, size_t width) {
  size_t i = 0;
  while (i < width && field[i] == ' ') ++i;
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    // Above UINT64_MAX >> 3, multiplying by 8 would wrap.
    if (value > (UINT64_MAX >> 3)) return std::nullopt;
    value = value * 8 + (field[i] - '0');
  }
  if (digits == 0) return std::nullopt;
  for (; i < width; ++i) {
    if (field[i] != ' ' && field[i] != 0) return std::nullopt;
  }
  return value;
}

// Stops at the first NUL, or takes the whole field when it has none, as with a 100-byte name.
std::string field_text(const uint8_t* field, size_t width) {
  size_t n = 0;
  while (n < width && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

}  // namespace

varn::Result<void, TarError> TarReader::skip_rest() {
  std::array<uint8_t, 4096> scratch;
  uint64_t left = pending_ + padding_;
  // Reads in 4 KiB pieces. A short read means the archive ended inside the data or padding.
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, scratch.size()));
    auto got = source_.read(std::span(scratch.data(), n));
    if (!got) return tar_fail(TarError::Kind::kData, std::move(got.error()));
    if (*got != n) return tar_fail(TarError::Kind::kData, "tar: entry data cut short");
    left -= n;
  }
  pending_ = padding_ = 0;
  return {};
}

varn::Result<std::optional<TarEntry>, TarError> TarReader::next() {
  // Once the end is reached, later calls return nullopt without reading again.
  if (ended_) return std::optional<TarEntry>();
  if (auto skipped = skip_rest(); !skipped) return varn::Fail(std::move(skipped.error()));
  // Set before the header is read, so after a failed or final header read_data() refuses instead
  // of reading header bytes as data.
  data_read_ = true;

  std::array<uint8_t, kBlock> header;
  auto got = source_.read(header);
  if (!got) return tar_fail(TarError::Kind::kHeader, std::move(got.error()));
  // An archive that simply stops at a block boundary counts as ended, even without zero blocks.
  if (*got == 0) {
    ended_ = true;
    return std::optional<TarEntry>();
  }
  if (*got != kBlock) return tar_fail(TarError::Kind::kHeader, "tar: header cut short");
  bool all_zero = true;
  for (uint8_t b : header) all_zero = all_zero && b == 0;
  if (all_zero) {
    // The end-of-archive marker; the rest is padding.
    ended_ = true;
    return std::optional<TarEntry>();
  }

  // The checksum counts the checksum field itself as eight spaces.
  uint64_t sum = 0;
  // The checksum lies at bytes 148 to 155 of the ustar header, the size at 124, the type at 156,
  // the "ustar" magic at 257 and the path prefix at 345.
  for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : header[i];
  auto stored = octal(&header[148], 8);
  if (!stored || *stored != sum)
    return tar_fail(TarError::Kind::kHeader, "tar: bad header checksum");
  auto size = octal(&header[124], 12);
  if (!size) return tar_fail(TarError::Kind::kHeader, "tar: bad size field");

  TarEntry entry;
  entry.path = field_text(&header[0], 100);
  // Without the magic, only the 100-byte name field forms the path.
  if (std::memcmp(&header[257], "ustar", 5) == 0) {
    std::string prefix = field_text(&header[345], 155);
    if (!prefix.empty()) entry.path = prefix + "/" + entry.path;
  }
  uint8_t type = header[156];
  entry.regular = type == '0' || type == 0 || type == '7';
  entry.size = *size;
  if (entry.path.empty()) return tar_fail(TarError::Kind::kHeader, "tar: empty entry name");

  pending_ = entry.size;
  // A size of 1000 leaves 1000 % 512 = 488, so 24 bytes of padding. A size of 1024 gives 512 % 512
  // = 0, which is why the outer % is there.
  padding_ = (kBlock - entry.size % kBlock) % kBlock;
  data_read_ = false;
  return std::optional<TarEntry>(std::move(entry));
}

varn::Result<std::vector<uint8_t>, TarError> TarReader::read_data() {
  if (data_read_) return tar_fail(TarError::Kind::kData, "tar: entry data already read");
  data_read_ = true;
  // A refused entry stays pending, so the next call to next() skips its bytes.
  if (pending_ > max_entry_size_) return tar_fail(TarError::Kind::kData, "tar: entry too large");
  std::vector<uint8_t> data(static_cast<size_t>(pending_));
  auto got = source_.read(data);
  if (!got) return tar_fail(TarError::Kind::kData, std::move(got.error()));
  if (*got != data.size()) return tar_fail(TarError::Kind::kData, "tar: entry data cut short");
  // padding_ is left as it is, for skip_rest() to consume on the next call to next().
  pending_ = 0;
  return data;
}

}  // namespace kavo::archive
