// Server files opened as large-file sessions through a real sshd: the helper is deployed, indexes
// and searches on the server, and a save sends only the edited bytes.
#include "app/large_remote/remote.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/ssh/connect.hpp"
#include "app/state/sessions.hpp"
#include "core/ssh/agent.hpp"
#include "large/remote/helper.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/command_bridge.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace uvo {
namespace {

namespace fs = std::filesystem;
using testing_support::CommandBridge;
using testing_support::make_key_pair;
using testing_support::Sshd;
using testing_support::SshdOptions;
using testing_support::TempDir;

std::string read_all(const fs::path& path) { return testing_support::read_file(path); }

class RemoteLargeTest : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir served;
  std::optional<std::string> saved_home, saved_data;
  std::unique_ptr<Sshd> server;
  std::unique_ptr<CommandBridge> bridge;
  Json spec;

  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_home = h;
    if (const char* d = std::getenv("XDG_DATA_HOME")) saved_data = d;
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    fs::create_directories(dir / "home" / ".ssh");
    server = std::make_unique<Sshd>(server_options());
    make_key_pair(dir / "id", "ed25519");
    server->authorize(dir / "id.pub");
    dir.write("data/com.quenlow.uvorudi/ssh/known_hosts",
              "[127.0.0.1]:" + std::to_string(server->port()) + " " + server->host_public_key() + "\n");
    bridge = std::make_unique<CommandBridge>();
    spec = Json{{"id", "s"}, {"name", "Box"}, {"host", "127.0.0.1"}, {"port", server->port()},
                {"user", testing_support::current_user()}, {"auth", "key"},
                {"keyPath", (dir / "id").string()}, {"unattended", true}};
    Json connected = bridge->ok("ssh_connect", {{"spec", spec}});
    ASSERT_FALSE(connected.contains("failed")) << connected.dump();
  }
  // The server's home is the test's own: the helper is deployed there, so tests running side by
  // side never replace or cut the copy another one is running.
  virtual SshdOptions server_options() { return {.home = remote_home()}; }
  std::string remote_home() {
    fs::create_directories(dir / "remote-home");
    return (dir / "remote-home").string();
  }

  void TearDown() override {
    bridge.reset();
    server.reset();
    saved_home ? ::setenv("HOME", saved_home->c_str(), 1) : ::unsetenv("HOME");
    saved_data ? ::setenv("XDG_DATA_HOME", saved_data->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  }

  Sessions& sessions() { return *bridge->app().states().try_get<Sessions>(); }

  const RemoteSource& source_of(uint64_t id) {
    auto session = sessions().find_session(id);
    EXPECT_TRUE(session);
    const RemoteSource* source = remote_source_of(**session);
    EXPECT_NE(source, nullptr);
    return *source;
  }

  Json wait_indexed(uint64_t id) {
    Json status;
    EXPECT_TRUE(testing_support::eventually([&] {
      status = bridge->ok("large_status", {{"id", id}});
      return status.at("complete").get<bool>();
    })) << "document " << id << " was never indexed: " << status.dump();
    return status;
  }

  // Opens a server file without the helper and, once indexed, types `text` at `at`.
  uint64_t open_edited(const std::string& path, uint64_t at, const std::string& text) {
    Json info = bridge->ok("large_open_remote", {{"connection", "s"}, {"path", path},
                                                 {"uri", "ssh://s" + path}, {"agent", false}});
    EXPECT_EQ(info.at("agent"), false);
    const uint64_t id = info.at("id");
    wait_indexed(id);
    Json edited = bridge->ok("large_edit", {{"id", id}, {"start", at}, {"end", at},
                                            {"text", text}, {"continues", false}});
    EXPECT_FALSE(edited.contains("failed")) << edited.dump();
    return id;
  }
};

// A log of 24 MiB (48 blocks of the source): its lines are numbered, every 1000th holds "needle".
// Made once per process: its million lines cost a second or more under the sanitizers.
const std::string& big_log() {
  static const std::string log = [] {
    std::string text;
    text.reserve(24 << 20);
    for (int i = 0; text.size() < (24u << 20); ++i)
      text += "line " + std::to_string(i) + (i % 1000 == 0 ? " needle" : " hay hay hay") + "\n";
    return text;
  }();
  return log;
}

TEST_F(RemoteLargeTest, AServerFileIsIndexedSearchedAndSavedByTheHelper) {
  const std::string& text = big_log();
  served.write("app.log", text);
  const std::string path = (served / "app.log").string();
  Json info = bridge->ok("large_open_remote",
                         {{"connection", "s"}, {"path", path}, {"uri", "ssh://s" + path}});
  EXPECT_EQ(info.at("agent"), true) << info.dump();
  EXPECT_EQ(info.at("name"), "app.log");
  EXPECT_EQ(info.at("path"), "ssh://s" + path);
  EXPECT_EQ(info.at("size"), text.size());
  EXPECT_EQ(info.at("readonly"), false);
  const uint64_t id = info.at("id");

  Json status = wait_indexed(id);
  ASSERT_TRUE(status.at("complete").get<bool>()) << status.dump();
  EXPECT_EQ(status.at("lineCount"), std::count(text.begin(), text.end(), '\n') + 1);
  // The index was built on the server: over SFTP came only the encoding's samples (17 at most)
  // and the first 4 MiB (8 blocks), scanned while the helper started.
  EXPECT_LE(source_of(id).blocks_fetched(), 26u);

  Json all = bridge->ok("large_find_all", {{"id", id},
                                           {"query", {{"pattern", "needle"}, {"caseSensitive", true},
                                                      {"regex", false}, {"wholeWord", false}}}});
  size_t needles = 0;
  for (size_t at = text.find("needle"); at != std::string::npos; at = text.find("needle", at + 1))
    ++needles;
  EXPECT_EQ(all.size(), needles);
  EXPECT_EQ(all[1].at("offset"), text.find("needle", text.find("needle") + 1));
  EXPECT_LE(source_of(id).blocks_fetched(), 26u);

  // Typing a few characters and saving sends those characters and the ranges around them.
  bridge->ok("large_edit", {{"id", id}, {"start", 5}, {"end", 5}, {"text", "EDITED "},
                            {"continues", false}});
  const uint64_t before = agent_bytes_sent();
  EXPECT_EQ(bridge->ok("large_save", {{"id", id}}), true);
  EXPECT_LT(agent_bytes_sent() - before, 400u);
  const std::string expected = text.substr(0, 5) + "EDITED " + text.substr(5);
  EXPECT_EQ(read_all(served / "app.log"), expected);
  // The reopened document has the new content and the helper's index of it.
  Json after = bridge->ok("large_status", {{"id", id}});
  EXPECT_TRUE(after.at("complete").get<bool>());
  EXPECT_EQ(after.at("totalBytes"), expected.size());
  Json again = bridge->ok("large_find", {{"id", id},
                                         {"query", {{"pattern", "EDITED"}, {"caseSensitive", true},
                                                    {"regex", false}, {"wholeWord", false}}},
                                         {"from", 0}, {"forward", true}});
  EXPECT_EQ(again.at("offset"), 5);
}

