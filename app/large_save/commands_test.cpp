/*
 * Runs the large-document commands by name through a bridge and compares their JSON replies with
 * the files on disk. Plain documents are registered straight in the session table, while those in
 * Utf16Bridge go through large_open, which gives UTF-16 files a working copy. A running save is
 * imitated by registering a SaveRecord by hand, and a crash by dropping a session without
 * discarding its journal. One test calls write_back_utf16 directly to make the conversion itself
 * fail.
 */
#include "app/large_save/commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/command_table.hpp"
#include "app/large_save/write_back.hpp"
#include "app/state/sessions.hpp"
#include "app/states.hpp"
#include "core/json/read.hpp"
#include "large/open_document.hpp"
#include "large/test_documents.hpp"
#include "large/test_files.hpp"
#include "platform/file_io.hpp"
#include "shell/app.hpp"
#include "shell/dispatcher.hpp"
#include "tests/support/command_bridge.hpp"
#include "tests/support/waiting.hpp"

namespace uvo {
namespace {

namespace fs = std::filesystem;

// The command bridge with the sessions at hand and replies read as JSON.
class SaveBridge : public testing_support::CommandBridge {
 public:
  SaveBridge() : CommandBridge(AppConfig{}) {}
  Sessions& sessions() { return *app().states().try_get<Sessions>(); }

  // The reply's JSON, and whether it was an error.
  std::pair<Json, bool> json(const std::string& name, const Json& args) {
    // A failed command answers with JSON as well, an object with rudi, message and detail, so the
    // body is parsed in both cases.
    Reply reply = call(name, args);
    return {Json::parse(reply.body), reply.kind == Reply::Kind::Error};
  }
};

// The session is indexed before it is registered, so tests using this need not wait as
// Utf16Bridge::open does.
uint64_t open_doc(SaveBridge& bridge, const fs::path& file, std::optional<fs::path> root) {
  return bridge.sessions().table.register_session(large::testing::open_indexed(file, std::move(root)));
}

TEST(LargeSaveCommands, SaveProgressAndRefusals) {
  large::testing::TempDir dir;
  const auto file = dir.write("doc.txt", "hello world\n");
  SaveBridge bridge;
  const uint64_t id = open_doc(bridge, file, std::nullopt);
  // Without edits the save has nothing to write and answers false, which is not an error.
  EXPECT_EQ(bridge.json("large_save", {{"id", id}}).first, false);
  // Holding this pointer keeps the old session alive past the save, so the reopened one cannot get
  // the same address and the comparison below means something.
  auto session = *bridge.sessions().find_session(id);
  ASSERT_TRUE(large::edit_range(*session, 0, 5, "HELLO", false));
  EXPECT_EQ(bridge.json("large_save", {{"id", id}, {"utf8", nullptr}}).first, true);
  EXPECT_EQ(*read_regular_file(file), "HELLO world\n");
  EXPECT_NE(*bridge.sessions().find_session(id), session) << "the id names the reopened session";
  // The record is gone once the save has returned, so progress answers null; a cancel without a
  // running save is accepted and does nothing.
  EXPECT_EQ(bridge.json("large_save_progress", {{"id", id}}).first, nullptr);
  EXPECT_EQ(bridge.json("large_save_cancel", {{"id", id}}).first, nullptr);

  // A registered save holds the document: a second one of any kind is refused.
  bridge.sessions().saves.try_register(id, std::make_shared<large::SaveRecord>());
  // No writer works on this record, so both counters still stand at zero.
  EXPECT_EQ(bridge.json("large_save_progress", {{"id", id}}).first,
            (Json{{"written", 0}, {"total", 0}}));
  const Json query{
      {"pattern", "o"}, {"caseSensitive", true}, {"regex", false}, {"wholeWord", false}};
  // The three commands share with_save_record, and the refusal comes before their writers run: the
  // file and the export target stay untouched.
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"large_save", {{"id", id}}},
           {"large_replace_all", {{"id", id}, {"query", query}, {"replacement", "0"}}},
           {"large_save_range",
            {{"id", id}, {"start", 0}, {"end", 1}, {"path", (dir.path() / "x").string()}}}}) {
    auto [reply, failed] = bridge.json(name, args);
    EXPECT_TRUE(failed) << name;
    EXPECT_EQ(reply["rudi"], "save.running") << name;
    EXPECT_EQ(reply["message"], "already saving") << name;
  }
  // Registered by hand, the record is not removed by any command. Left in place, it would have the
  // calls below refused as well.
  bridge.sessions().saves.remove(id);

  auto [count, failed] =
      bridge.json("large_replace_all", {{"id", id}, {"query", query}, {"replacement", "0"}});
  EXPECT_FALSE(failed) << count;
  EXPECT_EQ(count, 1) << "case-sensitive: HELLO has no o";
  EXPECT_EQ(*read_regular_file(file), "HELLO w0rld\n");
  // The target is the document's own file, and exporting a part of it there would destroy the
  // rest.
  auto [range, range_failed] = bridge.json(
      "large_save_range", {{"id", id}, {"start", 0}, {"end", 5}, {"path", file.string()}});
  EXPECT_TRUE(range_failed);
  EXPECT_EQ(range["rudi"], "save.sameFile");
  // An unknown id fails in find_session, before a record is registered.
  auto [missing, missing_failed] = bridge.json("large_save", {{"id", 999}});
  EXPECT_TRUE(missing_failed);
  EXPECT_EQ(missing["rudi"], "doc.notOpen");
}

