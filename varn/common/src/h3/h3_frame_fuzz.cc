// Feeds arbitrary stream bytes, cut into chunks of varying size, to the frame
// reader and to the peer control stream. Checks that decoding never depends
// on how the bytes were chunked and that every decoded frame re-encodes to
// bytes that decode to the same frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "varn/base/src/log.h"
#include "varn/common/src/h3/control_stream.h"
#include "varn/common/src/h3/frame_reader.h"

namespace {

using namespace varn::h3;

#define CHECK(cond)            \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

// Reads every frame it can; returns the outcomes until the reader stops.
std::vector<FrameReadResult> read_all(std::span<const uint8_t> data, uint8_t pattern) {
  FrameReader reader(4096);
  std::vector<FrameReadResult> outcomes;
  size_t at = 0;
  size_t step = 0;
  bool stopped = false;
  auto drain = [&] {
    while (!stopped) {
      FrameReadResult result = reader.read();
      if (std::holds_alternative<NeedMoreData>(result)) return;
      const auto* error = std::get_if<FrameError>(&result);
      stopped = std::holds_alternative<EndOfStream>(result) ||
                std::holds_alternative<FrameTooLarge>(result) ||
                (error && !std::holds_alternative<UnknownFrame>(*error));
      outcomes.push_back(std::move(result));
    }
  };
  while (at < data.size() && !stopped) {
    // Chunk sizes 1..8 cycling through the bits of `pattern`.
    size_t n = std::min<size_t>(1 + ((pattern >> (step++ % 8)) & 7), data.size() - at);
    reader.push(data.subspan(at, n));
    at += n;
    drain();
  }
  if (!stopped) {
    reader.finish();
    drain();
  }
  return outcomes;
}

void check_round_trip(const Frame& frame) {
  std::vector<uint8_t> encoded;
  if (!encode_h3_frame(frame, encoded)) return;
  varn::BufferChain chain;
  chain.push(varn::Chunk(std::move(encoded)));
  auto cursor = chain.cursor();
  auto again = decode_h3_frame(cursor);
  CHECK(again);
  CHECK(*again == frame);
  CHECK(cursor.remaining() == 0);
}

// Drops log records: queued records would outlive each run and make
// libFuzzer's leak check run after every input.
class DiscardSink : public varn::log::Sink {
 public:
  void write(varn::log::Record) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  varn::log::set_sink(std::make_shared<DiscardSink>(), varn::log::Level::kError);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t pattern = data[0];
  std::span<const uint8_t> stream(data + 1, size - 1);

  auto chunked = read_all(stream, pattern);
  auto whole = read_all(stream, 0xff);  // chunks of 8
  CHECK(chunked.size() == whole.size());
  for (size_t i = 0; i < chunked.size(); ++i) {
    CHECK(chunked[i] == whole[i]);
    if (const auto* frame = std::get_if<Frame>(&chunked[i])) check_round_trip(*frame);
  }

  PeerControlStream peer;
  bool closed = false;
  for (size_t at = 0; at < stream.size(); at += 3) {
    if (peer.on_data(stream.subspan(at, std::min<size_t>(3, stream.size() - at)))) {
      CHECK(!closed);
      closed = true;
    }
  }
  if (peer.on_end()) {
    CHECK(!closed);
    closed = true;
  }
  CHECK(closed);  // an ended control stream always closes the connection
  return 0;
}
