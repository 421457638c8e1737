// MessagePack writer: appends values in their smallest forms to a buffer.
//
// Integers, lengths and headers always take the shortest encoding that holds
// them (positive/negative fixint, fixstr, fixarray, fixmap first). Records are
// written in one of two forms chosen per writer: map form (field names as str
// keys, the room protocol's choice) or array form (values only).
//
//   std::vector<uint8_t> out;
//   MsgpackWriter w(out);
//   w.write_record_header(2);
//   w.write_field_name("id");
//   w.write_uint(7);
//   ...
//   if (auto done = w.status(); !done) return Fail(done.error());
//
// Errors are sticky: the first failure (the output would exceed its size
// limit, or a length does not fit 32 bits) stops all further writing and is
// reported by status(); bytes written before it stay in the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "varn/base/src/result.h"
#include "varn/common/src/msgpack/errors.h"

namespace varn::msgpack {

enum class RecordForm : uint8_t {
  kMap,    // {"field": value, ...}: the form of every room and socket stream
  kArray,  // [value, ...]: field values in declaration order
};

class MsgpackWriter {
 public:
  // Appends to `out`, which must outlive the writer. The buffer may not grow
  // beyond `max_size` bytes; a value (a scalar, a header, or a str, bin or
  // ext with its payload) that would cross it fails with kBufferFull and
  // writes nothing.
  explicit MsgpackWriter(std::vector<uint8_t>& out, RecordForm form = RecordForm::kMap,
                         size_t max_size = std::numeric_limits<size_t>::max())
      : out_(out), form_(form), max_size_(max_size) {}

  void write_nil();
  void write_bool(bool value);
  void write_uint(uint64_t value);
  // Non-negative values take the unsigned forms.
  void write_int(int64_t value);
  void write_f32(float value);
  void write_f64(double value);
  // Text as str; the bytes are written as given (callers pass UTF-8).
  void write_str(std::string_view text);
  void write_bin(std::span<const uint8_t> bytes);
  // Only the header of a bin of `length` bytes; the caller appends the
  // payload (data produced in place, such as ciphertext).
  void write_bin_header(uint64_t length);
  void write_array_header(uint64_t count);
  void write_map_header(uint64_t count);
  // fixext 1/2/4/8/16 when the size matches, else ext 8/16/32.
  void write_ext(int8_t type, std::span<const uint8_t> data);
  // uint 32 (0xce) with all four bytes, whatever the value: the one
  // fixed-width form of the protocol (the media datagram's audio body).
  void write_u32_fixed(uint32_t value);
  // Bytes appended as they are, outside any MessagePack value (payloads that
  // run to the end of a datagram, socket message data).
  void write_raw(std::span<const uint8_t> bytes);

  // A record of `fields_written` fields: a map header in map form, an array
  // header in array form. Follow with write_field_name + value per field.
  void write_record_header(uint32_t fields_written);
  // The field's name as a str key in map form; nothing in array form.
  void write_field_name(std::string_view name);
  // A tagged-union variant with payload: a one-entry map and the variant's
  // name; the caller writes the payload next.
  void write_variant(std::string_view name);

  bool ok() const { return !error_.has_value(); }
  // Success, or the first error met.
  Result<void, MsgpackEncodeError> status() const;

 private:
  // Reserves `n` bytes at the end of the buffer and returns where they
  // start, or nullptr after a failure.
  uint8_t* grow(size_t n);
  // One marker, a big-endian field of `width` bytes, then `payload`: sized
  // first and written in one piece, so it is written whole or not at all.
  void put(uint8_t marker, uint64_t field, size_t width, std::span<const uint8_t> payload = {});
  // The length markers of one family: a fix form below fix_limit (0: none),
  // then 8-bit (m8 0: none), 16-bit and 32-bit length fields.
  struct LengthMarkers {
    uint8_t fix_base;
    uint8_t fix_limit;
    uint8_t m8;
    uint8_t m16;
    uint8_t m32;
  };
  static constexpr LengthMarkers kBinMarkers = {0, 0, 0xC4, 0xC5, 0xC6};
  struct LengthHead {
    uint8_t marker;
    size_t width;
  };
  // The smallest header of `length`, or none (kLengthTooLarge recorded).
  std::optional<LengthHead> length_head(uint64_t length, LengthMarkers markers);
  void fail(MsgpackEncodeError::Kind kind);

  std::vector<uint8_t>& out_;
  RecordForm form_;
  size_t max_size_;
  std::optional<MsgpackEncodeError> error_;
};

}  // namespace varn::msgpack
