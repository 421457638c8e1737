/*
 * Encodes a HelloSocket as a three-field MessagePack record of address, priority and label,
 * optionally wrapped in a "Socket" variant. Decodes the wrapped form back through the reader's
 * variant and record helpers, which are driven by the tables below.
 */
#include "varn/common/src/socket/socket_hello.h"

#include "varn/common/src/msgpack/reader.h"

namespace varn {
namespace {

using msgpack::MsgpackDecodeError;
using msgpack::MsgpackReader;

constexpr msgpack::MsgpackField kHelloSocketFields[] = {{"address"}, {"priority"}, {"label"}};
constexpr msgpack::MsgpackRecord kHelloSocketRecord{
    "struct HelloSocket", "struct HelloSocket with 3 elements", kHelloSocketFields};
constexpr msgpack::MsgpackVariant kUniHelloVariants[] = {
    {"Socket", msgpack::VariantKind::kNewtype}};

}  // namespace

void encode_hello_socket(const HelloSocket& hello, msgpack::MsgpackWriter& out) {
  // Field order must match kHelloSocketFields, which decoding is given.
  out.write_record_header(3);
  out.write_field_name("address");
  out.write_uint(hello.address.word);
  out.write_field_name("priority");
  out.write_int(hello.priority);
  out.write_field_name("label");
  out.write_int(hello.label);
}

void encode_uni_hello_socket(const HelloSocket& hello, msgpack::MsgpackWriter& out) {
  out.write_variant("Socket");
  encode_hello_socket(hello, out);
}

Result<HelloSocket, MsgpackDecodeError> decode_uni_hello(std::span<const uint8_t> frame) {
  MsgpackReader in(frame);
  auto variant = in.read_variant(kUniHelloVariants);
  if (!variant) return Fail(variant.error());
  HelloSocket hello;
  auto record =
      in.read_record(kHelloSocketRecord,
                     [&](size_t field, MsgpackReader& value) -> Result<void, MsgpackDecodeError> {
                       switch (field) {
                         case 0: {
                           auto address = value.read_newtype_u64(expect_socket_address());
                           if (!address) return Fail(address.error());
                           hello.address = SocketAddress{*address};
                           return {};
                         }
                         // Indexes 1 and 2 both read a 32-bit signed integer: index 1 stores into
                         // priority and any other index into label.
                         default: {
                           auto number = value.read_i32();
                           if (!number) return Fail(number.error());
                           (field == 1 ? hello.priority : hello.label) = *number;
                           return {};
                         }
                       }
                     });
  // A failure in either the variant or the record returns the reader's error, and the partly
  // filled hello is discarded.
  if (!record) return Fail(record.error());
  return hello;
}

}  // namespace varn