// A cancel while the helper writes the new file ends the save: the server file stays as it was,
// nothing of the new one is left, and the document keeps its edit for a later save.
TEST_F(RemoteLargeTest, ACancelledSaveThroughTheHelperLeavesTheServerFileAlone) {
  // Sparse, so the original costs no disk; the cancelled save writes only its first pieces.
  const fs::path file = served / "big.log";
  served.write("big.log", "head\n");
  const uint64_t size = 512ull << 20;
  fs::resize_file(file, size);
  const std::string path = file.string();
  Json info = bridge->ok("large_open_remote", {{"connection", "s"}, {"path", path}, {"uri", "ssh://s" + path}});
  ASSERT_EQ(info.at("agent"), true) << info.dump();
  const uint64_t id = info.at("id");
  ASSERT_TRUE(wait_indexed(id).at("complete").get<bool>());
  ASSERT_NE(source_of(id).settled_origin().agent, nullptr);
  bridge->ok("large_edit", {{"id", id}, {"start", 0}, {"end", 0}, {"text", "X"}, {"continues", false}});
  Json saved;
  std::thread saver([&] { saved = bridge->ok("large_save", {{"id", id}}); });
  // Cancelled once the helper reports what it wrote.
  EXPECT_TRUE(testing_support::eventually([&] {
    Json progress = bridge->ok("large_save_progress", {{"id", id}});
    return progress.is_object() && progress.value("written", uint64_t{0}) > 0;
  })) << "the helper never reported a written byte";
  bridge->ok("large_save_cancel", {{"id", id}});
  saver.join();
  ASSERT_TRUE(saved.contains("failed")) << saved.dump();
  EXPECT_NE(saved.dump().find("save.cancelled"), std::string::npos) << saved.dump();
  EXPECT_EQ(fs::file_size(file), size);
  std::ifstream in(file, std::ios::binary);
  std::string head(5, '\0');
  in.read(head.data(), 5);
  EXPECT_EQ(head, "head\n");
  for (const auto& entry : fs::directory_iterator(served.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".big.log.uvo-code-tmp-")) << entry.path();
  EXPECT_EQ(bridge->ok("large_status", {{"id", id}}).at("totalBytes"), size + 1);
}

// Past 2 GiB, where a signed 32-bit offset would wrap: a sparse file (lines at both ends, a hole
// between) costs no disk, and the server's index and search still read every byte of it.
TEST_F(RemoteLargeTest, AServerFilePastTwoGibIsIndexedAndSearchedOnTheServer) {
  const std::string head = "first line\nsecond line needle\n";
  const std::string tail = "\nlast but one\nlast needle\n";
  const uint64_t size = (2ull << 30) + (1 << 20);
  const fs::path file = served / "huge.log";
  {
    std::ofstream out(file, std::ios::binary);
    out << head;
  }
  fs::resize_file(file, size - tail.size());
  {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << tail;
  }
  ASSERT_EQ(fs::file_size(file), size);
  const std::string path = file.string();
  Json info = bridge->ok("large_open_remote", {{"connection", "s"}, {"path", path}, {"uri", "ssh://s" + path}});
  ASSERT_EQ(info.at("agent"), true) << info.dump();
  EXPECT_EQ(info.at("size"), size);
  const uint64_t id = info.at("id");
  Json status = wait_indexed(id);
  ASSERT_TRUE(status.at("complete").get<bool>()) << status.dump();
  EXPECT_EQ(status.at("lineCount"), 6);
  EXPECT_LE(source_of(id).blocks_fetched(), 26u);

  const Json needle{{"pattern", "needle"}, {"caseSensitive", true}, {"regex", false}, {"wholeWord", false}};
  Json all = bridge->ok("large_find_all", {{"id", id}, {"query", needle}});
  ASSERT_EQ(all.size(), 2u) << all.dump();
  EXPECT_EQ(all[0].at("offset"), head.find("needle"));
  EXPECT_EQ(all[1].at("offset"), size - tail.size() + tail.find("needle"));
  Json back = bridge->ok("large_find", {{"id", id}, {"query", needle}, {"from", size}, {"forward", false}});
  EXPECT_EQ(back.at("offset"), all[1].at("offset"));
  // The last rows come from the block that holds them, not from a read of the whole file.
  Json rows = bridge->ok("large_viewport",
                         {{"id", id}, {"req", {{"firstLine", 4}, {"rows", 2}, {"firstCol", 0}, {"cols", 80}}}});
  EXPECT_NE(rows.dump().find("last needle"), std::string::npos) << rows.dump().substr(0, 400);
  EXPECT_LE(source_of(id).blocks_fetched(), 30u);
}

