// The shapes of calls and events that type checkers see: TypedDicts in the
// stub file only (the module has no such attributes; programs import them
// under typing.TYPE_CHECKING). Only fixed shapes are declared: a call is
// exactly what send_rpc's reader accepts, and RoomStatusChanged is built
// here; every other event is the server's, which may carry more than the
// module reads, so it stays a plain dict.
#pragma once

#include <span>
#include <string>

namespace kavo::py {

// The annotation send_rpc's argument and each KavoRpcStream item carry.
inline constexpr char kCallStubType[] = "KavoCall";
inline constexpr char kEventStubType[] = "KavoEvent";

// The stub text declaring every shape and the two aliases above.
std::string call_and_event_stubs();

}  // namespace kavo::py