TEST(LargeSaveCommands, RecoverAndDiscard) {
  large::testing::TempDir dir;
  const auto file = dir.write("doc.txt", "abc\n");
  const auto root = dir.path() / "sessions";
  SaveBridge bridge;
  // Makes the recovery commands look in the test's folder instead of the application's own.
  ASSERT_TRUE(bridge.sessions().set_session_root(root));
  fs::path folder;
  {
    auto session = large::testing::open_indexed(file, root);
    ASSERT_TRUE(large::document_status(*session).complete);
    ASSERT_TRUE(large::edit_range(*session, 3, 3, "d", false));
    folder = *large::journal_folder(*session);
  }  // left without discarding, as a crash leaves it
  // Nobody holds this folder, so it can be claimed; the command fails only afterwards, when no
  // listed journal matches it.
  auto [missing, missing_failed] =
      bridge.json("large_recover", {{"dir", (root / "nothing").string()}, {"force", false}});
  EXPECT_TRUE(missing_failed);
  EXPECT_EQ(
      missing,
      (Json{{"rudi", "recover.invalid"}, {"message", "journal not found"}, {"detail", nullptr}}));

  // The added slash checks that folders are compared as paths and not as strings.
  auto [info, failed] =
      bridge.json("large_recover", {{"dir", folder.string() + "/"}, {"force", false}});
  ASSERT_FALSE(failed) << info;
  EXPECT_EQ(info["path"], file.string());
  EXPECT_EQ(info["name"], "doc.txt");
  // The file's 4 bytes "abc\n" plus the "d" replayed from the journal make 5.
  EXPECT_EQ(info["size"], 5);
  EXPECT_EQ(info["lineEnding"], "\n");
  EXPECT_EQ(info["pending"], nullptr);
  auto session = *bridge.sessions().find_session(info["id"].get<uint64_t>());
  // The end lies beyond the 5 bytes of the text, and the range stops at the last one.
  EXPECT_EQ(*large::text_of_range(*session, 0, 100), "abcd\n");

  // This folder holds the session root and is no session folder itself. It must be refused, or the
  // document and every journal would be deleted with it.
  auto [refused, refused_failed] =
      bridge.json("large_discard_recovery", {{"dir", dir.path().string()}});
  EXPECT_TRUE(refused_failed);
  EXPECT_EQ(refused["rudi"], "recover.invalid");
  // The recovered document journals into the folder: it stays until the document is closed.
  EXPECT_EQ(bridge.json("large_discard_recovery", {{"dir", folder.string()}}).first["rudi"],
            "recover.inUse");
  EXPECT_TRUE(fs::exists(folder / "journal.uvo"));
  // Closing the document gives up its hold on the folder, so the same discard that was refused
  // above now goes through.
  bridge.json("large_close", {{"id", info["id"]}, {"discard", false}});
  EXPECT_EQ(bridge.json("large_discard_recovery", {{"dir", folder.string()}}).first, nullptr);
  EXPECT_FALSE(fs::exists(folder / "journal.uvo"));
}

// Documents opened from UTF-16 files go through working copies under the session root.
class Utf16Bridge : public SaveBridge {
 public:
  // The member dir exists by now, since members are initialised before the constructor's body
  // runs. The root lies inside it, which is why "Session" appears when a test lists the folder.
  Utf16Bridge() { sessions().set_session_root(dir.path() / "Session" / "large"); }
  large::testing::TempDir dir;

