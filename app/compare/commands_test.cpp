/*
 * Drives the compare and diff commands by name through a bridge and checks the JSON that comes
 * back. A folder or large compare replies with a job id and sends its results on the channel given
 * in the call, while a diff command puts its whole result in the reply. Each test builds its own
 * bridge, and the job ids it expects count from 1 there, so the order of compare calls within a
 * test matters.
 */
#include "app/compare/commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/diff/text_diff.hpp"
#include "core/json/dump.hpp"
#include "tests/support/command_bridge.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {

namespace fs = std::filesystem;
using Bridge = testing_support::CommandBridge;

struct Scratch {
  testing_support::TempDir temp;
  // A reference initialised from `temp`, so `temp` has to stay declared before it: members are
  // initialised in the order of declaration.
  const fs::path& dir = temp.path();
  // Writes the file and answers its full path, so a call can create its input right in its
  // argument list.
  std::string file(const std::string& rel, const std::string& bytes) const {
    temp.write(rel, bytes);
    return (dir / rel).string();
  }
};

// Parsing undoes the JSON quoting, so a text reply can be compared with plain text. Checks on the
// exact wire form use `r.body` itself.
Json body(const Reply& r) {
  return Json::parse(r.body);
}

TEST(CompareCommands, FolderAndLargeJobsOverTheBridge) {
  Bridge bridge;
  Scratch s;
  s.file("L/same.txt", "s");
  s.file("L/changed.txt", "aaaa");
  s.file("R/same.txt", "s");
  s.file("R/changed.txt", "bbbb");
  s.file("R/added/x", "x");
  Reply first = bridge.call("compare_folders", {{"left", (s.dir / "L").string()},
                                                {"right", (s.dir / "R").string()},
                                                {"skip", Json::array()},
                                                {"channel", 7}});
  ASSERT_EQ(first.kind, Reply::Kind::Json) << first.body;
  // The reply is the bare job id; the entries follow on channel 7.
  EXPECT_EQ(first.body, "1");
  auto events = bridge.channel(7, 1);
  ASSERT_EQ(events.size(), 1u);
  // Comparing the dumped text pins the order of keys and entries too. changed.txt has 4 bytes on
  // both sides, so its size alone cannot tell that it differs. A folder found on one side is a
  // single entry with null sizes: added/x is not listed.
  EXPECT_EQ(
      events[0].dump(),
      R"({"kind":"folders","entries":[)"
      R"({"rel":"added","isDir":true,"kind":"right","leftSize":null,"rightSize":null},)"
      R"({"rel":"changed.txt","isDir":false,"kind":"different","leftSize":4,"rightSize":4},)"
      R"({"rel":"same.txt","isDir":false,"kind":"same","leftSize":1,"rightSize":1}],"cancelled":false})");

  // The second lines differ only in case (y and Y), so `identical` can be true only if the option
  // reaches the compare.
  Reply large = bridge.call("compare_large", {{"left", s.file("a", "x\ny\n")},
                                              {"right", s.file("b", "x\nY\n")},
                                              {"options", {{"ignoreCase", true}}},
                                              {"channel", 8}});
  EXPECT_EQ(large.body, "2");
  // Waits for three messages, so that back() is the closing result and not an earlier message of
  // the job.
  auto final_event = bridge.channel(8, 3).back();
  EXPECT_EQ(final_event["kind"], "large");
  EXPECT_EQ(final_event["identical"], true);

  // Cancelling twice, or an unknown id, answers null.
  for (int id : {2, 2, 99}) EXPECT_EQ(bridge.call("compare_cancel", {{"id", id}}).body, "null");
}

TEST(CompareCommands, RefusalsBeforeAnyJobStarts) {
  Bridge bridge;
  // compare_folders looks up the session of a server side before it takes a job id, so a missing
  // connection is an error reply and no job exists.
  Reply offline = bridge.call(
      "compare_folders",
      {{"left", "/tmp"}, {"right", "ssh://srv1/var/www"}, {"skip", Json::array()}, {"channel", 3}});
  ASSERT_EQ(offline.kind, Reply::Kind::Error);
  EXPECT_EQ(body(offline).dump(),
            R"({"rudi":"ssh.offline","message":"not connected: srv1","detail":"srv1"})");
  // The short wait is given because nothing should arrive, so the wait runs to its end.
  EXPECT_TRUE(bridge.channel(3, 1, std::chrono::milliseconds(50)).empty());

  // A string where a list belongs is refused while the arguments are read; compare_folders itself
  // does not run.
  Reply bad_skip =
      bridge.call("compare_folders",
                  {{"left", "/a"}, {"right", "/b"}, {"skip", "node_modules"}, {"channel", 3}});
  EXPECT_EQ(bad_skip.kind, Reply::Kind::Error);
  EXPECT_NE(bad_skip.body.find("invalid args `skip`"), std::string::npos);

  Reply bad_options = bridge.call("diff_hunks", {{"old", ""}, {"new", ""}, {"options", 3}});
  EXPECT_NE(bad_options.body.find("struct DiffOptions"), std::string::npos);

  // The first job after a refusal still gets id 1.
  Reply started = bridge.call("compare_large", {{"left", "/nonexistent-a"},
                                                {"right", "/nonexistent-b"},
                                                {"options", nullptr},
                                                {"channel", 4}});
  EXPECT_EQ(started.body, "1");
  // Missing files do not fail the call: the compare runs in the background after the id is given
  // out, so the fault arrives as a message on the channel.
  EXPECT_EQ(bridge.channel(4, 1)[0]["kind"], "error");
}

