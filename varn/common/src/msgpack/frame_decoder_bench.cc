// Throughput of cutting a stream into frames when a large value arrives in
// small reads (the case the resumable scan exists for), of walking a value
// without a tree, and of reading and writing value trees. Prints one line
// per case. Last, the CPU time of cutting and walking a value at the room
// stream's 16 MiB frame limit made of one-byte values, the shape that costs
// the most per byte: a figure to set beside another build's, run in turns.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "varn/common/src/msgpack/skip.h"
#include "varn/common/src/msgpack/value_reader.h"
#include "varn/common/src/msgpack/value_scan.h"
#include "varn/common/src/msgpack/value_writer.h"
#include "varn/common/src/msgpack/writer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace varn::msgpack;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One event-like value: a map of arrays of small maps, about `bytes` long.
std::vector<uint8_t> big_value(size_t bytes) {
  std::vector<uint8_t> out;
  MsgpackWriter w(out);
  const size_t items = bytes / 24;
  w.write_map_header(1);
  w.write_str("PeerChanged");
  w.write_array_header(items);
  for (size_t k = 0; k < items; ++k) {
    w.write_map_header(2);
    w.write_str("peer_id");
    w.write_uint(k);
    w.write_str("data");
    w.write_bin(std::vector<uint8_t>(4, 7));
  }
  return out;
}

// An array of one-byte values (zeros), exactly `bytes` long.
std::vector<uint8_t> one_byte_values(size_t bytes) {
  std::vector<uint8_t> out;
  MsgpackWriter(out).write_array_header(bytes - 5);
  out.resize(bytes, 0x00);
  return out;
}

// The frames `decoder` cuts from `value` arriving in reads of `read_bytes`.
size_t cut_frames(MsgpackFrameDecoder& decoder, const std::vector<uint8_t>& value,
                  size_t read_bytes) {
  std::vector<uint8_t> buffer;
  size_t fed = 0;
  size_t frames = 0;
  while (fed < value.size()) {
    const size_t n = std::min(read_bytes, value.size() - fed);
    buffer.insert(buffer.end(), value.begin() + fed, value.begin() + fed + n);
    fed += n;
    auto frame = decoder.decode(buffer);
    if (frame && *frame) {
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(**frame));
      ++frames;
    }
  }
  return frames;
}

void bench_chunked_frames(size_t value_bytes, size_t read_bytes) {
  const auto value = big_value(value_bytes);
  const auto start = Clock::now();
  MsgpackFrameDecoder decoder;
  const size_t frames = cut_frames(decoder, value, read_bytes);
  const double s = seconds_since(start);
  std::printf("frame decoder: %zu-byte value in %zu-byte reads: %.1f MB/s (%zu frame)\n",
              value.size(), read_bytes, value.size() / s / 1e6, frames);
}

void bench_value_trees(size_t value_bytes, int rounds) {
  const auto value = big_value(value_bytes);
  const double megabytes = value.size() * static_cast<double>(rounds) / 1e6;
  auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    if (!scan_msgpack_value(value)) return;
  }
  std::printf("value scan: %.1f MB/s of MessagePack\n", megabytes / seconds_since(start));
  start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    if (!read_msgpack_value(value)) return;
  }
  std::printf("value read: %.1f MB/s of MessagePack\n", megabytes / seconds_since(start));
  const auto tree = read_msgpack_value(value);
  start = Clock::now();
  size_t json_bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    std::string json;
    if (!write_value_json(*tree, json)) return;
    json_bytes += json.size();
  }
  std::printf("JSON write: %.1f MB/s of JSON\n", json_bytes / 1e6 / seconds_since(start));
  start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    std::vector<uint8_t> out;
    if (!encode_msgpack_value(*tree, out)) return;
  }
  std::printf("MessagePack write: %.1f MB/s\n", megabytes / seconds_since(start));
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The least CPU time `work` takes in `rounds` (other work on the machine
// only adds to it); 0 when it fails.
template <class Work>
double least_cpu_seconds(int rounds, Work work) {
  double least = 1e9;
  for (int r = 0; r < rounds; ++r) {
    const double start = thread_cpu_seconds();
    if (!work()) return 0;
    least = std::min(least, thread_cpu_seconds() - start);
  }
  return least;
}

void bench_one_byte_values(int rounds) {
  constexpr size_t kRoomFrameBytes = 16 << 20;
  const auto value = one_byte_values(kRoomFrameBytes);
  const double cut = least_cpu_seconds(rounds, [&] {
    MsgpackFrameDecoder decoder(kRoomFrameBytes);
    return cut_frames(decoder, value, 1200) == 1;
  });
  const double scan =
      least_cpu_seconds(rounds, [&] { return static_cast<bool>(scan_msgpack_value(value)); });
  std::printf(
      "16 MiB of one-byte values, ms of CPU (least of %d): cut in 1200-byte reads %.1f, "
      "scan %.1f\n",
      rounds, cut * 1e3, scan * 1e3);
}

}  // namespace

int main() {
  bench_chunked_frames(1 << 20, 1200);
  bench_chunked_frames(8 << 20, 1200);
  bench_value_trees(1 << 20, 20);
  bench_one_byte_values(5);
  return 0;
}