  uint64_t open(const fs::path& path) {
    auto [info, failed] = json("large_open", {{"path", path.string()}});
    EXPECT_FALSE(failed) << info;
    const uint64_t id = info["id"].get<uint64_t>();
    // large_open may answer before the document is indexed, so the status is polled until it
    // reports complete.
    EXPECT_TRUE(testing_support::eventually([&] { return json("large_status", {{"id", id}}).first["complete"] == true; }))
        << path << " was never indexed";
    return id;
  }
  // Start and end are equal, so the text is inserted and nothing is replaced.
  void edit(uint64_t id, uint64_t at, const std::string& text) {
    auto [reply, failed] =
        json("large_edit",
             {{"id", id}, {"start", at}, {"end", at}, {"text", text}, {"continues", false}});
    EXPECT_FALSE(failed) << reply;
  }
};

// Sorted because directory_iterator gives entries in no specified order.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LargeSaveCommands, Utf16OriginalsAreWrittenBackInTheirOwnEncoding) {
  // The texts contain zero bytes, so their lengths are given; without them the strings would end
  // at the first zero. The mark, "h", "é" and the line feed take 2 bytes each, 8 in all, and the
  // typed "X" makes 10.
  struct Case {
    const char* name;
    std::string bytes;  // "hé\n" in the file's encoding
    std::string saved;  // after "X" is typed at the start
  } cases[] = {
      {"le.txt", std::string("\xFF\xFEh\0\xE9\0\n\0", 8),
       std::string("\xFF\xFEX\0h\0\xE9\0\n\0", 10)},
      {"be.txt", std::string("\xFE\xFF\0h\0\xE9\0\n", 8),
       std::string("\xFE\xFF\0X\0h\0\xE9\0\n", 10)},
  };
  for (const Case& c : cases) {
    Utf16Bridge bridge;
    const auto file = bridge.dir.write(c.name, c.bytes);
    const uint64_t id = bridge.open(file);
    bridge.edit(id, 0, "X");
    auto [saved, failed] = bridge.json("large_save", {{"id", id}});
    ASSERT_FALSE(failed) << saved;
    EXPECT_EQ(saved, true);
    EXPECT_EQ(*read_regular_file(file), c.saved) << c.name;
    EXPECT_EQ(folder_names(bridge.dir.path()), (std::vector<std::string>{"Session", c.name}))
        << "no temporary file stays beside the original";
    // After a successful write-back the stamp describes the new file. A stale one would make the
    // next save take the editor's own write for another program's.
    const Utf16Source source = *bridge.sessions().working_copy(id);
    EXPECT_EQ(source.size, c.saved.size());
    EXPECT_FALSE(source.keep);
    // The record lies beside the working copy under the same name with .json. It holds the size of
    // the UTF-16 original, 10, not the 5 bytes that "Xhé\n" takes in the UTF-8 copy.
    auto record = source.working;
    record.replace_extension(".json");
    EXPECT_EQ(Json::parse(*read_regular_file(record))["size"], c.saved.size());

    // Another program writes the original: the next write-back leaves it alone and keeps the
    // edits in the working copy, also when a later save has nothing new to write.
    const std::string theirs("\xFF\xFEo\0k\0", 6);
    // These 6 bytes differ in size from the remembered 10, so the change is noticed even if both
    // writes got the same file time.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << theirs;
    bridge.edit(id, 0, "Y");
    // The first round saves "Y" into the working copy before the write-back is refused. In the
    // second the copy has nothing new, and only keep leads to another attempt and the same
    // refusal.
    for (int round = 0; round < 2; ++round) {
      auto [changed, refused] = bridge.json("large_save", {{"id", id}});
      ASSERT_TRUE(refused);
      EXPECT_EQ(changed, (Json{{"rudi", "save.changedOutside"},
                               {"message", "the file changed outside the editor"},
                               {"detail", file.string()}}));
      EXPECT_EQ(*read_regular_file(file), theirs);
      EXPECT_TRUE(bridge.sessions().working_copy(id)->keep);
      // The working copy is saved, but its text has not reached the original, so the document must
      // still count as modified.
      EXPECT_EQ(bridge.json("large_edit_state", {{"id", id}}).first["modified"], true);
    }
    // A deleted original is written anew.
    fs::remove(file);
    // The true answer comes from the write-back alone, as the working copy has nothing new. With
    // no file to compare the stamp with, the change check is passed over.
    EXPECT_EQ(bridge.json("large_save", {{"id", id}}).first, true);
    EXPECT_EQ(bridge.json("large_edit_state", {{"id", id}}).first["modified"], false);
    const std::string anew = *read_regular_file(file);
    // "X" and "Y" are both in it: 8 + 2 + 2 = 12 bytes. The first two are the byte order mark,
    // which shows that the file kept its byte order.
    EXPECT_EQ(anew.size(), c.saved.size() + 2);
    EXPECT_EQ(anew.substr(0, 2), c.saved.substr(0, 2));
  }
}

