// Find, compare and git on a server, over a real loopback sshd, with the run's SFTP server.
// Commands take their PATH from a file, so one server can offer GNU grep and ripgrep, a grep
// without PCRE, or no grep, ripgrep, find or sha256sum at all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <set>

#include "core/search/search_batch.hpp"
#include "platform/child_process.hpp"
#include "tests/support/command_bridge.hpp"
#include "tests/support/search_batch.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace uvo {
namespace {

namespace fs = std::filesystem;
using testing_support::CommandBridge;
using testing_support::TempDir;

// A bin folder of links to /usr/bin without the named programs.
void link_bin(const fs::path& bin, const std::set<std::string>& without) {
  fs::create_directories(bin);
  for (const auto& entry : fs::directory_iterator("/usr/bin")) {
    std::string name = entry.path().filename().string();
    if (!without.contains(name)) fs::create_symlink(entry.path(), bin / name);
  }
}

// Shell lines for a stand-in that waits until `gate` exists. The wait also ends once the test's
// folder is gone, and its sleep is not one of the folder's links: a stand-in still waiting when its
// test ended (the test failed early, or removed the folder before the stand-in looked again) would
// otherwise spin for the rest of the run.
std::string wait_for(const fs::path& gate) {
  const fs::path top = gate.parent_path();
  return "while [ ! -e '" + gate.string() + "' ] && [ -d '" + top.string() + "' ]; do /usr/bin/sleep 0.05; done";
}

// What grep finds under `root` on this machine, where the server's files are: "path:line:text"
// of every line, sorted, each path after `prefix`.
std::vector<std::string> grep_lines(const std::string& prefix, const fs::path& root, const std::string& pattern) {
  ProcessCommand grep;
  grep.program = "grep";
  grep.args = {"-rnIZ", "-e", pattern, "--", root.string()};
  grep.stdin_mode = Stdio::Null;
  grep.stdout_mode = Stdio::Pipe;
  auto child = spawn_in_job(grep);
  if (!child) return {};
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, size_t(n));
  }
  (void)child->wait();
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string_view line = std::string_view(out).substr(at, nl - at);
    size_t nul = line.find('\0');
    if (nul == std::string_view::npos) continue;
    std::string_view rest = line.substr(nul + 1);
    lines.push_back(prefix + std::string(line.substr(0, nul)) + ":" + std::string(rest));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

class RemoteTools : public ::testing::Test {
 protected:
  TempDir dir;
  std::optional<std::string> saved_data;
  std::optional<testing_support::Sshd> server;
  std::optional<CommandBridge> bridge;

