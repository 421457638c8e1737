/*
 * Builds the text of the Python type stubs for calls and events as one string. Each payload shape
 * is written first as a TypedDict. Each call then gets a final single-key wrapper TypedDict,
 * followed by the RoomStatusChanged event wrapper. The output ends with the two aliases named by
 * kCallStubType and kEventStubType. payloads() and calls() are plain tables that are rebuilt on
 * every call, and typed_dict() renders any entry. The call alias is collected while the wrappers
 * are written, so every name in it is declared above the alias line.
 */
#include "python/call_event_stubs.h"

#include <string_view>
#include <vector>

namespace kavo::py {
namespace {

// One TypedDict key with its annotation text; a key that is not required is written as
// typing.NotRequired[type].
struct Field {
  std::string_view name;
  std::string_view type;
  bool required;
};

// A payload class to render; an empty doc drops the docstring line.
struct TypedDict {
  std::string_view name;
  std::string_view doc;
  std::vector<Field> fields;
};

// Each call's payload also reads as a list or tuple of its fields in order.
constexpr std::string_view kFieldList = "list[typing.Any] | tuple[typing.Any, ...]";

// Payload shapes in output order; calls() and call_and_event_stubs() refer to these class names
// only as text, so a rename must be made there too.
std::vector<TypedDict> payloads() {
  return {
      {"KavoPing", "The fields of Ping.", {{"id", "int", true}}},
      {"KavoPeerChange",
       "The fields of ChangeSelf; None is the same as leaving a field out.",
       {{"user_data", "typing.Any", false},
        {"tags", "list[str] | tuple[str, ...] | None", false},
        {"parameters", "dict[str, typing.Any] | None", false}}},
      {"KavoSetChannelMasks",
       "The fields of SetChannelMasks: [peer id, mask] pairs (peer id 0: the default for all "
       "peers); reset defaults to False.",
       {{"masks", "typing.Sequence[typing.Sequence[int]]", true}, {"reset", "bool", false}}},
      {"KavoSendMessage",
       "The fields of SendMessage; peer_ids defaults to an empty list.",
       {{"peer_ids", "typing.Sequence[int]", false}, {"message", "typing.Any", true}}},
      {"KavoRoomStatusChanged",
       "The room's own status change: joining (with the reason), joined, or closed (with the "
       "reason).",
       {{"message", "str", true},
        {"status", "typing.Literal[\"joining\", \"joined\", \"closed\"]", true}}},
  };
}

// A call wrapper: a final TypedDict named `name` with one required key `key` annotated by
// `payload`; payload is an owned string because it is concatenated at run time.
struct Wrapper {
  std::string_view name;
  std::string_view key;
  std::string payload;
};

std::vector<Wrapper> calls() {
  // Each call payload takes either the TypedDict or the positional form, e.g. "KavoPing |
  // list[typing.Any] | tuple[typing.Any, ...]".
  const std::string list(kFieldList);
  return {{"KavoPingCall", "Ping", "KavoPing | " + list},
          {"KavoChangeSelfCall", "ChangeSelf", "KavoPeerChange | " + list},
          {"KavoSetChannelMasksCall", "SetChannelMasks", "KavoSetChannelMasks | " + list},
          {"KavoSendMessageCall", "SendMessage", "KavoSendMessage | " + list}};
}

// A TypedDict whose optional fields are NotRequired, with its docstring.
std::string typed_dict(std::string_view name, std::string_view doc,
                       const std::vector<Field>& fields, bool final) {
  // With final, the decorator line comes right above the class line.
  std::string out = final ? "@typing.final\n" : "";
  out += "class " + std::string(name) + "(typing.TypedDict):\n";
  if (!doc.empty()) out += "    \"\"\"" + std::string(doc) + "\"\"\"\n";
  for (const Field& field : fields) {
    out += "    " + std::string(field.name) + ": ";
    // E.g. the optional field tags becomes "    tags: typing.NotRequired[list[str] | tuple[str,
    // ...] | None]".
    out += field.required ? std::string(field.type)
                          : "typing.NotRequired[" + std::string(field.type) + "]";
    out += "\n";
  }
  return out;
}

}  // namespace

std::string call_and_event_stubs() {
  std::string out =
      "# Calls and events as type checkers see them; not attributes of the module.\n\n";
  // Payload classes come first, undecorated, each followed by a blank line, so the wrappers below
  // can name them.
  for (const TypedDict& payload : payloads()) {
    out += typed_dict(payload.name, payload.doc, payload.fields, false) + "\n";
  }
  // Final: `"Ping" in call` and `"RoomStatusChanged" in event` then narrow
  // a union to the one shape that has the key.
  std::string call_union;
  for (const Wrapper& call : calls()) {
    out += typed_dict(call.name, {}, {{call.key, call.payload, true}}, true) + "\n";
    // Gives "KavoPingCall | KavoChangeSelfCall | ..." in table order; the separator is skipped
    // only before the first name.
    call_union += (call_union.empty() ? "" : " | ") + std::string(call.name);
  }
  // The event wrapper stays out of the call alias; it is the one fixed event shape.
  out += typed_dict("KavoRoomStatusChangedEvent", {},
                    {{"RoomStatusChanged", "KavoRoomStatusChanged", true}}, true) +
         "\n";
  out += std::string(kCallStubType) + ": typing.TypeAlias = " + call_union + "\n";
  out += "\"\"\"A call for KavoRoom.send_rpc: a dict with the call's name as its only key.\"\"\"\n";
  // Ending the union with dict[str, typing.Any] lets every server event type-check as a KavoEvent.
  out += std::string(kEventStubType) +
         ": typing.TypeAlias = KavoRoomStatusChangedEvent | dict[str, typing.Any]\n";
  out +=
      "\"\"\"An event from KavoRoom.rpcs(): a dict with the event's name as its only key; the "
      "server's events are plain dicts.\"\"\"\n";
  return out;
}

}  // namespace kavo::py
