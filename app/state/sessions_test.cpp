/*
 * Checks a freshly made Sessions object: looking up an id that was not opened gives an error value
 * instead of a session, and the session root takes its first value and refuses a second.
 */
#include "app/state/sessions.hpp"

#include <gtest/gtest.h>

namespace uvo {
namespace {

TEST(SessionsState, UnknownIdsAreNotOpenAndTheRootIsSetOnce) {
  Sessions sessions;
  // Zero gets the same error as 7.
  for (uint64_t id : {uint64_t{0}, uint64_t{7}}) {
    auto missing = sessions.find_session(id);
    ASSERT_FALSE(missing);
    EXPECT_STREQ(missing.error().rudi, "doc.notOpen");
    EXPECT_EQ(missing.error().message, "document " + std::to_string(id) + " is not open");
    EXPECT_EQ(missing.error().detail, std::nullopt);
  }
  EXPECT_EQ(sessions.session_root(), std::nullopt);
  EXPECT_TRUE(sessions.set_session_root("/data/Session/large"));
  EXPECT_FALSE(sessions.set_session_root("/other"));
  EXPECT_EQ(sessions.session_root(), std::filesystem::path("/data/Session/large"));
}

}  // namespace
}  // namespace uvo
