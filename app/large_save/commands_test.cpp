#include "app/large_save/commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/command_table.hpp"
#include "app/state/sessions.hpp"
#include "app/states.hpp"
#include "core/json/read.hpp"
#include "large/open_document.hpp"
#include "large/test_files.hpp"
#include "platform/file_io.hpp"
#include "shell/app.hpp"
#include "shell/dispatcher.hpp"
#include "tests/support/command_bridge.hpp"

namespace uvo {
namespace {

namespace fs = std::filesystem;

// The command bridge with the sessions at hand and replies read as JSON.
class Bridge : public testing_support::CommandBridge {
 public:
  Bridge() : CommandBridge(AppConfig{}) {}
  Sessions& sessions() { return *app().states().try_get<Sessions>(); }

  // The reply's JSON, and whether it was an error.
  std::pair<Json, bool> json(const std::string& name, const Json& args) {
    Reply reply = call(name, args);
    return {Json::parse(reply.body), reply.kind == Reply::Kind::Error};
  }
};

uint64_t open_doc(Bridge& bridge, const fs::path& file, std::optional<fs::path> root) {
  auto session = *large::open_document(file, std::move(root));
  for (int i = 0; i < 2000 && !large::document_status(*session).complete; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return bridge.sessions().table.register_session(session);
}

TEST(LargeSaveCommands, SaveProgressAndRefusals) {
  large::testing::TempDir dir;
  const auto file = dir.write("doc.txt", "hello world\n");
  Bridge bridge;
  const uint64_t id = open_doc(bridge, file, std::nullopt);
  EXPECT_EQ(bridge.json("large_save", {{"id", id}}).first, false);
  auto session = *bridge.sessions().find_session(id);
  ASSERT_TRUE(large::edit_range(*session, 0, 5, "HELLO", false));
  EXPECT_EQ(bridge.json("large_save", {{"id", id}, {"utf8", nullptr}}).first, true);
  EXPECT_EQ(*read_regular_file(file), "HELLO world\n");
  EXPECT_NE(*bridge.sessions().find_session(id), session) << "the id names the reopened session";
  EXPECT_EQ(bridge.json("large_save_progress", {{"id", id}}).first, nullptr);
  EXPECT_EQ(bridge.json("large_save_cancel", {{"id", id}}).first, nullptr);

  // A registered save holds the document: a second one of any kind is refused.
  bridge.sessions().saves.try_register(id, std::make_shared<large::SaveRecord>());
  EXPECT_EQ(bridge.json("large_save_progress", {{"id", id}}).first,
            (Json{{"written", 0}, {"total", 0}}));
  const Json query{
      {"pattern", "o"}, {"caseSensitive", true}, {"regex", false}, {"wholeWord", false}};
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
  bridge.sessions().saves.remove(id);

  auto [count, failed] =
      bridge.json("large_replace_all", {{"id", id}, {"query", query}, {"replacement", "0"}});
  EXPECT_FALSE(failed) << count;
  EXPECT_EQ(count, 1) << "case-sensitive: HELLO has no o";
  EXPECT_EQ(*read_regular_file(file), "HELLO w0rld\n");
  auto [range, range_failed] = bridge.json(
      "large_save_range", {{"id", id}, {"start", 0}, {"end", 5}, {"path", file.string()}});
  EXPECT_TRUE(range_failed);
  EXPECT_EQ(range["rudi"], "save.sameFile");
  auto [missing, missing_failed] = bridge.json("large_save", {{"id", 999}});
  EXPECT_TRUE(missing_failed);
  EXPECT_EQ(missing["rudi"], "doc.notOpen");
}

TEST(LargeSaveCommands, RecoverAndDiscard) {
  large::testing::TempDir dir;
  const auto file = dir.write("doc.txt", "abc\n");
  const auto root = dir.path() / "sessions";
  Bridge bridge;
  ASSERT_TRUE(bridge.sessions().set_session_root(root));
  fs::path folder;
  {
    auto session = *large::open_document(file, root);
    for (int i = 0; i < 2000 && !large::document_status(*session).complete; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(large::edit_range(*session, 3, 3, "d", false));
    folder = *large::journal_folder(*session);
  }  // left without discarding, as a crash leaves it
  auto [missing, missing_failed] =
      bridge.json("large_recover", {{"dir", (root / "nothing").string()}, {"force", false}});
  EXPECT_TRUE(missing_failed);
  EXPECT_EQ(
      missing,
      (Json{{"rudi", "recover.invalid"}, {"message", "journal not found"}, {"detail", nullptr}}));

  auto [info, failed] =
      bridge.json("large_recover", {{"dir", folder.string() + "/"}, {"force", false}});
  ASSERT_FALSE(failed) << info;
  EXPECT_EQ(info["path"], file.string());
  EXPECT_EQ(info["name"], "doc.txt");
  EXPECT_EQ(info["size"], 5);
  EXPECT_EQ(info["lineEnding"], "\n");
  EXPECT_EQ(info["pending"], nullptr);
  auto session = *bridge.sessions().find_session(info["id"].get<uint64_t>());
  EXPECT_EQ(*large::text_of_range(*session, 0, 100), "abcd\n");

  auto [refused, refused_failed] =
      bridge.json("large_discard_recovery", {{"dir", dir.path().string()}});
  EXPECT_TRUE(refused_failed);
  EXPECT_EQ(refused["rudi"], "recover.invalid");
  EXPECT_EQ(bridge.json("large_discard_recovery", {{"dir", folder.string()}}).first, nullptr);
  EXPECT_FALSE(fs::exists(folder / "journal.uvo"));
}

TEST(LargeSaveCommands, SqlStructure) {
  large::testing::TempDir dir;
  const auto file =
      dir.write("dump.sql", "CREATE TABLE t (\n  a int\n);\nINSERT INTO t VALUES (1);\n");
  Bridge bridge;
  const uint64_t id = open_doc(bridge, file, std::nullopt);
  auto [tables, failed] = bridge.json("large_sql_structure", {{"id", id}});
  ASSERT_FALSE(failed) << tables;
  EXPECT_EQ(tables, Json::parse(R"([{"name":"t","start":0,"create":0,"firstInsert":28,)"
                                R"("end":53,"inserts":1}])"));
}

}  // namespace
}  // namespace uvo
