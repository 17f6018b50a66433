// The batch commands over the real bridge: the default folder under the data folder, saving
// and reading a script, a log's listing, and the failures' codes as the interface reads them.
#include "app/batch/commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/command_bridge.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {

namespace fs = std::filesystem;
using testing_support::CommandBridge;
using testing_support::TempDir;

class BatchCommands : public ::testing::Test {
 protected:
  TempDir dir;
  std::optional<std::string> old_data;
  void SetUp() override {
    if (const char* v = std::getenv("XDG_DATA_HOME")) old_data = v;
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  }
  void TearDown() override {
    if (old_data) ::setenv("XDG_DATA_HOME", old_data->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }
  Json ok(CommandBridge& bridge, const std::string& name, const Json& args) {
    auto reply = bridge.call(name, args);
    EXPECT_EQ(reply.kind, Reply::Kind::Json) << name << ": " << reply.body;
    return Json::parse(reply.body);
  }
};

TEST_F(BatchCommands, SaveListReadAndLogThroughTheBridge) {
  CommandBridge bridge;
  auto folder = ok(bridge, "batch_folder", {{"custom", nullptr}});
  fs::path base = dir / "data" / "com.quenlow.uvorudi" / "Batches";
  EXPECT_EQ(folder, (Json{{"path", base.string()}, {"internal", true}}));
  EXPECT_EQ(ok(bridge, "batch_folder", {{"custom", (dir / "own").string()}})["internal"], false);

  auto path = ok(bridge, "batch_save_script",
                 {{"custom", " "}, {"rel", "ops/web"}, {"content", "# name: Web\nls"}, {"overwrite", false}});
  EXPECT_EQ(path, (base / "scripts" / "ops" / "web.sh").string());
  auto again = bridge.call("batch_save_script",
                           Json{{"custom", nullptr}, {"rel", "ops/web"}, {"content", "x"}, {"overwrite", false}});
  ASSERT_EQ(again.kind, Reply::Kind::Error);
  auto error = Json::parse(again.body);
  EXPECT_EQ(error["rudi"], "fs.exists");
  EXPECT_EQ(error["detail"], path);

  auto scripts = ok(bridge, "batch_scripts", {{"custom", nullptr}});
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0]["rel"], "ops/web.sh");
  EXPECT_EQ(scripts[0]["name"], "Web");
  EXPECT_EQ(scripts[0]["lines"], 1);
  EXPECT_EQ(ok(bridge, "batch_read", {{"custom", nullptr}, {"path", path}}), "# name: Web\nls\n");
  auto outside = bridge.call("batch_read", Json{{"custom", nullptr}, {"path", "scripts/ops/web.sh"}});
  ASSERT_EQ(outside.kind, Reply::Kind::Error);
  EXPECT_EQ(Json::parse(outside.body)["rudi"], "batch.outside");

  auto log = ok(bridge, "batch_save_log",
                {{"custom", nullptr}, {"script", "ops/web.sh"}, {"place", "prod-web"}, {"stamp", "2026-01-05_10-31-22"},
                 {"content", "Commands in a batch in prod-web\n"}});
  EXPECT_EQ(log, (base / "logs" / "ops-web.sh" / "2026-01-05_10-31-22__prod-web.log").string());
  auto logs = ok(bridge, "batch_logs", {{"custom", nullptr}, {"limit", nullptr}});
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["summary"], "Commands in a batch in prod-web");
  EXPECT_EQ(logs[0]["place"], "prod-web");
  auto audit = ok(bridge, "batch_append_log", {{"custom", nullptr}, {"script", "agente-ia"}, {"name", "s"}, {"content", "x"}});
  EXPECT_EQ(audit, (base / "logs" / "agente-ia" / "s.log").string());
}

}  // namespace
}  // namespace uvo
