// The batch commands over the real bridge: the default folder under the data folder, saving
// and reading a script, a log's listing, and the failures' codes as the interface reads them.
#include "app/batch/commands.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/command_bridge.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {

namespace fs = std::filesystem;
using testing_support::CommandBridge;
using testing_support::TempDir;

// Points XDG_DATA_HOME at a temporary folder for each test, so the default batch folder never
// falls in the user's own data.
class BatchCommands : public ::testing::Test {
 protected:
  TempDir dir;
  // A copy, since the pointer from getenv may no longer hold the old value once setenv has
  // replaced it. Empty means the variable was not set, and TearDown then removes it instead of
  // leaving it blank.
  std::optional<std::string> old_data;
  void SetUp() override {
    if (const char* v = std::getenv("XDG_DATA_HOME")) old_data = v;
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  }
  void TearDown() override {
    if (old_data) ::setenv("XDG_DATA_HOME", old_data->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }
  // For calls that must succeed. The expectation does not stop the test, so an error reply is
  // reported with its body and then parsed like any other.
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
  // Naming a folder of one's own is what turns `internal` to false.
  EXPECT_EQ(ok(bridge, "batch_folder", {{"custom", (dir / "own").string()}})["internal"], false);

  // A blank custom folder counts as none, so the script lands in the default folder; the missing
  // .sh is added.
  auto path = ok(bridge, "batch_save_script",
                 {{"custom", " "}, {"rel", "ops/web"}, {"content", "# name: Web\nls"}, {"overwrite", false}});
  EXPECT_EQ(path, (base / "scripts" / "ops" / "web.sh").string());
  // The same script saved again without `overwrite` must be refused, and the error's detail must
  // name the file in the way, so the interface can show it.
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
  // The saved text has two lines, but the "# name:" line is not counted, which leaves "ls".
  EXPECT_EQ(scripts[0]["lines"], 1);
  // The content was sent without a final newline; saving added it.
  EXPECT_EQ(ok(bridge, "batch_read", {{"custom", nullptr}, {"path", path}}), "# name: Web\nls\n");
  // The script exists, yet its path relative to the batch folder is refused; the absolute path
  // above was accepted.
  auto outside = bridge.call("batch_read", Json{{"custom", nullptr}, {"path", "scripts/ops/web.sh"}});
  ASSERT_EQ(outside.kind, Reply::Kind::Error);
  EXPECT_EQ(Json::parse(outside.body)["rudi"], "batch.outside");

  auto log = ok(bridge, "batch_save_log",
                {{"custom", nullptr}, {"script", "ops/web.sh"}, {"place", "prod-web"}, {"stamp", "2026-01-05_10-31-22"},
                 {"content", "Commands in a batch in prod-web\n"}});
  // The slash of "ops/web.sh" becomes a hyphen, giving one folder per script directly under logs,
  // and the file name joins stamp and place with two underscores.
  EXPECT_EQ(log, (base / "logs" / "ops-web.sh" / "2026-01-05_10-31-22__prod-web.log").string());
  auto logs = ok(bridge, "batch_logs", {{"custom", nullptr}, {"limit", nullptr}});
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["summary"], "Commands in a batch in prod-web");
  EXPECT_EQ(logs[0]["place"], "prod-web");
  auto audit = ok(bridge, "batch_append_log", {{"custom", nullptr}, {"script", "agente-ia"}, {"name", "s"}, {"content", "x"}});
  EXPECT_EQ(audit, (base / "logs" / "agente-ia" / "s.log").string());
}

// Each case makes one call that meets a FIFO and then one with an ordinary name. The first must
// fail instead of waiting for a reader, and the second must still be answered.
TEST_F(BatchCommands, AFifoNamedAsALogOrAScriptDoesNotHoldTheOrderedCommandsBehindIt) {
  // Were a call still waiting on a FIFO, a reader opened on it lets the call end; the readers
  // stay open until the bridge has gone, so nothing writes to a FIFO that nobody reads.
  struct Readers {
    std::vector<int> fds;
    ~Readers() {
      for (int fd : fds) ::close(fd);
    }
  } readers;
  // Must stay below `readers`: locals are destroyed in reverse order, so the bridge goes first and
  // the descriptors are closed after it.
  CommandBridge bridge;
  fs::path base = dir / "data" / "com.quenlow.uvorudi" / "Batches";
  // Called for its effect: resolving the folder creates the scripts folder, which the second
  // mkfifo needs and nothing else here makes.
  ok(bridge, "batch_folder", {{"custom", nullptr}});
  fs::create_directories(base / "logs" / "agente-ia");
  const fs::path log_fifo = base / "logs" / "agente-ia" / "stuck.log";
  // The name save_batch_script writes to before the script gets its final name: "stuck" becomes
  // stuck.sh, then stuck.sh.uvo-tmp.
  const fs::path temp_fifo = base / "scripts" / "stuck.sh.uvo-tmp";
  ASSERT_EQ(::mkfifo(log_fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(temp_fifo.c_str(), 0600), 0);
  struct Case {
    const char* command;
    Json stuck, next;
    fs::path fifo;
    std::string next_path;
  };
  const Case cases[] = {
      {"batch_append_log", {{"custom", nullptr}, {"script", "agente-ia"}, {"name", "stuck"}, {"content", "x\n"}},
       {{"custom", nullptr}, {"script", "agente-ia"}, {"name", "after"}, {"content", "y\n"}}, log_fifo,
       (base / "logs" / "agente-ia" / "after.log").string()},
      {"batch_save_script", {{"custom", nullptr}, {"rel", "stuck"}, {"content", "ls"}, {"overwrite", true}},
       {{"custom", nullptr}, {"rel", "after"}, {"content", "ls"}, {"overwrite", true}}, temp_fifo,
       (base / "scripts" / "after.sh").string()},
  };
  for (const auto& c : cases) {
    auto stuck = bridge.call(c.command, Payload::json(dump_json(c.stuck)), {}, "main", std::chrono::seconds(60));
    auto next = bridge.call(c.command, Payload::json(dump_json(c.next)), {}, "main", std::chrono::seconds(60));
    // Opened only after both calls, since an earlier reader would let the write go through and
    // hide a wait. O_NONBLOCK makes the open return at once without a writer. It comes before the
    // assertions, so a failed one still leaves the bridge able to finish.
    readers.fds.push_back(::open(c.fifo.c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_EQ(stuck.kind, Reply::Kind::Error) << c.command << ": " << stuck.body;
    auto error = Json::parse(stuck.body);
    ASSERT_TRUE(error.is_object()) << c.command << ": " << stuck.body;
    EXPECT_EQ(error["rudi"], "io") << c.command;
    EXPECT_NE(error["message"].get<std::string>().find("not a regular file"), std::string::npos) << error.dump();
    ASSERT_EQ(next.kind, Reply::Kind::Json) << c.command << ": " << next.body;
    EXPECT_EQ(Json::parse(next.body), c.next_path);
  }
}

}  // namespace
}  // namespace uvo