// Replace-all of a server file runs in the helper: the file is rewritten there and the document
// reopened on it; the helper's refusals and a broken run reach the window by their codes.
TEST_F(RemoteLargeTest, ReplaceAllOfAServerFileRunsInTheHelper) {
  const std::string& text = big_log();
  served.write("app.log", text);
  const std::string path = (served / "app.log").string();
  const auto open = [&](const std::string& at) {
    Json info = bridge->ok("large_open_remote", {{"connection", "s"}, {"path", at}, {"uri", "ssh://s" + at}});
    EXPECT_EQ(info.at("agent"), true) << info.dump();
    const uint64_t id = info.at("id");
    wait_indexed(id);
    return id;
  };
  const auto query = [](const std::string& pattern, bool regex) {
    return Json{{"pattern", pattern}, {"caseSensitive", true}, {"regex", regex}, {"wholeWord", false}};
  };
  const uint64_t id = open(path);
  const uint64_t before = agent_bytes_sent();
  Json count = bridge->ok("large_replace_all", {{"id", id}, {"query", query("needle", false)},
                                                {"replacement", "pin"}});
  EXPECT_LT(agent_bytes_sent() - before, 400u);
  // Built in one pass: replacing in place moves the rest of the 24 MiB at every needle.
  std::string expected;
  expected.reserve(text.size());
  uint64_t needles = 0;
  size_t from = 0;
  for (size_t at = text.find("needle"); at != std::string::npos; at = text.find("needle", from)) {
    expected.append(text, from, at - from).append("pin");
    from = at + 6;
    ++needles;
  }
  expected.append(text, from);
  EXPECT_EQ(count, needles);
  EXPECT_TRUE(read_all(served / "app.log") == expected);
  EXPECT_EQ(bridge->ok("large_status", {{"id", id}}).at("totalBytes"), expected.size());
  EXPECT_EQ(bridge->ok("large_save_progress", {{"id", id}}), nullptr);

  // An invalid expression is the helper's refusal; the file is left alone.
  Json invalid = bridge->error("large_replace_all", {{"id", id}, {"query", query("(", true)},
                                                     {"replacement", "x"}});
  EXPECT_EQ(invalid.value("rudi", ""), "ssh.agentFailed") << invalid.dump();
  EXPECT_EQ(invalid.value("detail", ""), invalid.value("message", "?"));
  // The file changed on the server since the document was (re)opened.
  served.write("app.log", expected + "more\n");
  Json changed = bridge->error("large_replace_all", {{"id", id}, {"query", query("pin", false)},
                                                     {"replacement", "x"}});
  EXPECT_EQ(changed.value("rudi", ""), "save.changedOutside") << changed.dump();
  EXPECT_EQ(changed.value("detail", ""), path);
  EXPECT_EQ(read_all(served / "app.log"), expected + "more\n");

  // A windows-1252 file takes ASCII text only: the helper would write UTF-8 into it.
  served.write("latin.log", "caf\xe9 au lait\nna\xefve\n");
  const std::string latin = (served / "latin.log").string();
  Json latin_info = bridge->ok("large_open_remote", {{"connection", "s"}, {"path", latin}, {"uri", "ssh://s" + latin}});
  EXPECT_EQ(latin_info.value("encoding", ""), "windows-1252") << latin_info.dump();
  const uint64_t latin_id = latin_info.at("id");
  wait_indexed(latin_id);
  for (const auto& [pattern, replacement] :
       std::vector<std::pair<std::string, std::string>>{{"caf\u00e9", "tea"}, {"au", "\u00e0 la"}}) {
    Json refused = bridge->error("large_replace_all", {{"id", latin_id}, {"query", query(pattern, false)},
                                                       {"replacement", replacement}});
    EXPECT_EQ(refused.value("rudi", ""), "io") << refused.dump();
    EXPECT_EQ(refused.value("message", ""), "replace all needs UTF-8, or ASCII text in this encoding");
  }
  EXPECT_EQ(bridge->ok("large_replace_all", {{"id", latin_id}, {"query", query("lait", false)},
                                             {"replacement", "tea"}}),
            1);
  EXPECT_EQ(read_all(served / "latin.log"), "caf\xe9 au tea\nna\xefve\n");

  // Without the helper there is no replace-all.
  served.write("plain.log", "a b a\n");
  const uint64_t plain = open_edited((served / "plain.log").string(), 0, "");
  Json without = bridge->error("large_replace_all", {{"id", plain}, {"query", query("a", false)},
                                                     {"replacement", "c"}});
  EXPECT_EQ(without.value("rudi", ""), "large.remoteReplaceAll") << without.dump();

  // A helper run that breaks off is this side's failure, with the run's text.
  const RemoteSource& served_by = source_of(latin_id);
  RemoteSource::Origin broken = served_by.origin();
  broken.agent = std::make_shared<const AgentInfo>(AgentInfo{"exit 3", served_by.origin().agent->client});
  auto handle = sftp::ReadHandle::open(broken.files, latin);
  ASSERT_TRUE(handle);
  auto source = std::make_shared<RemoteSource>(std::move(*handle), broken);
  auto session = large::start_index(source, large::IndexConfig{}, std::nullopt, std::nullopt,
                                    std::nullopt, std::nullopt, std::nullopt);
  large::SaveRecord record;
  auto run = save_through_agent(*session, record,
                                large::agent::Replacement{large::QueryDto{"tea", true}, "x"});
  ASSERT_FALSE(run);
  EXPECT_STREQ(run.error().rudi, "ssh.agentBroken");
  // Its exit status or the closed channel, whichever this side sees first.
  EXPECT_EQ(run.error().message.rfind("agent stopped: ", 0), 0u) << run.error().message;
  EXPECT_EQ(run.error().detail, run.error().message);
  EXPECT_EQ(read_all(served / "latin.log"), "caf\xe9 au tea\nna\xefve\n");
}

TEST_F(RemoteLargeTest, WithoutTheHelperTheFileIsReadOverSftp) {
  served.write("small.log", "a\r\nb\r\n");
  const std::string path = (served / "small.log").string();
  Json info = bridge->ok("large_open_remote", {{"connection", "s"}, {"path", path},
                                               {"uri", "ssh://s" + path}, {"agent", false},
                                               {"readonly", true}});
  EXPECT_EQ(info.at("agent"), false);
  EXPECT_EQ(info.at("readonly"), true);
  EXPECT_EQ(info.at("lineEnding"), "\r\n");
  Json status = wait_indexed(info.at("id"));
  EXPECT_EQ(status.at("lineCount"), 3);
  // A second open is a second session.
  Json second = bridge->ok("large_open_remote",
                           {{"connection", "s"}, {"path", path}, {"uri", "ssh://s" + path}});
  EXPECT_NE(second.at("id"), info.at("id"));
  Reply offline = bridge->call("large_open_remote",
                               Json{{"connection", "nope"}, {"path", path}, {"uri", "ssh://nope"}});
  EXPECT_NE(offline.body.find("ssh.offline"), std::string::npos) << offline.body;
}