  void SetUp() override {
    if (const char* d = std::getenv("XDG_DATA_HOME")) saved_data = d;
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    fs::create_directories(dir / "home");
    link_bin(dir / "gnu", {});
    link_bin(dir / "nopcre", {"grep"});
    // The grep without PCRE writes down how it was called, so that its -E run can be told apart
    // from the SFTP walk, which finds the same.
    dir.write("nopcre/grep",
              "#!/bin/sh\necho \"$*\" >> " + (dir / "grep-calls").string() + "\nfor a in \"$@\"; do [ \"$a\" = -P ] && { echo 'grep: -P not supported' >&2; exit 2; }; "
              "[ \"$a\" = -- ] && break; done\nexec /usr/bin/grep \"$@\"\n");
    ::chmod((dir / "nopcre/grep").c_str(), 0755);
    link_bin(dir / "bare", {"grep", "rg", "find", "sha256sum"});
    link_bin(dir / "slow", {"grep", "rg"});
    dir.write("slow/grep", "#!/bin/sh\nexec sleep 40\n");
    ::chmod((dir / "slow/grep").c_str(), 0755);
    // A find that never ends: one that lists without end, one whose record has no end.
    link_bin(dir / "endless", {"find"});
    dir.write("endless/find", "#!/bin/sh\nexec awk 'BEGIN { for (i = 0; ; i++) printf \"f\\t1\\tp%d%c\", i, 0 }'\n");
    ::chmod((dir / "endless/find").c_str(), 0755);
    link_bin(dir / "garbled", {"find"});
    dir.write("garbled/find", "#!/bin/sh\nexec awk 'BEGIN { while (1) printf \"x\" }'\n");
    ::chmod((dir / "garbled/find").c_str(), 0755);
    use_path("gnu");
    // Every command counts in "execs" and takes its PATH from "path"; with a file "nodac" the
    // server's programs are refused what permission bits refuse, as a user other than root would
    // be (the suite runs as root). The external SFTP server starts through the forced command.
    // internal-sftp runs inside sshd, where no forced command may stand: then the login shell's
    // start-up file does the same, and the whole server runs without root's pass over the bits,
    // which the test's own files (root's, with their owner's rights) never need.
    auto count = [&](const std::string& command) {
      return "case \"" + command + "\" in 'sh -c '*) echo x >> " + (dir / "execs").string() + ";; esac\n";
    };
    const std::string path = "PATH=$(cat " + (dir / "path").string() + "); export PATH\n";
    if (testing_support::default_sftp_server() == testing_support::SftpServer::Internal) {
      dir.write("home/.bashrc", count("$BASH_EXECUTION_STRING") + path);
      server.emplace(testing_support::SshdOptions{.sftp = testing_support::SftpServer::Internal,
                                                  .shell = testing_support::LoginShell::Bash,
                                                  .home = dir / "home",
                                                  .permission_bits_hold = true});
    } else {
      dir.write("path-shell", "#!/bin/sh\ndrop=; [ -e " + (dir / "nodac").string() +
                                  " ] && drop='setpriv --bounding-set -dac_override,-dac_read_search'\n"
                                  "[ \"$SSH_ORIGINAL_COMMAND\" = sftp ] && exec $drop /usr/lib/openssh/sftp-server\n" +
                                  count("$SSH_ORIGINAL_COMMAND") + path + "HOME=" + (dir / "home").string() +
                                  "; export HOME\nexec $drop sh -c \"$SSH_ORIGINAL_COMMAND\"\n");
      ::chmod((dir / "path-shell").c_str(), 0700);
      server.emplace(std::vector<std::string>{"ForceCommand " + (dir / "path-shell").string(),
                                              "Subsystem sftp /usr/lib/openssh/sftp-server"});
    }
    testing_support::make_key_pair(dir / "id", "ed25519");
    server->authorize(dir / "id.pub");
    dir.write("data/com.quenlow.uvorudi/ssh/known_hosts",
              "[127.0.0.1]:" + std::to_string(server->port()) + " " + server->host_public_key() + "\n");
    bridge.emplace();
    for (const char* id : {"c1", "c2"}) connect(id);
  }
  void connect(const std::string& id) {
    Json spec{{"id", id}, {"name", id}, {"host", "127.0.0.1"}, {"port", server->port()},
              {"user", testing_support::current_user()}, {"auth", "key"}, {"keyPath", (dir / "id").string()}};
    Json connected = bridge->ok("ssh_connect", {{"spec", spec}});
    ASSERT_FALSE(connected.contains("failed")) << connected.dump();
  }
  void TearDown() override {
    bridge.reset();
    saved_data ? ::setenv("XDG_DATA_HOME", saved_data->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  }

  void use_path(const std::string& bin) { dir.write("path", (dir / bin).string() + "\n"); }

  // A compare's records up to its final one: progress while it runs, then one "folders" or
  // "error" record; nothing after that.
  std::vector<Json> compare_records(uint64_t channel) {
    auto records = bridge->channel_until(
        channel, [](const std::vector<Json>& m) { return !m.empty() && m.back()["kind"] != "progress"; }, testing_support::kHangLimit);
    EXPECT_TRUE(!records.empty() && records.back()["kind"] != "progress");
    for (size_t i = 0; i + 1 < records.size(); ++i) EXPECT_EQ(records[i]["kind"], "progress") << records[i].dump();
    return records;
  }
  Json compare_final(uint64_t channel) {
    auto records = compare_records(channel);
    return records.empty() ? Json() : records.back();
  }

  // A find's records up to its final one, its binary batches read as the page reads them.
  std::vector<Json> until_final(uint64_t channel) {
    auto records = bridge->channel_records_until(channel, testing_support::search_batch_json, [](const std::vector<Json>& m) {
      return !m.empty() && m.back()["kind"] != "batch";
    });
    EXPECT_TRUE(!records.empty() && records.back()["kind"] != "batch");
    return records;
  }

  Json find_request(const std::string& pattern, std::vector<std::string> roots, bool regex = false) {
    return {{"pattern", pattern}, {"regex", regex}, {"caseSensitive", false}, {"wholeWord", false},
            {"masks", Json::array()}, {"roots", roots},
            {"filters", {{"folderExcludes", {"node_modules"}}, {"fileExcludes", Json::array()},
                         {"showHidden", false}, {"useGitignore", false}}},
            {"maxResults", 1000}, {"maxFileSize", nullptr}};
  }

  // "path:line:text" of every match, sorted, and the final record.
  std::pair<std::vector<std::string>, Json> find(const Json& request, uint64_t channel) {
    Json id = bridge->ok("find_in_files", {{"request", request}, {"channel", channel}});
    EXPECT_TRUE(id.is_number_unsigned()) << id.dump();
    auto records = until_final(channel);
    if (records.empty()) return {{}, Json()};
    std::vector<std::string> lines;
    for (size_t i = 0; i + 1 < records.size(); ++i)
      for (auto& m : records[i]["matches"])
        lines.push_back(m["path"].get<std::string>() + ":" + std::to_string(m["line"].get<int>()) + ":" +
                        m["text"].get<std::string>());
    std::sort(lines.begin(), lines.end());
    return {lines, records.back()};
  }
};

TEST_F(RemoteTools, FindGivesTheSameMatchesWithGrepWithoutPcreAndWithoutGrep) {
  std::string root = (dir / "srv/.hidden/app").string();
  dir.write("srv/.hidden/app/a.php", "<?php\n$needle = 1;\n");
  dir.write("srv/.hidden/app/it's $(x)/-dash.txt", "a Needle here\nnone\nneedle again\n");
  dir.write("srv/.hidden/app/.secret", "needle hidden\n");
  dir.write("srv/.hidden/app/node_modules/m.js", "needle dep\n");
  dir.write("srv/.hidden/app/bin.dat", std::string("needle\0binary", 13));
  std::vector<std::string> expected{
      "ssh://c1" + root + "/a.php:2:$needle = 1;",
      "ssh://c1" + root + "/it's $(x)/-dash.txt:1:a Needle here",
      "ssh://c1" + root + "/it's $(x)/-dash.txt:3:needle again",
  };
  uint64_t channel = 1;
  for (const char* bin : {"gnu", "nopcre", "bare"}) {
    use_path(bin);
    for (bool regex : {false, true}) {
      auto [lines, done] = find(find_request(regex ? "ne+dle" : "needle", {"ssh://c1" + root}, regex), channel++);
      EXPECT_EQ(lines, expected) << bin << (regex ? " regex" : "");
      EXPECT_EQ(done["kind"], "done") << done.dump();
      EXPECT_EQ(done["files"], 2) << bin;
      EXPECT_EQ(done["lines"], 3) << bin;
      if (std::string(bin) == "nopcre" && regex) {
        std::string calls = dir.read("grep-calls");
        EXPECT_NE(calls.find("-P"), std::string::npos) << calls;
        EXPECT_NE(calls.find(" -E "), std::string::npos) << calls;
        EXPECT_NE(calls.find("-e ne+dle -- ./"), std::string::npos) << calls;
      }
    }
  }
  // A pattern starting with "-" and holding a quote is the pattern, on both levels of quoting.
  use_path("gnu");
  dir.write("srv/.hidden/app/q.txt", "say -it's- now\n");
  auto [quoted, _] = find(find_request("-it's-", {"ssh://c1" + root}), channel++);
  EXPECT_EQ(quoted, std::vector<std::string>{"ssh://c1" + root + "/q.txt:1:say -it's- now"});
}

TEST_F(RemoteTools, FindBatchesCarryEveryFileAndLineThatGrepFinds) {
  const fs::path root = dir / "srv/many";
  for (int i = 0; i < 200; ++i)
    dir.write("srv/many/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt",
              "x\nneedle " + std::to_string(i) + "\nnone\nneedle again\n");
  // A name that is not UTF-8, names and texts beyond ASCII (a character of two UTF-16 units
  // before the matches), and a file whose matching lines are more than one part of a batch.
  dir.write("srv/many/caf\xE9.txt", "needle in a Latin-1 name\n");
  const std::string cup = "srv/many/na\xC3\xAFve/\xE2\x98\x95.txt";
  dir.write(cup, "na\xC3\xAFve \xF0\x9D\x84\x9E needle \xE2\x98\x95 needle\n");
  std::string big;
  for (int i = 0; i < 100'000; ++i) big += "needle " + std::string(90, char('a' + i % 26)) + "\n";
  ASSERT_GT(big.size(), kFilePartBytes);
  dir.write("srv/many/big.txt", big);
  const std::vector<std::string> expected = grep_lines("ssh://c1", root, "needle");
  ASSERT_EQ(expected.size(), 200u * 2 + 1 + 1 + 100'000u);

  uint64_t channel = 1;
  for (bool regex : {false, true}) {  // ripgrep takes the literal text, grep -P the expression
    Json request = find_request(regex ? "ne+dle" : "needle", {"ssh://c1" + root.string()}, regex);
    request["caseSensitive"] = true;
    request["maxResults"] = 1'000'000;
    Json id = bridge->ok("find_in_files", {{"request", request}, {"channel", channel}});
    ASSERT_TRUE(id.is_number_unsigned()) << id.dump();
    std::vector<size_t> entry_bytes;
    auto records = bridge->channel_records_until(
        channel++, [&](std::string_view bytes) { return testing_support::read_search_batch(bytes, &entry_bytes); },
        [](const std::vector<Json>& m) { return !m.empty() && m.back()["kind"] != "batch"; }, std::chrono::seconds(60));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["kind"], "done") << records.back().dump();
    EXPECT_EQ(records.back()["files"], 200 + 3);
    std::vector<std::string> lines;
    for (size_t i = 0; i + 1 < records.size(); ++i)
      for (const Json& m : records[i]["matches"]) {
        lines.push_back(m["path"].get<std::string>() + ":" + std::to_string(m["line"].get<uint64_t>()) + ":" +
                        m["text"].get<std::string>());
        if (m["path"] == "ssh://c1" + (dir / cup).string())
          EXPECT_EQ(m["ranges"], Json::parse("[[9,15],[18,24]]")) << m.dump();
      }
    std::sort(lines.begin(), lines.end());
    EXPECT_TRUE(lines == expected) << (regex ? "grep: " : "ripgrep: ") << lines.size() << " lines, grep "
                                   << expected.size();
    // The big file came in parts, none much larger than a part.
    ASSERT_FALSE(entry_bytes.empty());
    EXPECT_LE(*std::max_element(entry_bytes.begin(), entry_bytes.end()), kFilePartBytes + 100);
  }
}

TEST_F(RemoteTools, FindMasksKeepTheSameFilesWithGrepAndWithout) {
  // A positive mask with "/" is applied to grep's results here, the walk applies every mask.
  fs::path root = dir / "srv/app";
  for (const char* rel : {"src/a.php", "src/deep/b.php", "src/c.txt", "top.php", "vendor/src/d.php", "src/vendor/e.php"})
    dir.write(std::string("srv/app/") + rel, "needle\n");
  std::string base = "ssh://c1" + root.string();
  uint64_t channel = 1;
  for (const char* bin : {"gnu", "bare"}) {
    use_path(bin);
    Json request = find_request("needle", {base});
    request["masks"] = {"src/*.php", "!vendor/"};
    auto [lines, done] = find(request, channel++);
    EXPECT_EQ(lines, (std::vector<std::string>{base + "/src/a.php:1:needle", base + "/src/deep/b.php:1:needle"})) << bin;
    request["masks"] = {"*.php", "-vendor"};
    auto [plain, _] = find(request, channel++);
    EXPECT_EQ(plain, (std::vector<std::string>{base + "/src/a.php:1:needle", base + "/src/deep/b.php:1:needle",
                                              base + "/top.php:1:needle"}))
        << bin;
  }
}

TEST_F(RemoteTools, FindCoversARootOfManyEntries) {
  // Named one by one on a command line, these would take a minute or pass the argument limit.
  fs::path root = dir / "srv/root";
  fs::create_directories(root);
  for (int i = 0; i < 30000; ++i) std::ofstream(root / ("e" + std::to_string(i))) << (i == 29999 ? "needle\n" : "x\n");
  std::string base = "ssh://c1" + root.string();
  auto [lines, done] = find(find_request("needle", {base}), 1);
  EXPECT_EQ(lines, std::vector<std::string>{base + "/e29999:1:needle"});
  EXPECT_EQ(done["kind"], "done") << done.dump();
}

TEST_F(RemoteTools, FindLeavesTopLevelFolderLinksOutAndCutsLongLinesWithGrepAndWithout) {
  fs::path root = dir / "srv/root";
  dir.write("srv/root/e.txt", "needle last\n");
  dir.write("srv/outside/o.txt", "needle outside\n");
  fs::create_symlink("../outside", root / "lnk");
  fs::create_symlink("e.txt", root / "flink");
  // One line past what is held of a line, then a short one: both found, numbered right.
  dir.write("srv/root/long.txt", "needle " + std::string(17u << 20, 'y') + "\nneedle two\n");
  std::string base = "ssh://c1" + root.string();
  uint64_t channel = 1;
  for (const char* bin : {"gnu", "bare"}) {
    use_path(bin);
    auto [lines, done] = find(find_request("needle", {base}), channel++);
    // The walk leaves files over its size limit out, the long one with them.
    bool walk = std::string(bin) == "bare";
    ASSERT_EQ(lines.size(), walk ? 2u : 4u) << bin;
    EXPECT_EQ(lines[0], base + "/e.txt:1:needle last") << bin;
    EXPECT_EQ(lines[1], base + "/flink:1:needle last") << bin;
    if (walk) continue;
    EXPECT_TRUE(lines[2].starts_with(base + "/long.txt:1:needle yyy")) << bin;
    EXPECT_LT(lines[2].size(), 2000u) << bin;
    EXPECT_EQ(lines[3], base + "/long.txt:2:needle two") << bin;
    EXPECT_EQ(done["kind"], "done") << done.dump();
  }
}

TEST_F(RemoteTools, FindNeverOpensAFifoWithGrepWithoutPcreOrWithoutGrep) {
  // grep waits on a FIFO it is named, sftp-server on an OPEN of one (and the session behind it).
  fs::path root = dir / "srv/root";
  dir.write("srv/root/a.txt", "needle a\n");
  dir.write("srv/root/sub/b.txt", "needle b\n");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root / "sub/pipe").c_str(), 0600), 0);
  fs::create_symlink("pipe", root / "to-pipe");
  std::string base = "ssh://c1" + root.string();
  uint64_t channel = 1;
  for (const char* bin : {"gnu", "nopcre", "bare"}) {
    use_path(bin);
    for (bool regex : {false, true}) {
      auto [lines, done] = find(find_request("needle", {base}, regex), channel++);
      ASSERT_EQ(done["kind"], "done") << bin << " " << done.dump();
      EXPECT_EQ(lines, (std::vector<std::string>{base + "/a.txt:1:needle a", base + "/sub/b.txt:1:needle b"})) << bin;
    }
  }
  // The connection's SFTP session still answers.
  Json listed = bridge->ok("ssh_list", {{"id", "c1"}, {"path", root.string()}});
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  EXPECT_EQ(listed.size(), 4u);
}

