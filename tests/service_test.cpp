#include <gtest/gtest.h>

#include "bus/fields.hpp"
#include "mbus/errors.hpp"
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
