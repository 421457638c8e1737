// The server's answer to the room hello, and reading it off the room stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "varn/base/src/result.h"
#include "varn/client_lib/src/ground/room_error.h"
#include "varn/common/src/msgpack/errors.h"
#include "varn/common/src/msgpack/skip.h"

namespace varn::client {

// Ok: the room is open and the stream goes on as the room stream.
// Rejected: the server refuses the hello; `message` says why.
struct BidiHelloResponse {
  enum class Kind : uint8_t { kOk, kRejected };
  Kind kind = Kind::kOk;
  std::string message;  // kRejected
  friend bool operator==(const BidiHelloResponse&, const BidiHelloResponse&) = default;
};

// Reads the answer from the first byte of one frame with a nesting budget of
// 1024; bytes after the value are not examined. Accepts the variant by name
// (str or bin) or index, Ok's payload as a map (entries skipped), an empty
// array or any bin, and Rejected's payload as a record with the text field
// "message".
// Errors (MsgpackDecodeError): LengthMismatch 0 for a non-empty array as Ok,
// invalid type against "struct variant BidiHelloResponse::Ok" or
// "...::Rejected", "missing field `message`", "invalid length 0, expected
// struct variant BidiHelloResponse::Rejected with 1 element", "unit variant"
// against "struct variant" for a bare name or index, LengthMismatch with the
// entry count of a map without exactly one entry, "unknown variant `{}`,
// expected `Ok` or `Rejected`", "variant index 0 <= i < 2", "depth limit
// exceeded", and the read errors at the end of the frame.
Result<BidiHelloResponse, msgpack::MsgpackDecodeError> decode_bidi_hello_response(
    std::span<const uint8_t> frame);

// Reads the server's answer from the bytes the room stream has delivered so
// far. Sans-I/O: the caller appends received bytes to its buffer and calls
// on_bytes after each read, on_end when the stream has ended, and
// on_read_error when reading the stream failed.
class ServerHelloReader {
 public:
  // None: the answer is not complete yet. Otherwise the length of the
  // answer's frame after an Ok (the caller removes that many bytes; the rest
  // are the first server events), or the attempt's failure:
  // OpenRoomRejected with the server's message; InvalidServerHello with the
  // decode error's text, or "unable to read server hello: failed to read
  // MessagePack data" when the bytes can never form a value.
  std::optional<Result<size_t, OpenRoomError>> on_bytes(std::span<const uint8_t> buffered);

  // The stream ended with `buffered` still unread. An answer complete there
  // is judged as by on_bytes; otherwise InvalidServerHello with "unexpected
  // end of file" when no byte came, or "unable to read server hello: bytes
  // remaining on stream" when the stream ended inside the answer.
  Result<size_t, OpenRoomError> on_end(std::span<const uint8_t> buffered);

  // Reading the stream failed with `reason`: InvalidServerHello with "unable
  // to read server hello: " followed by the reason.
  static OpenRoomError on_read_error(std::string_view reason);

 private:
  Result<size_t, OpenRoomError> judge(std::span<const uint8_t> frame);

  msgpack::MsgpackFrameDecoder frames_;
};

}  // namespace varn::client