TEST_F(RemoteTools, FindCancelStopsAGrepThatIsStillRunning) {
  dir.write("srv/a.txt", "needle\n");
  use_path("slow");
  Json id = bridge->ok("find_in_files", {{"request", find_request("needle", {"ssh://c1" + (dir / "srv").string()})},
                                          {"channel", 1}});
  ASSERT_TRUE(id.is_number_unsigned()) << id.dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bridge->ok("find_cancel", {{"id", id}});
  auto records = until_final(1);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["kind"], "done") << records.back().dump();
  EXPECT_EQ(records.back()["cancelled"], true) << records.back().dump();
}

TEST_F(RemoteTools, FindStopsAtTheLimitAndNamesAServerThatIsNotConnected) {
  std::string many;
  for (int i = 0; i < 50; ++i) many += "hit\n";
  for (int f = 0; f < 5; ++f) dir.write("srv/f" + std::to_string(f) + ".txt", many);
  Json request = find_request("hit", {"ssh://c1" + (dir / "srv").string()});
  request["maxResults"] = 7;
  auto [lines, done] = find(request, 1);
  EXPECT_EQ(lines.size(), 7u);
  EXPECT_EQ(done["lines"], 7);
  EXPECT_EQ(done["truncated"], true);
  // The connected server's matches still arrive; the end says which server was not searched.
  request["roots"].push_back("ssh://gone/x");
  auto [more, failed] = find(request, 2);
  EXPECT_EQ(more.size(), 7u);
  EXPECT_EQ(failed.dump(), R"({"kind":"error","message":"gone: not connected; its files were not searched"})");
}

