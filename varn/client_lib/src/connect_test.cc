/*
 * Checks connects_directly against a table of claims and room-server attempt counts. Each case
 * parses its claims from JSON before the call.
 */
#include "varn/client_lib/src/connect.h"

#include <gtest/gtest.h>

namespace varn::client {
namespace {

TEST(ConnectsDirectly, NeedsTheRoomServerAudienceAnAddressAndNoOverdueGatewayTrip) {
  struct Case {
    const char* claims;
    uint64_t room_server_attempts;
    bool direct;
  };
  // The gateway-audience cases change between 2 and 3 attempts, the kDirectAttemptsBeforeGateway
  // limit. With only "sfu", the verdict stays direct even after 9 attempts.
  const Case cases[] = {
      {R"({"uid":"u","rid":"r","aud":["sfu"],"adr":"127.0.0.1:4433"})", 0, true},
      {R"({"uid":"u","rid":"r","aud":["sfu"],"adr":"127.0.0.1:4433"})", 9, true},
      {R"({"uid":"u","rid":"r","aud":"sfu","adr":"room.example"})", 0, true},
      {R"({"uid":"u","rid":"r","aud":["sfu","gateway"],"adr":"h:1"})", 2, true},
      {R"({"uid":"u","rid":"r","aud":["sfu","gateway"],"adr":"h:1"})", 3, false},
      {R"({"uid":"u","rid":"r","adr":"h:1"})", 0, false},
      {R"({"uid":"u","rid":"r","aud":[],"adr":"h:1"})", 0, false},
      {R"({"uid":"u","rid":"r","aud":["gateway"],"adr":"h:1"})", 0, false},
      {R"({"uid":"u","rid":"r","aud":["sfu"]})", 0, false},
      {R"({"uid":"u","rid":"r","aud":["sfu"],"adr":"not a host"})", 0, false},
  };
  for (const Case& c : cases) {
    // The trace names the failing case's claims and count.
    SCOPED_TRACE(testing::Message() << c.claims << " after " << c.room_server_attempts);
    auto claims = token::read_claims(c.claims);
    // Stops the test before *claims is read if the JSON did not parse.
    ASSERT_TRUE(claims);
    EXPECT_EQ(connects_directly(*claims, c.room_server_attempts), c.direct);
  }
}

}  // namespace
}  // namespace varn::client
