#include "varn/common/src/quic/send_buffer.h"

#include <gtest/gtest.h>

#include <numeric>

namespace varn::quic {
namespace {

std::vector<uint8_t> concat_unsent(const SendBuffer& buffer) {
  std::span<const uint8_t> spans[64];
  size_t n = buffer.unsent_spans(spans);
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; ++i) out.insert(out.end(), spans[i].begin(), spans[i].end());
  return out;
}

// Writes 0..N-1 in chunks, then interleaves sends and acks; the unsent view
// must always be exactly the tail of the stream, whatever the chunk edges.
TEST(SendBufferTest, UnsentViewFollowsSendsAndAcksAcrossChunkEdges) {
  struct Case {
    const char* name;
    std::vector<size_t> chunks;
    std::vector<std::pair<size_t, size_t>> steps;  // (send n, then ack m)
  } cases[] = {
      {"single chunk", {10}, {{4, 0}, {3, 4}, {3, 6}}},
      {"send ends on a chunk edge", {3, 3, 3}, {{3, 3}, {3, 0}, {3, 6}}},
      {"ack inside a chunk", {5, 5}, {{7, 2}, {3, 1}, {0, 7}}},
      {"everything at once", {1, 2, 3, 4}, {{10, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendBuffer buffer;
    std::vector<uint8_t> stream;
    for (size_t size : c.chunks) {
      std::vector<uint8_t> chunk(size);
      std::iota(chunk.begin(), chunk.end(), static_cast<uint8_t>(stream.size()));
      stream.insert(stream.end(), chunk.begin(), chunk.end());
      buffer.append(chunk);
    }
    size_t sent = 0, acked = 0;
    for (auto [send, ack] : c.steps) {
      buffer.mark_sent(send);
      sent += send;
      buffer.acknowledge(ack);
      acked += ack;
      EXPECT_EQ(buffer.unsent(), stream.size() - sent);
      EXPECT_EQ(buffer.retained(), stream.size() - acked);
      EXPECT_EQ(concat_unsent(buffer), std::vector<uint8_t>(stream.begin() + sent, stream.end()));
    }
  }
}

// As a connection uses it: writes, packets and acknowledgements interleave,
// and sends often stop exactly at the end (a new chunk then starts the
// unsent view).
TEST(SendBufferTest, UnsentViewFollowsInterleavedWritesSendsAndAcks) {
  SendBuffer buffer;
  std::vector<uint8_t> stream;
  size_t sent = 0, acked = 0;
  for (size_t i = 0; i < 300; ++i) {
    std::vector<uint8_t> chunk((i * 7) % 13 + 1);
    std::iota(chunk.begin(), chunk.end(), static_cast<uint8_t>(stream.size()));
    stream.insert(stream.end(), chunk.begin(), chunk.end());
    buffer.append(chunk);
    // Every third round sends everything; the others part of it.
    size_t send = i % 3 == 0 ? buffer.unsent() : std::min(buffer.unsent(), (i * 5) % 17);
    buffer.mark_sent(send);
    sent += send;
    size_t ack = std::min(sent - acked, (i * 11) % 19);
    buffer.acknowledge(ack);
    acked += ack;
    ASSERT_EQ(buffer.unsent(), stream.size() - sent);
    ASSERT_EQ(buffer.retained(), stream.size() - acked);
    ASSERT_EQ(concat_unsent(buffer), std::vector<uint8_t>(stream.begin() + sent, stream.end()))
        << "round " << i;
  }
}

TEST(SendBufferTest, SpansStayValidWhileMoreIsAppended) {
  SendBuffer buffer;
  std::vector<uint8_t> first(100, 7);
  buffer.append(first);
  std::span<const uint8_t> spans[1];
  ASSERT_EQ(buffer.unsent_spans(spans), 1u);
  const uint8_t* handed_out = spans[0].data();
  buffer.mark_sent(100);
  for (int i = 0; i < 1000; ++i) buffer.append(std::vector<uint8_t>(50, 1));
  // The transport may still retransmit from the pointer it was given.
  EXPECT_EQ(handed_out[0], 7);
  EXPECT_EQ(handed_out[99], 7);
}

TEST(SendBufferTest, FillsNoMoreSpansThanGiven) {
  SendBuffer buffer;
  for (int i = 0; i < 5; ++i) buffer.append(std::vector<uint8_t>(2, 0));
  std::span<const uint8_t> spans[3];
  EXPECT_EQ(buffer.unsent_spans(spans), 3u);
  buffer.append({});
  EXPECT_EQ(buffer.retained(), 10u);
}

}  // namespace
}  // namespace varn::quic