// What the server cannot read is said with the results, never taken for "no match there": a
// file and a folder below a root are counted and named, a root that is missing, not a folder or
// shut is an error of its own; by ripgrep, grep -P, grep -E and the SFTP walk alike.
TEST_F(RemoteTools, FindSaysWhatItCouldNotSearch) {
  ASSERT_EQ(::geteuid(), 0u) << "the server drops root's right to pass permission bits";
  // A connection of its own: its file session starts without the right too.
  dir.write("nodac", "");
  connect("c3");
  std::string srv = (dir / "srv").string();
  dir.write("srv/app/a.txt", "needle\n");
  dir.write("srv/app/locked.txt", "needle\n");
  dir.write("srv/app/sealed/b.txt", "needle\n");
  dir.write("srv/app/z.txt", "needle\n");
  dir.write("srv/file.txt", "needle\n");
  dir.write("srv/shut/c.txt", "needle\n");
  fs::permissions(dir / "srv/app/locked.txt", fs::perms::none);
  fs::permissions(dir / "srv/app/sealed", fs::perms::none);
  fs::permissions(dir / "srv/shut", fs::perms::none);
  std::vector<std::string> roots;
  for (const char* r : {"/app", "/gone", "/file.txt", "/shut"}) roots.push_back("ssh://c3" + srv + r);
  const std::vector<std::string> expected{"ssh://c3" + srv + "/app/a.txt:1:needle", "ssh://c3" + srv + "/app/z.txt:1:needle"};
  struct Case {
    const char* bin;
    bool regex;
  };
  uint64_t channel = 1;
  for (Case c : {Case{"gnu", false}, Case{"gnu", true}, Case{"nopcre", true}, Case{"bare", false}}) {
    use_path(c.bin);
    std::string where = std::string(c.bin) + (c.regex ? " regex" : "");
    auto [lines, done] = find(find_request(c.regex ? "ne+dle" : "needle", roots, c.regex), channel++);
    EXPECT_EQ(lines, expected) << where;
    ASSERT_EQ(done["kind"], "done") << where << done.dump();
    EXPECT_EQ(done["files"], 2) << where;
    const Json& unsearched = done["unsearched"];
    ASSERT_EQ(unsearched.size(), 4u) << where << done.dump();
    EXPECT_EQ(unsearched[0]["root"], roots[0]);
    EXPECT_EQ(unsearched[0]["count"], 2) << where << done.dump();
    std::string samples = unsearched[0]["samples"].dump();
    EXPECT_NE(samples.find("./locked.txt"), std::string::npos) << where << samples;
    EXPECT_NE(samples.find("./sealed"), std::string::npos) << where << samples;
    EXPECT_EQ(unsearched[1].dump(), R"({"root":")" + roots[1] + R"(","error":"not found","samples":[]})") << where;
    EXPECT_EQ(unsearched[2]["error"], "not a folder") << where;
    EXPECT_EQ(unsearched[3]["error"], "the folder could not be entered (no permission)") << where;
  }
  // Everything readable again: a search that saw everything says nothing more.
  fs::permissions(dir / "srv/app/locked.txt", fs::perms::owner_read);
  fs::permissions(dir / "srv/app/sealed", fs::perms::owner_all);
  use_path("gnu");
  auto [all, done] = find(find_request("needle", {roots[0]}), channel++);
  EXPECT_EQ(all.size(), 4u);
  EXPECT_FALSE(done.contains("unsearched")) << done.dump();
}