TEST_F(RemoteLargeTest, WithoutTheHelperASaveUploadsBesideTheFileAndRenames) {
  const std::string& text = big_log();
  served.write("app.log", text);
  const fs::path file = served / "app.log";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::set_gid);
  const uint64_t id = open_edited(file.string(), 5, "EDITED ");
  EXPECT_EQ(bridge->ok("large_save", {{"id", id}}), true);
  const std::string expected = text.substr(0, 5) + "EDITED " + text.substr(5);
  // Compared whole, without a diff of megabytes on failure.
  const std::string got = read_all(file);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << got.substr(0, 100);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                fs::perms::group_read | fs::perms::set_gid);
  EXPECT_FALSE(fs::exists(served / ".app.log.uvo-code-tmp"));
  // The local copy is gone and the document is the saved file, whose stamp the next save uses.
  const fs::path copies = fs::temp_directory_path() / "uvo-code-remote-save";
  EXPECT_FALSE(fs::exists(copies / (std::to_string(id) + "-" + std::to_string(::getpid()) + ".part")));
  EXPECT_EQ(bridge->ok("large_status", {{"id", id}}).at("totalBytes"), expected.size());
  EXPECT_EQ(bridge->ok("large_save_progress", {{"id", id}}), nullptr);
  // The saved file is indexed again before it takes edits.
  wait_indexed(id);
  Json edited = bridge->ok("large_edit", {{"id", id}, {"start", 0}, {"end", 4}, {"text", "LINE"},
                                          {"continues", false}});
  EXPECT_FALSE(edited.contains("failed")) << edited.dump();
  EXPECT_EQ(bridge->ok("large_save", {{"id", id}}), true);
  {
    const std::string second = read_all(file);
    const std::string want = "LINE" + expected.substr(4);
    size_t at = 0;
    while (at < std::min(second.size(), want.size()) && second[at] == want[at]) ++at;
    EXPECT_TRUE(second == want) << "sizes " << second.size() << " and " << want.size()
                                << ", first difference at " << at << ": "
                                << second.substr(at > 20 ? at - 20 : 0, 60);
  }

  // An empty document empties the file.
  served.write("empty.txt", "gone\n");
  const uint64_t empty = open_edited((served / "empty.txt").string(), 0, "");
  bridge->ok("large_edit", {{"id", empty}, {"start", 0}, {"end", 5}, {"text", ""},
                            {"continues", false}});
  EXPECT_EQ(bridge->ok("large_save", {{"id", empty}}), true);
  EXPECT_EQ(read_all(served / "empty.txt"), "");
}

TEST_F(RemoteLargeTest, ASaveOverSftpRefusesAChangedOrMissingFileAndLeavesItAlone) {
  served.write("a.txt", "one\ntwo\n");
  const fs::path file = served / "a.txt";
  // Same size, another time.
  const uint64_t id = open_edited(file.string(), 0, "X");
  served.write("a.txt", "ONE\nTWO\n");
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::hours(1));
  Reply changed = bridge->call("large_save", Json{{"id", id}});
  EXPECT_NE(changed.body.find("save.changedOutside"), std::string::npos) << changed.body;
  EXPECT_NE(changed.body.find(file.string()), std::string::npos) << changed.body;
  EXPECT_EQ(read_all(file), "ONE\nTWO\n");
  // Same size within the same second: the stamp cannot tell, the bytes do; before and after a
  // save of the document's own.
  auto rewrite_keeping_time = [&](const fs::path& path, const std::string& text) {
    struct stat before{};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const fs::path same = served / "same.txt";
  served.write("same.txt", "one\ntwo\n");
  const uint64_t within = open_edited(same.string(), 0, "X");
  rewrite_keeping_time(same, "ONE\nTWO\n");
  Reply same_second = bridge->call("large_save", Json{{"id", within}});
  EXPECT_NE(same_second.body.find("save.changedOutside"), std::string::npos) << same_second.body;
  EXPECT_EQ(read_all(same), "ONE\nTWO\n");
  const uint64_t own = open_edited(same.string(), 0, "X");
  EXPECT_EQ(bridge->ok("large_save", {{"id", own}}), true);
  EXPECT_EQ(read_all(same), "XONE\nTWO\n");
  wait_indexed(own);
  bridge->ok("large_edit", {{"id", own}, {"start", 0}, {"end", 1}, {"text", "Y"}, {"continues", false}});
  rewrite_keeping_time(same, "XONE\nTWO!");
  Reply after_save = bridge->call("large_save", Json{{"id", own}});
  EXPECT_NE(after_save.body.find("save.changedOutside"), std::string::npos) << after_save.body;
  EXPECT_EQ(read_all(same), "XONE\nTWO!");

  // Deleted since it was opened: nothing is written there.
  const uint64_t other = open_edited(file.string(), 0, "X");
  fs::remove(file);
  Reply missing = bridge->call("large_save", Json{{"id", other}});
  EXPECT_NE(missing.body.find("ssh.sftp"), std::string::npos) << missing.body;
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(served / ".a.txt.uvo-code-tmp"));
  // A folder that takes no new file: the file is written in place.
  served.write("locked/b.txt", "b\n");
  const uint64_t locked = open_edited((served / "locked/b.txt").string(), 0, "new ");
  // Root writes into any folder whatever its mode, so as root the folder is made immutable:
  // no new entry, while the file in it stays writable.
  const std::string folder = (served / "locked").string();
  const bool root = ::geteuid() == 0;
  if (root)
    ASSERT_EQ(testing_support::run_program({"/usr/bin/chattr", "+i", folder}), 0);
  else
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  Reply in_place = bridge->call("large_save", Json{{"id", locked}});
  if (root)
    testing_support::run_program({"/usr/bin/chattr", "-i", folder});
  else
    fs::permissions(folder, fs::perms::owner_all);
  EXPECT_EQ(read_all(served / "locked/b.txt"), "new b\n") << in_place.body;
  EXPECT_FALSE(fs::exists(served / "locked/.b.txt.uvo-code-tmp"));
}

// One helper started for the connection serves its requests one after another: the open's facts,
// the index, the searches; a stopped search leaves it for the next request, and one killed
// between two requests is replaced.
TEST_F(RemoteLargeTest, TheRequestsOfAConnectionShareOneStartedHelper) {
  const std::string& text = big_log();
  served.write("app.log", text);
  // 16 GiB of a hole: no disk, and a search that takes its time.
  const uint64_t hole = 16ull << 30;
  served.write("hole.log", "");
  fs::resize_file(served / "hole.log", hole);
  const std::string path = (served / "app.log").string();
  auto live = ssh_session(*bridge->app().states().try_get<Ssh>(), "s");
  ASSERT_TRUE(live);
  // Deployed first: its check run is the helper that serves what follows.
  auto agent = settle_agent(**live);
  ASSERT_TRUE(agent && agent->kept);
  Json info = bridge->ok("large_open_remote", {{"connection", "s"}, {"path", path}, {"uri", "ssh://s" + path}});
  ASSERT_EQ(info.at("agent"), true) << info.dump();
  const uint64_t id = info.at("id");
  ASSERT_TRUE(wait_indexed(id).at("complete").get<bool>());
  // The open settles the document in the background while the index runs: the two requests may
  // each have a helper of the connection's kept ones. From here on none starts.
  ASSERT_NE(source_of(id).settled_origin().agent, nullptr);
  const uint64_t started = agent->kept->started();
  const Json needle{{"pattern", "needle"}, {"caseSensitive", true}, {"regex", false}, {"wholeWord", false}};
  const size_t needles = bridge->ok("large_find_all", {{"id", id}, {"query", needle}}).size();
  EXPECT_GT(needles, 0u);
  EXPECT_EQ(agent->kept->started(), started);

  // A search that would run for long, stopped while it runs.
  AgentSearch search{agent, (served / "hole.log").string(), hole, std::nullopt, large::agent::SearchSettings{}};
  large::SearchJob job(hole);
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    job.stop = true;
  });
  agent_search(search, large::QueryDto{"needle", true}, job);
  EXPECT_TRUE(job.done);
  EXPECT_FALSE(job.error) << "[" << job.error.value_or("") << "]";
  EXPECT_EQ(bridge->ok("large_find_all", {{"id", id}, {"query", needle}}).size(), needles);
  EXPECT_EQ(agent->kept->started(), started);

  // Killed between requests (found by the deployed program's own path): the next request
  // starts another helper and is answered.
  std::string program = agent->command;
  program = program.substr(1, program.size() - 2);  // quoted: '<path>'
  bool killed = false;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) != program || ec) continue;
    killed = ::kill(pid_t(std::stoi(entry.path().filename().string())), SIGKILL) == 0;
  }
  ASSERT_TRUE(killed);
  EXPECT_TRUE(testing_support::eventually([&] {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code ec;
      if (fs::read_symlink(entry.path() / "exe", ec) == program) return false;
    }
    return true;
  })) << "the killed helper never went";
  EXPECT_EQ(bridge->ok("large_find_all", {{"id", id}, {"query", needle}}).size(), needles);
  EXPECT_EQ(agent->kept->started(), started + 1);
}

