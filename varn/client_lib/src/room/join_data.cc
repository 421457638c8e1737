/*
 * Prepares what the room's join data sends and records what outgoing calls change in it.
 * prepare_connect_attempt prunes per-peer masks and transforms the stored own user data for each
 * attempt. snapshot_room_join_data then builds the hello from a locked copy, and
 * read_room_connect_options reads the options kept among the parameters. prepare_outgoing_call
 * packs and filters user data and messages, and writes the stored default mask and user data under
 * the join-data lock. The stored user data keeps the packed bytes, not the filter's output.
 */
#include "varn/client_lib/src/room/join_data.h"

#include <algorithm>
#include <limits>

#include "varn/base/src/overloaded.h"
#include "varn/client_lib/src/room/call_size.h"

namespace varn::client {
namespace {

// A mask of every channel as the default removes the stored default.
constexpr uint64_t kAllChannels = std::numeric_limits<uint64_t>::max();

// The packed bytes of user data given in a call (structured values are
// encoded as MessagePack).
Result<Bytes, RoomError> pack(UserData user_data) {
  auto packed = pack_user_value(std::move(user_data));
  if (!packed) {
    // A failed packing becomes a kEncode error carrying the packer's message and the text of its
    // source.
    return Fail(RoomError::encode({packed.error().to_string(), packed.error().source.to_string()}));
  }
  // The packed value's binary bytes are moved out, so the caller owns them.
  return std::move(*packed->as_binary());
}

// Only pairs for peer 0 are recorded, each in the call's order, against the one peer-0 entry the
// list keeps; with reset the list is emptied first, so {0,5},{7,1} with reset and [[7,1]] ends
// empty.
void apply_default_masks(ChannelMaskList& stored, const SetChannelMasksCall& call) {
  if (call.reset) stored.clear();
  for (const ChannelMaskPair& pair : call.masks) {
    // Masks for particular peers are sent but not stored: their ids do not survive a connection.
    if (pair.peer_id != 0) continue;
    auto found = std::find_if(stored.begin(), stored.end(),
                              [](const ChannelMaskPair& entry) { return entry.peer_id == 0; });
    // No default yet: the pair is appended as given, even an all-channels mask.
    if (found == stored.end()) {
      stored.push_back(pair);
    } else if (pair.mask.bits == kAllChannels) {
      // The last entry takes the removed one's place.
      *found = stored.back();
      // Example: {0,5},{7,1},{9,2} with an all-channels default becomes {9,2},{7,1}; when the
      // default is itself last, it is copied onto itself and pop_back removes it.
      stored.pop_back();
    } else {
      // Several peer-0 pairs in one call end with the last one's mask: [[0,4],[0,6]] over {7,1}
      // appends {0,4}, then sets it to 6.
      found->mask = pair.mask;
    }
  }
}

}  // namespace

// The filter sees the stored bytes by reference; its result is returned to the caller and never
// written back.
Result<Bytes, RoomError> transform_own_user_data(RoomFilter& filter, const UserData& user_data) {
  const Bytes* packed = user_data.as_binary();
  if (packed == nullptr) return Fail(RoomError::unpacked_user_data());
  auto transformed = filter.outgoing_user_data(*packed);
  if (!transformed) return Fail(RoomError::filter_rejected_user_data());
  return std::move(*transformed);
}

Result<Bytes, RoomError> prepare_connect_attempt(RoomShared& room, RoomFilter& filter) {
  // The lock is held until return, so pruning, the size check and the transform all see one state
  // of the join data.
  auto lock = room.lock_join_data();
  ChannelMaskList& masks = room.join_data().channel_masks;
  // Peer 0 holds the default mask and stays; every other entry names a peer of an earlier
  // connection.
  std::erase_if(masks, [](const ChannelMaskPair& pair) { return pair.peer_id != 0; });
  const UserData& user_data = room.join_data().user_data;
  // Structured user data skips the size check and then fails in transform_own_user_data as
  // unpacked.
  if (const Bytes* packed = user_data.as_binary()) {
    // The filter's user-data overhead is counted, so a filter that adds bytes lowers the longest
    // user data accepted.
    auto fits = check_own_user_data_fits_frame(packed->size(), filter.seal_overhead());
    if (!fits) return Fail(RoomError::user_data_too_large(to_string(fits.error())));
  }
  return transform_own_user_data(filter, user_data);
}

std::optional<ConnectOptions> read_room_connect_options(RoomShared& room) {
  // The entry is copied under the lock and decoded after the lock is released, so decoding never
  // holds the join data.
  std::optional<json::JsonValue> entry;
  {
    auto lock = room.lock_join_data();
    const ParameterMap& parameters = room.join_data().parameters;
    auto found = parameters.find(std::string(kConnectOptionsKey));
    if (found != parameters.end()) entry = found->second;
  }
  if (!entry) return std::nullopt;
  // A missing entry and one decode_connect_options refuses both give none, and the caller then
  // keeps both certificate checks on.
  auto options = decode_connect_options(*entry);
  if (!options) return std::nullopt;
  return *options;
}

HelloRoom snapshot_room_join_data(RoomShared& room, Bytes user_data) {
  HelloRoom hello;
  {
    auto lock = room.lock_join_data();
    // Only the copy is edited below, so the stored options and user data stay in place for the
    // next attempt.
    hello = room.join_data();
  }
  hello.parameters.erase(std::string(kConnectOptionsKey));
  hello.user_data = UserData::binary(std::move(user_data));
  return hello;
}

Result<Call, RoomError> prepare_outgoing_call(RoomFilter& filter,
                                              const std::weak_ptr<RoomShared>& weak_room,
                                              Call call) {
  return std::visit(Overloaded{
                        [&](PingCall& ping) -> Result<Call, RoomError> { return Call(ping); },
                        [&](SetChannelMasksCall& masks) -> Result<Call, RoomError> {
                          // The room may be gone by the time the call is prepared; a weak pointer
                          // that no longer locks fails the call as abandoned.
                          auto room = weak_room.lock();
                          if (!room) return Fail(RoomError::abandoned());
                          auto lock = room->lock_join_data();
                          apply_default_masks(room->join_data().channel_masks, masks);
                          return Call(std::move(masks));
                        },
                        [&](ChangeSelfCall& change) -> Result<Call, RoomError> {
                          // A ChangeSelf without user data needs neither the room nor the filter
                          // and goes out unchanged.
                          if (!change.change.user_data) return Call(std::move(change));
                          auto room = weak_room.lock();
                          if (!room) return Fail(RoomError::abandoned());
                          // Packing runs before the lock is taken, so the encoder never runs under
                          // it.
                          auto packed = pack(std::move(*change.change.user_data));
                          if (!packed) return Fail(std::move(packed).error());
                          // Initialised so it can be assigned inside the locked block and checked
                          // after the lock is released.
                          Result<Bytes, RoomError> transformed = Bytes{};
                          {
                            auto lock = room->lock_join_data();
                            // The packed bytes are stored first and transformed from their stored
                            // copy under the same lock, so the next hello starts from the same
                            // packed value this call sends transformed.
                            room->join_data().user_data = UserData::binary(std::move(*packed));
                            transformed =
                                transform_own_user_data(filter, room->join_data().user_data);
                          }
                          if (!transformed) return Fail(std::move(transformed).error());
                          change.change.user_data = UserData::binary(std::move(*transformed));
                          return Call(std::move(change));
                        },
                        [&](SendMessageCall& message) -> Result<Call, RoomError> {
                          // Messages are not stored, so SendMessage needs no room and no lock.
                          auto packed = pack(std::move(message.message));
                          if (!packed) return Fail(std::move(packed).error());
                          auto sealed = filter.outgoing_message(std::move(*packed));
                          if (!sealed) return Fail(RoomError::filter_rejected_user_data());
                          message.message = UserData::binary(std::move(*sealed));
                          return Call(std::move(message));
                        },
                    },
                    call);
}

}  // namespace varn::client
