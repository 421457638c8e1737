#include "varn/common/src/http/gateway_client.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <optional>

#include "varn/base/src/log.h"
#include "varn/base/src/testing/capture_sink.h"
#include "varn/common/src/http/testing/test_server.h"

namespace varn::http {
namespace {

TEST(GatewayHttpClient, InstalledOnceThenShared) {
  EXPECT_EQ(gateway_http_client(), nullptr);
  ASSERT_TRUE(install_gateway_http_client({}, "varn-client-lib/2.1.0"));
  const auto first = gateway_http_client();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(gateway_http_client(), first);
  EXPECT_EQ(first->options().user_agent, "varn-client-lib/2.1.0");
  EXPECT_FALSE(first->options().tls.allow_invalid_certificates);
  EXPECT_FALSE(first->options().tls.allow_invalid_hostnames);
  EXPECT_FALSE(first->options().proxy);

  // A later install replaces the client; holders of the old one keep it.
  GatewayClientOptions lax;
  lax.allow_invalid_hostnames = true;
  ASSERT_TRUE(install_gateway_http_client(lax, "other/1"));
  const auto second = gateway_http_client();
  ASSERT_NE(second, first);
  EXPECT_TRUE(second->options().tls.allow_invalid_hostnames);
  EXPECT_EQ(first->options().user_agent, "varn-client-lib/2.1.0");
}

class GatewayProxySetting : public ::testing::Test {
 protected:
  void SetUp() override { log::set_sink(sink_, log::Level::kTrace); }
  void TearDown() override { log::set_sink(nullptr, log::Level::kWarn); }

  std::shared_ptr<varn::testing::CaptureSink> sink_ =
      std::make_shared<varn::testing::CaptureSink>();
};

Result<Response, HttpError> run_one(const HttpClient& client, Request request) {
  asio::io_context io;
  std::optional<Result<Response, HttpError>> result;
  asio::co_spawn(io, client.send(std::move(request)),
                 [&](std::exception_ptr, Result<Response, HttpError> r) { result = std::move(r); });
  io.run_for(std::chrono::seconds(20));
  if (!result) return Fail(HttpError{HttpErrorKind::kIo, "did not finish"});
  return std::move(*result);
}

TEST_F(GatewayProxySetting, AnUnusableValueIsLoggedWithoutSecretsAndIgnored) {
  std::string error;
  auto server = testing::TestServer::start({}, error);
  ASSERT_TRUE(server) << error;
  const std::pair<const char*, std::string> cases[] = {
      {"http://user:secret@proxy.example:3128",
       "ignoring invalid value for http_client.proxy (http://***@proxy.example:3128); invalid "
       "proxy: proxy credentials are not supported"},
      {"https://proxy.example:3128",
       "ignoring invalid value for http_client.proxy (https://proxy.example:3128); invalid "
       "proxy: https proxies are not supported"},
      {"proxy.example:3128",
       "ignoring invalid value for http_client.proxy (proxy.example:3128); invalid proxy: "
       "expected an http:// URL"},
  };
  for (const auto& [value, warning] : cases) {
    SCOPED_TRACE(value);
    GatewayClientOptions options;
    options.proxy = value;
    ASSERT_TRUE(install_gateway_http_client(options, "varn-client-lib/2.1.0"));
    const std::vector<log::Record> records = sink_->take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::kWarn);
    EXPECT_EQ(records[0].event, "http.proxy_ignored");
    // The value without its credentials and the reason, as fields, and the
    // whole sentence as the note.
    ASSERT_EQ(records[0].fields.size(), 3u);
    EXPECT_EQ(records[0].fields[0].first, "value");
    EXPECT_EQ(records[0].fields[1].first, "error");
    EXPECT_EQ(records[0].fields[2].first, "note");
    EXPECT_EQ(records[0].fields[2].second, warning);
    EXPECT_EQ(warning.find("secret"), std::string::npos);

    // The client goes straight to the origin.
    const auto client = gateway_http_client();
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->options().proxy);
    auto response = run_one(
        *client,
        Request{
            "GET", "http://127.0.0.1:" + std::to_string(server->port()) + "/http/chunked", {}, ""});
    ASSERT_TRUE(response) << to_string(response.error());
    EXPECT_EQ(response->body, "hello, chunked world");
  }
}

TEST_F(GatewayProxySetting, AValidValueBecomesTheClientsProxy) {
  GatewayClientOptions options;
  options.proxy = "http://Proxy.Example:3128/";
  ASSERT_TRUE(install_gateway_http_client(options, "varn-client-lib/2.1.0"));
  EXPECT_TRUE(sink_->take().empty());
  const auto client = gateway_http_client();
  ASSERT_TRUE(client && client->options().proxy);
  EXPECT_EQ(client->options().proxy->host, "proxy.example");
  EXPECT_EQ(client->options().proxy->port, 3128);
}

}  // namespace
}  // namespace varn::http
