/*
 * Reads an authorization text in two passes. The whole text is first parsed as one JSON document,
 * and a string document becomes the token. Otherwise a fresh JsonReader walks the same text as a
 * HelloRoom record, handing each recognised field index to read_hello_field, which stores the
 * value into one shared HelloRoom. hello_room_from_authorization then turns any decoding failure
 * into a token-only hello and packs structured user data into MessagePack bytes.
 */
#include "varn/common/src/room/authorization.h"

#include "varn/common/src/position_wire.h"
#include "varn/common/src/room/json_fields.h"

namespace varn {
namespace {

using json::JsonError;
using json::JsonReader;

// The field order gives the indexes that read_hello_field switches on, from 0 for token to 6 for
// platform_identifiers. Only token lacks the true flag, and the tests refuse a text with no token,
// such as {}.
constexpr json::JsonField kHelloRoomFields[] = {{"token"},
                                                {"room_id", true},
                                                {"user_data", true},
                                                {"parameters", true},
                                                {"channel_masks", true},
                                                {"positions", true},
                                                {"platform_identifiers", true}};
// The tests accept ["t",null] as a hello but refuse ["t"] and an eight-element array.
constexpr json::JsonRecord kHelloRoomRecord{"struct HelloRoom", "struct HelloRoom with 7 elements",
                                            kHelloRoomFields, 2};

// The cases must stay in step with kHelloRoomFields. Any index past 5 is read as
// platform_identifiers.
Result<void, JsonError> read_hello_field(size_t field, JsonReader& in, HelloRoom& hello) {
  switch (field) {
    case 0: {
      auto token = in.read_string();
      if (!token) return Fail(token.error());
      hello.token = std::move(*token);
      return {};
    }
    case 1: {
      // Among the hello fields, only room_id treats JSON null as absent and leaves it unset. An
      // empty string still sets it.
      auto null = in.read_null();
      if (!null) return Fail(null.error());
      if (*null) return {};
      auto room_id = in.read_string();
      if (!room_id) return Fail(room_id.error());
      hello.room_id = std::move(*room_id);
      return {};
    }
    case 2: {
      // user_data has no null check, so null is taken as a value. After packing it becomes the
      // single byte 0xC0.
      auto user_data = decode_user_data(in);
      if (!user_data) return Fail(user_data.error());
      hello.user_data = std::move(*user_data);
      return {};
    }
    case 3: {
      // parameters has no null check either, so "parameters":null makes the whole text fail as a
      // hello.
      auto parameters = read_parameter_map(in);
      if (!parameters) return Fail(parameters.error());
      hello.parameters = std::move(*parameters);
      return {};
    }
    case 4: {
      auto masks = read_channel_mask_list(in);
      if (!masks) return Fail(masks.error());
      hello.channel_masks = std::move(*masks);
      return {};
    }
    case 5:
      // Positions are appended one at a time straight into hello.positions. The tests show
      // decode_position_json accepting both the object form with bits and the array form.
      return read_sequence(in, [&](JsonReader& element) -> Result<void, JsonError> {
        auto position = decode_position_json(element);
        if (!position) return Fail(position.error());
        hello.positions.push_back(*position);
        return {};
      });
    default: {
      auto identifiers = read_string_list(in);
      if (!identifiers) return Fail(identifiers.error());
      hello.platform_identifiers = std::move(*identifiers);
      return {};
    }
  }
}

HelloRoom token_only(std::string token) {
  HelloRoom hello;
  hello.token = std::move(token);
  return hello;
}

}  // namespace

Result<Authorization, JsonError> decode_authorization(std::span<const uint8_t> text) {
  const std::string_view document_text(reinterpret_cast<const char*>(text.data()), text.size());
  // The whole document is read first, so that a text that is no JSON (or
  // nests too deep) fails before either form is tried.
  auto document = json::parse_json(document_text);
  if (!document) return Fail(document.error());
  if (const std::string* token = document->as_string()) return Authorization{*token};

  HelloRoom hello;
  // The second pass restarts at the first byte of the text, which the first pass has already
  // parsed as a single document.
  JsonReader in(document_text);
  auto read = in.read_record(kHelloRoomRecord, [&](size_t field, JsonReader& value) {
    return read_hello_field(field, value, hello);
  });
  if (!read) {
    return Fail(JsonError{"data did not match any variant of untagged enum Authorization", 0, 0});
  }
  return Authorization{std::move(hello)};
}

Result<HelloRoom, PackUserValueError> hello_room_from_authorization(std::span<const uint8_t> text) {
  auto authorization = decode_authorization(text);
  if (!authorization) {
    // Any text that does not decode becomes the token byte for byte, with every other field empty.
    // This includes invalid UTF-8, a leading byte order mark, trailing characters and nesting past
    // the limit.
    return token_only(std::string(reinterpret_cast<const char*>(text.data()), text.size()));
  }
  if (auto* token = std::get_if<std::string>(&*authorization)) return token_only(std::move(*token));

  HelloRoom& hello = std::get<HelloRoom>(*authorization);
  // Here the structured user data becomes MessagePack bytes. A packing failure is the one error
  // this function returns.
  auto packed = pack_user_value(std::move(hello.user_data));
  if (!packed) return Fail(packed.error());
  hello.user_data = std::move(*packed);
  return std::move(hello);
}

}  // namespace varn