TEST_F(RemoteLargeTest, TheHelperIsDeployedOnceAndAStaleCopyIsReplaced) {
  auto live = ssh_session(*bridge->app().states().try_get<Ssh>(), "s");
  ASSERT_TRUE(live);
  const std::string home = (*live)->home;
  auto program = agent_binary("x86_64");
  ASSERT_TRUE(program);
  // A copy cut short under the current name, and an older version's file.
  char name[64];
  std::snprintf(name, sizeof name, "agent-0.8.3-%016llx",
                static_cast<unsigned long long>(large::agent::fnv1a(*program)));
  const fs::path folder = fs::path(home) / ".cache/uvo-code";
  fs::create_directories(folder / "agent-folder");
  {
    std::ofstream cut(folder / "cut", std::ios::binary);
    cut << program->substr(0, 1000);
  }
  fs::rename(folder / "cut", folder / name);
  std::ofstream(folder / "agent-0.8.2-0000000000000000") << "old";
  auto deployed = deploy_remote_agent(**live);
  ASSERT_TRUE(deployed) << deployed.error();
  EXPECT_EQ(read_all(folder / name), *program);
  EXPECT_EQ(fs::status(folder / name).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(folder / "agent-0.8.2-0000000000000000"));
  EXPECT_TRUE(fs::is_directory(folder / "agent-folder"));
  fs::remove(folder / "agent-folder");
  // A valid copy in place: nothing is written.
  const auto written = fs::last_write_time(folder / name);
  ASSERT_TRUE(deploy_remote_agent(**live));
  EXPECT_EQ(fs::last_write_time(folder / name), written);
}

// A read-only connection writes nothing on its server: with no helper there it installs none and
// reads over SFTP; a copy already there serves it; saves and replace-all are refused either way.
TEST_F(RemoteLargeTest, AReadOnlyConnectionInstallsNoHelperAndSavesNothing) {
  Json spec{{"id", "ro"}, {"name", "Box"}, {"host", "127.0.0.1"}, {"port", server->port()},
            {"user", testing_support::current_user()}, {"auth", "key"},
            {"keyPath", (dir / "id").string()}, {"unattended", true}, {"readOnly", true}};
  Json connected = bridge->ok("ssh_connect", {{"spec", spec}});
  ASSERT_FALSE(connected.contains("failed")) << connected.dump();
  served.write("a.log", "one\ntwo\n");
  const std::string path = (served / "a.log").string();
  const fs::path cache = dir / "remote-home" / ".cache";
  const Json query{{"pattern", "one"}, {"caseSensitive", true}, {"regex", false}, {"wholeWord", false}};
  auto open_read_only = [&] {
    Json info = bridge->ok("large_open_remote", {{"connection", "ro"}, {"path", path}, {"uri", "ssh://ro" + path}});
    const uint64_t id = info.at("id");
    EXPECT_EQ(wait_indexed(id).at("lineCount"), 3);
    bridge->ok("large_edit", {{"id", id}, {"start", 0}, {"end", 0}, {"text", "X"}, {"continues", false}});
    EXPECT_EQ(bridge->error("large_save", {{"id", id}})["rudi"], "ssh.readOnly");
    EXPECT_EQ(bridge->error("large_replace_all", {{"id", id}, {"query", query}, {"replacement", "1"}})["rudi"],
              "ssh.readOnly");
    // The helper is settled behind the open: whether it serves the document shows there.
    return source_of(id).settled_origin().agent != nullptr;
  };
  EXPECT_FALSE(open_read_only());
  EXPECT_FALSE(fs::exists(cache));
  // Installed by a connection that may write: the read-only one uses that copy from then on.
  auto live = ssh_session(*bridge->app().states().try_get<Ssh>(), "s");
  ASSERT_TRUE(live);
  ASSERT_TRUE(settle_agent(**live));
  EXPECT_TRUE(open_read_only());
  EXPECT_EQ(read_all(served / "a.log"), "one\ntwo\n");
}

