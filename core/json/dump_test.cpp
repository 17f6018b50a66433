/*
 * Checks that strings of arbitrary bytes survive writing and reading. Random names go through both
 * layouts and back, then fixed cases pin the exact text the writer gives and the exact bytes the
 * reader takes or refuses. The writer and parse_json are tested against each other, so a change to
 * the escape on one side alone fails here.
 */
#include "core/json/dump.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"

namespace uvo {
namespace {

using Json = nlohmann::ordered_json;

// Bytes as file names come: mostly ASCII, with valid sequences, stray high bytes and cut ones.
std::string random_name(std::mt19937& random) {
  // The NUL is built by length, since the literal "\0" would make an empty string. A backslash,
  // "u" and "dce9" in a row spell the escape as plain text, which must come back as letters.
  static const std::string pieces[] = {"a", "/", ".", "\"", "\\", "\n", std::string(1, '\0'), "\xC3\xA9",
                                       "\xE2\x9C\x93", "\xF0\x9F\x98\x80", "\xE9", "\xFF", "\xC3", "\xED\xB3\xA9",
                                       "\xE2\x82", "\xC0\xAF", "\xF4\x90\x80\x80", "u", "dce9"};
  // The upper bound is inclusive: with 19 pieces the draw is 0 to 39, and the 21 values past the
  // pieces each add one random byte.
  std::uniform_int_distribution<size_t> piece(0, std::size(pieces) + 20), length(0, 12), byte(0, 255);
  std::string out;
  for (size_t n = length(random); n > 0; --n) {
    size_t p = piece(random);
    if (p < std::size(pieces)) out += pieces[p];
    else out += static_cast<char>(byte(random));
  }
  return out;
}

TEST(JsonBytes, AnyBytesComeBackExactlyThroughTheWriterAndTheReader) {
  // A fixed seed repeats the same names on every run, so a failure can be reproduced.
  std::mt19937 random(56);
  for (int round = 0; round < 3000; ++round) {
    std::string name = random_name(random), key = random_name(random);
    Json value = {{"path", name}, {"list", {name, 1, nullptr}}, {key, true}};
    for (const std::string& text : {dump_json(value), dump_json_pretty(value)}) {
      auto back = parse_json(text);
      ASSERT_TRUE(back) << text << ": " << back.error().what;
      ASSERT_EQ((*back)["path"].get<std::string>(), name) << text;
      ASSERT_EQ((*back)["list"][0].get<std::string>(), name) << text;
      ASSERT_TRUE(back->contains(key)) << text;
    }
    // For a valid name dump_json takes the library's path, so this also holds the hand-written
    // escaping to the library's.
    std::string fast;
    append_json_string(fast, name);
    ASSERT_EQ(fast, dump_json(Json(name)));
  }
}

TEST(JsonBytes, ValidTextIsWrittenAsItStandsAndOtherBytesAsLoneSurrogates) {
  struct Case {
    std::string bytes, json;
  };
  const Case cases[] = {
      {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80.txt", "\"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80.txt\""},
      {"caf\xE9.txt", "\"caf\\udce9.txt\""},
      {"\xC3", "\"\\udcc3\""},                               // a cut sequence
      {"\xED\xB3\xA9", "\"\\udced\\udcb3\\udca9\""},         // a surrogate's own bytes are not UTF-8
      {"a\"\\\n\x01", "\"a\\\"\\\\\\n\\u0001\""},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_json(Json(c.bytes)), c.json) << c.bytes;
  // The stray byte forces the fallback writer, so this pins its indentation, its colon spacing and
  // the unbroken empty array.
  EXPECT_EQ(dump_json_pretty(Json{{"a", "\xE9"}, {"b", Json::array()}}), "{\n  \"a\": \"\\udce9\",\n  \"b\": []\n}");
  EXPECT_EQ(dump_json(Json{{"\xE9", {1.5, "x"}}}), "{\"\\udce9\":[1.5,\"x\"]}");
}

TEST(JsonBytes, TheReaderTakesALoneSurrogateOfAByteAndNoOther) {
  struct Case {
    std::string json;
    std::optional<std::string> bytes;  // none: refused
  };
  // In the pair case, dce9 follows the lead d83d and is no byte: 0x10000 + 0x3d * 0x400 + 0xe9 =
  // U+1F4E9, four bytes in UTF-8.
  const Case cases[] = {
      {"\"caf\\udce9\"", "caf\xE9"},
      {"\"\\uDCE9\\udc80\"", "\xE9\x80"},
      {"\"\\ud83d\\udce9\"", "\xF0\x9F\x93\xA9"},  // a pair is one character
      {"\"\\u0000\\udce9\\u0000\"", std::string("\0\xE9\0", 3)},
      {"\"\\\\udce9\"", "\\udce9"},                // an escaped backslash, then letters
      {"[\"\\\"\\udce9\"]", "\"\xE9"},
      {"\"\\udc41\"", std::nullopt},              // would be ASCII: never written
      {"\"\\udce9\\ud800\"", std::nullopt},
      {"\"\\ud800\"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.json);
    if (!c.bytes) {
      EXPECT_FALSE(parsed) << c.json;
      continue;
    }
    ASSERT_TRUE(parsed) << c.json << ": " << parsed.error().what;
    // One case wraps its string in an array, so the string is taken out before comparing.
    const Json& v = parsed->is_array() ? (*parsed)[0] : *parsed;
    EXPECT_EQ(v.get<std::string>(), *c.bytes) << c.json;
  }
  auto keyed = parse_json_strict("{\"\\udce9\":1,\"\\udce9\":2}");
  ASSERT_FALSE(keyed);
  // The repeated key is handed back as the raw byte, not as the escape it was written with.
  EXPECT_EQ(repeated_key_in_member("{\"m\":{\"\\udce9\":1,\"\\udce9\":2}}", "m"), "\xE9");
}

}  // namespace
}  // namespace uvo
