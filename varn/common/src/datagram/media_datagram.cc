/*
 * Writes media datagrams in the MessagePack layout described in the header and supplies the
 * equality that round-trip checks depend on. encode_media_datagram picks the variant alternative
 * and writes its kind number. A header goes through encode_datagram_header, which calls
 * write_position_entry once per entry, and an audio body goes through encode_audio_packet. Socket
 * data goes out as three uints followed by a raw payload. Every write goes to the same
 * MsgpackWriter, and its status is read only once at the end, so a write that fails partway is
 * reported only through that final status.
 */
#include "varn/common/src/datagram/media_datagram.h"

#include <algorithm>
#include <cassert>

namespace varn {
namespace {

// Compares lengths and contents rather than span pointers, so a decoded view equals the original
// it was encoded from.
bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// An entry [channel, x, y, z] without its trailing zero members.
void write_position_entry(const Position& position, msgpack::MsgpackWriter& out) {
  // Widened to int64_t so the u8 channel and the signed coordinate bits all go through the single
  // write_int path.
  const int64_t members[] = {position.channel, position.x.bits, position.y.bits, position.z.bits};
  size_t count = std::size(members);
  while (count > 0 && members[count - 1] == 0) --count;
  // The count is taken after trimming. For example, channel 2, x 16, y 0, z 0 trims to count 2 and
  // writes [2, 16], while an all-zero position writes an empty array.
  out.write_array_header(count);
  for (size_t i = 0; i < count; ++i) out.write_int(members[i]);
}

}  // namespace

PositionList::PositionList(std::span<const Position> positions) {
  // Positions beyond the 12 inline slots are dropped here, so push_back's precondition holds for
  // this loop.
  for (const Position& position : positions.first(std::min(positions.size(), items_.size()))) {
    push_back(position);
  }
}

void PositionList::push_back(const Position& position) {
  // Callers must check full() first; the assert is the only check before items_ is indexed.
  assert(!full());
  items_[size_++] = position;
}

bool operator==(const PositionList& a, const PositionList& b) {
  return std::ranges::equal(a.view(), b.view());
}

bool operator==(const AudioPacket& a, const AudioPacket& b) {
  // Payloads are compared by content. ssrc_id is compared too, although decoding never sets it.
  return same_bytes(a.payload, b.payload) && a.sequence_number == b.sequence_number &&
         a.time_point == b.time_point && a.ssrc_id == b.ssrc_id &&
         a.is_end_of_spurt == b.is_end_of_spurt;
}

bool operator==(const SocketDatagram& a, const SocketDatagram& b) {
  return a.address == b.address && a.priority == b.priority && a.label == b.label &&
         same_bytes(a.payload, b.payload);
}

bool operator==(const UnknownDatagram& a, const UnknownDatagram& b) {
  return a.kind == b.kind && a.header == b.header && same_bytes(a.rest, b.rest);
}

void encode_datagram_header(uint32_t peer_id, std::span<const Position> positions,
                            msgpack::MsgpackWriter& out) {
  out.write_uint(peer_id);
  out.write_array_header(positions.size());
  for (const Position& position : positions) write_position_entry(position, out);
}

void encode_audio_packet(const AudioPacket& audio, msgpack::MsgpackWriter& out) {
  // Keys are positive fixints; sequence number and time point always take
  // the fixed uint 32 form so the body size depends on the payload alone.
  out.write_map_header(audio.is_end_of_spurt ? 4 : 3);
  // Keys are written in the order 1, 2, 3, 4; the reader accepts them in any order.
  out.write_uint(1);
  out.write_u32_fixed(audio.sequence_number);
  out.write_uint(2);
  out.write_u32_fixed(audio.time_point);
  if (audio.is_end_of_spurt) {
    out.write_uint(3);
    out.write_bool(true);
  }
  out.write_uint(4);
  out.write_bin(audio.payload);
}

Result<void, msgpack::MsgpackEncodeError> encode_media_datagram(const MediaDatagram& datagram,
                                                                msgpack::MsgpackWriter& out) {
  if (const auto* update = std::get_if<PositionUpdateDatagram>(&datagram)) {
    // Kind values below 128 encode as one positive fixint byte, which is the form the reader's
    // read_positive_fixint requires.
    out.write_uint(static_cast<uint8_t>(DatagramKind::kPositionUpdate));
    encode_datagram_header(update->header.peer_id, update->header.positions.view(), out);
  } else if (const auto* audio = std::get_if<AudioDatagram>(&datagram)) {
    out.write_uint(static_cast<uint8_t>(DatagramKind::kAudio));
    encode_datagram_header(audio->header.peer_id, audio->header.positions.view(), out);
    encode_audio_packet(audio->audio, out);
  } else if (const auto* socket = std::get_if<SocketDatagram>(&datagram)) {
    out.write_uint(static_cast<uint8_t>(DatagramKind::kSocketData));
    out.write_uint(socket->address.word);
    out.write_uint(socket->priority);
    out.write_uint(socket->label);
    // Written raw with no bin header: the reader takes everything after the label as the payload,
    // so the payload has to come last.
    out.write_raw(socket->payload);
  } else {
    assert(false && "unknown datagrams are never written");
  }
  // Success only if every write above fitted within the writer's limit.
  return out.status();
}

}  // namespace varn
