#include "varn/client_lib/src/room/call_size.h"

#include <optional>
#include <vector>

#include "varn/base/src/overloaded.h"
#include "varn/client_lib/src/session/frame_limit.h"

namespace varn::client {
namespace {

// The most a call may take: what the frame leaves once the server's event
// replaces the call's envelope with its own.
constexpr size_t kMaxCallBytes = kMaxRoomFrameBytes - kRelayMarginBytes;

// Bytes of the values the writer makes, or none past the frame limit. The
// buffer never grows beyond one byte more than the limit.
template <class Write>
std::optional<size_t> encoded_size(Write write) {
  std::vector<uint8_t> bytes;
  msgpack::MsgpackWriter writer(bytes, msgpack::RecordForm::kMap, kMaxRoomFrameBytes + 1);
  write(writer);
  if (!writer.status()) return std::nullopt;
  return bytes.size();
}

// Bytes of a bin of `length` bytes, header included; none past the frame
// limit.
std::optional<size_t> bin_size(size_t length) {
  const auto header =
      encoded_size([&](msgpack::MsgpackWriter& writer) { writer.write_bin_header(length); });
  if (!header) return std::nullopt;
  return *header + length;
}

// How many bytes preparing `user_data` for sending adds to the call's value
// as encode_call writes it: the value written inline becomes a bin of the
// packed bytes, grown by sealing. None past the frame limit.
std::optional<size_t> growth_when_prepared(const UserData& user_data, size_t seal_bytes) {
  const auto inline_size = encoded_size(
      [&](msgpack::MsgpackWriter& writer) { (void)encode_user_data(user_data, writer); });
  if (!inline_size) return std::nullopt;
  const size_t packed = user_data.is_structured() ? *inline_size : user_data.as_binary()->size();
  const auto sent = bin_size(packed + seal_bytes);
  if (!sent) return std::nullopt;
  return *sent - *inline_size;
}

}  // namespace

CallTooLargeError CallTooLargeError::call_over_frame_limit() {
  return {Subject::kCall, kMaxRoomFrameBytes, kRelayMarginBytes};
}

CallTooLargeError CallTooLargeError::user_data_over_frame_limit() {
  return {Subject::kUserData, kMaxRoomFrameBytes, kRelayMarginBytes};
}

std::string to_string(const CallTooLargeError& error) {
  const char* subject = error.subject == CallTooLargeError::Subject::kCall ? "call" : "user data";
  return std::string(subject) + " is longer than the room stream's limit of " +
         std::to_string(error.limit_bytes) + " bytes, less " +
         std::to_string(error.relay_margin_bytes) + " for the server's relay";
}

Result<void, CallTooLargeError> check_call_fits_frame(const Call& call, SealOverhead overhead) {
  const auto written =
      encoded_size([&](msgpack::MsgpackWriter& writer) { encode_call(call, writer); });
  if (!written) return Fail(CallTooLargeError::call_over_frame_limit());
  const UserData* user_data = nullptr;
  size_t seal_bytes = 0;
  std::visit(Overloaded{
                 [&](const ChangeSelfCall& change) {
                   if (change.change.user_data) user_data = &*change.change.user_data;
                   seal_bytes = overhead.user_data_bytes;
                 },
                 [&](const SendMessageCall& send) {
                   user_data = &send.message;
                   seal_bytes = overhead.message_bytes;
                 },
                 [](const auto&) {},
             },
             call);
  size_t size = *written;
  if (user_data) {
    const auto growth = growth_when_prepared(*user_data, seal_bytes);
    if (!growth) return Fail(CallTooLargeError::call_over_frame_limit());
    size += *growth;
  }
  if (size > kMaxCallBytes) return Fail(CallTooLargeError::call_over_frame_limit());
  return {};
}

Result<void, CallTooLargeError> check_own_user_data_fits_frame(size_t packed_bytes,
                                                               SealOverhead overhead) {
  // The call with empty user data, then that bin replaced by the sent one.
  ChangeSelfCall alone;
  alone.change.user_data = UserData::binary({});
  const auto empty =
      encoded_size([&](msgpack::MsgpackWriter& writer) { encode_call(Call(alone), writer); });
  const auto empty_bin = bin_size(0);
  const auto sent_bin = bin_size(packed_bytes + overhead.user_data_bytes);
  if (!sent_bin || *empty - *empty_bin + *sent_bin > kMaxCallBytes) {
    return Fail(CallTooLargeError::user_data_over_frame_limit());
  }
  return {};
}

}  // namespace varn::client
