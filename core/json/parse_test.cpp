/*
 * Tests the JSON readers at their limits and the repeat finder they rely on. The parsing tests
 * cover refused input, nesting depth, error positions and repeated keys, with objects on both
 * sides of the size where the builder changes its search. The finder is then driven directly, with
 * its normal hash and with one that gives the same result for all keys, and last through a parsed
 * object holding a real hash collision.
 */
#include "core/json/parse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json/dump.hpp"
#include "core/json/repeat_finder.hpp"

namespace uvo {
namespace {

// Arrays nested to exactly `depth` levels: 2 gives "[[]]", and 0 gives an empty text, which is not
// JSON.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseJson, RefusesWhatTheReaderCannotHoldWithoutThrowing) {
  struct Case {
    std::string text, part;  // part: a piece of the failure text
  };
  // The limit is tried one level over (513) and far over (100,000), the second inside an object
  // with a member still to come.
  const Case cases[] = {
      {"[1e400]", "number overflow"},
      {"{\"paths\":[-1e400]}", "number overflow"},
      {nested(kMaxJsonDepth + 1), "nesting deeper than 512"},
      {"{\"a\":" + nested(100000) + ",\"b\":1}", "nesting deeper than 512"},
      {"", "parse error"},
      {"[1] x", "parse error"},
      {"{\"a\":1,}", "parse error"},
      {"\"\xff\"", "parse error"},  // not UTF-8
  };
  for (const auto& c : cases) {
    auto ordered = parse_json(c.text);
    // Only the first 40 characters are printed, since one case holds 200,000 brackets.
    ASSERT_FALSE(ordered) << c.text.substr(0, 40);
    EXPECT_NE(ordered.error().what.find(c.part), std::string::npos) << ordered.error().what;
    EXPECT_FALSE(parse_json_unordered(c.text)) << c.text.substr(0, 40);
  }
}

TEST(ParseJson, ReportsWhereTheReaderStopped) {
  auto r = parse_json("{\"a\":\n 1e400}");
  ASSERT_FALSE(r);
  // Positions count from 1 and the newline counts as a byte, so 1e400 fills bytes 8 to 12 and the
  // reader stops at its last digit.
  EXPECT_EQ(r.error().byte, 12u);
  EXPECT_EQ(r.error().message(), "number overflow parsing '1e400'");
}

TEST(ParseJson, TakesTheDeepestAllowedNesting) {
  auto r = parse_json(nested(kMaxJsonDepth));
  ASSERT_TRUE(r) << r.error().what;
  // Writing the value back shows that all 512 levels were kept, not just accepted.
  EXPECT_EQ(dump_json(*r), nested(kMaxJsonDepth));
}

TEST(ParseJson, RepeatedKeysKeepTheFirstPlaceAndTheLastValue) {
  // Below and above the size from which an index finds the repeats.
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // These repeats land at places 40 and 41, far past the 16 keys searched directly, so they are
  // resolved when the object closes. The loop's trailing comma is what lets them follow.
  many += "\"k3\":\"again\",\"k30\":{\"x\":[1,{\"y\":null}]}}";
  auto big = parse_json(many);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 40u);
  EXPECT_EQ(big->begin().key(), "k0");
  EXPECT_EQ((*big)["k3"], "again");
  EXPECT_EQ(std::next(big->begin(), 3).key(), "k3");
  EXPECT_EQ(dump_json((*big)["k30"]), R"({"x":[1,{"y":null}]})");

  // Three times over, and large objects one after another at one depth: each keeps its own keys.
  std::string pair = "[" + many.substr(0, many.size() - 1) + ",\"k5\":\"second\",\"k5\":\"third\"}," + many + "]";
  auto both = parse_json(pair);
  ASSERT_TRUE(both);
  for (const auto& object : *both) {
    EXPECT_EQ(object.size(), 40u);
    EXPECT_EQ(std::next(object.begin(), 39).key(), "k39");
  }
  EXPECT_EQ((*both)[0]["k5"], "third");
  EXPECT_EQ(std::next((*both)[0].begin(), 5).key(), "k5");
  // A value of 5 here shows that neither members nor repeats of the first object leaked into the
  // second.
  EXPECT_EQ((*both)[1]["k5"], 5);

