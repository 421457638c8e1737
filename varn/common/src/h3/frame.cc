/*
 * Encodes and decodes HTTP/3 frames and renders frames and frame errors as text for logs. Decoding
 * first reads the type and length varints through a chain cursor. It then checks that the whole
 * payload is available, and only then dispatches on the type. Encoding checks that every varint
 * fits before appending anything, so a failed encode leaves `out` untouched.
 */
#include "varn/common/src/h3/frame.h"

#include <cassert>
#include <cstdio>

#include "varn/base/src/overloaded.h"

namespace varn::h3 {
namespace {

std::string hex(uint64_t value, int min_digits) {
  // 24 bytes hold "0x", up to 16 hex digits of a uint64_t and the terminator.
  char buffer[24];
  // The width `*` pads with zeros to min_digits: hex(0x7, 2) gives "0x07", and hex(0x121, 2) gives
  // "0x121".
  std::snprintf(buffer, sizeof buffer, "0x%0*llx", min_digits,
                static_cast<unsigned long long>(value));
  return buffer;
}

// Reads type and length (or session id) through `cursor`.
Result<FrameHeader, Incomplete> read_header(ChainCursor& cursor) {
  // Taken before reading, so a cut-off header reports one byte more than was there: 3 bytes
  // available yields Incomplete(4).
  const size_t available = cursor.remaining();
  auto type = read_varint(cursor);
  if (!type) return Fail(Incomplete{available + 1});
  auto length = read_varint(cursor);
  if (!length) return Fail(Incomplete{available + 1});
  // consumed() after both varints is the header's byte count.
  return FrameHeader{*type, *length, cursor.consumed()};
}

// The next `length` bytes as one span: borrowed when they lie in one chunk,
// else copied into `scratch`.
std::span<const uint8_t> contiguous(ChainCursor& cursor, size_t length,
                                    std::vector<uint8_t>& scratch) {
  auto chunk = cursor.chunk();
  // A borrowed span points into the chain's chunk, and a copied one into `scratch`; either way the
  // caller must use it while those still live.
  if (chunk.size() >= length) {
    cursor.advance(length);
    return chunk.first(length);
  }
  scratch = cursor.copy_to_bytes(length);
  return scratch;
}

// Appends type, length and payload for the length-prefixed frames.
Result<void, EncodeError> append_frame(uint64_t type, std::span<const uint8_t> payload,
                                       std::vector<uint8_t>& out) {
  // Both sizes are checked before any append, so on failure `out` is unchanged and the later
  // appends cannot fail.
  if (varint_size(type) == 0 || varint_size(payload.size()) == 0) {
    return Fail(EncodeError::kVarintTooLarge);
  }
  (void)append_varint(type, out);
  (void)append_varint(payload.size(), out);
  // The payload follows its length directly.
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

}  // namespace

std::string debug_string(const Frame& frame) {
  return std::visit(
      Overloaded{
          [](const DataFrame& f) { return "Data(" + std::to_string(f.payload.size()) + " bytes)"; },
          [](const Settings& f) { return debug_string(f); },
          [](const HeadersFrame& f) {
            return "Headers(" + debug_string(f.block.pseudo) + ", " +
                   std::to_string(f.block.fields.size()) + " fields)";
          },
          [](const ReservedFrame& f) {
            return "Reserved(" + hex(f.type, 2) + ", " + std::to_string(f.payload.size()) +
                   " bytes)";
          },
          [](const WebTransportBidiStreamFrame& f) {
            return "WebTransportBidiStream(" + std::to_string(f.session_id) + ")";
          },
      },
      frame);
}

std::string to_string(const FrameError& error) {
  return std::visit(
      Overloaded{
          [](const SettingsError& e) { return "failed parsing settings(" + to_string(e) + ")"; },
          [](const HeaderError& e) { return "failed parsing headers(" + to_string(e) + ")"; },
          [](const Incomplete&) { return std::string("not enough data in buffer"); },
          [](const UnknownFrame& e) { return "unknown frame of type " + hex(e.type, 2); },
      },
      error);
}

std::string debug_string(const FrameError& error) {
  return std::visit(
      Overloaded{
          [](const SettingsError& e) { return "Settings(" + debug_string(e) + ")"; },
          [](const HeaderError& e) { return "Headers(" + std::string(debug_string(e)) + ")"; },
          [](const Incomplete& e) { return "Incomplete(" + std::to_string(e.needed) + ")"; },
          [](const UnknownFrame& e) { return "UnknownFrame(" + std::to_string(e.type) + ")"; },
      },
      error);
}

Result<void, EncodeError> encode_h3_frame(const Frame& frame, std::vector<uint8_t>& out) {
  return std::visit(
      Overloaded{
          [&](const DataFrame& f) { return append_frame(kFrameData, f.payload, out); },
          [&](const Settings& f) -> Result<void, EncodeError> {
            // The exact size is computed first so the payload is encoded into a buffer of that
            // size, then wrapped with its header.
            auto size = settings_payload_size(f);
            if (!size) return Fail(size.error());
            std::vector<uint8_t> payload(*size);
            auto written = encode_settings_payload(f, payload);
            if (!written) return Fail(written.error());
            return append_frame(kFrameSettings, payload, out);
          },
          [&](const HeadersFrame& f) {
            std::vector<uint8_t> block;
            encode_header_block(f.block.pseudo, f.block.fields, block);
            return append_frame(kFrameHeaders, block, out);
          },
          [&](const ReservedFrame& f) { return append_frame(f.type, f.payload, out); },
          [&](const WebTransportBidiStreamFrame& f) -> Result<void, EncodeError> {
            // Checked before the pushes, so an oversized session id appends nothing.
            if (varint_size(f.session_id) == 0) return Fail(EncodeError::kVarintTooLarge);
            // The type 0x41 takes two bytes (40 41); no length follows.
            out.push_back(0x40);
            out.push_back(0x41);
            (void)append_varint(f.session_id, out);
            return {};
          },
      },
      frame);
}

Result<FrameHeader, Incomplete> peek_frame_header(const BufferChain& chain) {
  // Reads through a cursor, which leaves the chain itself unconsumed.
  auto cursor = chain.cursor();
  return read_header(cursor);
}

Result<Frame, FrameError> decode_h3_frame(ChainCursor& cursor) {
  auto header = read_header(cursor);
  if (!header) return Fail(header.error());
  const auto [type, length, header_size] = *header;
  // For this type, `length` is the session id, so the frame ends at its header and the
  // availability check below does not apply.
  if (type == kFrameWebTransportBidiStream) return WebTransportBidiStreamFrame{length};

  // The payload must be buffered in full before decoding: with a 2-byte header, length 10 and 4
  // bytes left, this yields Incomplete(12).
  if (length > cursor.remaining()) {
    // header_size + length cannot overflow: length < 2^62.
    return Fail(Incomplete{header_size + static_cast<size_t>(length)});
  }
  const size_t size = static_cast<size_t>(length);
  // Declared outside the switch so a copied span stays valid while the payload is decoded.
  std::vector<uint8_t> scratch;
  switch (type) {
    case kFrameData:
      // DATA keeps its own copy of the payload.
      return DataFrame{cursor.copy_to_bytes(size)};
    case kFrameHeaders: {
      auto block = decode_header_block(contiguous(cursor, size, scratch));
      if (!block) return Fail(std::move(block).error());
      return HeadersFrame{std::move(*block)};
    }
    case kFrameSettings: {
      auto settings = decode_settings_payload(contiguous(cursor, size, scratch));
      if (!settings) return Fail(settings.error());
      return *settings;
    }
    default:
      // Reserved frames are returned with their payload so callers can skip them.
      if (is_reserved_frame_type(type)) return ReservedFrame{type, cursor.copy_to_bytes(size)};
      // Skipping the payload makes consumed() cover the whole unknown frame, so a reader can drop
      // it and go on.
      cursor.advance(size);
      return Fail(UnknownFrame{type});
  }
}

}  // namespace varn::h3
