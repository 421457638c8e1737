// Feeds untrusted bytes to the HTTP/1.1 response parser twice, in one piece
// and in pieces whose sizes the input chooses, and checks that both runs
// agree and that no limit is ever exceeded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "varn/common/src/http/response_parser.h"

namespace {

using varn::http::ResponseLimits;
using varn::http::ResponseParser;

struct Outcome {
  bool failed = false;
  std::string detail;
  bool complete = false;
  int status = 0;
  std::string body;
  size_t used = 0;
};

void check(bool condition) {
  if (!condition) std::abort();
}

Outcome run(std::span<const uint8_t> data, std::span<const uint8_t> pieces, bool head_request) {
  ResponseLimits limits;
  limits.max_head_bytes = 512;
  limits.max_header_count = 8;
  limits.max_body_bytes = 1024;
  limits.max_chunk_line_bytes = 64;
  ResponseParser parser(limits, head_request);
  Outcome out;
  size_t pos = 0;
  size_t next_piece = 0;
  while (pos < data.size() && !parser.complete()) {
    size_t size = data.size() - pos;
    if (!pieces.empty())
      size = std::min<size_t>(size, pieces[next_piece++ % pieces.size()] % 16 + 1);
    auto used = parser.feed(data.subspan(pos, size));
    if (!used) {
      out.failed = true;
      out.detail = used.error().detail;
      // Errors are sticky.
      check(!parser.feed(data.subspan(pos)) && !parser.finish());
      return out;
    }
    check(*used <= size);
    check(*used == size || parser.complete());
    out.used += *used;
    pos += size;
    if (*used < size) break;
  }
  if (!parser.complete()) {
    auto done = parser.finish();
    if (!done) {
      out.failed = true;
      out.detail = done.error().detail;
      return out;
    }
  }
  check(parser.complete() && parser.head_complete());
  out.complete = true;
  out.status = parser.head().status;
  check(out.status >= 200 && out.status <= 599);
  check(parser.head().headers.size() <= limits.max_header_count);
  out.body = parser.take_body();
  check(out.body.size() <= limits.max_body_bytes);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool head_request = data[0] & 1;
  const size_t piece_count = (data[0] >> 1) % 8;
  if (size < 1 + piece_count) return 0;
  const std::span<const uint8_t> pieces(data + 1, piece_count);
  const std::span<const uint8_t> response(data + 1 + piece_count, size - 1 - piece_count);

  const Outcome whole = run(response, {}, head_request);
  const Outcome split = run(response, pieces, head_request);
  check(whole.failed == split.failed);
  check(whole.detail == split.detail);
  check(whole.complete == split.complete);
  check(whole.status == split.status);
  check(whole.body == split.body);
  check(whole.failed || whole.used == split.used);
  return 0;
}
