#include "core/jsonc/jsonc.hpp"

#include <gtest/gtest.h>

namespace uvo {
namespace {

TEST(Jsonc, ToJson) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"{\"a\": 1, // last\n}", "{\"a\": 1  \n}"},
      {"[1, 2, /* c */]", "[1, 2  ]"},
      {"{\"a\": \"x,]\" }", "{\"a\": \"x,]\" }"},  // commas in strings never count
      {"{\"u\": \"http://x/*y*/\"}", "{\"u\": \"http://x/*y*/\"}"},  // comment markers in strings
      {"[\"a\\\"b\", 1,]", "[\"a\\\"b\", 1 ]"},  // escaped quote does not end it
      {"[\"ends\\", "[\"ends\\"},                // unclosed string runs to the end
      {"{\"a\": 1, // c\r\n\"b\": 2\r\n}", "{\"a\": 1, \n\"b\": 2\r\n}"},  // CR goes with comment
      {"[1, /*/ still comment */ 2]", "[1,  2]"},  // "/*/" does not close itself
      {"[1] /* open", "[1] "},
      {"[1] // tail", "[1] "},
      {"[1, /, 2,]", "[1, /, 2 ]"},                            // lone slash clears nothing else
      {"[1, / ]", "[1, / ]"},                                  // a slash clears the pending comma
      {"\xEF\xBB\xBF{\"a\": 1,}", "\xEF\xBB\xBF{\"a\": 1 }"},  // BOM passes through
      {"{\"plain\": [true, null]}", "{\"plain\": [true, null]}"},
      {"", ""},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonc_to_json(c.in), c.out) << c.in;
}

TEST(Jsonc, ObjectMembersWithOffsets) {
  std::string text =
      "\xEF\xBB\xBF// head\n/* x */{\"a\": 1, \"b\": [1, {\"c\": \"}\"}], \"\\u0041\": x,}";
  auto obj = jsonc_object_members(text);
  ASSERT_TRUE(obj);
  ASSERT_EQ(obj->members.size(), 3u);
  const auto& a = obj->members[0];
  EXPECT_EQ(a.key, "a");
  EXPECT_EQ(text[a.key_start], '"');
  EXPECT_EQ(text.substr(a.value_start, a.value_end - a.value_start), "1");
  EXPECT_EQ(text[a.member_end - 1], ',');
  const auto& b = obj->members[1];
  EXPECT_EQ(text.substr(b.value_start, b.value_end - b.value_start), "[1, {\"c\": \"}\"}]");
  EXPECT_EQ(obj->members[2].key, "A");
  EXPECT_EQ(obj->close_offset, text.size() - 1);

  auto no_comma = jsonc_object_members("{\"a\": 1 \"b\": 2}");
  ASSERT_TRUE(no_comma);
  EXPECT_EQ(no_comma->members.size(), 2u);
  EXPECT_EQ(no_comma->members[0].member_end, no_comma->members[0].value_end);

  for (const char* bad :
       {"[1]", "{\"a\": 1", "{\"a\" 1}", "{a: 1}", "{\"a\": }", "{\"a\": [1}", "", "/* open {"})
    EXPECT_FALSE(jsonc_object_members(bad)) << bad;
  EXPECT_TRUE(jsonc_object_members("{,\"a\": 1,,}"));
}

}  // namespace
}  // namespace uvo
