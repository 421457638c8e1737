// MsgValue bytes against Python's msgpack package, both ways: trees encoded
// here must unpack and repack there to the same bytes, and values packed
// there must read and re-encode here to the same bytes. Strings and binaries
// must stay apart on both sides.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "varn/base/src/testing/python_oracle.h"
#include "varn/common/src/msgpack/value.h"
#include "varn/common/src/msgpack/value_reader.h"
#include "varn/common/src/msgpack/value_writer.h"

namespace varn::msgpack {
namespace {

// Lowercase, high nibble first, two characters per byte with no separators: {0x0c, 0xc8} becomes
// "0cc8", the form the read-back loop compares Python's lines against.
std::string to_hex(const std::vector<uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Inverse of to_hex: each pair of characters is parsed base 16, so "0cc8" gives {0x0c, 0xc8}.
std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t k = 0; k + 1 < hex.size(); k += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(k, 2), nullptr, 16)));
  }
  return out;
}

class RandomTrees {
 public:
  explicit RandomTrees(uint64_t seed) : rng_(seed) {}

  // Every kind but float32 (Python widens it) and NaN; map keys unique
  // strings and integers, since Python's dicts merge equal keys.
  MsgValue value(int depth) {
    // Cases 8 and 9 are the containers; from depth 4 on only the eight scalar cases are drawn, so
    // recursion stops and no tree nests deeper than five levels.
    switch (pick(depth < 4 ? 10 : 8)) {
      case 0:
        return MsgValue::nil();
      case 1:
        return MsgValue::boolean(pick(2));
      case 2:
        // A shift of 0 to 63 spreads values over every integer width: a shift of 60 leaves a
        // fixint below 16, a shift of 0 keeps all 64 bits.
        return MsgValue::uint(rng_() >> pick(64));
      case 3:
        // The shift is at least 1, so the subtracted value is at most 2^63 - 1 and the result
        // stays within [INT64_MIN, -1]; a shift of 63 gives -1 or -2.
        return MsgValue::integer(-1 - static_cast<int64_t>(rng_() >> (1 + pick(63))));
      case 4: {
        const double choices[] = {0.0, -0.0, 1.5, 1e300, -2.5e-300, 1.0 / 3};
        return MsgValue::f64(choices[pick(6)]);
      }
      case 5:
        return MsgValue::string(text(length()));
      case 6: {
        std::vector<uint8_t> bytes(length());
        for (auto& b : bytes) b = static_cast<uint8_t>(rng_());
        return pick(4) ? MsgValue::binary(std::move(bytes))
                       : MsgValue::ext(static_cast<int8_t>(pick(128)), std::move(bytes));
      }
      case 7:
        // Python unpacks this bin as bytes, so the returned line reads back here as kBinary; the
        // byte comparison still holds because both are written with the bin marker.
        return MsgValue::from_str_bytes("\xC3\x28");  // written as bin
      case 8: {
        // Sixteen items, drawn one time in four, passes the fixarray limit of fifteen and forces
        // the 16-bit header.
        MsgArray items(pick(4) ? pick(5) : 16);
        for (auto& item : items) item = value(depth + 1);
        return MsgValue::array(std::move(items));
      }
      default: {
        MsgMap entries;
        const size_t n = pick(4) ? pick(5) : 16;
        for (size_t k = 0; k < n; ++k) {
          // Key k is either "k" followed by k or 1000 + k, so no two keys in one map are equal.
          MsgValue key =
              pick(2) ? MsgValue::string("k" + std::to_string(k)) : MsgValue::uint(1000 + k);
          entries.push_back({std::move(key), value(depth + 1)});
        }
        return MsgValue::map(std::move(entries));
      }
    }
  }

 private:
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  size_t length() {
    const size_t edges[] = {0, 31, 32, 255, 256, 65535, 65536};
    // Nine draws in ten give 0..7; the rest land on header-width boundaries such as 31/32 and
    // 65535/65536.
    return pick(10) ? pick(8) : edges[pick(7)];
  }
  // Appends whole UTF-8 pieces until at least n bytes are present, so the text stays valid UTF-8
  // and can run up to three bytes past n.
  std::string text(size_t n) {
    static constexpr std::string_view kPieces[] = {
        "a", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", std::string_view("\0", 1), "\x1F"};
    std::string out;
    while (out.size() < n) out += kPieces[pick(6)];
    return out;
  }
  std::mt19937_64 rng_;
};

TEST(MsgValueOracle, RoundTripsWithPythonMsgpack) {
  constexpr int kCount = 2000;
  const std::string from_cxx = testing::scratch_path("msgpack_from_cxx");
  const std::string to_cxx = testing::scratch_path("msgpack_to_cxx");
  RandomTrees trees(7);
  {
    std::ofstream out(from_cxx);
    for (int k = 0; k < kCount; ++k) {
      std::vector<uint8_t> bytes;
      ASSERT_TRUE(encode_msgpack_value(trees.value(0), bytes));
      out << to_hex(bytes) << "\n";
    }
  }
  auto run = testing::run_python_oracle("varn/common/src/msgpack/testing/msgpack_oracle.py",
                                        {from_cxx, to_cxx, std::to_string(kCount), "11"});
  std::remove(from_cxx.c_str());
  // An empty result means no interpreter was found; the test is then skipped rather than failed.
  if (!run) GTEST_SKIP() << "no .venv/bin/python";
  EXPECT_EQ(run->exit_status, 0) << run->output;

  std::ifstream in(to_cxx);
  std::string line;
  int read = 0;
  while (std::getline(in, line)) {
    const auto bytes = from_hex(line);
    size_t consumed = 0;
    auto value = read_msgpack_value(bytes, &consumed);
    ASSERT_TRUE(value) << line;
    EXPECT_EQ(consumed, bytes.size());
    std::vector<uint8_t> again;
    ASSERT_TRUE(encode_msgpack_value(*value, again));
    // The same bytes must come back, so every header and float width chosen here must match
    // Python's choice.
    EXPECT_EQ(to_hex(again), line);
    ++read;
  }
  std::remove(to_cxx.c_str());
  // Catches a short or empty output file, which the loop above would pass without a failure.
  EXPECT_EQ(read, kCount);
}

}  // namespace
}  // namespace varn::msgpack
