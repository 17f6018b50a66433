#include "core/json/string_members.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace uvo {
namespace {

using Json = nlohmann::ordered_json;

TEST(StringMembers, ReadsWhatTheGeneralParserReads) {
  const std::vector<std::string> bodies = {
      R"({"old":"a\nb\r\n","new":"tab\there \"q\" back\\slash \/ \b\f","oldName":"x"})",
      R"( { "a" : "é😀 \u00e9\uD83D\uDE00\u0000 \u001f" , "options" : {"ignore":[1,"}",{"x":null}]} } )",
      R"({"n":null,"t":true,"k":-1.5e3,"s":""})",
      R"({})",
      R"({"same":"first","same":"second"})",
      "{\"long\":\"" + std::string(1000, 'x') + "\\n" + std::string(37, 'y') + "\"}",
  };
  for (const auto& body : bodies) {
    auto members = read_string_members(body);
    ASSERT_TRUE(members) << body;
    Json general = Json::parse(body);
    size_t count = 0;
    for (const auto& [key, value] : general.items()) {
      ++count;
      if (value.is_string()) {
        ASSERT_TRUE(members->strings.contains(key)) << key;
        EXPECT_EQ(members->strings.at(key), value.get<std::string>()) << key;
      } else {
        ASSERT_TRUE(members->others.contains(key)) << key;
        EXPECT_EQ(members->others.at(key), value) << key;
      }
    }
    EXPECT_EQ(members->strings.size() + members->others.size(), count) << body;
  }
}

TEST(StringMembers, RefusesAnythingButAWellFormedObject) {
  const std::vector<std::string> bodies = {
      "",
      "[]",
      R"({"a":"b")",
      R"({"a":"b"} x)",
      R"({"a":"b",})",
      R"({"a" "b"})",
      R"({a:"b"})",
      "{\"a\":\"raw\ncontrol\"}",
      "{\"a\":\"\xff\"}",
      "{\"a\":\"\xc3\\u00a9\"}",  // a lead byte cut off by an escape
      R"({"a":"\x41"})",
      R"({"a":"\u12"})",
      R"({"a":"\uDC00"})",
      R"({"a":"\uD800x"})",
      R"({"a":"unterminated\"})",
      R"({"a":[1,2})",
      R"({"a":nul})",
      "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}",
  };
  for (const auto& body : bodies) EXPECT_FALSE(read_string_members(body)) << body;
}

}  // namespace
}  // namespace uvo