TEST_F(RemoteLargeTest, AnOpenDoesNotWaitWithoutLimitForADeployment) {
  auto live = ssh_session(*bridge->app().states().try_get<Ssh>(), "s");
  ASSERT_TRUE(live);
  // Another open's deployment holds the slot (a server that does not answer): this one gives up
  // after its wait and goes on without the helper, and the slot stays untried.
  std::unique_lock held((*live)->agent_mutex);
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<const AgentInfo> got;
  std::thread other([&] { got = settle_agent(**live, std::chrono::milliseconds(300)); });
  other.join();
  EXPECT_EQ(got, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ((*live)->agent, nullptr);
  held.unlock();
  EXPECT_NE(settle_agent(**live), nullptr);
}

// A server whose SFTP program notes the process id of every run (and takes a second to start
// while the file "slow" exists), as the external program runs on most servers.
class NotedSftpTest : public RemoteLargeTest {
 protected:
  SshdOptions server_options() override {
    dir.write("sftp.sh", "#!/bin/sh\n"
                         "echo $$ >> " + (dir / "sftp.pids").string() + "\n"
                         "[ -e " + (dir / "slow").string() + " ] && sleep 1\n"
                         "exec /usr/lib/openssh/sftp-server\n");
    fs::permissions(dir / "sftp.sh", fs::perms::owner_all);
    return {.config = {"Subsystem sftp " + (dir / "sftp.sh").string()}, .home = remote_home()};
  }
  std::vector<pid_t> noted() {
    std::vector<pid_t> out;
    std::ifstream in(dir / "sftp.pids");
    for (long pid; in >> pid;) out.push_back(pid_t(pid));
    return out;
  }
  Json open(const std::string& path) {
    return bridge->ok("large_open_remote", {{"connection", "s"}, {"path", path}, {"uri", "ssh://s" + path},
                                            {"agent", false}});
  }
};

// Opens that come while the documents' SFTP session starts wait for that start: one program runs.
TEST_F(NotedSftpTest, OpensThatComeTogetherShareOneStartOfTheDocumentsSession) {
  served.write("a.log", "one\ntwo\n");
  const std::string path = (served / "a.log").string();
  const size_t before = noted().size();  // the connection's own
  ASSERT_GT(before, 0u);
  dir.write("slow", "");
  Json first, second;
  std::thread other([&] { second = open(path); });
  first = open(path);
  other.join();
  EXPECT_EQ(first.at("size"), 8) << first.dump();
  EXPECT_EQ(second.at("size"), 8) << second.dump();
  // The documents' session starts behind the opens, which read through the connection's own.
  EXPECT_NE(source_of(first.at("id")).settled_origin().files, nullptr);
  EXPECT_NE(source_of(second.at("id")).settled_origin().files, nullptr);
  EXPECT_EQ(noted().size(), before + 1);
}

// The documents' SFTP program is killed, the connection stays: the next open starts another
// session and reads the file through it.
TEST_F(NotedSftpTest, AnOpenAfterTheDocumentsSftpProgramDiedGoesThroughANewSession) {
  served.write("a.log", "one\ntwo\nthree\n");
  const std::string path = (served / "a.log").string();
  const size_t before = noted().size();
  Json first = open(path);
  ASSERT_EQ(wait_indexed(first.at("id")).at("lineCount"), 4);
  (void)source_of(first.at("id")).settled_origin();
  auto pids = noted();
  ASSERT_EQ(pids.size(), before + 1);
  ASSERT_EQ(::kill(pids.back(), SIGKILL), 0);
  EXPECT_TRUE(testing_support::eventually([&] { return ::kill(pids.back(), 0) != 0; }))
      << "the killed SFTP program never went";
  Json second = open(path);
  ASSERT_EQ(second.at("size"), 14) << second.dump();
  EXPECT_EQ(wait_indexed(second.at("id")).at("lineCount"), 4);
  (void)source_of(second.at("id")).settled_origin();
  Json view = bridge->ok("large_viewport", {{"id", second.at("id")},
                                            {"req", {{"firstLine", 0}, {"rows", 5}, {"firstCol", 0}, {"cols", 20}}}});
  EXPECT_NE(view.dump().find("three"), std::string::npos) << view.dump();
  EXPECT_EQ(noted().size(), before + 2);
}

// Every SFTP program of the connection ends while a huge file is open; the SSH connection stays
// and is connected again: the document reads on, from blocks it no longer keeps, through a new
// documents' session on the same connection. A file changed meanwhile is not read into it.
TEST_F(NotedSftpTest, AnOpenDocumentReadsOnAfterItsSftpProgramEndedAndTheConnectionCameBack) {
  const std::string& text = big_log();
  served.write("app.log", text);
  served.write("other.log", text);
  const std::string path = (served / "app.log").string();
  const uint64_t id = open(path).at("id");
  const uint64_t other = open((served / "other.log").string()).at("id");
  ASSERT_TRUE(wait_indexed(id).at("complete").get<bool>());
  ASSERT_TRUE(wait_indexed(other).at("complete").get<bool>());
  const auto before = source_of(id).settled_origin().files;
  (void)source_of(other).settled_origin();
  auto client = (*ssh_session(*bridge->app().states().try_get<Ssh>(), "s"))->client;
  for (pid_t pid : noted()) ::kill(pid, SIGKILL);
  // The next request finds the connection's SFTP session gone, and the session lost.
  EXPECT_TRUE(testing_support::eventually([&] {
    return bridge->call("ssh_list", Json{{"id", "s"}, {"path", served.path().string()}}).kind != Reply::Kind::Json;
  })) << "listings still succeeded with the SFTP programs killed";
  ASSERT_EQ(bridge->ok("ssh_live", Json::object()), Json::array());
  // As many bytes, written two seconds after the first: the stamp tells them apart.
  struct stat first{};
  ASSERT_EQ(::stat((served / "other.log").c_str(), &first), 0);
  std::string changed = text;
  changed.replace(0, 4, "LINE");
  served.write("other.log", changed);
  timespec later[2] = {first.st_atim, {first.st_mtim.tv_sec + 2, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (served / "other.log").c_str(), later, 0), 0);
  bridge->ok("ssh_connect", {{"spec", spec}});

  const uint64_t fetched = source_of(id).blocks_fetched();
  auto first_line = [&](uint64_t doc) {
    return bridge->call("large_viewport", Payload::json(dump_json(Json{
                                              {"id", doc}, {"req", {{"firstLine", 0}, {"rows", 2}, {"firstCol", 0}, {"cols", 40}}}})));
  };
  Reply view = first_line(id);
  ASSERT_EQ(view.kind, Reply::Kind::Json) << view.body;
  EXPECT_EQ(CommandBridge::parsed(view.body).at("lines")[0].at("text"), "line 0 needle") << view.body;
  EXPECT_GT(source_of(id).blocks_fetched(), fetched);
  const auto after = source_of(id).origin().files;
  EXPECT_NE(after, before);
  EXPECT_FALSE(after->main->broken());
  EXPECT_EQ((*ssh_session(*bridge->app().states().try_get<Ssh>(), "s"))->client, client);

  // The other file was written meanwhile: its first block is not read from the new file.
  Reply refused = first_line(other);
  EXPECT_EQ(refused.body.find("LINE"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("the file changed on the server"), std::string::npos) << refused.body;
}

// A server whose login shell takes two seconds to start: each new server program pays it.
class SlowShellTest : public RemoteLargeTest {
 protected:
  SshdOptions server_options() override {
    return {.sftp = testing_support::SftpServer::External, .shell = testing_support::LoginShell::SlowBash,
            .home = remote_home()};
  }
  std::shared_ptr<SshSession> live() {
    auto found = ssh_session(*bridge->app().states().try_get<Ssh>(), "s");
    EXPECT_TRUE(found);
    return found ? *found : nullptr;
  }
};

// The first rows come through the connection's running SFTP session while the helper cannot
// start; once it runs, the document goes on through it and the documents' own session.
TEST_F(SlowShellTest, TheFirstRowsComeBeforeTheHelperAndTheDocumentThenGoesThroughIt) {
  const std::string& text = big_log();
  served.write("app.log", text);
  const std::string path = (served / "app.log").string();
  // The helper's deployment is held back: another open's would hold the slot so.
  std::unique_lock held(live()->agent_mutex);
  Json info = bridge->ok("large_open_remote", {{"connection", "s"}, {"path", path}, {"uri", "ssh://s" + path}});
  ASSERT_EQ(info.at("size"), text.size()) << info.dump();
  EXPECT_EQ(info.at("agent"), true);
  const uint64_t id = info.at("id");
  Json view = bridge->ok("large_viewport", {{"id", id},
                                            {"req", {{"firstLine", 0}, {"rows", 3}, {"firstCol", 0}, {"cols", 40}}}});
  ASSERT_EQ(view.at("lines").size(), 3u) << view.dump();
  EXPECT_EQ(view.at("lines")[0].at("text"), "line 0 needle");
  EXPECT_EQ(view.at("lines")[2].at("text"), "line 2 hay hay hay");
  // The helper is still held: nothing has moved yet, and the index waits for it.
  const RemoteSource& source = source_of(id);
  EXPECT_FALSE(source.wait_settled(std::chrono::milliseconds(0)));
  EXPECT_EQ(source.origin().files, live()->files);
  EXPECT_EQ(source.origin().agent, nullptr);
  EXPECT_FALSE(bridge->ok("large_status", {{"id", id}}).at("complete").get<bool>());

  held.unlock();
  Json status = wait_indexed(id);
  ASSERT_TRUE(status.at("complete").get<bool>()) << status.dump();
  EXPECT_EQ(status.at("lineCount"), std::count(text.begin(), text.end(), '\n') + 1);
  ASSERT_TRUE(source.wait_settled(std::chrono::milliseconds(0)));
  EXPECT_NE(source.origin().agent, nullptr);
  {
    std::lock_guard lock(live()->documents_mutex);
    EXPECT_EQ(source.origin().files, live()->documents);
  }
  EXPECT_NE(source.origin().files, live()->files);
  // The server built the index: over SFTP came the encoding's samples (17 at most) and the
  // first 4 MiB scanned while the helper started, not the file's 48 blocks.
  EXPECT_LE(source.blocks_fetched(), 26u);
  const Json needle{{"pattern", "needle"}, {"caseSensitive", true}, {"regex", false}, {"wholeWord", false}};
  Json all = bridge->ok("large_find_all", {{"id", id}, {"query", needle}});
  size_t needles = 0;
  for (size_t at = text.find("needle"); at != std::string::npos; at = text.find("needle", at + 1)) ++needles;
  EXPECT_EQ(all.size(), needles);
  EXPECT_LE(source.blocks_fetched(), 26u);
}

// Without the helper the file is scanned over SFTP, and the reads move to the documents' session
// while the scan and other reads run: every byte read is the file's.
TEST_F(SlowShellTest, ReadsThatRunWhileTheDocumentsSessionTakesOverAreWhole) {
  const std::string& text = big_log();
  served.write("app.log", text);
  const std::string path = (served / "app.log").string();
  Json info = bridge->ok("large_open_remote", {{"connection", "s"}, {"path", path}, {"uri", "ssh://s" + path},
                                               {"agent", false}});
  EXPECT_EQ(info.at("agent"), false);
  const uint64_t id = info.at("id");
  const RemoteSource& source = source_of(id);
  ASSERT_FALSE(source.wait_settled(std::chrono::milliseconds(0)));
  size_t checked = 0, after = 0;
  std::string got(70000, '\0');
  // Steps that are not a multiple of the block: reads cross blocks and miss the cache.
  for (uint64_t at = 0; after < 20; at = (at + 3 * RemoteSource::kBlock + 12345) % text.size()) {
    if (source.wait_settled(std::chrono::milliseconds(0))) ++after;
    auto read = source.read_at(at, got.data(), got.size());
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_EQ(std::string_view(got.data(), *read), std::string_view(text).substr(at, got.size())) << at;
    ++checked;
  }
  EXPECT_GT(checked, after);
  Json status = wait_indexed(id);
  EXPECT_EQ(status.at("lineCount"), std::count(text.begin(), text.end(), '\n') + 1);
  EXPECT_NE(source.origin().files, live()->files);
  EXPECT_EQ(source.origin().agent, nullptr);
}

// Closing a document while its background start deploys the helper on the slow shell stops the
// deployment: it ends leaving the slot empty and nothing installed (run to its end, it would have
// filled both), so the next open deploys as the first would have.
TEST_F(SlowShellTest, ClosingTheDocumentStopsItsBackgroundStart) {
  served.write("app.log", "one\ntwo\n");
  const std::string path = (served / "app.log").string();
  Json info = bridge->ok("large_open_remote", {{"connection", "s"}, {"path", path}, {"uri", "ssh://s" + path}});
  ASSERT_EQ(info.at("agent"), true) << info.dump();
  bridge->ok("large_close", {{"id", info.at("id")}, {"discard", true}});
  {
    std::unique_lock ended(live()->agent_mutex, std::defer_lock);
    ASSERT_TRUE(ended.try_lock_for(std::chrono::seconds(30)));
    EXPECT_EQ(live()->agent, nullptr);
  }
  EXPECT_FALSE(fs::exists(remote_home() + "/.cache/uvo-code"));

  Json again = bridge->ok("large_open_remote", {{"connection", "s"}, {"path", path}, {"uri", "ssh://s" + path}});
  const RemoteSource& source = source_of(again.at("id"));
  EXPECT_NE(source.settled_origin().agent, nullptr);
  bridge->ok("large_close", {{"id", again.at("id")}, {"discard", true}});
}

// A disconnect while the start runs ends it too: the document settles without the helper, and
// its close after the connection's end touches nothing of it.
TEST_F(SlowShellTest, ADisconnectEndsTheBackgroundStartOfItsDocuments) {
  served.write("app.log", "one\ntwo\n");
  const std::string path = (served / "app.log").string();
  Json info = bridge->ok("large_open_remote", {{"connection", "s"}, {"path", path}, {"uri", "ssh://s" + path}});
  ASSERT_EQ(info.at("agent"), true) << info.dump();
  const RemoteSource& source = source_of(info.at("id"));
  bridge->ok("ssh_disconnect", {{"id", "s"}});
  ASSERT_TRUE(source.wait_settled(testing_support::kHangLimit));
  EXPECT_EQ(source.origin().agent, nullptr);
  bridge->ok("large_close", {{"id", info.at("id")}, {"discard", true}});
}

// A server on which "uname -sm" never answers; every other command runs as usual.
// A server without sha256sum: a save whose stamp cannot tell reads the file over SFTP to hash it.
class NoSha256sumTest : public RemoteLargeTest {
 protected:
  SshdOptions server_options() override {
    dir.write("force.sh",
              "#!/bin/sh\n"
              "case \"$SSH_ORIGINAL_COMMAND\" in *sha256sum*) echo 'sha256sum: not found' >&2; exit 127;; esac\n"
              "exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n");
    fs::permissions(dir / "force.sh", fs::perms::owner_all);
    return {.config = {"Subsystem sftp /usr/lib/openssh/sftp-server",
                       "ForceCommand " + (dir / "force.sh").string()},
            .home = remote_home()};
  }
};

TEST_F(NoSha256sumTest, ASameSecondChangeIsFoundByReadingTheFile) {
  const fs::path file = served / "s.txt";
  served.write("s.txt", "one\ntwo\n");
  struct stat before{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const uint64_t changed = open_edited(file.string(), 0, "X");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "ONE\nTWO\n";
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  Reply refused = bridge->call("large_save", Json{{"id", changed}});
  EXPECT_NE(refused.body.find("save.changedOutside"), std::string::npos) << refused.body;
  EXPECT_EQ(read_all(file), "ONE\nTWO\n");
  const uint64_t unchanged = open_edited(file.string(), 0, "X");
  EXPECT_EQ(bridge->ok("large_save", {{"id", unchanged}}), true);
  EXPECT_EQ(read_all(file), "XONE\nTWO\n");
}

class SilentUnameTest : public RemoteLargeTest {
 protected:
  SshdOptions server_options() override {
    dir.write("force.sh",
              "#!/bin/sh\n"
              "[ \"$SSH_ORIGINAL_COMMAND\" = 'uname -sm' ] && exec sleep 600\n"
              "exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n");
    fs::permissions(dir / "force.sh", fs::perms::owner_all);
    return {.config = {"Subsystem sftp /usr/lib/openssh/sftp-server",
                       "ForceCommand " + (dir / "force.sh").string()},
            .home = remote_home()};
  }
};

TEST_F(SilentUnameTest, ADeploymentGivesUpOnAServerThatDoesNotAnswer) {
  auto live = ssh_session(*bridge->app().states().try_get<Ssh>(), "s");
  ASSERT_TRUE(live);
  const auto start = std::chrono::steady_clock::now();
  auto deployed = deploy_remote_agent(**live, std::chrono::milliseconds(500));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
  ASSERT_FALSE(deployed);
  EXPECT_EQ(deployed.error(), "uname -sm did not answer in time");
  // The open that ran into it goes on over SFTP, and the file is still served.
  dir.write("plain.log", "one\ntwo\n");
  const std::string path = (dir / "plain.log").string();
  Json info = bridge->ok("large_open_remote", {{"connection", "s"}, {"path", path}, {"uri", "ssh://s" + path},
                                               {"agent", false}});
  EXPECT_EQ(info.at("agent"), false);
  EXPECT_EQ(info.at("size"), 8);
}

TEST(AgentStream, TheMarkerAndFramesAreFoundWhereverTheyAre) {
  std::vector<std::string> bodies;
  BodyHandler keep = [&](std::string_view body) {
    bodies.emplace_back(body);
    return BodyOutcome{body == "end" ? BodyOutcome::Kind::Finished : BodyOutcome::Kind::More};
  };
  AgentStreamReader reader;
  const std::string frames = std::string("\x02\x00\x00\x00" "ab", 6) +
                             std::string("\x03\x00\x00\x00" "end", 7);
  // Ten bytes of banner, the marker split over two chunks, two frames in one chunk.
  EXPECT_FALSE(reader.feed("banner!!\nUVOA", keep));
  EXPECT_FALSE(reader.feed("GNT1", keep));
  auto ended = reader.feed(frames, keep);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, BodyOutcome::Kind::Finished);
  EXPECT_EQ(bodies, (std::vector<std::string>{"ab", "end"}));

  AgentStreamReader silent;
  auto none = silent.feed(std::string(65537, 'x'), keep);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->first, "no agent answer");
  AgentStreamReader large;
  EXPECT_FALSE(large.feed(std::string("UVOAGNT1\x00\x00\x00\x40", 12), keep));
  AgentStreamReader too_large;
  auto over = too_large.feed(std::string("UVOAGNT1\x01\x00\x00\x40", 12), keep);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->first, "message too large");

  EXPECT_EQ(agent_channel_end_text(127, "sh: 1: agent: not found\n"), "exit 127: sh: 1: agent: not found");
  EXPECT_EQ(agent_channel_end_text(3, " \n"), "exit 3");
  EXPECT_EQ(agent_channel_end_text(std::nullopt, ""), "the channel closed");
  EXPECT_EQ(AgentError::refused("fs.notFound", "gone").display(), "fs.notFound: gone");
  EXPECT_EQ(AgentError::stopped("the channel closed").display(), "agent stopped: the channel closed");
}

