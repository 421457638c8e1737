/*
 * Framed streams go through an assembler the way a reader would, in chunks of several sizes, via
 * assemble. It loops take, buffers more whenever nothing was taken, and sums what was ended,
 * counted as progress and grown. The cases check deliveries and skips whatever the cuts, progress
 * counts, malformed lengths, and the capacity of a whole message.
 */
#include "varn/client_lib/src/socket/message_assembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn/client_lib/src/ground/room_error.h"
#include "varn/common/src/msgpack/writer.h"

namespace varn::client {
namespace {

// A message as a sender writes it: its length, then its bytes.
std::vector<uint8_t> framed(uint64_t length, uint8_t fill = 'x') {
  std::vector<uint8_t> out;
  msgpack::MsgpackWriter writer(out);
  encode_socket_frame(SocketFrameLength{length}, writer);
  // The length is written by encode_socket_frame, then `length` fill bytes follow; framed(300) is
  // 303 bytes long, as the case below expects.
  out.resize(out.size() + length, fill);
  return out;
}

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct Assembled {
  std::vector<MessageEnd> ended;
  size_t progress = 0;
  size_t grown = 0;
  bool failed = false;
  bool in_message = false;  // after the last byte
};

// Hands `stream` to an assembler as a reader would, `cut` bytes arriving
// at a time.
Assembled assemble(const std::vector<uint8_t>& stream, size_t cut) {
  MessageAssembler assembler;
  Assembled out;
  std::vector<uint8_t> buffered;
  size_t arrived = 0;
  for (;;) {
    auto piece = assembler.take(buffered);
    if (!piece) {
      out.failed = true;
      return out;
    }
    EXPECT_LE(piece->progress, piece->consumed);
    EXPECT_LE(piece->grown, piece->progress);
    if (piece->consumed == 0) {
      // The loop ends only once the whole stream has arrived and take still finds nothing whole to
      // take.
      if (arrived == stream.size()) break;
      size_t more = std::min(cut, stream.size() - arrived);
      buffered.insert(buffered.end(), stream.begin() + arrived, stream.begin() + arrived + more);
      arrived += more;
      continue;
    }
    // Taken bytes are dropped before the sums are updated, so the next take starts at the first
    // untaken byte.
    buffered.erase(buffered.begin(), buffered.begin() + static_cast<ptrdiff_t>(piece->consumed));
    out.progress += piece->progress;
    out.grown += piece->grown;
    if (!std::holds_alternative<NothingEnded>(piece->ended)) out.ended.push_back(piece->ended);
  }
  // Leftover bytes that never formed a whole length, as in "half a length", also count as being
  // inside a message.
  out.in_message = assembler.in_message() || !buffered.empty();
  return out;
}

MessageEnd message(uint64_t length, uint8_t fill = 'x') {
  // This builds the expected end of a delivered message, to compare with what take returned in
  // `ended`.
  return std::vector<uint8_t>(length, fill);
}

// Every cut of the stream gives the same messages and skips; bytes of a
// skipped message are no progress, and only data grows a message.
TEST(MessageAssembler, MessagesAndSkipsWhateverTheCuts) {
  constexpr uint64_t kLimit = kSocketMessageLimitBytes;
  struct Case {
    std::string name;
    std::vector<uint8_t> stream;
    std::vector<MessageEnd> ended;
    size_t progress;  // the bytes of delivered messages, lengths included
    bool in_message = false;
  };
  const std::vector<uint8_t> small = framed(5, 'a');
  const std::vector<uint8_t> empty = framed(0);
  const std::vector<uint8_t> oversize = framed(kLimit + 1);
  const std::vector<uint8_t> largest = framed(kLimit, 'z');
  // Progress counts only delivered messages, lengths included. "empty between two" is 6 plus 1 for
  // the empty message's length byte plus 4 for framed(3). Cases with an oversize message count
  // only the small ones, and a half-skipped message counts 0.
  const Case cases[] = {
      {"one small", small, {message(5, 'a')}, small.size()},
      {"an empty message", empty, {message(0)}, 1},
      {"empty between two",
       joined({small, empty, framed(3, 'b')}),
       {message(5, 'a'), message(0), message(3, 'b')},
       small.size() + 1 + 4},
      {"a two-byte length", framed(300), {message(300)}, 303},
      {"the largest message", largest, {message(kLimit, 'z')}, largest.size()},
      {"one byte over is skipped, the next delivered",
       joined({oversize, small}),
       {MessageSkipped{kLimit + 1}, message(5, 'a')},
       small.size()},
      {"a skip between messages",
       joined({small, oversize, small}),
       {message(5, 'a'), MessageSkipped{kLimit + 1}, message(5, 'a')},
       2 * small.size()},
      {"half a message",
       std::vector<uint8_t>(small.begin(), small.end() - 2),
       {},
       small.size() - 2,
       true},
      {"half a length", {0xCD, 0x01}, {}, 0, true},
      {"half a skipped message",
       std::vector<uint8_t>(oversize.begin(), oversize.begin() + 100),
       {},
       0,
       true},
  };
  for (const Case& c : cases) {
    // Byte by byte through 10 MiB would take minutes: large streams are cut
    // as reads cut them.
    const bool large = c.stream.size() > (1 << 20);
    // The largest and oversize cases exceed 1 MiB, so they get the large cuts only.
    const std::vector<size_t> cuts = large ? std::vector<size_t>{4096, 65536, c.stream.size()}
                                           : std::vector<size_t>{1, 2, 3, 4096, c.stream.size()};
    for (size_t cut : cuts) {
      Assembled out = assemble(c.stream, cut);
      SCOPED_TRACE(c.name + ", cut " + std::to_string(cut));
      EXPECT_FALSE(out.failed);
      EXPECT_EQ(out.ended, c.ended);
      EXPECT_EQ(out.progress, c.progress);
      size_t data = 0;
      for (const auto& end : c.ended) {
        if (const auto* whole = std::get_if<std::vector<uint8_t>>(&end)) data += whole->size();
      }
      // Grown bytes are compared only when the stream ends between messages, because a half
      // message has grown data that was never ended.
      if (!c.in_message) {
        EXPECT_EQ(out.grown, data);
      }
      EXPECT_EQ(out.in_message, c.in_message);
    }
  }
}

// A length that is no non-negative integer ends the stream; what came
// before it is delivered.
TEST(MessageAssembler, AMalformedLengthFails) {
  // Each marker after a delivered message(2) makes the next length unusable, so take fails, but
  // message(2) must already have been delivered.
  for (uint8_t marker : {uint8_t{0xA3}, uint8_t{0xFF}, uint8_t{0xC0}}) {
    Assembled out = assemble(joined({framed(2), {marker, 1, 2, 3}}), 64);
    EXPECT_TRUE(out.failed) << int{marker};
    EXPECT_EQ(out.ended, std::vector<MessageEnd>{message(2)});
  }
}

// A whole message keeps no capacity beyond its bytes, however it arrived.
TEST(MessageAssembler, AWholeMessageHoldsNoSpareCapacity) {
  for (size_t cut : {size_t{1}, size_t{7}, size_t{4096}}) {
    MessageAssembler assembler;
    std::vector<uint8_t> stream = framed(10'000);
    std::vector<uint8_t> buffered;
    size_t arrived = 0;
    std::vector<uint8_t> whole;
    while (whole.empty()) {
      auto piece = assembler.take(buffered);
      ASSERT_TRUE(piece);
      if (piece->consumed == 0) {
        size_t more = std::min(cut, stream.size() - arrived);
        // A zero here means the stream ran out before the message was whole, which would otherwise
        // loop forever.
        ASSERT_GT(more, 0u);
        buffered.insert(buffered.end(), stream.begin() + arrived, stream.begin() + arrived + more);
        arrived += more;
        continue;
      }
      buffered.erase(buffered.begin(), buffered.begin() + static_cast<ptrdiff_t>(piece->consumed));
      if (auto* message = std::get_if<std::vector<uint8_t>>(&piece->ended)) {
        whole = std::move(*message);
      }
    }
    EXPECT_EQ(whole.size(), 10'000u);
    // Capacity equals size for every cut, because room is never made past the announced 10,000
    // bytes.
    EXPECT_EQ(whole.capacity(), 10'000u) << cut;
  }
}

}  // namespace
}  // namespace varn::client