TEST_F(RemoteTools, CompareLocalWithRemoteAndRemoteWithRemote) {
  dir.write("left/same.txt", "same\n");
  dir.write("left/diff.txt", "abc\n");
  dir.write("left/only-left.txt", "l\n");
  dir.write("left/-x 'q'/n.txt", "nested\n");
  dir.write("left/node_modules/skip.js", "x\n");
  dir.write("right/same.txt", "same\n");
  dir.write("right/diff.txt", "abd\n");
  dir.write("right/only-right.txt", "r\n");
  dir.write("right/-x 'q'/n.txt", "nested\n");
  dir.write("right/node_modules/skip.js", "y\n");
  auto rows = [&](const std::string& left, const std::string& right, uint64_t channel) {
    Json id = bridge->ok("compare_folders", {{"left", left}, {"right", right}, {"skip", {"node_modules"}}, {"channel", channel}});
    EXPECT_TRUE(id.is_number_unsigned()) << id.dump();
    Json done = compare_final(channel);
    if (done["kind"] != "folders") return done.dump();
    std::string out;
    for (auto& e : done["entries"]) out += e["rel"].get<std::string>() + "=" + e["kind"].get<std::string>() + ";";
    return out;
  };
  std::string left = (dir / "left").string(), right = (dir / "right").string();
  std::string want = "-x 'q'/n.txt=same;diff.txt=different;only-left.txt=left;only-right.txt=right;same.txt=same;";
  uint64_t channel = 1;
  // Each server side of a job runs one command on the server, whatever it finds there.
  auto execs = [&] {
    std::string log = dir.read("execs");
    return size_t(std::count(log.begin(), log.end(), '\n'));
  };
  for (const char* bin : {"gnu", "bare"}) {
    use_path(bin);
    size_t before = execs();
    EXPECT_EQ(rows(left, "ssh://c1" + right, channel++), want) << bin;
    EXPECT_EQ(rows("ssh://c1" + left, right, channel++), want) << bin;
    EXPECT_EQ(rows("ssh://c1" + left, "ssh://c2" + right, channel++), want) << bin;
    EXPECT_EQ(rows("ssh://c1" + left, "ssh://c1" + right, channel++), want) << bin;
    EXPECT_EQ(execs() - before, 6u) << bin;
  }
  // A server folder that does not exist is the one error record.
  Json nowhere{{"kind", "error"}, {"message", "sftp: cannot list " + (dir / "nowhere").string()}};
  EXPECT_EQ(rows(left, "ssh://c1" + (dir / "nowhere").string(), channel++), nowhere.dump());
  Json offline = bridge->error("compare_folders", {{"left", left}, {"right", "ssh://gone/x"}, {"skip", Json::array()}, {"channel", 99}});
  EXPECT_EQ(offline["rudi"], "ssh.offline");
}

