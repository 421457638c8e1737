// Writing calls, and their debug forms.
#include "varn/common/src/room/call.h"

#include "varn/base/src/overloaded.h"

namespace varn {
namespace {

// Writes a PeerChange as a record holding only the fields that are present, so an absent field is
// left out rather than written as nil.
void encode_peer_change(const PeerChange& change, msgpack::MsgpackWriter& out) {
  // The header count must equal the number of names written below. With only tags set, it is 1.
  out.write_record_header(static_cast<uint32_t>(
      change.user_data.has_value() + change.tags.has_value() + change.parameters.has_value()));
  if (change.user_data) {
    out.write_field_name("user_data");
    (void)encode_user_data(*change.user_data, out);
  }
  if (change.tags) {
    out.write_field_name("tags");
    // Tags are written as an array of strings in their stored order.
    out.write_array_header(change.tags->size());
    for (const auto& tag : *change.tags) out.write_str(tag);
  }
  if (change.parameters) {
    out.write_field_name("parameters");
    (void)encode_parameter_map(*change.parameters, out);
  }
}

}  // namespace

// The payload writers report failures through the writer's sticky status,
// which the caller reads once; their own results are dropped here.
void encode_call(const Call& call, msgpack::MsgpackWriter& out) {
  // Each variant writes its name through write_variant and then its payload. ChangeSelf's payload
  // is the PeerChange record itself, with no wrapping record around it.
  std::visit(Overloaded{
                 [&](const PingCall& ping) {
                   out.write_variant("Ping");
                   out.write_record_header(1);
                   out.write_field_name("id");
                   // The id is the record's only field.
                   out.write_uint(ping.id);
                 },
                 [&](const ChangeSelfCall& change_self) {
                   out.write_variant("ChangeSelf");
                   encode_peer_change(change_self.change, out);
                 },
                 [&](const SetChannelMasksCall& set) {
                   out.write_variant("SetChannelMasks");
                   // Both fields are always written, so reset appears even when it is false.
                   out.write_record_header(2);
                   out.write_field_name("masks");
                   (void)encode_channel_mask_list(set.masks, out);
                   out.write_field_name("reset");
                   out.write_bool(set.reset);
                 },
                 [&](const SendMessageCall& send) {
                   out.write_variant("SendMessage");
                   out.write_record_header(2);
                   out.write_field_name("peer_ids");
                   // The array header carries the peer count, followed by each id as an unsigned
                   // integer.
                   out.write_array_header(send.peer_ids.size());
                   for (uint32_t peer_id : send.peer_ids) out.write_uint(peer_id);
                   out.write_field_name("message");
                   (void)encode_user_data(send.message, out);
                 },
             },
             call);
}

// Summarises a call for logs without printing user data, parameters or message contents.
// ChangeSelf shows only which fields are present and how many tags there are; for example, two
// tags print as "tags: 2 tags".
std::string debug_string(const Call& call) {
  return std::visit(
      Overloaded{
          [](const PingCall& ping) { return "Ping { id: " + std::to_string(ping.id) + " }"; },
          [](const ChangeSelfCall& change_self) {
            const PeerChange& change = change_self.change;
            return std::string("ChangeSelf(PeerChange { user_data: ") +
                   (change.user_data ? "Some(..)" : "None") + ", tags: " +
                   (change.tags ? std::to_string(change.tags->size()) + " tags" : "None") +
                   ", parameters: " + (change.parameters ? "Some(..)" : "None") + " })";
          },
          [](const SetChannelMasksCall& set) {
            std::string text = "SetChannelMasks { masks: [";
            for (size_t i = 0; i < set.masks.size(); ++i) {
              if (i > 0) text += ", ";
              // Each mask prints as a (peer_id, mask) pair, with the mask formatted by
              // fmt_channel_mask, and pairs are separated by commas.
              text += '(' + std::to_string(set.masks[i].peer_id) + ", " +
                      fmt_channel_mask(set.masks[i].mask) + ")";
            }
            return text + "], reset: " + (set.reset ? "true" : "false") + " }";
          },
          [](const SendMessageCall& send) {
            std::string text = "SendMessage { peer_ids: [";
            for (size_t i = 0; i < send.peer_ids.size(); ++i) {
              if (i > 0) text += ", ";
              // Peer ids are printed in full, unlike the message.
              text += std::to_string(send.peer_ids[i]);
            }
            return text + "], message: .. }";
          },
      },
      call);
}

}  // namespace varn
