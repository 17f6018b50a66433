#include <gtest/gtest.h>

#include "core/rename/source.hpp"

namespace uvo::rename {
namespace {

TEST(KebabCase, EveryCapitalAfterTheFirstGetsADash) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"UserProfile", "user-profile"},
                                         {"userProfile", "user-profile"},
                                         {"XMLParser", "x-m-l-parser"},
                                         {"user_name", "user_name"},
                                         {"already-kebab", "already-kebab"},
                                         {"Item2Go", "item2-go"},
                                         {"-Foo", "--foo"},
                                         {"fooÜber", "foo-über"},
                                         {"Ärger", "ärger"},
                                         {"ǅ", "ǆ"},
                                         {"aİ", "a-i\u0307"}})
    EXPECT_EQ(to_kebab_case(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace uvo::rename
