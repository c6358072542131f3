/*
 * Brackets auth_credentials_new between two readings of the system clock in whole seconds, so
 * saved_at is checked as a range and a second that ticks over midway does no harm.
 */
#include "state/credentials.h"

#include <gtest/gtest.h>

#include <chrono>

namespace pexora::state {
namespace {

TEST(AuthCredentials, AreStampedWithTheCurrentSecond) {
  using namespace std::chrono;
  auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  AuthCredentials c = auth_credentials_new("tok", "Bearer abc");
  auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(c.token, "tok");
  EXPECT_EQ(c.auth_data, "Bearer abc");
  EXPECT_GE(c.saved_at, before);
  EXPECT_LE(c.saved_at, after);
}

}  // namespace
}  // namespace pexora::state
