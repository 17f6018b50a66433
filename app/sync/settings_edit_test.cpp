/*
 * Compares complete result texts, so that a stray blank, comma or lost comment fails as surely as
 * a wrong value. The edits run from a table of before and after texts; refusal of unreadable text
 * and the two JSON layouts have tests of their own.
 */
#include <gtest/gtest.h>

#include "app/sync/settings_edit.hpp"

namespace uvo::sync {
namespace {

// `set` makes a live record and `gone` a tombstone. The 1 and the "d" are the same throughout,
// since the edit looks only at the id, the deleted flag and the data.
Record set(std::string id, nlohmann::json data) { return Record{"setting", std::move(id), 1, "d", false, std::move(data)}; }
Record gone(std::string id) { return Record{"setting", std::move(id), 1, "d", true, nullptr}; }

struct EditCase {
  const char* what;
  std::string before;
  std::vector<Record> records;
  std::string after;
};

TEST(SettingsEdit, EditsMembersInPlace) {
  // The rows cover a member alone on its line or sharing it, duplicate names, and each place where
  // a comma may have to go. In the last row "b" exists only inside the value of "a", so the
  // tombstone must leave the text alone: only top-level members count.
  const EditCase cases[] = {
      {"insert into the empty text", "{\n}\n", {set("a", 1)}, "{\n  \"a\": 1\n}\n"},
      {"delete a lone member with its comment", "{\n  \"a\": 1, // one\n  \"b\": 2\n}\n", {gone("a")}, "{\n  \"b\": 2\n}\n"},
      {"delete one of a shared line", "{ \"a\": 1,  \"b\": 2 }", {gone("a")}, "{ \"b\": 2 }"},
      {"delete every member of the name", "{\n  \"a\": 1,\n  \"a\": 2,\n  \"b\": 3\n}", {gone("a")}, "{\n  \"b\": 3\n}"},
      {"replace only the last of the name", "{\n  \"a\": 1,\n  \"a\": 2\n}", {set("a", 5)}, "{\n  \"a\": 1,\n  \"a\": 5\n}"},
      {"replacing keeps a comment after", "{\n  \"a\": 1 // note\n}", {set("a", true)}, "{\n  \"a\": true // note\n}"},
      {"comma goes before a comment", "{\n  \"a\": 1 // note\n}", {set("b", 2)}, "{\n  \"a\": 1, // note\n  \"b\": 2\n}"},
      {"no second comma", "{\n  \"a\": 1,\n}", {set("b", 2)}, "{\n  \"a\": 1,\n  \"b\": 2\n}"},
      {"comma above a comment line", "{\n  \"a\": 1\n  // last\n}", {set("b", 2)},
       "{\n  \"a\": 1,\n  // last\n  \"b\": 2\n}"},
      {"a flat list on one line", "{\n}\n", {set("l", nlohmann::json::array({"x", "y"}))}, "{\n  \"l\": [\"x\", \"y\"]\n}\n"},
      {"a list with an object over lines", "{\n}\n", {set("l", nlohmann::json::parse(R"([{"k":1}])"))},
       "{\n  \"l\": [\n    {\n      \"k\": 1\n    }\n  ]\n}\n"},
      {"a shared line's value only", "{ \"a\": 1, \"b\": 2 }", {set("a", "z")}, "{ \"a\": \"z\", \"b\": 2 }"},
      {"a tombstone for an absent name", "{\n  \"a\": {\"b\": 1}\n}", {gone("b")}, "{\n  \"a\": {\"b\": 1}\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(edit_settings_text(c.before, c.records), c.after) << c.what;
}

TEST(SettingsEdit, AnUnreadableTextDropsTheWholeEdit) {
  // Valid JSON, but not an object, so there are no members to edit.
  EXPECT_EQ(edit_settings_text("[1]", {set("a", 1)}), std::nullopt);
  // The object breaks off before its value. The result must be nullopt, not the text with some
  // records applied.
  EXPECT_EQ(edit_settings_text("{ \"a\": ", {set("a", 1), set("b", 2)}), std::nullopt);
}

TEST(SettingsEdit, PrettyAndCompactText) {
  // The keys are given as b, a, c and come out sorted, because nlohmann::json keeps object members
  // in key order. The control character must stay escaped, and the empty containers must not be
  // spread over lines.
  auto v = nlohmann::json::parse(R"({"b":[1,{}],"a":"\u0001x","c":[]})");
  EXPECT_EQ(pretty_json_text(v), "{\n  \"a\": \"\\u0001x\",\n  \"b\": [\n    1,\n    {}\n  ],\n  \"c\": []\n}");
  EXPECT_EQ(compact_json_text(v), "{\"a\":\"\\u0001x\",\"b\":[1,{}],\"c\":[]}");
}

}  // namespace
}  // namespace uvo::sync
