/*
 * Implements MsgpackWriter. Every value goes through put, which reserves the whole value with grow
 * before writing a byte, so a value that fails leaves the buffer unchanged. length_head picks the
 * smallest header for a length from one family's markers. fail keeps only the first error, and
 * grow refuses every write once an error is set. The record helpers switch on the writer's
 * RecordForm.
 */
#include "varn/common/src/msgpack/writer.h"

#include <bit>
#include <cstring>

namespace varn::msgpack {

uint8_t* MsgpackWriter::grow(size_t n) {
  if (error_) return nullptr;
  // Compares without overflow: n > max_size_ rules out underflow in the subtraction, and the
  // second test avoids computing size + n. With max 3, size 1 and n 3, 1 > 0 fails.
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

void MsgpackWriter::put(uint8_t marker, uint64_t field, size_t width,
                        std::span<const uint8_t> payload) {
  uint8_t* p = grow(1 + width + payload.size());
  if (!p) return;
  *p++ = marker;
  // Big-endian: byte i takes the field's bits from the top down. Width 2 with field 0x0100 writes
  // 0x01 then 0x00, and width 0 writes only the marker.
  for (size_t i = 0; i < width; ++i) *p++ = static_cast<uint8_t>(field >> (8 * (width - 1 - i)));
  if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
}

std::optional<MsgpackWriter::LengthHead> MsgpackWriter::length_head(uint64_t length,
                                                                    LengthMarkers markers) {
  // The fix form ORs the length into the base: a str of length 5 gives 0xA0|5 = 0xA5. A fix_limit
  // of 0 disables the form, since no length is below 0.
  if (length < markers.fix_limit)
    return LengthHead{static_cast<uint8_t>(markers.fix_base | length), 0};
  // An m8 of 0 skips the 8-bit form, so an array or map of 16 goes straight to the 16-bit header.
  if (markers.m8 != 0 && length <= 0xFF) return LengthHead{markers.m8, 1};
  if (length <= 0xFFFF) return LengthHead{markers.m16, 2};
  if (length <= 0xFFFFFFFF) return LengthHead{markers.m32, 4};
  fail(MsgpackEncodeError::Kind::kLengthTooLarge);
  return std::nullopt;
}

void MsgpackWriter::write_nil() {
  put(0xC0, 0, 0);
}
void MsgpackWriter::write_bool(bool value) {
  put(value ? 0xC3 : 0xC2, 0, 0);
}

void MsgpackWriter::write_uint(uint64_t v) {
  if (v <= 0x7F) return put(static_cast<uint8_t>(v), 0, 0);
  if (v <= 0xFF) return put(0xCC, v, 1);
  if (v <= 0xFFFF) return put(0xCD, v, 2);
  if (v <= 0xFFFFFFFF) return put(0xCE, v, 4);
  put(0xCF, v, 8);
}

void MsgpackWriter::write_int(int64_t v) {
  if (v >= 0) return write_uint(static_cast<uint64_t>(v));
  const auto bits = static_cast<uint64_t>(v);
  // A negative fixint is the low byte of the two's complement: -1 gives 0xFF and -32 gives 0xE0.
  if (v >= -32) return put(static_cast<uint8_t>(bits), 0, 0);
  // -33 lands here and is written as 0xD0 0xDF.
  if (v >= INT8_MIN) return put(0xD0, bits & 0xFF, 1);
  if (v >= INT16_MIN) return put(0xD1, bits & 0xFFFF, 2);
  if (v >= INT32_MIN) return put(0xD2, bits & 0xFFFFFFFF, 4);
  put(0xD3, bits, 8);
}

void MsgpackWriter::write_f32(float value) {
  // bit_cast keeps the IEEE bits exactly; put writes them big-endian.
  put(0xCA, std::bit_cast<uint32_t>(value), 4);
}
void MsgpackWriter::write_f64(double value) {
  put(0xCB, std::bit_cast<uint64_t>(value), 8);
}

void MsgpackWriter::write_str(std::string_view text) {
  if (auto head = length_head(text.size(), {0xA0, 32, 0xD9, 0xDA, 0xDB})) {
    put(head->marker, text.size(), head->width,
        {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  }
}

void MsgpackWriter::write_bin(std::span<const uint8_t> bytes) {
  if (auto head = length_head(bytes.size(), kBinMarkers)) {
    put(head->marker, bytes.size(), head->width, bytes);
  }
}

void MsgpackWriter::write_bin_header(uint64_t length) {
  if (auto head = length_head(length, kBinMarkers)) put(head->marker, length, head->width);
}

void MsgpackWriter::write_array_header(uint64_t count) {
  if (auto head = length_head(count, {0x90, 16, 0, 0xDC, 0xDD}))
    put(head->marker, count, head->width);
}

void MsgpackWriter::write_map_header(uint64_t count) {
  if (auto head = length_head(count, {0x80, 16, 0, 0xDE, 0xDF}))
    put(head->marker, count, head->width);
}

void MsgpackWriter::write_ext(int8_t type, std::span<const uint8_t> data) {
  const auto type_byte = static_cast<uint8_t>(type);
  // Sizes 1, 2, 4, 8 and 16 use fixext with the type as the only field byte. Every other size
  // falls through to ext 8/16/32.
  switch (data.size()) {
    case 1:
      return put(0xD4, type_byte, 1, data);
    case 2:
      return put(0xD5, type_byte, 1, data);
    case 4:
      return put(0xD6, type_byte, 1, data);
    case 8:
      return put(0xD7, type_byte, 1, data);
    case 16:
      return put(0xD8, type_byte, 1, data);
  }
  // The length field and the type byte form one big-endian field.
  if (auto head = length_head(data.size(), {0, 0, 0xC7, 0xC8, 0xC9})) {
    // Three data bytes with type 3 give the field 0x0303 in two bytes: C7 03 03. A negative type
    // keeps its two's-complement byte, so -1 gives 0xFF.
    put(head->marker, (uint64_t{data.size()} << 8) | type_byte, head->width + 1, data);
  }
}

void MsgpackWriter::write_u32_fixed(uint32_t value) {
  // Always five bytes, even for 5: CE 00 00 00 05.
  put(0xCE, value, 4);
}

void MsgpackWriter::write_raw(std::span<const uint8_t> bytes) {
  // An empty span appends nothing.
  if (bytes.empty()) return;
  if (uint8_t* p = grow(bytes.size())) std::memcpy(p, bytes.data(), bytes.size());
}

void MsgpackWriter::write_record_header(uint32_t fields_written) {
  // Array form writes only the count, and write_field_name writes nothing, so values follow in
  // field order.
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
  // The variant's name becomes the only key, and the caller's next value is its payload.
  write_map_header(1);
  write_str(name);
}

}  // namespace varn::msgpack
