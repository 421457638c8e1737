/*
 * Wraps a started connection pool as the Python class KavoConnectionPool, holding it in a slot
 * that a mutex guards. Construction starts the pool. join_room first reads the slot under that
 * lock. It then turns either a complete authorization or the separate token arguments into
 * authorization text and parses that into a hello. It appends the client's platform identifiers,
 * normalizes and parses the gateway URL, and passes all of these to room_start. shutdown and
 * __aexit__ move the pool out of the slot, so any later join fails with the shut-down error.
 */
#include "python/connection_pool.h"

#include "python/bind.h"
#include "python/bridge/converters.h"
#include "python/json_convert.h"
#include "python/logging.h"
#include "python/room.h"
#include "varn/base/src/json/writer.h"
#include "varn/common/src/http/proxy.h"
#include "varn/common/src/room/authorization.h"
#include "varn/common/src/room/platform_identifier.h"

namespace kavo::py {
namespace {

using varn::json::JsonObject;
using varn::json::JsonValue;

// The client's platform identifiers, after any the authorization brings.
constexpr const char kClientIdentifier[] = "duru-2.0.0";

// A start failure becomes a Python error carrying the pool's error text. On success the started
// pool is moved into the new Pool's slot, which holds an empty pointer until then.
PyResult<Pool> new_pool() {
  follow_python_logging();
  auto started = varn::client::ConnectionPool::start();
  if (!started) {
    return varn::Fail(voice_error_to_py(VoiceError::pool_start(started.error().text)));
  }
  Pool pool;
  pool.slot->pool = std::move(*started);
  return pool;
}

void shutdown(const Pool& pool) {
  // The slot stays locked while the pool thread winds down; the interpreter
  // lock stays held (the pool thread never takes it).
  std::lock_guard lock(pool.slot->mutex);
  // Moving the pointer out leaves the slot empty. A second shutdown therefore finds nothing and
  // does nothing, and current_pool returns null from then on.
  if (auto taken = std::move(pool.slot->pool)) taken->shutdown();
}

std::shared_ptr<varn::client::ConnectionPool> current_pool(const Pool& pool) {
  std::lock_guard lock(pool.slot->mutex);
  // Returns a copy of the shared pointer taken under the lock. The pool object stays alive for the
  // caller after the lock is released, even if shutdown takes the slot's pointer meanwhile.
  return pool.slot->pool;
}

// The JSON value of a Python object, or the conversion's error.
PyResult<JsonValue> json_of(const Object& object) {
  return json_from_py(object.object.get());
}

// The authorization text built from the separate arguments.
PyResult<std::string> authorization_from_arguments(const std::string& token,
                                                   const std::optional<std::string>& room_name,
                                                   const std::optional<Object>& user_data,
                                                   const std::optional<Dict>& parameters,
                                                   const std::optional<Dict>& channel_masks) {
  // Optional members are added only when given. Each conversion failure returns at once with its
  // Python error. The test's parameters {'b': 1, 'a': {'y': 2, 'x': None}} appear in the dump as
  // {'a': {'x': None, 'y': 2}, 'b': 1}.
  JsonObject members;
  members.push_back({"token", JsonValue::string(token)});
  if (room_name) members.push_back({"room_id", JsonValue::string(*room_name)});
  if (user_data) {
    auto value = json_of(*user_data);
    if (!value) return varn::Fail(std::move(value).error());
    members.push_back({"user_data", std::move(*value)});
  }
  if (parameters) {
    auto value = json_from_py(parameters->object.get());
    if (!value) return varn::Fail(std::move(value).error());
    members.push_back({"parameters", std::move(*value)});
  }
  if (channel_masks) {
    // The dict becomes pairs before anything is written. The test shows a key of -1 or 2**32, or a
    // value of 2**64, refused with OverflowError, and a str key refused with TypeError.
    auto pairs = channel_mask_pairs(channel_masks->object.get());
    if (!pairs) return varn::Fail(std::move(pairs).error());
    members.push_back({"channel_masks", varn::channel_mask_list_json(*pairs)});
  }
  return varn::json::to_json(varn::json::sorted_unique(JsonValue::object(std::move(members))));
}

PyResult<Room> join_room(const Pool& pool, std::string gateway, std::optional<std::string> token,
                         std::optional<std::string> room_name, std::optional<Object> user_data,
                         std::optional<Dict> parameters, std::optional<Dict> channel_masks,
                         std::optional<Cipher> cipher, std::optional<Object> authorization) {
  // The pool is read first, so a pool that is already shut down refuses before any argument is
  // examined. In the test, join_room('gw') with no token gets this error, not the TypeError for a
  // missing token.
  auto shared_pool = current_pool(pool);
  if (!shared_pool) return varn::Fail(voice_error_to_py(VoiceError::pool_shut_down()));

  std::string text;
  // A given authorization decides alone, and token, room_name and the other separate arguments are
  // then ignored. A str is used unchanged as the text; any other object is converted to JSON and
  // written through sorted_unique.
  if (authorization) {
    PyObject* given = authorization->object.get();
    if (PyUnicode_Check(given)) {
      // A str that cannot be encoded as UTF-8 fails here with the interpreter's pending error.
      if (!Converter<std::string>::from_py(given, text)) return varn::Fail(PendingError::fetch());
    } else {
      auto value = json_of(*authorization);
      if (!value) return varn::Fail(std::move(value).error());
      text = varn::json::to_json(varn::json::sorted_unique(std::move(*value)));
    }
  } else if (!token) {
    return varn::Fail(
        PendingError::type_error("join_room() needs either `token` or `authorization`"));
  } else {
    auto built =
        authorization_from_arguments(*token, room_name, user_data, parameters, channel_masks);
    if (!built) return varn::Fail(std::move(built).error());
    text = std::move(*built);
  }

  // The text is handed over as bytes, and the parser alone decides which text it accepts. The test
  // shows 'not json at all' accepted, with only the platform identifiers added.
  auto hello = varn::hello_room_from_authorization(
      {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  if (!hello) {
    return varn::Fail(
        voice_error_to_py(VoiceError::invalid_authorization(hello.error().to_string())));
  }
  // These go after any identifiers the authorization brought. With ['x'] given, the hello carries
  // 'x' first, then 'duru-2.0.0', then the room platform identifier.
  hello->platform_identifiers.push_back(kClientIdentifier);
  hello->platform_identifiers.push_back(varn::room_platform_identifier());

  // The parse error quotes the gateway as the caller gave it, not the normalized text, with
  // credentials redacted.
  auto url = varn::http::parse_url(normalized_gateway(gateway));
  if (!url) {
    // The parser's reason alone does not say which text it refused; the
    // text is quoted as given, without any credentials it holds.
    return varn::Fail(voice_error_to_py(
        VoiceError::invalid_gateway_url(varn::http::to_string(url.error()) + " (gateway '" +
                                        varn::http::redact_url_credentials(gateway) + "')")));
  }
  // A null cipher is passed when none was given.
  return room_start(shared_pool, std::move(*url), std::move(*hello),
                    cipher ? cipher->inner : nullptr);
}

// The three exception arguments are ignored. The pool is shut down synchronously before the
// awaitable is created.
PyResult<Ref> aexit(const Pool& pool, Object, Object, Object) {
  shutdown(pool);
  return take_result(bridge::spawn_pool_aexit());
}

// __aenter__ resolves to the pool object itself, which a body does not see.
PyObject* aenter_entry(PyObject* self, PyObject*) noexcept {
  return call_guard<PyObject*>(nullptr, [&] { return bridge::spawn_pool_aenter(self); });
}

constexpr ArgumentSpec kNewPool{"KavoConnectionPool", "__new__"};
// The names follow join_room's parameters after the pool, in the same order.
constexpr ArgumentSpec kJoinRoom{"KavoConnectionPool",
                                 "join_room",
                                 {"gateway", "token", "room_name", "user_data", "parameters",
                                  "channel_masks", "cipher", "authorization"}};
constexpr ArgumentSpec kShutdown{"KavoConnectionPool", "shutdown"};
// The underscore names belong to the three Object parameters that aexit ignores.
constexpr ArgumentSpec kAexit{
    "KavoConnectionPool", "__aexit__", {"_exc_type", "_exc_val", "_exc_tb"}};

// __aenter__ is a raw entry with METH_NOARGS, so it takes nothing past self. Its hint gives the
// awaitable type the stubs show.
const Member kPoolMembers[] = {
    method<&join_room, kJoinRoom>(
        "Join a room; returns a KavoRoom at once, before any network traffic.\n"
        "\n"
        "Give either `token` (with the optional room name, user data, parameters and channel\n"
        "masks) or a complete `authorization` (a str, or an object written as JSON). A\n"
        "gateway without a scheme is reached over https."),
    method<&shutdown, kShutdown>("Shut down the connection pool and all "
                                 "rooms."),
    Member{.kind = Member::Kind::kMethod,
           .name = "__aenter__",
           .doc = "",
           .function = &aenter_entry,
           .flags = METH_NOARGS,
           .describe = [] { return StubSignature{}; },
           .hint = "typing.Awaitable[KavoConnectionPool]"},
    method<&aexit, kAexit>("Shut the pool down; the awaitable resolves to False.",
                           "typing.Awaitable[bool]"),
};

constexpr const char kPoolDoc[] = "Create a new connection pool with its own runtime thread.";

}  // namespace

std::string normalized_gateway(std::string_view gateway) {
  if (gateway.find("://") != std::string_view::npos) return std::string(gateway);
  return "https://" + std::string(gateway);
}

const ClassDef& PyClass<Pool>::def() {
  // Built on the first call and shared by every later one. The constructor entry makes
  // KavoConnectionPool() run new_pool.
  static const ClassDef def = class_def<Pool>("kavo_voice.KavoConnectionPool", kPoolDoc,
                                              kPoolMembers, constructor<&new_pool, kNewPool>());
  return def;
}

}  // namespace kavo::py