TEST(DiffCommands, ReplyShapes) {
  Bridge bridge;
  Reply unified = bridge.call("diff_unified",
                              {{"old", "a\n"}, {"new", "b\n"}, {"oldName", "x"}, {"newName", "y"}});
  EXPECT_EQ(body(unified), "--- x\n+++ y\n@@ -1 +1 @@\n-a\n+b\n");
  Reply hunks =
      bridge.call("diff_hunks", {{"old", ""}, {"new", "1\n2\n3\n"}, {"options", nullptr}});
  // A hunk is [old start, old count, new start, new count], with lines counted from 0: nothing at
  // 0 on the old side, three lines from 0 on the new.
  EXPECT_EQ(hunks.body, "[[0,0,0,3]]");
  Reply no_options = bridge.call("diff_hunks", {{"old", "a "}, {"new", "a"}});
  // Leaving `options` out works like null: the defaults apply, and under them a trailing space
  // makes the line differ.
  EXPECT_EQ(no_options.body, "[[0,1,0,1]]");
  Reply words =
      bridge.call("diff_words",
                  {{"pairs", Json::array({Json::array({"a b", "a c"}), Json::array({"x", "x"})})}});
  // Each pair gives [old ranges, new ranges], end exclusive: in "a b" and "a c" the last character
  // is [2,3]. Equal texts give two empty lists, so the output keeps one item per input pair.
  EXPECT_EQ(words.body, "[[[[2,3]],[[2,3]]],[[],[]]]");
  EXPECT_EQ(bridge.call("diff_words", {{"pairs", Json::array()}}).body, "[]");
  Reply bad_pair = bridge.call("diff_words", {{"pairs", Json::array({Json::array({"x"})})}});
  EXPECT_EQ(bad_pair.kind, Reply::Kind::Error);
}

TEST(DiffCommands, BigTextsTakeTheQuickRoadWithTheSameAnswers) {
  Bridge bridge;
  // Mixes characters JSON has to escape (quote, backslash, tab, \x01) with two-byte and four-byte
  // UTF-8.
  const std::string old_text = "keep\n\"quoted\" \\ tab\t\x01é😀\nold\r\n",
                    new_text = "keep\n\"quoted\" \\ tab\t\x01é😀\nnew \x7f\r\n";
  Reply unified = bridge.call(
      "diff_unified", {{"old", old_text}, {"new", new_text}, {"oldName", "a/é"}, {"newName", "b"}});
  // quick_unified appends the string without building a tree, so its escaping must match dump_json
  // byte for byte.
  EXPECT_EQ(unified.body, dump_json(Json(diff::unified_diff(old_text, new_text, "a/é", "b"))));
  // Escapes of the body's own (a surrogate pair, "\/") are read as the general parser reads them.
  Reply escaped = bridge.call(
      "diff_unified",
      Payload::json(R"({"old":"\ud83d\ude00\/\n","new":"b\n","oldName":"x","newName":"y"})"));
  EXPECT_EQ(body(escaped), "--- x\n+++ y\n@@ -1 +1 @@\n-😀/\n+b\n");
  Reply hunks = bridge.call(
      "diff_hunks", {{"old", "a\nb\n"}, {"new", "a\nB\n"}, {"options", {{"ignoreCase", true}}}});
  // With case ignored, B equals b, so the answer must be that of two equal texts.
  EXPECT_EQ(hunks.body, bridge.call("diff_hunks", {{"old", "a\nb\n"}, {"new", "a\nb\n"}}).body);

  // Bodies the quick reader does not take get the general road's words.
  struct Case {
    const char* command;
    std::string body;
    // A fragment to be found in the error body, not the whole message.
    std::string says;
  };
  // Each body leaves the quick road at another point: a missing name, a number where a text
  // belongs, JSON cut short, `options` held among the strings, and `options` that does not read as
  // DiffOptions. In all but the cut-short one the body is rebuilt from the members already read,
  // so the wording also checks that rebuild.
  const std::vector<Case> cases = {
      {"diff_unified", R"({"old":"a","new":"b","oldName":"x"})", "missing required key newName"},
      {"diff_unified", R"({"old":3,"new":"b","oldName":"x","newName":"y"})", "invalid args `old`"},
      {"diff_unified", R"({"old":"a")", "parse error"},
      {"diff_hunks", R"({"old":"a","new":"b","options":"x"})", "invalid args `options`"},
      {"diff_hunks", R"({"old":"a","new":"b","options":3})", "struct DiffOptions"},
  };
  for (const auto& c : cases) {
    Reply r = bridge.call(c.command, Payload::json(c.body));
    EXPECT_EQ(r.kind, Reply::Kind::Error) << c.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << c.body << " -> " << r.body;
  }

  // An array of a million short strings where a text belongs: read in one pass (the reader once
  // searched the rest of the body for a backslash at every string) and refused in words.
  std::string many = "[";
  for (int i = 0; i < 1000000; ++i) many += i ? ",\"a\"" : "\"a\"";
  many += "]";
  for (const char* command : {"diff_hunks", "diff_unified"}) {
    std::string big = R"({"old":)" + many + R"(,"new":"b","oldName":"x","newName":"y"})";
    Reply r = bridge.call(command, Payload::json(std::move(big)));
    EXPECT_EQ(r.kind, Reply::Kind::Error) << command;
    EXPECT_NE(r.body.find("invalid args `old`"), std::string::npos) << command << " -> " << r.body.substr(0, 200);
  }
}

}  // namespace
}  // namespace uvo
