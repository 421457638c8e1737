#include "varn/client_lib/src/session/hello_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn/common/src/testing/hex.h"

namespace varn::client {
namespace {

using testing::from_hex;
using Bytes = std::vector<uint8_t>;
using Kind = BidiHelloResponse::Kind;

const BidiHelloResponse kOk{Kind::kOk, ""};
BidiHelloResponse rejected(std::string message) {
  return {Kind::kRejected, std::move(message)};
}

// `depth` arrays nested in each other around nothing.
std::string nested_arrays(size_t depth) {
  std::string hex;
  for (size_t i = 0; i < depth; ++i) hex += i + 1 < depth ? "91 " : "90";
  return hex;
}

TEST(BidiHelloResponse, ReadsEveryAcceptedForm) {
  const struct {
    std::string hex;
    BidiHelloResponse response;
  } cases[] = {
      {"81 a2 \"Ok\" 80", kOk},
      {"81 00 80", kOk},
      {"81 a2 \"Ok\" 90", kOk},
      {"81 c4 02 \"Ok\" 80", kOk},
      {"81 a2 \"Ok\" 82 a1 \"a\" 01 a1 \"b\" 81 a1 \"c\" 92 01 02", kOk},
      {"81 a2 \"Ok\" c4 03 01 02 03", kOk},
      {"81 a2 \"Ok\" c4 00", kOk},
      {"81 cc 00 80", kOk},
      {"81 a2 \"Ok\" 81 a1 \"x\" " + nested_arrays(1022), kOk},
      {"81 a8 \"Rejected\" 81 a7 \"message\" a4 \"full\"", rejected("full")},
      {"81 01 81 00 a4 \"full\"", rejected("full")},
      {"81 a8 \"Rejected\" 91 a0", rejected("")},
      {"81 a8 \"Rejected\" 82 a4 \"code\" cd 01 f4 a7 \"message\" c4 02 \"no\"", rejected("no")},
  };
  for (const auto& c : cases) {
    auto read = decode_bidi_hello_response(from_hex(c.hex));
    ASSERT_TRUE(read) << c.hex << ": " << read.error().to_string();
    EXPECT_EQ(*read, c.response) << c.hex;
  }
}

TEST(BidiHelloResponse, RefusesWithTheReadersTexts) {
  const struct {
    std::string hex;
    std::string text;
  } cases[] = {
      {"81 a2 \"Ok\" 91 01", "array had incorrect length, expected 0"},
      {"81 a2 \"Ok\" c0",
       "invalid type: unit value, expected struct variant BidiHelloResponse::Ok"},
      {"81 a2 \"Ok\" c3",
       "invalid type: boolean `true`, expected struct variant BidiHelloResponse::Ok"},
      {"81 a2 \"Ok\" 07",
       "invalid type: integer `7`, expected struct variant BidiHelloResponse::Ok"},
      {"81 a2 \"Ok\" a1 \"x\"",
       "invalid type: string \"x\", expected struct variant BidiHelloResponse::Ok"},
      {"81 a2 \"Ok\" d4 01 02",
       "invalid type: newtype struct, expected struct variant BidiHelloResponse::Ok"},
      {"81 a8 \"Rejected\" 80", "missing field `message`"},
      {"81 a8 \"Rejected\" 81 a4 \"text\" a1 \"x\"", "missing field `message`"},
      {"81 a8 \"Rejected\" 90",
       "invalid length 0, expected struct variant BidiHelloResponse::Rejected with 1 element"},
      {"81 a8 \"Rejected\" 92 a1 \"x\" 00", "array had incorrect length, expected 1"},
      {"81 a8 \"Rejected\" 81 a7 \"message\" 05", "invalid type: integer `5`, expected a string"},
      {"81 a8 \"Rejected\" c4 01 05", "invalid type: integer `5`, expected a string"},
      {"a2 \"Ok\"", "invalid type: unit variant, expected struct variant"},
      {"a8 \"Rejected\"", "invalid type: unit variant, expected struct variant"},
      {"00", "invalid type: unit variant, expected struct variant"},
      {"01", "invalid type: unit variant, expected struct variant"},
      {"80", "array had incorrect length, expected 0"},
      {"82 a2 \"Ok\" 80 a2 \"Ok\" 80", "array had incorrect length, expected 2"},
      {"81 a2 \"ok\" 80", "unknown variant `ok`, expected `Ok` or `Rejected`"},
      {"81 a6 \"Closed\" 80", "unknown variant `Closed`, expected `Ok` or `Rejected`"},
      {"81 02 80", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"81 d0 00 80", "invalid type: integer `0`, expected variant identifier"},
      {"81 a2 \"Ok\" 81 a1 \"x\" " + nested_arrays(1023), "depth limit exceeded"},
      {"81 a2 \"Ok\" 81 a1 \"x\" " + nested_arrays(2000), "depth limit exceeded"},
      {"81 a8 \"Rejected\" 81 a7 \"message\" a1 ff",
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"", "IO error while reading marker: failed to fill whole buffer"},
      {"81 a2 \"Ok\"", "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto read = decode_bidi_hello_response(from_hex(c.hex));
    ASSERT_FALSE(read) << c.hex;
    EXPECT_EQ(read.error().to_string(), c.text) << c.hex;
  }
}

// An in-memory room stream: the server's bytes arrive in chunks of a fixed
// size, then the stream ends.
struct StreamOutcome {
  std::optional<OpenRoomError> error;
  size_t answer_size = 0;
  Bytes left_over;  // every byte after the answer, for the event reader
};

StreamOutcome run_exchange(const Bytes& server_bytes, size_t chunk, bool ends) {
  ServerHelloReader reader;
  Bytes buffer;
  size_t fed = 0;
  for (;;) {
    if (auto done = reader.on_bytes(buffer)) {
      if (!*done) return {done->error(), 0, {}};
      // The event reader goes on with what is buffered and what follows.
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(**done));
      buffer.insert(buffer.end(), server_bytes.begin() + fed, server_bytes.end());
      return {std::nullopt, **done, buffer};
    }
    if (fed == server_bytes.size()) break;
    const size_t n = std::min(chunk, server_bytes.size() - fed);
    buffer.insert(buffer.end(), server_bytes.begin() + fed, server_bytes.begin() + fed + n);
    fed += n;
  }
  if (!ends) return {ServerHelloReader::on_read_error("stream still open"), 0, {}};
  auto end = reader.on_end(buffer);
  if (!end) return {end.error(), 0, {}};
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(*end));
  return {std::nullopt, *end, buffer};
}

TEST(ServerHelloReader, TurnsEveryStreamOutcomeIntoTheAttemptsResult) {
  const std::string ok = "81 a2 \"Ok\" 80";
  const std::string event = "81 a6 \"Joined\" 80";
  const struct {
    const char* name;
    std::string hex;
    std::optional<std::string> error;  // text of the OpenRoomError
    OpenRoomError::Kind kind = OpenRoomError::Kind::kInvalidServerHello;
    size_t left_over = 0;
  } cases[] = {
      {"ok", ok, std::nullopt},
      {"ok and the first event in one packet", ok + " " + event, std::nullopt,
       OpenRoomError::Kind::kInvalidServerHello, 9},
      {"rejected", "81 a8 \"Rejected\" 81 a7 \"message\" a4 \"full\"",
       "open room was rejected: full", OpenRoomError::Kind::kOpenRoomRejected},
      {"ends before any byte", "", "unexpected end of file"},
      {"ends inside the answer", "81 a2 \"Ok\"",
       "unable to read server hello: bytes remaining on stream"},
      {"malformed bytes", "c1", "unable to read server hello: failed to read MessagePack data"},
      {"answer that does not decode", "81 a2 \"No\" 80",
       "unknown variant `No`, expected `Ok` or `Rejected`"},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {1, 3, 100}) {
      SCOPED_TRACE(std::string(c.name) + " in chunks of " + std::to_string(chunk));
      const StreamOutcome outcome = run_exchange(from_hex(c.hex), chunk, true);
      if (!c.error) {
        ASSERT_FALSE(outcome.error) << to_string(*outcome.error);
        EXPECT_EQ(outcome.answer_size, 5u);
        EXPECT_EQ(outcome.left_over.size(), c.left_over);
        continue;
      }
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(outcome.error->kind, c.kind);
      EXPECT_EQ(to_string(*outcome.error), *c.error);
      EXPECT_EQ(to_string(RoomError(*outcome.error)), *c.error);
    }
  }
}

TEST(ServerHelloReader, ReadFailuresAreInvalidServerHellos) {
  const OpenRoomError error = ServerHelloReader::on_read_error("connection lost");
  EXPECT_EQ(error.kind, OpenRoomError::Kind::kInvalidServerHello);
  EXPECT_EQ(to_string(error), "unable to read server hello: connection lost");
  // The answer never completing is the caller's time limit, not an outcome.
  EXPECT_EQ(to_string(*run_exchange(from_hex("81 a2"), 1, false).error),
            "unable to read server hello: stream still open");
}

}  // namespace
}  // namespace varn::client
