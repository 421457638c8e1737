// Reading media datagrams. Every read checks the remaining length first; the
// reader never looks past the datagram.
#include <algorithm>
#include <limits>

#include "varn/common/src/datagram/media_datagram.h"
#include "varn/common/src/datagram/value_cursor.h"
#include "varn/common/src/msgpack/skip.h"

namespace varn {
namespace {

// Bounds for the cursor's range-checked reads; a value outside its bound fails with kOutOfRange.
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();
// Channels arrive as u8 on the wire; 64-255 is a range error of its own.
constexpr uint64_t kChannelWireMax = 255;
// An entry with more members than this is refused with kOnly3dPosition before any member is read.
constexpr uint32_t kMaxEntryMembers = 4;  // channel, x, y, z

// Wraps a cursor failure as NumValueRead, and is used for every integer field. This keeps integer
// errors apart from structural ones.
template <class T>
Result<T, DatagramReadError> num(Result<T, ValueReadFailure> read) {
  if (!read) return Fail(DatagramReadError::num_value_read(read.error()));
  return *read;
}

// Wraps a cursor failure as ValueRead, and is used for the kind byte, array and map headers, keys
// and booleans.
template <class T>
Result<T, DatagramReadError> value(Result<T, ValueReadFailure> read) {
  if (!read) return Fail(DatagramReadError::value_read(read.error()));
  return *read;
}

Result<Position, DatagramReadError> read_position_entry(ValueCursor& in) {
  auto members = value(in.read_array_header());
  if (!members) return Fail(members.error());
  if (*members > kMaxEntryMembers) {
    return Fail(DatagramReadError::invalid(DatagramReadError::kOnly3dPosition));
  }
  Position position;
  // Member i (1-3) goes to axes[i-1]. Members that are absent keep their zero defaults, which
  // undoes the writer's trimming of trailing zeros.
  Coordinate* const axes[] = {&position.x, &position.y, &position.z};
  for (uint32_t i = 0; i < *members; ++i) {
    if (i == 0) {
      // Read with a bound of 255 first, so a channel of kNumChannels up to 255 gives
      // InvalidChannel, while 256 and above or a negative value gives kOutOfRange. For example, 40
      // is invalid and cd 01 00 is out of range.
      auto channel = num(in.read_unsigned(kChannelWireMax));
      if (!channel) return Fail(channel.error());
      if (*channel >= kNumChannels) return Fail(DatagramReadError::invalid_channel());
      position.channel = static_cast<uint8_t>(*channel);
    } else {
      auto raw = num(in.read_signed(kI32Min, kI32Max));
      if (!raw) return Fail(raw.error());
      // The range check makes this narrowing cast exact; for example, d3 ff ff ff ff ff ff ff ff
      // reads as -1 and stores bits -1.
      axes[i - 1]->bits = static_cast<int32_t>(*raw);
    }
  }
  return position;
}

Result<DatagramHeader, DatagramReadError> read_header(ValueCursor& in) {
  DatagramHeader header;
  auto peer_id = num(in.read_unsigned(kU32Max));
  if (!peer_id) return Fail(peer_id.error());
  header.peer_id = static_cast<uint32_t>(*peer_id);

  auto count = value(in.read_array_header());
  if (!count) return Fail(count.error());
  // Checked before any entry is read, so an array 32 header announcing 13 entries fails even when
  // no entries follow. It also keeps push_back below its limit.
  if (*count > kMaxDatagramPositions) {
    return Fail(DatagramReadError::invalid(DatagramReadError::kTooManyChannels));
  }
  for (uint32_t i = 0; i < *count; ++i) {
    auto entry = read_position_entry(in);
    if (!entry) return Fail(entry.error());
    header.positions.push_back(*entry);
  }
  return header;
}

Result<SocketDatagram, DatagramReadError> read_socket_fields(ValueCursor& in) {
  SocketDatagram socket;
  // The address accepts any u64, so it fails only on a negative, non-integer, cut-short or missing
  // value.
  auto address = num(in.read_unsigned(std::numeric_limits<uint64_t>::max()));
  if (!address) return Fail(address.error());
  socket.address = SocketAddress{*address};
  // Priority, then label, in wire order; each must fit in a u32.
  for (uint32_t* field : {&socket.priority, &socket.label}) {
    auto read = num(in.read_unsigned(kU32Max));
    if (!read) return Fail(read.error());
    *field = static_cast<uint32_t>(*read);
  }
  return socket;
}

// Skips the value at the cursor. A value that runs past the end is a
// truncated read; the reserved marker 0xc1 is no value of any type.
Result<void, DatagramReadError> skip_value(ValueCursor& in, std::span<const uint8_t> bytes) {
  // skip_msgpack_value advances its own copy of the offset across the whole span, and the cursor
  // is then moved forward by the difference.
  size_t position = in.position();
  switch (msgpack::skip_msgpack_value(bytes, position)) {
    case msgpack::SkipStatus::kDone:
      in.advance(position - in.position());
      return {};
    case msgpack::SkipStatus::kEndOfInput:
      return Fail(DatagramReadError::truncated());
    case msgpack::SkipStatus::kMalformed:
      break;
  }
  // Only kMalformed reaches this line; the other two cases return inside the switch.
  return Fail(DatagramReadError::value_read(ValueReadFailure::kTypeMismatch));
}

Result<AudioPacket, DatagramReadError> read_audio_packet(ValueCursor& in,
                                                         std::span<const uint8_t> bytes) {
  enum Key : uint8_t { kSequenceNumber = 1, kTimePoint = 2, kEndOfSpurt = 3, kPayload = 4 };
  AudioPacket audio;
  // Entries are handled in the order they arrive. Any key order is accepted, a repeated key
  // overwrites the earlier value, and absent keys keep their defaults.
  auto entries = value(in.read_map_header());
  if (!entries) return Fail(entries.error());
  for (uint32_t i = 0; i < *entries; ++i) {
    // Keys must be one-byte positive fixints, so a key in uint 8 form, a negative key or a str key
    // is a kTypeMismatch.
    auto key = value(in.read_positive_fixint());
    if (!key) return Fail(key.error());
    switch (*key) {
      case kSequenceNumber:
      case kTimePoint: {
        auto read = num(in.read_unsigned(kU32Max));
        if (!read) return Fail(read.error());
        (*key == kSequenceNumber ? audio.sequence_number : audio.time_point) =
            static_cast<uint32_t>(*read);
        break;
      }
      case kEndOfSpurt: {
        auto read = value(in.read_bool());
        if (!read) return Fail(read.error());
        audio.is_end_of_spurt = *read;
        break;
      }
      case kPayload: {
        // Not wrapped: as the tests show, read_bin itself reports ValueRead for a bad bin header
        // and a truncated read for a length that runs past the end.
        auto read = in.read_bin();
        if (!read) return Fail(read.error());
        audio.payload = *read;
        break;
      }
      default: {
        // Keys of later versions (5 would carry the stream id) are skipped.
        auto skipped = skip_value(in, bytes);
        if (!skipped) return Fail(skipped.error());
      }
    }
  }
  return audio;
}

}  // namespace

Result<DatagramHead, DatagramReadError> decode_media_datagram_header(
    std::span<const uint8_t> bytes) {
  ValueCursor in(bytes);
  // Only bytes 0-127 read as a positive fixint, so a kind byte of 0x80 or above fails here with
  // kTypeMismatch.
  auto kind = value(in.read_positive_fixint());
  if (!kind) return Fail(kind.error());
  DatagramHead head;
  head.kind = *kind;
  switch (*kind) {
    case static_cast<uint8_t>(DatagramKind::kPositionUpdate):
    case static_cast<uint8_t>(DatagramKind::kAudio): {
      auto header = read_header(in);
      if (!header) return Fail(header.error());
      head.header = *header;
      break;
    }
    case static_cast<uint8_t>(DatagramKind::kSocketData): {
      auto socket = read_socket_fields(in);
      if (!socket) return Fail(socket.error());
      head.socket = *socket;
      break;
    }
    default: {
      // Unknown kinds may or may not start with a header; without one,
      // nothing after the kind byte is interpreted.
      ValueCursor attempt = in;
      // The header is read on a copy of the cursor. A failed header leaves `in` just past the kind
      // byte and drops the error; for example, 03 07 9d leaves header empty and rest as 07 9d.
      if (auto header = read_header(attempt)) {
        head.header = *header;
        in = attempt;
      }
    }
  }
  // The offset where the body starts. The body step re-reads the same bytes from this point.
  head.consumed = in.position();
  return head;
}

Result<MediaDatagram, DatagramReadError> decode_media_datagram_body(std::span<const uint8_t> bytes,
                                                                    const DatagramHead& head) {
  ValueCursor in(bytes);
  // `bytes` must be the same span given to the header step, since head.consumed is an offset into
  // it.
  in.advance(head.consumed);
  switch (head.kind) {
    case static_cast<uint8_t>(DatagramKind::kPositionUpdate):
      if (!in.at_end()) {
        return Fail(DatagramReadError::invalid(DatagramReadError::kTrailingBytes));
      }
      // A successful header step always sets head.header for kinds 0 and 1.
      return PositionUpdateDatagram{*head.header};
    case static_cast<uint8_t>(DatagramKind::kAudio): {
      // The body map is read first; only after that is the trailing-bytes rule checked.
      auto audio = read_audio_packet(in, bytes);
      if (!audio) return Fail(audio.error());
      if (!in.at_end()) {
        return Fail(DatagramReadError::invalid(DatagramReadError::kTrailingBytes));
      }
      return AudioDatagram{*head.header, *audio};
    }
    case static_cast<uint8_t>(DatagramKind::kSocketData): {
      SocketDatagram socket = *head.socket;
      // All remaining bytes become the payload without being parsed, so a socket datagram never
      // has trailing bytes.
      socket.payload = in.rest();
      return socket;
    }
    default:
      // The rest is everything after the header, or after the kind byte when no header was read.
      return UnknownDatagram{head.kind, head.header, in.rest()};
  }
}

// The header step's error is returned unchanged; otherwise both steps run over the same bytes.
Result<MediaDatagram, DatagramReadError> decode_media_datagram(std::span<const uint8_t> bytes) {
  auto head = decode_media_datagram_header(bytes);
  if (!head) return Fail(head.error());
  return decode_media_datagram_body(bytes, *head);
}

}  // namespace varn
