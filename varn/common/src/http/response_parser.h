// Sans-I/O reader of one HTTP/1.1 response: bytes in, the response head and
// its whole body out. No sockets, clocks or allocation beyond the head, the
// body and one partial line.
//
//   ResponseParser parser;
//   while (!parser.complete()) {
//     n = read(socket, buf);
//     auto used = n ? parser.feed(buf) : parser.finish();   // check errors
//   }
//   use(parser.head(), parser.take_body());
//
// Framing follows HTTP/1.1 message-body length rules: no body for HEAD,
// 1xx, 204 and 304; chunked transfer coding; Content-Length; otherwise the
// body runs until the connection closes. Interim 1xx responses are skipped.
// Every size the peer controls is bounded by ResponseLimits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn/base/src/result.h"
#include "varn/common/src/http/error.h"

namespace varn::http {

struct Header {
  std::string name;   // as received
  std::string value;  // without surrounding whitespace
};

struct ResponseHead {
  int version_minor = 1;  // the response's HTTP/1.x
  int status = 0;         // 100..599
  std::string reason;
  std::vector<Header> headers;

  // The first value of the header `name` (compared without case), if any.
  std::optional<std::string_view> find(std::string_view name) const;
};

struct ResponseLimits {
  // Status line and header fields together, counted over interim responses
  // and trailers as well.
  size_t max_head_bytes = 64 * 1024;
  size_t max_header_count = 100;
  size_t max_body_bytes = 8 * 1024 * 1024;
  // One chunk-size line including its extensions.
  size_t max_chunk_line_bytes = 4096;
};

class ResponseParser {
 public:
  // `head_request`: the request was HEAD, so the response has no body
  // whatever its headers say.
  explicit ResponseParser(ResponseLimits limits = {}, bool head_request = false);

  // Consumes bytes of the response. Returns how many were used: all of them
  // until the response is complete, then fewer (the rest belongs to no
  // message we asked for). Errors: kInvalidResponse for any framing or
  // syntax violation, kTooLarge when a limit is exceeded. Errors are sticky:
  // once failed, every later call returns the same error.
  Result<size_t, HttpError> feed(std::span<const uint8_t> bytes);
  Result<size_t, HttpError> feed(std::string_view bytes) {
    return feed(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }

  // The connection has ended. Completes a body that runs until close;
  // before a complete response anything else is kIncomplete.
  Result<void, HttpError> finish();

  bool head_complete() const { return state_ > State::kHeaders && state_ != State::kFailed; }
  bool complete() const { return state_ == State::kComplete; }
  // Valid once head_complete().
  const ResponseHead& head() const { return head_; }
  // The body received so far; the whole body once complete().
  std::string take_body() { return std::move(body_); }
  const std::string& body() const { return body_; }

 private:
  enum class State : uint8_t {
    kStatusLine,
    kHeaders,
    kFixedBody,
    kChunkSize,
    kChunkData,
    kChunkDataEnd,
    kTrailers,
    kUntilClose,
    kComplete,
    kFailed,
  };

  // Accumulates bytes up to and including a line feed into line_. Returns
  // bytes used; sets `done` when the line is whole (without CR LF in line_).
  Result<size_t, HttpError> take_line(std::span<const uint8_t> bytes, size_t max_bytes, bool& done);
  Result<void, HttpError> on_status_line();
  Result<void, HttpError> on_header_line(bool trailer);
  Result<void, HttpError> on_head_end();
  Result<void, HttpError> on_chunk_size_line();
  Result<size_t, HttpError> take_body_bytes(std::span<const uint8_t> bytes, uint64_t limit);
  Failure<HttpError> fail(HttpErrorKind kind, std::string detail);

  ResponseLimits limits_;
  bool head_request_;
  State state_ = State::kStatusLine;
  ResponseHead head_;
  std::string body_;
  std::string line_;
  size_t head_bytes_ = 0;    // counted against max_head_bytes
  uint64_t remaining_ = 0;   // bytes left of a fixed body or a chunk
  size_t header_count_ = 0;  // fields of the head and its trailers
  std::optional<HttpError> error_;
};

}  // namespace varn::http