TEST_F(RemoteTools, CompareLeavesFifosOutOnEitherRoad) {
  // Listed as files, sha256sum or an SFTP read would wait on them for ever.
  for (const char* side : {"left", "right"}) {
    dir.write(std::string(side) + "/a.txt", "a\n");
    dir.write(std::string(side) + "/sub/b.txt", "b\n");
    ASSERT_EQ(::mkfifo((dir / side / "pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / side / "sub/pipe").c_str(), 0600), 0);
    fs::create_symlink("pipe", dir / side / "to-pipe");
  }
  ASSERT_EQ(::mkfifo((dir / "left/only-here").c_str(), 0600), 0);
  std::string left = (dir / "left").string(), right = (dir / "right").string();
  uint64_t channel = 1;
  for (const char* bin : {"gnu", "bare"}) {
    use_path(bin);
    for (auto [l, r] : {std::pair{left, "ssh://c1" + right}, std::pair{"ssh://c1" + left, "ssh://c2" + right}}) {
      Json id = bridge->ok("compare_folders", {{"left", l}, {"right", r}, {"skip", Json::array()}, {"channel", channel}});
      ASSERT_TRUE(id.is_number_unsigned()) << id.dump();
      Json done = compare_final(channel++);
      ASSERT_EQ(done["kind"], "folders") << bin << " " << l << " " << done.dump();
      std::string rows;
      for (auto& e : done["entries"]) rows += e["rel"].get<std::string>() + "=" + e["kind"].get<std::string>() + ";";
      EXPECT_EQ(rows, "a.txt=same;sub/b.txt=same;") << bin << " " << l;
    }
  }
  Json listed = bridge->ok("ssh_list", {{"id", "c1"}, {"path", left}});
  EXPECT_TRUE(listed.is_array()) << listed.dump();
}

TEST_F(RemoteTools, CompareBoundsAServerListingWhileItStreams) {
  // Both finds would print for ever: the listing stops at its limit while it is read, and a
  // record without end sends the side to the SFTP walk, which lists the real folder.
  dir.write("left/a.txt", "a\n");
  dir.write("right/a.txt", "a\n");
  dir.write("right/b.txt", "b\n");
  auto final_record = [&](const std::string& right, uint64_t channel) {
    Json id = bridge->ok("compare_folders", {{"left", (dir / "left").string()}, {"right", right},
                                             {"skip", Json::array()}, {"channel", channel}});
    EXPECT_TRUE(id.is_number_unsigned()) << id.dump();
    return compare_final(channel);
  };
  use_path("endless");
  Json endless = final_record("ssh://c1" + (dir / "right").string(), 1);
  ASSERT_EQ(endless["kind"], "folders") << endless.dump().substr(0, 300);
  // The 300,000 listed there; the file here may lie past the server's limit, so it is counted
  // as not compared, never shown as only here.
  EXPECT_EQ(endless["entries"].size(), 300000u);
  EXPECT_EQ(endless["entries"][0]["rel"], "p0");
  EXPECT_EQ(endless["entries"][0]["kind"], "right");
  EXPECT_EQ(endless["stopped"].dump(), R"({"left":false,"right":true,"limit":300000,"uncompared":1})");
  use_path("garbled");
  Json garbled = final_record("ssh://c1" + (dir / "right").string(), 2);
  ASSERT_EQ(garbled["kind"], "folders") << garbled.dump().substr(0, 300);
  std::string rows;
  for (auto& e : garbled["entries"]) rows += e["rel"].get<std::string>() + "=" + e["kind"].get<std::string>() + ";";
  EXPECT_EQ(rows, "a.txt=same;b.txt=right;");
  EXPECT_FALSE(garbled.contains("stopped"));
}

TEST_F(RemoteTools, CompareReportsTheListingWhileTheServerIsStillAtIt) {
  // The server's find has printed its records and waits before it ends.
  link_bin(dir / "slowlist", {"find"});
  dir.write("slowlist/find", "#!/bin/sh\n/usr/bin/find \"$@\"; s=$?; " + wait_for(dir / "release") + "; exit $s\n");
  ::chmod((dir / "slowlist/find").c_str(), 0755);
  for (const char* name : {"a.txt", "b.txt", "sub/c.txt"}) dir.write(std::string("right/") + name, "x\n");
  dir.write("left/a.txt", "x\n");
  use_path("slowlist");
  Json id = bridge->ok("compare_folders", {{"left", (dir / "left").string()}, {"right", "ssh://c1" + (dir / "right").string()},
                                           {"skip", Json::array()}, {"channel", 1}});
  ASSERT_TRUE(id.is_number_unsigned()) << id.dump();
  // The one entry here counts at once, then the four there.
  auto early = bridge->channel_until(1, [](const std::vector<Json>& m) {
    return std::any_of(m.begin(), m.end(), [](const Json& r) { return r.value("listed", 0) == 5; });
  });
  ASSERT_FALSE(early.empty());
  EXPECT_EQ(early.front().dump(), R"({"kind":"progress","listed":1})");
  EXPECT_EQ(early.back().dump(), R"({"kind":"progress","listed":5})");
  dir.write("release", "");
  Json done = compare_final(1);
  ASSERT_EQ(done["kind"], "folders") << done.dump();
  ASSERT_FALSE(done["entries"].empty()) << done.dump();
  EXPECT_EQ(done["entries"][0]["rel"], "a.txt");
  EXPECT_EQ(done["entries"][0]["kind"], "same");
}

TEST_F(RemoteTools, CompareTrustsNoListingFromAFindThatFailed) {
  // This find prints its first record, reports a folder it could not read and fails: what it
  // printed is not the tree, so the side is listed again over SFTP.
  link_bin(dir / "failing", {"find"});
  dir.write("failing/find", "#!/bin/sh\n/usr/bin/find \"$@\" | head -z -n 1\necho \"find: './sub': Permission denied\" >&2\nexit 1\n");
  ::chmod((dir / "failing/find").c_str(), 0755);
  for (const char* name : {"a.txt", "b.txt", "sub/c.txt"}) {
    dir.write(std::string("left/") + name, "x\n");
    dir.write(std::string("right/") + name, "x\n");
  }
  use_path("failing");
  Json id = bridge->ok("compare_folders", {{"left", (dir / "left").string()}, {"right", "ssh://c1" + (dir / "right").string()},
                                           {"skip", Json::array()}, {"channel", 1}});
  ASSERT_TRUE(id.is_number_unsigned()) << id.dump();
  Json done = compare_final(1);
  ASSERT_EQ(done["kind"], "folders") << done.dump();
  std::string rows;
  for (auto& e : done["entries"]) rows += e["rel"].get<std::string>() + "=" + e["kind"].get<std::string>() + ";";
  EXPECT_EQ(rows, "a.txt=same;b.txt=same;sub/c.txt=same;");
}

TEST_F(RemoteTools, CompareStoppedWhileTheServerListsEndsAtOnce) {
  // The server's find prints what it found and then waits until the test lets it go on: a
  // compare that waited for it to end would not end at all.
  const fs::path gate = dir / "go-on";
  link_bin(dir / "longlist", {"find"});
  dir.write("longlist/find", "#!/bin/sh\n/usr/bin/find \"$@\"; " + wait_for(gate) + "; : > " +
                                 (dir / "find-finished").string() + "\n");
  ::chmod((dir / "longlist/find").c_str(), 0755);
  for (const char* name : {"a.txt", "b.txt"}) dir.write(std::string("right/") + name, "x\n");
  dir.write("left/a.txt", "x\n");
  use_path("longlist");
  Json id = bridge->ok("compare_folders", {{"left", (dir / "left").string()}, {"right", "ssh://c1" + (dir / "right").string()},
                                           {"skip", Json::array()}, {"channel", 1}});
  ASSERT_TRUE(id.is_number_unsigned()) << id.dump();
  auto listing = bridge->channel_until(1, [](const std::vector<Json>& m) {
    return std::any_of(m.begin(), m.end(), [](const Json& r) { return r.value("listed", 0) >= 3; });
  });
  ASSERT_FALSE(listing.empty());
  bridge->ok("compare_cancel", {{"id", id}});
  // Ended while the server's find still waits; nothing is settled, so no rows are claimed.
  Json done = compare_final(1);
  EXPECT_FALSE(fs::exists(dir / "find-finished"));
  dir.write("go-on", "");
  EXPECT_TRUE(testing_support::eventually([&] { return fs::exists(dir / "find-finished"); }));
  ASSERT_EQ(done["kind"], "folders") << done.dump();
  EXPECT_EQ(done["cancelled"], true);
  EXPECT_TRUE(done["entries"].empty()) << done.dump();
}

TEST_F(RemoteTools, CompareStoppedWhileDigestingKeepsTheRowsItSettled) {
  // The server's sha256sum digests the first file it is given, then waits until the test lets
  // it go on before the rest.
  const fs::path gate = dir / "go-on";
  link_bin(dir / "slowsum", {"sha256sum"});
  dir.write("slowsum/sha256sum", "#!/bin/sh\n[ \"$1\" = -- ] && shift\n/usr/bin/sha256sum -- \"$1\"; shift; : > " +
                                     (dir / "sum-waiting").string() + "; " + wait_for(gate) + "; : > " +
                                     (dir / "sum-finished").string() +
                                     "\nexec /usr/bin/sha256sum -- \"$@\"\n");
  ::chmod((dir / "slowsum/sha256sum").c_str(), 0755);
  for (const char* name : {"a.txt", "b.txt", "c.txt"})
    for (const char* side : {"left/", "right/"}) dir.write(std::string(side) + name, "same\n");
  use_path("slowsum");
  Json id = bridge->ok("compare_folders", {{"left", (dir / "left").string()}, {"right", "ssh://c1" + (dir / "right").string()},
                                           {"skip", Json::array()}, {"channel", 1}});
  ASSERT_TRUE(id.is_number_unsigned()) << id.dump();
  // Stopped while the server digests: that run is left at once, the file it settled stands.
  ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(dir / "sum-waiting"); }))
      << "the server never began the slow digests";
  ASSERT_TRUE(fs::exists(dir / "sum-waiting"));
  bridge->ok("compare_cancel", {{"id", id}});
  auto records = compare_records(1);
  EXPECT_FALSE(fs::exists(dir / "sum-finished"));
  dir.write("go-on", "");
  EXPECT_TRUE(testing_support::eventually([&] { return fs::exists(dir / "sum-finished"); }));
  ASSERT_FALSE(records.empty());
  const Json done = records.back();
  // The view heard how far the listing and the digests had got while the job ran.
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[0].dump(), R"({"kind":"progress","listed":3})");
  EXPECT_EQ(records[records.size() - 2].dump(), R"({"kind":"progress","done":1,"total":3})");
  ASSERT_EQ(done["kind"], "folders") << done.dump().substr(0, 300);
  EXPECT_EQ(done["cancelled"], true);
  ASSERT_EQ(done["entries"].size(), 1u) << done.dump();
  EXPECT_EQ(done["entries"][0]["rel"], "a.txt");
  EXPECT_EQ(done["entries"][0]["kind"], "same");
}

