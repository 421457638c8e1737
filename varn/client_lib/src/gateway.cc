/*
 * Builds the gateway's Connect request and turns its reply into a room token or an error.
 * acquire_gateway_client reuses the process-wide client or installs one. request_gateway_token
 * checks the bearer value before sending, parses the body as JSON whatever the status, and passes
 * it to parse_gateway_reply. That reads members through last_member, so a repeated key resolves to
 * its last occurrence.
 */
#include "varn/client_lib/src/gateway.h"

#include "varn/base/src/json/reader.h"
#include "varn/base/src/log.h"
#include "varn/common/src/http/gateway_client.h"
#include "varn/common/src/http/proxy.h"

namespace varn::client {
namespace {

LowerError http_failure(const http::HttpError& error) {
  // An empty detail becomes none rather than an empty text.
  return {http::to_string(error),
          error.detail.empty() ? std::nullopt : std::optional(error.detail)};
}

// The last member named `key`: what a map built from the object holds.
const json::JsonValue* last_member(const json::JsonValue& value, std::string_view key) {
  // Later matches overwrite found, so {"token":"a","token":"b"} gives "b"; a value that is not an
  // object gives null.
  const json::JsonValue* found = nullptr;
  if (const json::JsonObject* object = value.as_object()) {
    for (const json::JsonMember& member : *object) {
      if (member.key == key) found = &member.value;
    }
  }
  return found;
}

}  // namespace

Result<std::shared_ptr<const http::HttpClient>, GatewayError> acquire_gateway_client() {
  // A client installed earlier in the process is reused; only when none exists is one installed
  // with default options and the user agent.
  if (auto client = http::gateway_http_client()) return client;
  auto installed = http::install_gateway_http_client({}, std::string(kGatewayUserAgent));
  if (!installed) return Fail(GatewayError::client(http_failure(installed.error())));
  return http::gateway_http_client();
}

Result<std::string, GatewayError> gateway_authorization(std::string_view token) {
  std::string value = "Bearer ";
  value += token;
  for (char c : value) {
    // The unsigned cast keeps bytes of 0x80 and above from reading as negative, so they pass; a
    // newline is refused, while a tab is allowed.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      return Fail(GatewayError::invalid_authorization_value("invalid HTTP header value"));
    }
  }
  return value;
}

Result<std::string, GatewayError> parse_gateway_reply(const json::JsonValue& reply) {
  const auto invalid = [] { return Fail(GatewayError::invalid_response()); };
  // A reply that is not an object is invalid before any member is looked at.
  if (!reply.as_object()) return invalid();
  // error is looked at first, so a reply holding both members is a rejection, and an error without
  // a string message is invalid rather than rejected.
  if (const json::JsonValue* error = last_member(reply, "error")) {
    const json::JsonValue* message = last_member(*error, "message");
    if (message == nullptr || message->as_string() == nullptr) return invalid();
    return Fail(GatewayError::rejected(*message->as_string()));
  }
  const json::JsonValue* result = last_member(reply, "result");
  // A missing or non-object result gives no token, which ends as an invalid response.
  const json::JsonValue* token = result ? last_member(*result, "token") : nullptr;
  if (token == nullptr || token->as_string() == nullptr) return invalid();
  return *token->as_string();
}

asio::awaitable<Result<std::string, GatewayError>> request_gateway_token(
    const http::HttpClient& client, std::string gateway_url, std::string token) {
  auto authorization = gateway_authorization(token);
  if (!authorization) co_return Fail(authorization.error());
  http::Request request{
      "POST",
      gateway_url,
      {{"Content-Type", "application/json"}, {"Authorization", std::move(*authorization)}},
      std::string(kGatewayConnectBody)};
  log::debug("gateway.request", {{"url", http::redact_url_credentials(gateway_url)}});
  auto response = co_await client.send(std::move(request));
  if (!response) {
    co_return Fail(GatewayError::connection(http_failure(response.error())));
  }
  // The status is not checked (gateways answer errors in the body too); a
  // body that gives no token names it, as the reason is often there.
  log::debug("gateway.response",
             {{"version", "HTTP/1." + std::to_string(response->head.version_minor)},
              {"status", response->head.status},
              {"body_bytes", response->body.size()}});
  auto reply = json::parse_json(response->body);
  // The status is kept to be attached to the failures below; it is never used to judge success.
  const auto status = static_cast<uint16_t>(response->head.status);
  if (!reply) {
    co_return Fail(GatewayError::json(reply.error().to_string()).with_http_status(status));
  }
  // The reply is not logged: it carries the room token.
  auto room_token = parse_gateway_reply(*reply);
  if (room_token) log::debug("gateway.token_received");
  // Only an invalid response gets the status added; a rejection keeps just the server's message.
  if (!room_token && room_token.error().kind == GatewayError::Kind::kInvalidResponse) {
    co_return Fail(std::move(room_token).error().with_http_status(status));
  }
  co_return room_token;
}

}  // namespace varn::client
