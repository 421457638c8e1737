// The gateway exchange of a connect attempt: one HTTPS POST of the fixed
// JSON-RPC Connect call with the caller's token as a bearer credential,
// answered by a room token or an error message.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "varn/base/src/json/value.h"
#include "varn/base/src/result.h"
#include "varn/client_lib/src/ground/room_error.h"
#include "varn/common/src/http/client.h"

namespace varn::client {

inline constexpr std::string_view kGatewayUserAgent = "varn-client-lib/2.1.0";

// The request body, exactly these 72 bytes.
inline constexpr std::string_view kGatewayConnectBody =
    R"({"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}})";

// The process-wide gateway HTTP client, built on first use with the user
// agent above and the default TLS settings (the room's connect options do
// not apply to it). Errors: kClient with the HTTP client's build error.
Result<std::shared_ptr<const http::HttpClient>, GatewayError> acquire_gateway_client();

// "Bearer " followed by the token. Errors: kInvalidAuthorizationValue when a
// byte is below 0x20 (other than tab) or is 0x7F: such a token cannot stand
// in a header value, and is refused before anything is sent.
Result<std::string, GatewayError> gateway_authorization(std::string_view token);

// Reads the gateway's reply: an object whose "error" holds an object with a
// string "message" is kRejected with that message ("error" wins over
// "result"); otherwise an object whose "result" holds an object with a
// string "token" gives that token. Anything else is kInvalidResponse.
// Of repeated keys the last one counts, as in a map built from the text.
Result<std::string, GatewayError> parse_gateway_reply(const json::JsonValue& reply);

// Posts the Connect call to `gateway_url` exactly as given (no path is
// appended) with Content-Type "application/json" and the bearer
// authorization, reads the whole reply whatever its status, and returns
// the room token. No time limit of its own: the caller abandons it by
// cancelling. Errors: kInvalidAuthorizationValue (nothing sent),
// kConnection (the request or its response failed: the HTTP client's text),
// kJson (the body is not one JSON value), kInvalidResponse, kRejected; the
// first two carry the reply's HTTP status.
asio::awaitable<Result<std::string, GatewayError>> request_gateway_token(
    const http::HttpClient& client, std::string gateway_url, std::string token);

}  // namespace varn::client