TEST(AgentDeployment, TheServersProcessorPicksTheEmbeddedBuild) {
  struct Case {
    const char* uname;
    std::expected<std::string, std::string> picked;
  };
  const std::vector<Case> cases{
      {"Linux x86_64\n", "x86_64"},
      {"Linux amd64", "x86_64"},
      {"Linux aarch64\n", "aarch64"},
      {"  Linux\tarm64 \n", "aarch64"},
      {"Linux riscv64\n", std::unexpected("processor riscv64")},
      {"Linux", std::unexpected("processor ")},
      {"Darwin arm64\n", std::unexpected("system Darwin")},
      {"linux x86_64", std::unexpected("system linux")},
      {"", std::unexpected("system ")},
  };
  for (const Case& c : cases) EXPECT_EQ(agent_processor(c.uname), c.picked) << c.uname;

  // Each processor's embedded program is the executable built for it, whole.
  auto file = [](const char* name) {
    return read_all(fs::path(testing_support::binary_dir()) / name);
  };
  EXPECT_EQ(agent_binary("x86_64"), file("uvo-agent"));
  EXPECT_EQ(agent_binary("aarch64"), file("agent-aarch64/uvo-agent"));
  EXPECT_EQ(agent_binary("riscv64"), std::nullopt);
}

}  // namespace
}  // namespace uvo
