#include <gtest/gtest.h>

#include "mbus/errors.hpp"
#include "protocol/fields.hpp"
#include "support/harness.hpp"

using mbus::message;
using mbus::u32_id;

TEST(Service, UnknownCommandReachesRuntimeHandler) {
  testing_support::ServiceHarness h;
  message m;
  m.insert<u32_id>(FLD_CMD, 99);
  h.send(m);
  ASSERT_TRUE(h.waitReplies(1));
  EXPECT_EQ(h.replies()[0].get<u32_id>(mbus::FLD_STATUS), mbus::STATUS_ERROR);
  EXPECT_EQ(h.replies()[0].get<u32_id>(mbus::FLD_ERR_CODE), mbus::ERR_UNKNOWN_COMMAND);
  EXPECT_EQ(h.replies()[0].get<mbus::string_id>(mbus::FLD_ERR_TEXT), "unknown command");
}

// An IPv4 and an IPv6 target in one request: which one is meant cannot be
// known, so the inbound road refuses it as it refuses other malformed
// requests, and no probe starts.
TEST(Service, BothAddressFieldsAreABadMessage) {
  testing_support::ServiceHarness h;
  const char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  for (uint32_t cmd : {CMD_TCP_PROBE, CMD_UDP_PROBE, CMD_SEND_DATAGRAM}) {
    message m;
    m.insert<u32_id>(FLD_CMD, cmd);
    m.insert<mbus::be32_id>(FLD_ADDRESS, 0x0100007f);
    m.insert<mbus::ip6_id>(FLD_ADDRESS6, std::string_view(loop6, 16));
    m.insert<u32_id>(FLD_PORT, 9);
    m.insert<mbus::string_id>(FLD_SEND1, "x");
    h.send(m);
  }
  ASSERT_TRUE(h.waitReplies(3));
  for (const message& r : h.replies()) {
    EXPECT_EQ(r.get<u32_id>(mbus::FLD_ERR_CODE), mbus::ERR_BAD_MESSAGE);
    EXPECT_EQ(r.get<mbus::string_id>(mbus::FLD_ERR_TEXT),
              "bad message: fields 3 and 16 exclude each other");
  }
}
