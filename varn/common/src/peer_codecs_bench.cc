// Our MessagePack and JSON value trees against the common C/C++ peers, on
// the same inputs in the same process: msgpack-c (msgpack_unpack into its
// zone tree, msgpack_pack) and rapidjson (DOM parse with UTF-8 validation
// and full-precision numbers). Runs alternate between ours and the peer and
// keep each side's best, since the machine is shared. Prints one line per
// case with the ratio ours/peer of the time per operation (below 1: ours is
// faster).
#include <msgpack.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "varn/base/src/json/reader.h"
#include "varn/common/src/msgpack/value_reader.h"
#include "varn/common/src/msgpack/value_writer.h"
#include "varn/common/src/msgpack/writer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace varn;

// Nanoseconds per call of f, best of `rounds` timed batches of `reps`.
template <class F>
double best_ns_per_call(F&& f, int reps) {
  const auto start = Clock::now();
  for (int i = 0; i < reps; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / reps;
}

// Alternates ours and the peer `rounds` times and prints both bests.
template <class Ours, class Peer>
void compare(const char* what, size_t input_bytes, Ours&& ours, Peer&& peer, int reps) {
  constexpr int kRounds = 7;
  double best_ours = 1e300;
  double best_peer = 1e300;
  for (int r = 0; r < kRounds; ++r) {
    best_ours = std::min(best_ours, best_ns_per_call(ours, reps));
    best_peer = std::min(best_peer, best_ns_per_call(peer, reps));
  }
  std::printf("%-44s %8zu B  ours %10.2f us  peer %10.2f us  ours/peer %5.2fx\n", what, input_bytes,
              best_ours / 1e3, best_peer / 1e3, best_ours / best_peer);
}

// A call as the room stream carries it, about 200 bytes: a map with a
// method name, an id and a small parameter map.
std::vector<uint8_t> call_msgpack() {
  std::vector<uint8_t> out;
  msgpack::MsgpackWriter w(out);
  w.write_map_header(4);
  w.write_str("method");
  w.write_str("UpdatePeerPosition");
  w.write_str("id");
  w.write_uint(184467);
  w.write_str("params");
  w.write_map_header(5);
  w.write_str("peer_id");
  w.write_uint(4711);
  w.write_str("position");
  w.write_array_header(3);
  for (double d : {1.5, -20.25, 3.0e7}) w.write_f64(d);
  w.write_str("label");
  w.write_str("living room speaker, left channel");
  w.write_str("flags");
  w.write_array_header(4);
  for (bool b : {true, false, true, true}) w.write_bool(b);
  w.write_str("token");
  w.write_bin(std::vector<uint8_t>(48, 0xab));
  w.write_str("trace");
  w.write_str("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  return out;
}

// A mixed array of about `bytes`: maps of ints, floats, strings, binaries,
// nested arrays and nils, as server events mix them.
std::vector<uint8_t> mixed_msgpack(size_t bytes) {
  std::vector<uint8_t> out;
  msgpack::MsgpackWriter w(out);
  const size_t items = bytes / 64;
  w.write_array_header(static_cast<uint32_t>(items));
  for (size_t k = 0; k < items; ++k) {
    w.write_map_header(5);
    w.write_str("id");
    w.write_uint(k * 977);
    w.write_str("gain");
    w.write_f32(static_cast<float>(k) * 0.25f);
    w.write_str("name");
    w.write_str("peer-" + std::to_string(k));
    w.write_str("mask");
    w.write_bin(std::vector<uint8_t>(8, static_cast<uint8_t>(k)));
    w.write_str("tags");
    w.write_array_header(3);
    w.write_int(-static_cast<int64_t>(k));
    w.write_nil();
    w.write_str("x");
  }
  return out;
}

// A JSON text of about `bytes`: an array of event-like objects with
// strings (some non-ASCII and escaped), integers, floats and nesting.
std::string mixed_json(size_t bytes) {
  std::string out = "[";
  for (size_t k = 0; out.size() < bytes; ++k) {
    if (k > 0) out += ",";
    out += R"({"type":"PeerJoined","peer_id":)" + std::to_string(k * 7919) +
           R"(,"name":"Zoë \"the\" speaker )" + std::to_string(k) +
           R"(","position":[1.25,-3.5e-3,)" + std::to_string(k) +
           R"(.125],"muted":false,"meta":{"room":"Küche","level":null,"gain":0.3333333333333333}})";
  }
  out += "]";
  return out;
}

void bench_msgpack(const char* name, const std::vector<uint8_t>& input, int reps) {
  std::string what = std::string("MessagePack decode to tree, ") + name;
  compare(
      what.c_str(), input.size(),
      [&] {
        auto value = msgpack::read_msgpack_value(input);
        if (!value) std::abort();
      },
      [&] {
        msgpack_zone zone;
        msgpack_zone_init(&zone, 2048);
        msgpack_object object;
        size_t offset = 0;
        if (msgpack_unpack(reinterpret_cast<const char*>(input.data()), input.size(), &offset,
                           &zone, &object) != MSGPACK_UNPACK_SUCCESS) {
          std::abort();
        }
        msgpack_zone_destroy(&zone);
      },
      reps);

  // Encoding: our tree against msgpack-c packing its own tree of the input.
  auto tree = msgpack::read_msgpack_value(input);
  msgpack_zone zone;
  msgpack_zone_init(&zone, 2048);
  msgpack_object object;
  size_t offset = 0;
  msgpack_unpack(reinterpret_cast<const char*>(input.data()), input.size(), &offset, &zone,
                 &object);
  what = std::string("MessagePack encode from tree, ") + name;
  compare(
      what.c_str(), input.size(),
      [&] {
        std::vector<uint8_t> out;
        out.reserve(input.size());
        if (!msgpack::encode_msgpack_value(*tree, out)) std::abort();
      },
      [&] {
        msgpack_sbuffer buffer;
        msgpack_sbuffer_init(&buffer);
        msgpack_packer packer;
        msgpack_packer_init(&packer, &buffer, msgpack_sbuffer_write);
        msgpack_pack_object(&packer, object);
        msgpack_sbuffer_destroy(&buffer);
      },
      reps);
  msgpack_zone_destroy(&zone);
}

void bench_json(const char* name, const std::string& input, int reps) {
  std::string what = std::string("JSON parse to tree, ") + name;
  compare(
      what.c_str(), input.size(),
      [&] {
        auto value = json::parse_json(input);
        if (!value) std::abort();
      },
      [&] {
        rapidjson::Document document;
        document.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag>(
            input.data(), input.size());
        if (document.HasParseError()) std::abort();
      },
      reps);
}

}  // namespace

int main() {
  bench_msgpack("200-byte call", call_msgpack(), 20000);
  bench_msgpack("64 KiB mixed array", mixed_msgpack(64 << 10), 100);
  bench_json("10 KiB", mixed_json(10 << 10), 1000);
  bench_json("1 MiB", mixed_json(1 << 20), 10);
  return 0;
}
