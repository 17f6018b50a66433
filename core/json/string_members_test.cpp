#include "core/json/string_members.hpp"

#include <gtest/gtest.h>

#include <random>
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

// Long strings of pieces, good and bad, that fall across every place of the reader's 16-byte
// steps: the quick reader takes exactly the bodies the general parser takes, with the same text.
TEST(StringMembers, AgreesWithTheGeneralParserOnRandomStrings) {
  const std::vector<std::string> pieces = {
      "a",      "abcdefg",  "\\n",       "\\r\\n",     "\\t",      "\\\"",      "\\\\",        "\\/",
      "\\u00e9", "\\u20AC", "\\uD83D\\uDE00", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x7f", " ",
      // Refused: a control character, bytes outside UTF-8, bad escapes, a lone surrogate.
      "\x01", "\x1f", "\n", "\xff", "\xc3", "\xe2\x82", "\xc0\x80", "\xed\xa0\x80", "\\x", "\\u12",
      "\\uDC00", "\\uD800a"};
  std::mt19937 rng(21);
  int taken = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    // Most rounds only good pieces, so that long strings are read to their end too.
    const size_t choices = round % 4 == 0 ? pieces.size() : 16;
    for (int k = static_cast<int>(rng() % 40); k > 0; --k)
      text += rng() % 2 ? std::string(rng() % 20, 'x') : pieces[rng() % choices];
    // The same string as a member and inside another value, which is read apart.
    const std::string body = "{\"k\":\"" + text + "\",\"n\":[\"" + text + "\"]}";
    auto members = read_string_members(body);
    const bool general = Json::accept(body);
    ASSERT_EQ(members.has_value(), general) << body;
    if (!general) continue;
    ++taken;
    const Json parsed = Json::parse(body);
    EXPECT_EQ(members->strings.at("k"), parsed["k"].get<std::string>()) << body;
    EXPECT_EQ(members->others.at("n"), parsed["n"]) << body;
  }
  EXPECT_GT(taken, 2000);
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
