#include "python/event_convert.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "python/testing/interpreter.h"
#include "varn/common/src/msgpack/value_reader.h"
#include "varn/common/src/msgpack/value_writer.h"

namespace kavo::py {
namespace {

std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  for (size_t k = 0; k + 1 < hex.size(); k += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(k, 2)), nullptr, 16)));
  }
  return bytes;
}

class EventConvertTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(testing::kavo_module(), nullptr); }

  // repr() of a conversion's objects, or its error's message.
  static std::string shown(PyResult<Ref> converted) {
    if (!converted) return converted.error().message();
    Ref text = Ref::steal(PyObject_Repr(converted->get()));
    if (!text) return testing::take_error();
    return PyUnicode_AsUTF8(text.get());
  }
  // What the program got when events came as JSON text: the text read by
  // Python's json, each object's keys in ascending order and a repeated
  // key's last value kept.
  static std::string through_json(const std::vector<uint8_t>& bytes) {
    auto value = varn::msgpack::read_msgpack_value(bytes);
    std::string text;
    if (!value || !varn::msgpack::write_value_json(*value, text)) return "no JSON form";
    Ref json_text = Ref::steal(PyUnicode_FromStringAndSize(text.data(), text.size()));
    if (!json_text) return testing::take_error();
    Ref read =
        Ref::steal(testing::run("import json\n"
                                "result = json.loads(obj, object_pairs_hook=lambda pairs: "
                                "dict(sorted(dict(pairs).items())))\n",
                                json_text.get()));
    if (!read) return testing::take_error();
    Ref shown_text = Ref::steal(PyObject_Repr(read.get()));
    if (!shown_text) return testing::take_error();
    return PyUnicode_AsUTF8(shown_text.get());
  }
};

// Every kind of value, as keys too, gives the objects its JSON text gave:
// repr() shows the types, the float digits and the keys' order.
TEST_F(EventConvertTest, SameObjectsAsTheEventsJsonText) {
  const std::pair<const char*, const char*> cases[] = {
      {"nil, booleans", "93c0c3c2"},
      {"integers at their limits", "9800007fccffcfffffffffffffffffe0d0dfd38000000000000000"},
      {"float32 shortest digits", "95ca3dcccccdca33d6bf95ca7f7fffffca80000000ca4b189680"},
      {"float32 and float64 NaN and infinities",
       "94ca7fc00000ca7f800000cb7ff8000000000000cbfff0000000000000"},
      {"float64",
       "95cb3fb999999999999acb4341c37937e08000cb8000000000000000cb0000000000000001cb7feffffffffffff"
       "f"},
      {"strings", "94a0a3c3a92ea5225c1f090aa2c328"},
      {"binaries and extensions", "95c400c40201ffd4ff05c70003c80003000a0b0c"},
      {"nested arrays and maps", "9291918081a1619190"},
      {"keys of every kind with a JSON form",
       "8807a1610ea162c3a163c2a164ca3f000000a165cb444b1ae4d6e2ef50a166ffa167d0dfa168"},
      {"keys sorted, the last of a repeated key kept, 1 and \"1\" one key",
       "85a162a17801a179a161a17aa162a177a131a176"},
      {"an event",
       "81a8506565725465737482a17892"
       "02cb3ff8000000000000a6636f6e66696781a3657870c3"},
  };
  for (const auto& [what, hex] : cases) {
    const auto bytes = from_hex(hex);
    const std::string direct = shown(server_event_to_py(bytes));
    EXPECT_EQ(direct, through_json(bytes)) << what;
    EXPECT_EQ(direct.find("rpc"), std::string::npos) << what << ": " << direct;
  }
}

// A float32 reads as its own shortest digits, as a key too: 0.1f is "0.1",
// not the "0.10000000149011612" of the same float widened to a double.
TEST_F(EventConvertTest, Float32KeysAndValuesKeepTheirOwnDigits) {
  EXPECT_EQ(
      shown(server_event_to_py(from_hex("83ca3dcccccd01a176ca3dcccccdca3fc0000091ca3dcccccd"))),
      "{'0.1': 1, '1.5': [0.1], 'v': 0.1}");
}

// As deep as the room reads an event (1024 levels), past the interpreter's
// recursion limit; a level more is refused.
TEST_F(EventConvertTest, AsDeepAsTheRoomReads) {
  const auto nested = [](size_t arrays) {
    std::vector<uint8_t> bytes(arrays, 0x91);
    bytes.push_back(0x01);
    return bytes;
  };
  auto deep = server_event_to_py(nested(1023));
  ASSERT_TRUE(deep) << deep.error().message();
  PyObject* level = deep->get();
  size_t arrays = 0;
  while (PyList_Check(level)) {
    ASSERT_EQ(PyList_Size(level), 1);
    level = PyList_GetItem(level, 0);
    ++arrays;
  }
  EXPECT_EQ(arrays, 1023u);
  EXPECT_EQ(PyLong_AsLong(level), 1);
  EXPECT_EQ(shown(server_event_to_py(nested(1024))), "invalid rpc format: depth limit exceeded");
}

TEST_F(EventConvertTest, BytesThatAreNoEventAreRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "invalid rpc format: bytes missing"},
      {"82a161", "invalid rpc format: bytes missing"},
      {"dd00100000c0", "invalid rpc format: bytes missing"},
      {"c40401", "invalid rpc format: bytes missing"},
      {"c0c0", "invalid rpc format: trailing bytes"},
      {"81c001", "invalid rpc format: key must be a string"},
      {"81ca7fc0000001", "invalid rpc format: key must be a string"},
      {"819001", "invalid rpc format: key must be a string"},
      {"81a2c32801", "invalid rpc format: key must be a string"},
  };
  for (const auto& [hex, error] : cases) {
    EXPECT_EQ(shown(server_event_to_py(from_hex(hex))), error) << hex;
  }
}

}  // namespace
}  // namespace kavo::py
