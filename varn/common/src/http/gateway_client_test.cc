#include "varn/common/src/http/gateway_client.h"

#include <gtest/gtest.h>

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

  // A later install replaces the client; holders of the old one keep it.
  GatewayClientOptions lax;
  lax.allow_invalid_hostnames = true;
  ASSERT_TRUE(install_gateway_http_client(lax, "other/1"));
  const auto second = gateway_http_client();
  ASSERT_NE(second, first);
  EXPECT_TRUE(second->options().tls.allow_invalid_hostnames);
  EXPECT_EQ(first->options().user_agent, "varn-client-lib/2.1.0");
}

}  // namespace
}  // namespace varn::http