int git_in(const fs::path& repo, std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/git", "-C", repo.string(), "-c", "user.name=T", "-c", "user.email=t@127.0.0.1"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing_support::run_program(argv);
}

TEST_F(RemoteTools, GitStatusHeadTextAndRunsOnAServerRepository) {
  fs::path repo = dir / "it's repo";
  dir.write("it's repo/-lead.txt", "committed\n");
  dir.write("it's repo/sub/deep/x.txt", "x\n");
  ASSERT_EQ(git_in(repo, {"init", "-q", "-b", "main"}), 0);
  ASSERT_EQ(git_in(repo, {"add", "."}), 0);
  ASSERT_EQ(git_in(repo, {"commit", "-qm", "one"}), 0);
  dir.write("it's repo/-lead.txt", "changed\n");
  dir.write("it's repo/new.txt", "new\n");
  dir.write("it's repo/vendor/lib/.git/HEAD", "ref: refs/heads/main\n");
  dir.write("it's repo/srv.git/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(repo / "srv.git/objects");
  fs::create_directories(repo / "srv.git/refs");
  std::string top = repo.string();

  // Found from a folder deep inside: the top by counting levels up, the bare one below it.
  Json found = bridge->ok("ssh_git_repositories", {{"id", "c1"}, {"dir", top + "/sub/deep/"}});
  EXPECT_EQ(found, (Json{{"git", true}, {"repos", {top}}, {"bare", Json::array()}})) << found.dump();
  Json at_top = bridge->ok("ssh_git_repositories", {{"id", "c1"}, {"dir", top}});
  EXPECT_EQ(at_top, (Json{{"git", true}, {"repos", {top, top + "/srv.git"}}, {"bare", {top + "/srv.git"}}})) << at_top.dump();
  Json missing = bridge->error("ssh_git_repositories", {{"id", "c1"}, {"dir", top + "/nowhere"}});
  EXPECT_EQ(missing["rudi"], "ssh.sftp");
  EXPECT_EQ(missing["detail"], "no such folder: " + top + "/nowhere");

  Json status = bridge->ok("ssh_git_status", {{"id", "c1"}, {"top", top}});
  EXPECT_EQ(status["branch"], "main") << status.dump();
  EXPECT_EQ(status["bare"], false);
  Json files = status["files"];
  EXPECT_NE(std::find(files.begin(), files.end(), Json::array({"-lead.txt", " M"})), files.end()) << files.dump();
  EXPECT_NE(std::find(files.begin(), files.end(), Json::array({"new.txt", "??"})), files.end()) << files.dump();
  EXPECT_EQ(bridge->ok("ssh_git_status", {{"id", "c1"}, {"top", (dir / "home").string()}}), nullptr);
  Json bare = bridge->ok("ssh_git_status", {{"id", "c1"}, {"top", top + "/srv.git"}, {"bare", true}});
  EXPECT_EQ(bare["branch"], "main") << bare.dump();
  EXPECT_EQ(bare["files"], Json::array());

  EXPECT_EQ(bridge->ok("ssh_git_head_text", {{"id", "c1"}, {"path", top + "/-lead.txt"}}), "committed\n");
  EXPECT_EQ(bridge->ok("ssh_git_head_text", {{"id", "c1"}, {"path", top + "/new.txt"}}), nullptr);

  // A commit message far longer than a command line may be reaches git whole.
  std::string message = "Subject 'quoted' $(not run)\n\n" + std::string(400000, 'm') + "\n";
  Json added = bridge->ok("ssh_git_run", {{"id", "c1"}, {"top", top}, {"args", {"add", "-A", "--", "-lead.txt"}}, {"input", nullptr}});
  EXPECT_EQ(added["status"], 0) << added.dump();
  EXPECT_EQ(bridge->error("ssh_git_run", {{"id", "c1"}, {"top", top},
                                          {"args", {"-c", "user.name=T", "commit", "-F", "-"}}, {"input", message}})["rudi"],
            "git.notAllowed");
  ASSERT_EQ(git_in(repo, {"config", "user.name", "T"}), 0);
  ASSERT_EQ(git_in(repo, {"config", "user.email", "t@127.0.0.1"}), 0);
  Json committed = bridge->ok("ssh_git_run", {{"id", "c1"}, {"top", top}, {"args", {"commit", "-F", "-"}}, {"input", message}});
  EXPECT_EQ(committed["status"], 0) << committed.dump().substr(0, 300);
  Json body = bridge->ok("ssh_git_run", {{"id", "c1"}, {"top", top}, {"args", {"log", "-1", "--format=%B"}}, {"input", nullptr}});
  EXPECT_EQ(body["stdout"].get<std::string>(), message + "\n");
  EXPECT_EQ(bridge->ok("ssh_git_head_text", {{"id", "c1"}, {"path", top + "/-lead.txt"}}), "changed\n");

  // The allow-list comes before everything, even an unknown connection.
  Json refused = bridge->error("ssh_git_run", {{"id", "gone"}, {"top", top}, {"args", {"log", "--output=/tmp/x"}}, {"input", nullptr}});
  EXPECT_EQ(refused, (Json{{"rudi", "git.notAllowed"}, {"message", "log --output=/tmp/x"}, {"detail", nullptr}}));
  EXPECT_EQ(bridge->error("ssh_git_status", {{"id", "gone"}, {"top", top}})["rudi"], "ssh.offline");
}

TEST_F(RemoteTools, GitRefusesARepositoryOfAnotherUserUntilItIsTrusted) {
  // Only root can hand a repository to another user; the suite runs as root, so a run without it
  // fails here rather than passing without the check.
  ASSERT_EQ(::geteuid(), 0u) << "handing a repository to another user needs root";
  fs::path repo = dir / "theirs";
  dir.write("theirs/a.txt", "a\n");
  ASSERT_EQ(git_in(repo, {"init", "-q", "-b", "main"}), 0);
  ASSERT_EQ(git_in(repo, {"add", "."}), 0);
  ASSERT_EQ(git_in(repo, {"commit", "-qm", "one"}), 0);
  ASSERT_EQ(testing_support::run_program({"/usr/bin/chown", "-R", "65534:65534", repo.string()}), 0);
  std::string top = repo.string();
  Json refused = bridge->error("ssh_git_status", {{"id", "c1"}, {"top", top}});
  EXPECT_EQ(refused, (Json{{"rudi", "ssh.gitUnsafe"}, {"message", "git refuses " + top + ": owned by another user"}, {"detail", top}}));
  EXPECT_EQ(bridge->error("ssh_git_head_text", {{"id", "c1"}, {"path", top + "/a.txt"}})["rudi"], "ssh.gitUnsafe");
  EXPECT_EQ(bridge->ok("ssh_git_trust", {{"id", "c1"}, {"top", top}}), nullptr);
  EXPECT_EQ(bridge->ok("ssh_git_trust", {{"id", "c1"}, {"top", top}}), nullptr);
  EXPECT_EQ(bridge->ok("ssh_git_status", {{"id", "c1"}, {"top", top}})["branch"], "main");
  std::string config = dir.read("home/.gitconfig");
  EXPECT_EQ(config.find("directory = " + top), config.rfind("directory = " + top)) << config;
  EXPECT_NE(config.find("directory = " + top), std::string::npos) << config;
}

}  // namespace
}  // namespace uvo
