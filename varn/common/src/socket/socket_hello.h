// The socket hello: the first value on every reliable peer socket stream,
// naming the socket the stream carries.
//
// Written as the one-entry map {"Socket": {"address": a, "priority": p,
// "label": l}}. The reader also takes the record keyed by field index, in
// array form or as a bin of its bytes, and the variant named by index.
#pragma once

#include <cstdint>
#include <span>

#include "varn/base/src/result.h"
#include "varn/common/src/msgpack/errors.h"
#include "varn/common/src/msgpack/writer.h"
#include "varn/common/src/socket_address.h"

namespace varn {

struct HelloSocket {
  SocketAddress address;  // as the opening side built it (inbound flag clear)
  int32_t priority = 0;   // the application's; carried unchanged
  int32_t label = 0;      // the application's; carried unchanged
  friend bool operator==(const HelloSocket&, const HelloSocket&) = default;
};

// Appends the record in the writer's record form: a map of three named
// fields, or in array form 0x93 and the three values. Failures stay in the
// writer's status.
void encode_hello_socket(const HelloSocket& hello, msgpack::MsgpackWriter& out);

// Appends 0x81, the variant name "Socket" as str, then the record.
void encode_uni_hello_socket(const HelloSocket& hello, msgpack::MsgpackWriter& out);

// Reads the hello from the first byte of one frame, with a nesting budget of
// 1024; bytes after the value are not examined.
// Errors (MsgpackDecodeError): the record's ("invalid length {n}, expected
// struct HelloSocket with 3 elements", LengthMismatch 3, "missing field",
// "duplicate field", invalid value against "u64" or "i32", invalid type
// against "struct HelloSocket" or "tuple struct SocketAddress"), the
// union's ("unknown variant", "variant index 0 <= i < 1", "unit variant"
// against "newtype variant", LengthMismatch with a map's entry count) and
// the read errors at the end of the frame.
Result<HelloSocket, msgpack::MsgpackDecodeError> decode_uni_hello(std::span<const uint8_t> frame);

}  // namespace varn
