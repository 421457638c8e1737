/*
 * Checks through a live interpreter how the record classes appear to Python. It covers the
 * datagram's repr and field values, the position's repr and float widening, and SocketInfo's kind
 * as the shared enum member alongside its default repr. It also checks the stats fields and that
 * no field of any record can be set or deleted. Each test wraps a C++ record, then either takes
 * its repr or runs a Python snippet with the record bound as obj and compares the repr of result.
 */
#include "python/records.h"

#include <gtest/gtest.h>

#include "python/codec_config.h"
#include "python/convert.h"
#include "python/testing/interpreter.h"

namespace kavo::py {
namespace {

class RecordsTest : public ::testing::Test {
 protected:
  // Every test needs the kavo_voice module loaded; if the import fails, the test stops here.
  void SetUp() override { ASSERT_NE(testing::kavo_module(), nullptr); }

  static std::string repr_of(const Ref& object) {
    Ref text = Ref::steal(PyObject_Repr(object.get()));
    // When repr itself raises, the pending error's text is returned instead, so a failure shows up
    // as a mismatched string.
    return text ? PyUnicode_AsUTF8(text.get()) : testing::take_error();
  }
  // Runs `source` with the record as `obj`; returns the repr of `result` or the error.
  static std::string run_on(const Ref& object, const char* source) {
    Ref result = Ref::steal(testing::run(source, object.get()));
    return result ? repr_of(result) : testing::take_error();
  }
};

TEST_F(RecordsTest, DatagramRepresentationAndData) {
  struct Case {
    Datagram datagram;
    const char* repr;
  };
  // Fields go in declaration order: data, channel_mask, room_ref, peer_id, ssrc_id. The cases
  // cover a plain mask, mask 0 (printed as 0x0 rather than 0), and the largest mask and peer id.
  const Case cases[] = {
      {{std::vector<uint8_t>(120, 0), 3, 1, 5, 9},
       "KavoDatagram(peer_id=5, ssrc_id=9, channel_mask=0x3, len=120)"},
      {{{}, 0, 1, 0, 0}, "KavoDatagram(peer_id=0, ssrc_id=0, channel_mask=0x0, len=0)"},
      {{{1}, UINT64_MAX, 1, UINT32_MAX, 7},
       "KavoDatagram(peer_id=4294967295, ssrc_id=7, channel_mask=0xffffffffffffffff, len=1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(repr_of(wrap(c.datagram)), c.repr);

  Ref datagram = wrap(Datagram{{0, 1, 'a'}, 33, 12, 5, 9});
  // obj.data is obj.data comes out False because each read builds a new bytes object.
  EXPECT_EQ(run_on(datagram,
                   "result = (obj.data, obj.data is obj.data, obj.room_ref, obj.peer_id, "
                   "obj.ssrc_id, obj.channel_mask)"),
            "(b'\\x00\\x01a', False, 12, 5, 9, 33)");
}

TEST_F(RecordsTest, PositionRepresentation) {
  struct Case {
    Position position;
    const char* repr;
  };
  // 134217727.9375 is stored as the float 134217728, which the repr prints as 134217730; -0.0f
  // keeps its sign and prints as -0.
  const Case cases[] = {
      {{2, 1.0f, -0.5f, 0.0f}, "KavoPosition(channel=2, x=1, y=-0.5, z=0)"},
      {{63, 0.0625f, -0.0f, 134217727.9375f},
       "KavoPosition(channel=63, x=0.0625, y=-0, z=134217730)"},
  };
  for (const Case& c : cases) EXPECT_EQ(repr_of(wrap(c.position)), c.repr);
  // 0.1f widened to a Python float shows the float's exact value, 0.10000000149011612.
  EXPECT_EQ(
      run_on(wrap(Position{5, 0.1f, 2.0f, -3.0f}), "result = (obj.channel, obj.x, obj.y, obj.z)"),
      "(5, 0.10000000149011612, 2.0, -3.0)");
}

TEST_F(RecordsTest, SocketInfoKindIsTheSharedMember) {
  // In order: unsent_bytes 10, remote_peer_id 7, priority -3, label 4, kind Unreliable, is_inbound
  // true.
  Ref info = wrap(SocketInfo{10, 7, -3, 4, SocketType::kUnreliable, true});
  EXPECT_EQ(run_on(info,
                   "result = (obj.kind is kv.KavoSocketType.Unreliable, obj.unsent_bytes, "
                   "obj.remote_peer_id, obj.priority, obj.label, obj.is_inbound)"),
            "(True, 10, 7, -3, 4, True)");
  // Records without a representation of their own use the default one.
  EXPECT_EQ(repr_of(info).rfind("<kavo_voice.KavoSocketInfo object at 0x", 0), 0u);
}

TEST_F(RecordsTest, ConnectionStatsFields) {
  Ref stats = wrap(ConnectionStats{1, 2, 3, 4, 5, 6, 0.0f, 12.5f});
  EXPECT_EQ(run_on(stats,
                   "result = (obj.udp_tx_datagrams, obj.udp_tx_bytes, obj.udp_rx_datagrams, "
                   "obj.udp_rx_bytes, obj.cwnd, obj.congestion_events, obj.udp_tx_loss, obj.rtt)"),
            "(1, 2, 3, 4, 5, 6, 0.0, 12.5)");
}

TEST_F(RecordsTest, ResultRecordsAreReadOnly) {
  const std::pair<Ref, const char*> cases[] = {
      {wrap(Datagram{}), "peer_id"},
      {wrap(Position{}), "x"},
      {wrap(SocketInfo{}), "kind"},
      {wrap(ConnectionStats{}), "rtt"},
  };
  // Both setting and deleting must raise AttributeError; rfind with position 0 checks that the
  // error text starts with that name, and the field is printed when the check fails.
  for (const auto& [record, field] : cases) {
    std::string assign = std::string("obj.") + field + " = 1";
    EXPECT_EQ(run_on(record, assign.c_str()).rfind("AttributeError", 0), 0u) << field;
    std::string remove = std::string("del obj.") + field;
    EXPECT_EQ(run_on(record, remove.c_str()).rfind("AttributeError", 0), 0u) << field;
  }
}

}  // namespace
}  // namespace kavo::py
