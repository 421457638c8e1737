#include "varn/common/src/msgpack/writer.h"

#include <bit>
#include <cstring>

namespace varn::msgpack {

uint8_t* MsgpackWriter::grow(size_t n) {
  if (error_) return nullptr;
  if (n > max_size_ || out_.size() > max_size_ - n) {
    fail(MsgpackEncodeError::Kind::kBufferFull);
    return nullptr;
  }
  const size_t at = out_.size();
  out_.resize(at + n);
  return out_.data() + at;
}

void MsgpackWriter::fail(MsgpackEncodeError::Kind kind) {
  if (!error_) error_ = MsgpackEncodeError{kind};
}

Result<void, MsgpackEncodeError> MsgpackWriter::status() const {
  if (error_) return Fail(*error_);
  return {};
}

void MsgpackWriter::put_marker_be(uint8_t marker, uint64_t value, size_t width) {
  uint8_t* p = grow(1 + width);
  if (!p) return;
  p[0] = marker;
  for (size_t i = 0; i < width; ++i)
    p[1 + i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

void MsgpackWriter::put_bytes(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  if (uint8_t* p = grow(bytes.size())) std::memcpy(p, bytes.data(), bytes.size());
}

void MsgpackWriter::write_nil() {
  put_marker_be(0xC0, 0, 0);
}
void MsgpackWriter::write_bool(bool value) {
  put_marker_be(value ? 0xC3 : 0xC2, 0, 0);
}

void MsgpackWriter::write_uint(uint64_t v) {
  if (v <= 0x7F) return put_marker_be(static_cast<uint8_t>(v), 0, 0);
  if (v <= 0xFF) return put_marker_be(0xCC, v, 1);
  if (v <= 0xFFFF) return put_marker_be(0xCD, v, 2);
  if (v <= 0xFFFFFFFF) return put_marker_be(0xCE, v, 4);
  put_marker_be(0xCF, v, 8);
}

void MsgpackWriter::write_int(int64_t v) {
  if (v >= 0) return write_uint(static_cast<uint64_t>(v));
  const auto bits = static_cast<uint64_t>(v);
  if (v >= -32) return put_marker_be(static_cast<uint8_t>(bits), 0, 0);
  if (v >= INT8_MIN) return put_marker_be(0xD0, bits, 1);
  if (v >= INT16_MIN) return put_marker_be(0xD1, bits, 2);
  if (v >= INT32_MIN) return put_marker_be(0xD2, bits, 4);
  put_marker_be(0xD3, bits, 8);
}

void MsgpackWriter::write_f32(float value) {
  put_marker_be(0xCA, std::bit_cast<uint32_t>(value), 4);
}
void MsgpackWriter::write_f64(double value) {
  put_marker_be(0xCB, std::bit_cast<uint64_t>(value), 8);
}

// Writes the smallest length header: a fix form when `fix_limit` allows it
// (fix_limit 0 means the family has none), else the 8/16/32-bit forms
// (m8 == 0 means the family has no 8-bit form).
void MsgpackWriter::write_length_header(uint64_t length, uint8_t fix_base, uint8_t fix_limit,
                                        uint8_t m8, uint8_t m16, uint8_t m32) {
  if (length < fix_limit) return put_marker_be(static_cast<uint8_t>(fix_base | length), 0, 0);
  if (m8 != 0 && length <= 0xFF) return put_marker_be(m8, length, 1);
  if (length <= 0xFFFF) return put_marker_be(m16, length, 2);
  if (length <= 0xFFFFFFFF) return put_marker_be(m32, length, 4);
  fail(MsgpackEncodeError::Kind::kLengthTooLarge);
}

void MsgpackWriter::write_str(std::string_view text) {
  write_length_header(text.size(), 0xA0, 32, 0xD9, 0xDA, 0xDB);
  if (ok()) put_bytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void MsgpackWriter::write_bin(std::span<const uint8_t> bytes) {
  write_length_header(bytes.size(), 0, 0, 0xC4, 0xC5, 0xC6);
  if (ok()) put_bytes(bytes);
}

void MsgpackWriter::write_array_header(uint64_t count) {
  write_length_header(count, 0x90, 16, 0, 0xDC, 0xDD);
}

void MsgpackWriter::write_map_header(uint64_t count) {
  write_length_header(count, 0x80, 16, 0, 0xDE, 0xDF);
}

void MsgpackWriter::write_ext(int8_t type, std::span<const uint8_t> data) {
  const auto type_byte = static_cast<uint8_t>(type);
  switch (data.size()) {
    case 1:
      put_marker_be(0xD4, type_byte, 1);
      break;
    case 2:
      put_marker_be(0xD5, type_byte, 1);
      break;
    case 4:
      put_marker_be(0xD6, type_byte, 1);
      break;
    case 8:
      put_marker_be(0xD7, type_byte, 1);
      break;
    case 16:
      put_marker_be(0xD8, type_byte, 1);
      break;
    default:
      write_length_header(data.size(), 0, 0, 0xC7, 0xC8, 0xC9);
      if (uint8_t* p = grow(1)) *p = type_byte;
  }
  if (ok()) put_bytes(data);
}

void MsgpackWriter::write_u32_fixed(uint32_t value) {
  put_marker_be(0xCE, value, 4);
}
void MsgpackWriter::write_raw(std::span<const uint8_t> bytes) {
  put_bytes(bytes);
}

void MsgpackWriter::write_record_header(uint32_t fields_written) {
  if (form_ == RecordForm::kMap) {
    write_map_header(fields_written);
  } else {
    write_array_header(fields_written);
  }
}

void MsgpackWriter::write_field_name(std::string_view name) {
  if (form_ == RecordForm::kMap) write_str(name);
}

void MsgpackWriter::write_variant(std::string_view name) {
  write_map_header(1);
  write_str(name);
}

}  // namespace varn::msgpack
