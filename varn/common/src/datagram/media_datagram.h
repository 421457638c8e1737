// Media datagrams: voice, position updates and unreliable socket data, sent
// as QUIC datagrams of a room's WebTransport session.
//
// After the session's quarter stream id (a QUIC varint that senders write
// and readers skip), a datagram holds one kind byte and the kind's fields:
//
//   0 PositionUpdate  header
//   1 Audio           header, audio body map
//   2 SocketData      address, priority, label (MessagePack uints), raw payload
//   3-127 Unknown     a header when one can be read; the rest is not interpreted
//
// The header is two MessagePack values: the sender's peer id, then an array of
// at most 12 position entries [channel, x, y, z] whose trailing zero members
// are left out. Decoded payloads are views into the received bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "varn/base/src/result.h"
#include "varn/common/src/datagram/datagram_error.h"
#include "varn/common/src/msgpack/writer.h"
#include "varn/common/src/position.h"
#include "varn/common/src/socket_address.h"

namespace varn {

// Most channels a datagram header carries.
inline constexpr size_t kMaxDatagramPositions = 12;

enum class DatagramKind : uint8_t { kPositionUpdate = 0, kAudio = 1, kSocketData = 2 };

// Up to 12 positions, stored inline so that reading a datagram never
// allocates.
class PositionList {
 public:
  PositionList() = default;
  // Keeps the first 12 positions of `positions`.
  explicit PositionList(std::span<const Position> positions);

  std::span<const Position> view() const { return {items_.data(), size_}; }
  size_t size() const { return size_; }
  bool full() const { return size_ == kMaxDatagramPositions; }
  void push_back(const Position& position);  // requires !full()

  friend bool operator==(const PositionList& a, const PositionList& b);

 private:
  std::array<Position, kMaxDatagramPositions> items_{};
  size_t size_ = 0;
};

struct DatagramHeader {
  uint32_t peer_id = 0;  // 0 in outgoing datagrams: the room fills in its own id
  PositionList positions;
  friend bool operator==(const DatagramHeader&, const DatagramHeader&) = default;
};

// The audio body: one Opus packet with its place in the stream.
struct AudioPacket {
  std::span<const uint8_t> payload;
  uint32_t sequence_number = 0;
  uint32_t time_point = 0;  // 90 kHz ticks
  // Stream id; the body map has no key for it, so received packets carry 0.
  uint32_t ssrc_id = 0;
  bool is_end_of_spurt = false;
};
bool operator==(const AudioPacket& a, const AudioPacket& b);

struct SocketDatagram {
  SocketAddress address;
  uint32_t priority = 0;
  uint32_t label = 0;
  std::span<const uint8_t> payload;
};
bool operator==(const SocketDatagram& a, const SocketDatagram& b);

struct PositionUpdateDatagram {
  DatagramHeader header;
  friend bool operator==(const PositionUpdateDatagram&, const PositionUpdateDatagram&) = default;
};

struct AudioDatagram {
  DatagramHeader header;
  AudioPacket audio;
  friend bool operator==(const AudioDatagram&, const AudioDatagram&) = default;
};

// A kind this reader does not know (3-127).
struct UnknownDatagram {
  uint8_t kind = 3;
  std::optional<DatagramHeader> header;  // none when no header could be read
  std::span<const uint8_t> rest;         // the bytes after the header (or the kind)
};
bool operator==(const UnknownDatagram& a, const UnknownDatagram& b);

using MediaDatagram =
    std::variant<PositionUpdateDatagram, AudioDatagram, SocketDatagram, UnknownDatagram>;

// Appends the kind byte and the fields of `datagram`, which must not be an
// UnknownDatagram. The header's entry count is not checked against 12.
// Errors: the writer's, when its buffer limit cannot take the bytes ("failed
// to write whole buffer"); what was written before stays in the buffer.
Result<void, msgpack::MsgpackEncodeError> encode_media_datagram(const MediaDatagram& datagram,
                                                                msgpack::MsgpackWriter& out);

// Appends a header: the peer id, then the entries without their trailing
// zero members. Failures stay in the writer's status.
void encode_datagram_header(uint32_t peer_id, std::span<const Position> positions,
                            msgpack::MsgpackWriter& out);

// Appends the audio body map (keys 1, 2, 3 when the spurt ends, 4).
void encode_audio_packet(const AudioPacket& audio, msgpack::MsgpackWriter& out);

// The first reading step: the kind and what follows it up to the body.
struct DatagramHead {
  uint8_t kind = 0;
  std::optional<DatagramHeader> header;  // kinds 0 and 1; kinds 3-127 when readable
  std::optional<SocketDatagram> socket;  // kind 2, payload still empty
  size_t consumed = 0;                   // bytes read, kind byte included
};

// Reads the kind byte and, by kind, the header or the socket fields from
// `bytes` (the datagram after its varint prefix).
// Errors: ValueRead(kMarker) for empty input; ValueRead(kTypeMismatch) for a
// kind byte of 0x80 or more; for kinds 0 and 1 the header's errors:
// NumValueRead for an integer of the wrong type or range or cut short,
// ValueRead for a bad array header, Invalid("too many channels") above 12
// entries, Invalid("only 3d position supported") for an entry of 5 or more
// members, InvalidChannel for a channel of 64-255; for kind 2 NumValueRead
// for the address, priority and label. Kinds 3-127 never fail here.
Result<DatagramHead, DatagramReadError> decode_media_datagram_header(
    std::span<const uint8_t> bytes);

// Completes the datagram from `head` and the same `bytes`.
// Errors: Invalid("trailing bytes") for bytes after a position update or
// after the audio body; for the audio body ValueRead for a bad map header,
// key, boolean or bin header, NumValueRead for a bad sequence number or time
// point, IO("failed to fill whole buffer") for a payload or skipped value
// that runs past the end.
Result<MediaDatagram, DatagramReadError> decode_media_datagram_body(std::span<const uint8_t> bytes,
                                                                    const DatagramHead& head);

// Both steps in one.
Result<MediaDatagram, DatagramReadError> decode_media_datagram(std::span<const uint8_t> bytes);

}  // namespace varn
