#include "varn/common/src/quic/stop_sending_scan.h"

#include <optional>

#include "varn/common/src/h3/varint.h"

namespace varn::quic {
namespace {

// Reads the payload front to back; every read checks what is left first.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}

  bool empty() const { return in_.empty(); }

  std::optional<uint64_t> varint() {
    auto decoded = h3::decode_varint(in_);
    if (!decoded) return std::nullopt;
    in_ = in_.subspan(decoded->consumed);
    return decoded->value;
  }
  // Reads `count` varints; false when one is cut short.
  bool skip_varints(int count) {
    for (int i = 0; i < count; ++i) {
      if (!varint()) return false;
    }
    return true;
  }
  bool skip_bytes(uint64_t count) {
    if (count > in_.size()) return false;
    in_ = in_.subspan(static_cast<size_t>(count));
    return true;
  }
  // A varint length, then that many bytes.
  bool skip_counted_bytes() {
    auto length = varint();
    return length && skip_bytes(*length);
  }
  std::optional<uint8_t> byte() {
    if (in_.empty()) return std::nullopt;
    uint8_t b = in_.front();
    in_ = in_.subspan(1);
    return b;
  }
  void skip_rest() { in_ = {}; }

 private:
  std::span<const uint8_t> in_;
};

// Frame types of RFC 9000, section 19 (table 3) and RFC 9221, section 4.
constexpr uint64_t kPadding = 0x00;
constexpr uint64_t kPing = 0x01;
constexpr uint64_t kAck = 0x02;
constexpr uint64_t kAckEcn = 0x03;
constexpr uint64_t kResetStream = 0x04;
constexpr uint64_t kStopSending = 0x05;
constexpr uint64_t kCrypto = 0x06;
constexpr uint64_t kNewToken = 0x07;
constexpr uint64_t kStreamFirst = 0x08;
constexpr uint64_t kStreamLast = 0x0f;
constexpr uint64_t kMaxData = 0x10;
constexpr uint64_t kMaxStreamData = 0x11;
constexpr uint64_t kMaxStreamsBidi = 0x12;
constexpr uint64_t kMaxStreamsUni = 0x13;
constexpr uint64_t kDataBlocked = 0x14;
constexpr uint64_t kStreamDataBlocked = 0x15;
constexpr uint64_t kStreamsBlockedBidi = 0x16;
constexpr uint64_t kStreamsBlockedUni = 0x17;
constexpr uint64_t kNewConnectionId = 0x18;
constexpr uint64_t kRetireConnectionId = 0x19;
constexpr uint64_t kPathChallenge = 0x1a;
constexpr uint64_t kPathResponse = 0x1b;
constexpr uint64_t kConnectionCloseTransport = 0x1c;
constexpr uint64_t kConnectionCloseApplication = 0x1d;
constexpr uint64_t kHandshakeDone = 0x1e;
constexpr uint64_t kDatagram = 0x30;
constexpr uint64_t kDatagramWithLength = 0x31;

// Types from here on take two or more bytes.
constexpr uint8_t kFirstLongFrameType = 0x40;
// STREAM frame type bits (RFC 9000, section 19.8).
constexpr uint64_t kStreamOffsetBit = 0x04;
constexpr uint64_t kStreamLengthBit = 0x02;
// NEW_CONNECTION_ID carries a 128-bit stateless reset token.
constexpr size_t kStatelessResetTokenBytes = 16;
// PATH_CHALLENGE and PATH_RESPONSE carry 8 bytes of data.
constexpr size_t kPathDataBytes = 8;

// Skips the fields of one frame of `type` (its type already read), or
// reads the STOP_SENDING into `out`. False when the frame is cut short or
// the type is unknown.
bool read_frame(uint64_t type, Reader& in, std::vector<StopSendingFrame>& out) {
  if (type >= kStreamFirst && type <= kStreamLast) {
    if (!in.skip_varints(1)) return false;  // stream id
    if ((type & kStreamOffsetBit) && !in.skip_varints(1)) return false;
    if (type & kStreamLengthBit) return in.skip_counted_bytes();
    in.skip_rest();
    return true;
  }
  switch (type) {
    case kPadding:
    case kPing:
    case kHandshakeDone:
      return true;
    case kAck:
    case kAckEcn: {
      if (!in.skip_varints(2)) return false;  // largest acknowledged, delay
      auto ranges = in.varint();
      if (!ranges || !in.skip_varints(1)) return false;  // first range
      // Each further range is a gap and a length; a count beyond what the
      // payload could hold fails on the first missing varint.
      for (uint64_t i = 0; i < *ranges; ++i) {
        if (!in.skip_varints(2)) return false;
      }
      return type == kAck || in.skip_varints(3);  // ECT0, ECT1, ECN-CE counts
    }
    case kResetStream:
      return in.skip_varints(3);  // stream id, code, final size
    case kStopSending: {
      auto id = in.varint();
      auto code = id ? in.varint() : std::nullopt;
      if (!code) return false;
      out.push_back({static_cast<int64_t>(*id), *code});
      return true;
    }
    case kCrypto:
      return in.skip_varints(1) && in.skip_counted_bytes();  // offset, data
    case kNewToken:
      return in.skip_counted_bytes();
    case kMaxData:
    case kMaxStreamsBidi:
    case kMaxStreamsUni:
    case kDataBlocked:
    case kStreamsBlockedBidi:
    case kStreamsBlockedUni:
    case kRetireConnectionId:
      return in.skip_varints(1);
    case kMaxStreamData:
    case kStreamDataBlocked:
      return in.skip_varints(2);
    case kNewConnectionId: {
      if (!in.skip_varints(2)) return false;  // sequence number, retire prior to
      auto length = in.byte();
      return length && in.skip_bytes(*length) && in.skip_bytes(kStatelessResetTokenBytes);
    }
    case kPathChallenge:
    case kPathResponse:
      return in.skip_bytes(kPathDataBytes);
    case kConnectionCloseTransport:
      return in.skip_varints(2) && in.skip_counted_bytes();  // code, frame type, reason
    case kConnectionCloseApplication:
      return in.skip_varints(1) && in.skip_counted_bytes();  // code, reason
    case kDatagram:
      in.skip_rest();
      return true;
    case kDatagramWithLength:
      return in.skip_counted_bytes();
    default:
      return false;
  }
}

}  // namespace

bool scan_stop_sending(std::span<const uint8_t> payload, std::vector<StopSendingFrame>& out) {
  Reader in(payload);
  while (!in.empty()) {
    // Every type defined fits the one-byte varint form, which RFC 9000,
    // section 12.4 requires of frame types (as ngtcp2 does).
    auto type = in.byte();
    if (*type >= kFirstLongFrameType || !read_frame(*type, in, out)) return false;
  }
  return true;
}

}  // namespace varn::quic