  // Three keys stay under the direct search's limit, so the repeated b is found as it is read and
  // overwrites 1 in place.
  auto small = parse_json(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(small);
  EXPECT_EQ(dump_json(*small), R"({"b":3,"a":2})");
  auto unordered = parse_json_unordered(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(unordered);
  // The unordered type sorts its keys, so a comes first whatever the input order.
  EXPECT_EQ(dump_json(*unordered), R"({"a":2,"b":3})");
}

TEST(ParseJson, StrictReadingRefusesRepeatedKeys) {
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_TRUE(parse_json_strict(many + "\"last\":{\"k1\":1}}"));  // the same key in another object
  // With 40 keys before it, the repeat is noticed only when the object closes; the next case is
  // caught at the key itself.
  EXPECT_FALSE(parse_json_strict(many + "\"k30\":1}"));
  EXPECT_FALSE(parse_json_strict(R"({"b":1,"a":{"x":1,"x":2}})"));
  // The depth limit ends this at the 513th bracket, before the missing closing brackets matter.
  EXPECT_FALSE(parse_json_strict(std::string(1000, '[')));
}

TEST(ParseJson, FindsAKeyGivenTwiceInOneMember) {
  struct Case {
    std::string text;
    std::optional<std::string> repeated;
  };
  // Only the direct keys of an object that the root names "spec" count. Keys deeper inside it, in
  // a sibling or at the root may repeat freely, and a second "spec" starts with no keys seen.
  // Broken text or excess depth before a repeat gives none.
  const Case cases[] = {
      {R"({"spec":{"php":"a","php":"b"}})", "php"},
      {R"({"x":1,"spec":{"a":1,"b":{"a":2},"c":[{"b":1}],"b":3},"y":2})", "b"},
      {R"({"spec":{"a":1},"spec":{"b":1,"b":2}})", "b"},
      {R"({"spec":{"a":1,"b":2},"other":{"a":1,"a":2},"a":1,"a":2})", std::nullopt},
      {R"({"spec":{"a":{"x":1,"x":2}}})", std::nullopt},
      {R"({"spec":["a","a"]})", std::nullopt},
      {R"([{"spec":{"a":1,"a":2}}])", std::nullopt},
      {R"({"other":{"spec":{"a":1,"a":2}}})", std::nullopt},
      {R"({"spec":{"a":1,)", std::nullopt},
      {std::string(1000, '[') + R"({"spec":{"a":1,"a":2}})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(repeated_key_in_member(c.text, "spec"), c.repeated) << c.text;
}

TEST(ParseJson, ReadsEveryKindOfValue) {
  // The value of u is 2^64 - 1, too large for a signed 64-bit integer, so it must be kept as
  // unsigned to print unchanged.
  const std::string text = R"({"s":"\u00e9\n","i":-3,"u":18446744073709551615,"f":1.5,"t":true,"n":null,"a":[[],{}]})";
  auto r = parse_json(text);
  ASSERT_TRUE(r);
  EXPECT_EQ(dump_json(*r), R"({"s":"é\n","i":-3,"u":18446744073709551615,"f":1.5,"t":true,"n":null,"a":[[],{}]})");
  EXPECT_TRUE((*r)["u"].is_number_unsigned());
}

// Every key given one hash: what crafted keys would make of the whole object.
struct OneHash {
  uint32_t operator()(std::string_view) const { return 7; }
};

using Pairs = std::vector<std::pair<size_t, size_t>>;

// The (first, later) places of each repeat, in the order they are reported, and how many keys
// were read to find them.
template <class Finder>
std::pair<Pairs, size_t> repeats_of(const std::vector<std::string>& keys) {
  Finder finder;
  // A key's place is its index in `keys`, which lets the callback below look the text up again.
  for (size_t i = 0; i < keys.size(); ++i) finder.add(keys[i], i);
  Pairs found;
  size_t reads = 0;
  finder.each_repeat(
      [&](size_t place) -> std::string_view {
        ++reads;
        return keys[place];
      },
      [&](size_t first, size_t later) { found.emplace_back(first, later); });
  // Ordering by later place gives one sequence to compare, whichever hash the finder used.
  std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.second < b.second; });
  return {found, reads};
}

TEST(RepeatFinder, FindsEachRepeatAgainstTheKeysFirstPlaceWhateverTheHashes) {
  struct Case {
    std::vector<std::string> keys;
    Pairs repeats;  // by later place
  };
  std::vector<std::string> long_run;  // past the run compared pairwise
  // Twelve keys cycle through k0 to k4, so places 5 to 11 are seven repeats. Place 10 must be
  // reported against 0, not against the nearer 5.
  for (int i = 0; i < 12; ++i) long_run.push_back("k" + std::to_string(i % 5));
  const Case cases[] = {
      {{"a", "b", "c"}, {}},
      {{"a", "b", "a", "c", "b", "a"}, {{0, 2}, {1, 4}, {0, 5}}},
      {{"", "x", "", ""}, {{0, 2}, {0, 3}}},
      {long_run, {{0, 5}, {1, 6}, {2, 7}, {3, 8}, {4, 9}, {0, 10}, {1, 11}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repeats_of<RepeatFinder<>>(c.keys).first, c.repeats);
    EXPECT_EQ(repeats_of<RepeatFinder<OneHash>>(c.keys).first, c.repeats);
  }
}

TEST(RepeatFinder, KeysOfOneHashAreSortedNotComparedInPairs) {
  std::vector<std::string> keys;
  // 7919 shares no factor with 20,000, so the products modulo 20,000 visit each number once:
  // 20,000 distinct keys in scattered order.
  for (int i = 0; i < 20000; ++i) keys.push_back("key-" + std::to_string(i * 7919 % 20000));
  // i * 37 runs up to 3,663 without repeating, so each of these keys matches exactly one earlier
  // key and 100 repeats are expected.
  for (int i = 0; i < 100; ++i) keys.push_back("key-" + std::to_string(i * 37));
  auto [found, reads] = repeats_of<RepeatFinder<OneHash>>(keys);
  ASSERT_EQ(found.size(), 100u);
  for (size_t i = 0; i < found.size(); ++i) EXPECT_EQ(keys[found[i].first], keys[found[i].second]);
  // A sort reads a key about 2 log2(n) times (n = 20,100: about 29); pairs would read 400 million.
  EXPECT_LT(reads, keys.size() * 64) << reads << " reads of " << keys.size() << " keys";
}

TEST(RepeatFinder, KeysWhoseHashesCollideStayApartInAParsedObject) {
  // Two keys of one 32-bit hash, found by trying (about 80,000 keys on average).
  std::unordered_map<uint32_t, std::string> seen;
  std::string a, b;
  for (int i = 0; a.empty(); ++i) {
    std::string key = "c" + std::to_string(i);
    // emplace leaves an existing entry alone, so on a collision `at` still holds the earlier key:
    // a gets that one, b the new one, and a non-empty a ends the loop.
    auto [at, fresh] = seen.emplace(KeyHash32{}(key), key);
    if (!fresh) a = at->second, b = key;
  }
  std::string text = "{\"" + a + "\":1,";
  // The fillers bring the object to 23 members, enough for repeats to be found by hash. They begin
  // with k, so none can equal a or b.
  for (int i = 0; i < 20; ++i) text += "\"k" + std::to_string(i) + "\":0,";
  text += "\"" + b + "\":2,\"" + a + "\":3}";
  auto parsed = parse_json(text);
  ASSERT_TRUE(parsed) << parsed.error().what;
  // Of 23 members only the second a is a repeat: a keeps the first place with value 3, and b,
  // though its hash is the same, stays a key of its own.
  EXPECT_EQ(parsed->size(), 22u);
  EXPECT_EQ(parsed->begin().key(), a);
  EXPECT_EQ((*parsed)[a], 3);
  EXPECT_EQ((*parsed)[b], 2);
  EXPECT_FALSE(parse_json_strict(text));
}

}  // namespace
}  // namespace uvo