TEST(LargeSaveCommands, AFailedWriteBackLeavesTheOriginalAndIsTriedAgain) {
  large::testing::TempDir dir;
  // The literal is split because a hex escape takes in every hex digit that follows: written
  // together, "\xFEa" would be one escape too large for a char.
  const std::string original(
      "\xFF\xFE"
      "a\0",
      4);
  const auto file = dir.write("wide.txt", original);
  const auto working = dir.write("copy.txt", "abc");
  // The stamp is the file's real one, so the check for outside changes passes and the failure
  // comes from the conversion.
  const auto stamp = *stat_utf16_source(file);
  // The working copy cannot be read: the conversion fails after its temporary file was made.
  Utf16Source source{file, dir.path(), stamp.size, stamp.mtime, false, true, false};
  auto failed = write_back_utf16(source);
  ASSERT_FALSE(failed);
  EXPECT_STREQ(failed.error().rudi, "io");
  EXPECT_TRUE(source.keep);
  // The stamp must go on describing the untouched original, or the retry below would refuse it as
  // changed.
  EXPECT_EQ(source.size, 4u);
  EXPECT_EQ(*read_regular_file(file), original);
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"copy.txt", "wide.txt"}));

  // Only the working path is changed; keep and the stamp are carried over from the failed attempt,
  // as they are between two saves.
  source.working = working;
  ASSERT_TRUE(write_back_utf16(source));
  EXPECT_EQ(*read_regular_file(file), std::string("\xFF\xFE"
                                                  "a\0b\0c\0",
                                                  8));
  EXPECT_FALSE(source.keep);
  EXPECT_EQ(source.size, 8u);
}

TEST(LargeSaveCommands, RangesOfUtf16DocumentsAreExportedAsUtf16) {
  Utf16Bridge bridge;
  const auto file = bridge.dir.write("wide.txt", std::string("\xFF\xFE"
                                                             "a\0b\0c\0\n\0",
                                                             10));
  const uint64_t id = bridge.open(file);
  const auto target = bridge.dir.write("part.txt", "old");
  // The positions count in the UTF-8 text, where 1 to 3 is "bc". The export adds the mark and
  // writes two bytes for each letter, 6 in all, replacing the old content of part.txt.
  auto [done, failed] = bridge.json(
      "large_save_range", {{"id", id}, {"start", 1}, {"end", 3}, {"path", target.string()}});
  ASSERT_FALSE(failed) << done;
  EXPECT_EQ(*read_regular_file(target), std::string("\xFF\xFE"
                                                    "b\0c\0",
                                                    6));
  auto [same, refused] = bridge.json(
      "large_save_range", {{"id", id}, {"start", 0}, {"end", 3}, {"path", file.string()}});
  EXPECT_TRUE(refused);
  EXPECT_EQ(same["rudi"], "save.sameFile") << "the UTF-16 original is the document's own file";
}

TEST(LargeSaveCommands, EditsWaitForARangeSave) {
  Utf16Bridge bridge;
  const uint64_t id = bridge.open(bridge.dir.write("doc.txt", "abc\n"));
  // Stands for a range save that has not ended. The edit is refused with an error, not queued, so
  // the caller has to send it again.
  ASSERT_TRUE(bridge.sessions().saves.try_register(id, std::make_shared<large::SaveRecord>()));
  auto [reply, refused] = bridge.json(
      "large_edit", {{"id", id}, {"start", 0}, {"end", 0}, {"text", "x"}, {"continues", false}});
  EXPECT_TRUE(refused);
  EXPECT_EQ(reply["rudi"], "edit.saving");
}

TEST(LargeSaveCommands, SqlStructure) {
  large::testing::TempDir dir;
  const auto file =
      dir.write("dump.sql", "CREATE TABLE t (\n  a int\n);\nINSERT INTO t VALUES (1);\n");
  SaveBridge bridge;
  const uint64_t id = open_doc(bridge, file, std::nullopt);
  auto [tables, failed] = bridge.json("large_sql_structure", {{"id", id}});
  ASSERT_FALSE(failed) << tables;
  // The CREATE statement takes 17 + 8 + 3 = 28 bytes with its line feeds, so the INSERT starts at
  // 28. It is 25 bytes long, which puts the end at 53, before the last line feed.
  EXPECT_EQ(tables, Json::parse(R"([{"name":"t","start":0,"create":0,"firstInsert":28,)"
                                R"("end":53,"inserts":1}])"));
}

}  // namespace
}  // namespace uvo
