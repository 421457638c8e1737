#include "varn/client_lib/src/session/hello_response.h"

#include "varn/common/src/msgpack/reader.h"

namespace varn::client {
namespace {

using msgpack::MsgpackDecodeError;
using msgpack::MsgpackReader;

constexpr msgpack::MsgpackVariant kResponseVariants[] = {
    {"Ok", msgpack::VariantKind::kStruct}, {"Rejected", msgpack::VariantKind::kStruct}};
constexpr msgpack::MsgpackRecord kOkRecord{"struct variant BidiHelloResponse::Ok", "", {}};
constexpr msgpack::MsgpackField kRejectedFields[] = {{"message"}};
constexpr msgpack::MsgpackRecord kRejectedRecord{
    "struct variant BidiHelloResponse::Rejected",
    "struct variant BidiHelloResponse::Rejected with 1 element", kRejectedFields};

}  // namespace

Result<BidiHelloResponse, MsgpackDecodeError> decode_bidi_hello_response(
    std::span<const uint8_t> frame) {
  MsgpackReader in(frame);
  auto variant = in.read_variant(kResponseVariants);
  if (!variant) return Fail(variant.error());
  BidiHelloResponse response;
  if (*variant == 0) {
    auto ok =
        in.read_record(kOkRecord, [](size_t, MsgpackReader&) -> Result<void, MsgpackDecodeError> {
          return {};  // no fields: never called
        });
    if (!ok) return Fail(ok.error());
    return response;
  }
  response.kind = BidiHelloResponse::Kind::kRejected;
  auto rejected = in.read_record(
      kRejectedRecord, [&](size_t, MsgpackReader& value) -> Result<void, MsgpackDecodeError> {
        auto message = value.read_text();
        if (!message) return Fail(message.error());
        response.message = std::move(*message);
        return {};
      });
  if (!rejected) return Fail(rejected.error());
  return response;
}

Result<size_t, OpenRoomError> ServerHelloReader::judge(std::span<const uint8_t> frame) {
  auto response = decode_bidi_hello_response(frame);
  if (!response) return Fail(OpenRoomError::invalid_server_hello(response.error().to_string()));
  if (response->kind == BidiHelloResponse::Kind::kRejected) {
    return Fail(OpenRoomError::rejected(std::move(response->message)));
  }
  return frame.size();
}

std::optional<Result<size_t, OpenRoomError>> ServerHelloReader::on_bytes(
    std::span<const uint8_t> buffered) {
  auto frame = frames_.decode(buffered);
  if (!frame) return Fail(on_read_error(frame.error().to_string()));
  if (!*frame) return std::nullopt;
  return judge(buffered.first(**frame));
}

Result<size_t, OpenRoomError> ServerHelloReader::on_end(std::span<const uint8_t> buffered) {
  auto frame = frames_.decode_eof(buffered);
  if (!frame) return Fail(on_read_error(frame.error().to_string()));
  if (!*frame) return Fail(OpenRoomError::invalid_server_hello("unexpected end of file"));
  return judge(buffered.first(**frame));
}

OpenRoomError ServerHelloReader::on_read_error(std::string_view reason) {
  return OpenRoomError::invalid_server_hello("unable to read server hello: " + std::string(reason));
}

}  // namespace varn::client
