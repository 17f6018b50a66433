// The rename over a real loopback sshd: the remote source's scripts run on the server through
// the connection's session, and server files are rewritten over SFTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/rename/apply.hpp"
#include "app/rename/find.hpp"
#include "app/ssh/connect.hpp"
#include "app/state/ssh.hpp"
#include "core/rename/ssh_source.hpp"
#include "core/scan/scripts.hpp"
#include "core/sftp/sftp.hpp"
#include "core/ssh/kept_exec.hpp"
#include "core/text/shell_quote.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/rename_reply.hpp"
#include "tests/support/command_bridge.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace uvo::rename {
namespace {

namespace fs = std::filesystem;
using testing_support::CommandBridge;
using testing_support::Sshd;
using testing_support::TempDir;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RemoteRenameTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::optional<std::string> saved_home, saved_data;
  std::optional<Sshd> server;
  std::optional<CommandBridge> bridge;
  std::string root;

  virtual testing_support::SshdOptions server_options() { return {}; }
  // The connection's keepalive interval in seconds (the product's default).
  virtual uint64_t keepalive() { return 30; }

  void SetUp() override {
    server.emplace(server_options());
    if (const char* h = std::getenv("HOME")) saved_home = h;
    if (const char* d = std::getenv("XDG_DATA_HOME")) saved_data = d;
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    fs::create_directories(dir / "home" / ".ssh");
    testing_support::make_key_pair(dir / "id", "ed25519");
    server->authorize(dir / "id.pub");
    dir.write("data/com.quenlow.uvorudi/ssh/known_hosts",
              "[127.0.0.1]:" + std::to_string(server->port()) + " " + server->host_public_key() + "\n");
    bridge.emplace();
    Json spec{{"id", "c1"},
              {"name", "Box"},
              {"host", "127.0.0.1"},
              {"port", server->port()},
              {"user", testing_support::current_user()},
              {"auth", "key"},
              {"keyPath", (dir / "id").string()},
              {"keepalive", keepalive()}};
    bridge->ok("ssh_connect", {{"spec", spec}});
    fs::path from = fs::path(testing_support::binary_dir()).parent_path() / "tests/fixtures/rename/laravel";
    fs::copy(from, dir / "shop", fs::copy_options::recursive);
    root = (dir / "shop").string();
  }
  void TearDown() override {
    bridge.reset();
    saved_home ? ::setenv("HOME", saved_home->c_str(), 1) : ::unsetenv("HOME");
    saved_data ? ::setenv("XDG_DATA_HOME", saved_data->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  }

  Json request(const std::string& prefix, const std::string& rel, int line, int col) {
    return Json{{"roots", {prefix + root}},
                {"filters", {{"folderExcludes", Json::array()}, {"fileExcludes", Json::array()},
                             {"showHidden", false}, {"useGitignore", false}}},
                {"path", prefix + root + "/" + rel},
                {"line", line},
                {"col", col},
                {"open", Json::array()}};
  }
};

// The plan of a server file equals the plan of the same file on this computer, paths aside.
TEST_F(RemoteRenameTest, PlansLikeTheLocalProjectAndAppliesOverSftp) {
  // A file whose name holds a line feed names, on its second line, a file outside the project.
  fs::create_directories(dir / "outside");
  dir.write("outside/Secret.php", "<?php class Invoice {}\n");
  std::string trap = root + "/app/x\n" + (dir / "outside/Secret.php").string();
  fs::create_directories(fs::path(trap).parent_path());
  { std::ofstream(trap) << "<?php // Invoice\n"; }

  Json local = bridge->ok("rename_find", {{"request", request("", "app/Models/Invoice.php", 10, 8)}});
  Json remote = bridge->ok("rename_find", {{"request", request("ssh://c1", "app/Models/Invoice.php", 10, 8)}});
  ASSERT_EQ(remote["outcome"], "found") << remote.dump();
  // This computer lists the file with the line feed in its name; the server never does.
  Json kept = Json::array();
  for (auto& f : local["files"])
    if (f["path"].get<std::string>().find('\n') == std::string::npos) kept.push_back(f);
  ASSERT_EQ(kept.size() + 1, local["files"].size());
  local["files"] = kept;
  std::string shown = remote.dump();
  EXPECT_EQ(shown.find("outside"), std::string::npos) << shown;
  for (auto& f : remote["files"]) {
    std::string p = f["path"];
    ASSERT_TRUE(p.starts_with("ssh://c1" + root + "/")) << p;
    f["path"] = p.substr(8);
  }
  ASSERT_TRUE(remote["fileRename"].is_object());
  EXPECT_EQ(remote["fileRename"]["from"], "ssh://c1" + root + "/app/Models/Invoice.php");
  remote["fileRename"]["from"] = local["fileRename"]["from"];
  remote["fileRename"]["dir"] = local["fileRename"]["dir"];
  EXPECT_EQ(remote, local);

  // Apply the certain hits over SFTP; every file still parses.
  Json files = Json::array();
  for (const auto& f : local["files"]) {
    Json edits = Json::array();
    for (const auto& h : f["hits"])
      if (h["certainty"] == "certain")
        edits.push_back({{"line", h["line"]}, {"from", h["from"]}, {"to", h["to"]}, {"old", h["old"]}, {"new", "Bill"}});
    files.push_back({{"path", "ssh://c1" + f["path"].get<std::string>()}, {"edits", edits}});
  }
  Json applied = bridge->ok("rename_apply", {{"files", files}, {"historyDays", nullptr}});
  EXPECT_EQ(applied["skipped"], Json::array()) << applied.dump();
  EXPECT_EQ(applied["files"], files.size());
  std::string model = read_file(root + "/app/Models/Invoice.php");
  EXPECT_NE(model.find("class Bill extends Model"), std::string::npos);
  for (const auto& f : files) {
    EXPECT_EQ(testing_support::run_program({"/usr/bin/php", "-l", f["path"].get<std::string>().substr(8)}), 0) << f["path"];
  }
}

// A candidate file the server's user cannot read is named in the plan, never taken for a file
// without uses, and the rest of the plan is made. The suite runs as root, who reads any file,
// so the scripts run as nobody.
TEST_F(RemoteRenameTest, AnUnreadableFileIsNamedAndThePlanGoesOn) {
  ASSERT_EQ(::geteuid(), 0u) << "running the scripts as another user needs root";
  for (auto& e : fs::recursive_directory_iterator(dir.path() / "shop"))
    fs::permissions(e.path(), e.is_directory() ? fs::perms::all : fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::permissions(dir.path() / "shop", fs::perms::all);
  const std::string locked = root + "/app/Models/Locked.php";
  dir.write("shop/app/Models/Locked.php", "<?php\nnamespace App\\Models;\nclass Locked { function f(Invoice $i) {} }\n");
  fs::permissions(locked, fs::perms::none);
  fs::create_directories(dir / "shop/app/Sealed");
  dir.write("shop/app/Sealed/Uses.php", "<?php\n// Invoice\n");
  fs::permissions(dir / "shop/app/Sealed", fs::perms::none);

  auto session = ssh_session(bridge->app().state<Ssh>(), "c1");
  ASSERT_TRUE(session);
  CommandRunner as_root = session_runner(*session, std::make_shared<std::atomic<bool>>(false));
  CommandRunner as_nobody = [as_root](const std::string& script) {
    return as_root("su -s /bin/sh nobody -c " + shell_quote(script));
  };
  ASSERT_EQ(std::get<std::string>(as_nobody("id -un")), "nobody\n");

  php::RenameInput input;
  input.path = root + "/app/Models/Invoice.php";
  input.roots = {root};
  input.line = 10;
  input.col = 8;
  SshSource source({root}, pruned_folder_names({}), excluded_file_names({}), {"*.php"}, as_nobody);
  auto outcome = php::plan_php_rename(input, source);
  EXPECT_EQ(source.failure(), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<php::RenamePlan>(outcome)) << php::outcome_json(outcome);
  const auto& plan = std::get<php::RenamePlan>(outcome);
  EXPECT_EQ(plan.unread, (std::vector<std::string>{root + "/app/Models/Locked.php", root + "/app/Sealed"}));
  EXPECT_GE(plan.files.size(), 3u);
  for (const auto& f : plan.files) EXPECT_NE(f.path, locked);

  // The dump loop without Perl names a file it cannot read as well.
  SshSource shell_only({root}, {}, {}, {"*.php"}, as_nobody);
  RunnerResult dumped = as_nobody("printf '%s\\n' " + shell_quote(locked) + " " + shell_quote(root + "/composer.json") +
                                  " | { " + kShellDumpLoop + "; }");
  ASSERT_TRUE(std::holds_alternative<std::string>(dumped));
  EXPECT_EQ(shell_only.cache_dumped_files(std::get<std::string>(dumped)), std::vector<std::string>{root + "/composer.json"});
  EXPECT_EQ(shell_only.unreadable(), std::vector<std::string>{locked});
}

// A server whose sessions lack root's pass over permission bits, with Perl or (GetParam false)
// without it, so the dump loop of the shell reads the files.
class ClosedFilesRenameTest : public RemoteRenameTest, public ::testing::WithParamInterface<bool> {
 protected:
  testing_support::SshdOptions server_options() override {
    testing_support::SshdOptions options{.permission_bits_hold = true};
    if (GetParam()) return options;
    const fs::path home = dir / "server-home", bin = dir / "server-bin";
    fs::create_directories(home);
    fs::create_directories(bin);
    for (const auto& e : fs::directory_iterator("/usr/bin"))
      if (!e.path().filename().string().starts_with("perl")) fs::create_symlink(e.path(), bin / e.path().filename());
    dir.write("server-home/.bashrc", "PATH=" + bin.string() + "\n");
    options.shell = testing_support::LoginShell::Bash;
    options.home = home;
    return options;
  }
  std::string run(const std::string& script) {
    auto session = ssh_session(bridge->app().state<Ssh>(), "c1");
    if (!session) return "no session";
    return std::get<std::string>(session_runner(*session, nullptr)(script));
  }
};

// A file the server cannot read is named in the plan, and so is a file behind a folder it cannot
// enter, which is never taken for one that is not there; a path that is not there stays so.
TEST_P(ClosedFilesRenameTest, FilesItCannotReadAreNamedAndMissingOnesStayMissing) {
  ASSERT_EQ(run("command -v perl >/dev/null || echo none"), GetParam() ? "" : "none\n");
  const std::string locked = root + "/app/Models/Locked.php";
  dir.write("shop/app/Models/Locked.php", "<?php\nnamespace App\\Models;\nclass Locked { function f(Invoice $i) {} }\n");
  fs::permissions(locked, fs::perms::none);
  fs::create_directories(dir / "shop/app/Sealed");
  dir.write("shop/app/Sealed/Uses.php", "<?php\n// Invoice\n");
  dir.write("shop/app/Sealed/composer.json", "{}");
  fs::permissions(dir / "shop/app/Sealed", fs::perms::none);
  ASSERT_EQ(run("cat " + shell_quote(locked) + " 2>/dev/null || echo closed"), "closed\n");

  Json plan = bridge->ok("rename_find", {{"request", request("ssh://c1", "app/Models/Invoice.php", 10, 8)}});
  ASSERT_EQ(plan["outcome"], "found") << plan.dump();
  EXPECT_EQ(plan["unread"], (Json{"ssh://c1" + locked, "ssh://c1" + root + "/app/Sealed"}));

  auto session = ssh_session(bridge->app().state<Ssh>(), "c1");
  ASSERT_TRUE(session);
  const std::string sealed = root + "/app/Sealed", behind = sealed + "/Uses.php";
  for (bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "composer.json looked for ahead" : "composer.json looked for on its own");
    SshSource source({root}, {}, {}, {"*.php"}, session_runner(*session, nullptr));
    if (ahead) source.look_ahead_for("composer.json");
    EXPECT_EQ(source.find_upward(root + "/app/Models", "composer.json"), root);
    EXPECT_EQ(source.find_upward(sealed, "composer.json"), sealed);
    EXPECT_EQ(source.read_text(behind), std::nullopt);
    EXPECT_EQ(source.read_text(locked), std::nullopt);
    EXPECT_EQ(source.read_text(root + "/app/Models/Gone.php"), std::nullopt);
    EXPECT_EQ(source.read_text(root + "/gone/Gone.php"), std::nullopt);
    EXPECT_EQ(source.failure(), std::nullopt);
    std::vector<std::string> unread{locked, behind};
    if (ahead) unread.push_back(sealed + "/composer.json");
    EXPECT_EQ(source.unreadable(), unread);
  }
  fs::permissions(dir / "shop/app/Sealed", fs::perms::owner_all);
}

// The packages' conventions come from a scan of the folders above the file: a file there that
// cannot be read counts as there, and a folder that cannot be entered fails the plan.
TEST_P(ClosedFilesRenameTest, AFolderTheConventionsScanCannotEnterFailsThePlan) {
  TempDir packages;
  packages.write("uvo-laravel/package.json", R"({"analyzer": "p.json"})");
  packages.write("uvo-laravel/p.json",
                 R"({"id": "uvo-laravel", "name": "L", "detect": {"files": ["artisan", "bootstrap/app.php"]}})");
  dir.write("shop/bootstrap/app.php", "<?php\n");
  fs::permissions(dir / "shop/artisan", fs::perms::none);
  Json json = request("ssh://c1", "app/Models/Invoice.php", 10, 8);
  json["packages"] = {"uvo-laravel"};
  auto with = RenameRequest::read(Json::parse(json.dump()));
  ASSERT_TRUE(with) << with.error();
  auto planned = testing_support::rename_find_json(packages.path(), bridge->app().state<Ssh>(), *with);
  ASSERT_TRUE(planned) << planned.error().message;
  EXPECT_EQ((*planned)["outcome"], "found") << planned->dump();

  fs::permissions(dir / "shop/bootstrap", fs::perms::none);
  auto failed = testing_support::rename_find_json(packages.path(), bridge->app().state<Ssh>(), *with);
  fs::permissions(dir / "shop/bootstrap", fs::perms::owner_all);
  ASSERT_FALSE(failed) << failed->dump();
  EXPECT_EQ(std::string(failed.error().rudi), "rename.remote");
  EXPECT_EQ(failed.error().message, "ssh: the server's scan of the project files could not look everywhere "
                                    "(cannot enter the folder of " + root + "/bootstrap/app.php)");
}

INSTANTIATE_TEST_SUITE_P(Readers, ClosedFilesRenameTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "Perl" : "Shell"; });

// A search whose find failed may have missed files that hold the name: the plan is an error
// that says so, never a plan without them; grep finding the word nowhere is no failure.
TEST_F(RemoteRenameTest, ASearchWhoseFindFailedIsAnErrorOfThePlan) {
  // A root that is not there (gone since the project was opened) beside one that is.
  Json gone = request("ssh://c1", "app/Models/Invoice.php", 10, 8);
  gone["roots"].push_back("ssh://c1" + root + "/gone");
  Json failed = bridge->error("rename_find", {{"request", gone}});
  EXPECT_EQ(failed["rudi"], "rename.remote") << failed.dump();
  EXPECT_EQ(failed["detail"], "ssh: the server's file search could not look everywhere (find ended with status 1)");

  // A folder its user may list but not enter; the suite runs as root, so the scripts run as nobody.
  ASSERT_EQ(::geteuid(), 0u) << "running the scripts as another user needs root";
  for (auto& e : fs::recursive_directory_iterator(dir.path() / "shop"))
    fs::permissions(e.path(), e.is_directory() ? fs::perms::all : fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::permissions(dir.path() / "shop", fs::perms::all);
  auto session = ssh_session(bridge->app().state<Ssh>(), "c1");
  ASSERT_TRUE(session);
  CommandRunner as_root = session_runner(*session, std::make_shared<std::atomic<bool>>(false));
  CommandRunner as_nobody = [as_root](const std::string& script) {
    return as_root("su -s /bin/sh nobody -c " + shell_quote(script));
  };
  auto search = [&](const std::vector<std::string>& words) {
    SshSource source({root}, pruned_folder_names({}), excluded_file_names({}), {"*.php"}, as_nobody);
    auto found = source.candidate_files(words);
    return std::pair(found, source.failure());
  };
  auto [found, none] = search({"Invoice"});
  EXPECT_EQ(none, std::nullopt);
  EXPECT_FALSE(found.empty());
  EXPECT_EQ(search({"NowhereAtAll"}), std::pair(std::vector<std::string>{}, std::optional<std::string>()));

  fs::create_directories(dir / "shop/app/Listed");
  dir.write("shop/app/Listed/Uses.php", "<?php\n// Invoice\n");
  fs::permissions(dir / "shop/app/Listed", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(search({"Invoice"}), std::pair(std::vector<std::string>{},
                                           std::optional<std::string>("ssh: the server's file search could not look "
                                                                      "everywhere (find ended with status 1)")));
  fs::permissions(dir / "shop/app/Listed", fs::perms::all);
}

// The conventions of the packages come from a script on the server: one that could not read
// the project's files is an error of the plan, not a plan without them. Here the server lacks
// head, which the rename's own search (through Perl) does not need.
class ServerWithoutHeadRenameTest : public RemoteRenameTest {
 protected:
  testing_support::SshdOptions server_options() override {
    const fs::path home = dir / "server-home", bin = dir / "server-bin";
    fs::create_directories(home);
    fs::create_directories(bin);
    for (const auto& e : fs::directory_iterator("/usr/bin"))
      if (e.path().filename() != "head") fs::create_symlink(e.path(), bin / e.path().filename());
    dir.write("server-home/.bashrc", "PATH=" + bin.string() + "\n");
    return {.sftp = testing_support::SftpServer::Internal, .shell = testing_support::LoginShell::Bash, .home = home};
  }
};

TEST_F(ServerWithoutHeadRenameTest, AConventionsScriptThatCouldNotLookFailsThePlan) {
  TempDir packages;
  packages.write("uvo-laravel/package.json", R"({"analyzer": "p.json"})");
  packages.write("uvo-laravel/p.json", R"({"id": "uvo-laravel", "name": "L", "detect": {"files": ["artisan"]}})");
  Json json = request("ssh://c1", "app/Models/Invoice.php", 10, 8);
  auto plain = RenameRequest::read(Json::parse(json.dump()));
  ASSERT_TRUE(plain) << plain.error();
  auto session = ssh_session(bridge->app().state<Ssh>(), "c1");
  ASSERT_TRUE(session);
  ASSERT_EQ(std::get<std::string>(session_runner(*session, nullptr)("command -v head || echo none")), "none\n");
  // Without packages the plan is made.
  auto planned = testing_support::rename_find_json(packages.path(), bridge->app().state<Ssh>(), *plain);
  ASSERT_TRUE(planned) << planned.error().message;
  EXPECT_EQ((*planned)["outcome"], "found") << planned->dump();
  json["packages"] = {"uvo-laravel"};
  auto with = RenameRequest::read(Json::parse(json.dump()));
  ASSERT_TRUE(with) << with.error();
  auto failed = testing_support::rename_find_json(packages.path(), bridge->app().state<Ssh>(), *with);
  ASSERT_FALSE(failed) << failed->dump();
  EXPECT_EQ(std::string(failed.error().rudi), "rename.remote");
  EXPECT_EQ(failed.error().message, "ssh: the server lacks head, so its project files cannot be read");
}

TEST_F(RemoteRenameTest, ServerFileChecksAndOfflineConnection) {
  std::string path = root + "/app/Models/Invoice.php";
  std::string before = read_file(path);
  // Stale edits leave the file alone; a connection that is not live skips its file only.
  Json files = {{{"path", "ssh://c1" + path}, {"edits", {{{"line", 10}, {"from", 6}, {"to", 13}, {"old", "Invoic3"}, {"new", "X"}}}}},
                {{"path", "ssh://c9" + path}, {"edits", Json::array()}},
                {{"path", "ssh://c1" + root + "/missing.php"}, {"edits", Json::array()}}};
  Json applied = bridge->ok("rename_apply", {{"files", files}});
  ASSERT_EQ(applied["skipped"].size(), 3u) << applied.dump();
  EXPECT_EQ(applied["skipped"][0]["reason"], "line 10 changed");
  EXPECT_NE(applied["skipped"][1]["reason"].get<std::string>().find("ssh.offline"), std::string::npos);
  EXPECT_TRUE(applied["skipped"][2]["reason"].get<std::string>().starts_with("sftp: "));
  EXPECT_EQ(read_file(path), before);

  // A file in a legacy encoding whose bytes do not decode is never rewritten.
  dir.write("shop/app/Latin.php", std::string("<?php // caf\xE9\n$a = 1;\n"));
  Json legacy = bridge->ok("rename_apply", {{"files", {{{"path", "ssh://c1" + root + "/app/Latin.php"},
                                                        {"edits", {{{"line", 2}, {"from", 0}, {"to", 2}, {"old", "$a"}, {"new", "$b"}}}}}}}});
  EXPECT_EQ(legacy["files"], 1u) << legacy.dump();  // windows-1252 round-trips exactly

  Json offline = bridge->error("rename_find", {{"request", request("ssh://c9", "app/Models/Invoice.php", 10, 8)}});
  EXPECT_EQ(offline["rudi"], "ssh.offline");
}

// Another program writes a server file after it was read for the rename and before it is
// written back: its change is kept and the file is listed; the other files are still renamed.
TEST_F(RemoteRenameTest, ServerFileChangedSinceReadIsSkippedAndKept) {
  Json plan = bridge->ok("rename_find", {{"request", request("ssh://c1", "app/Models/Invoice.php", 10, 8)}});
  ASSERT_EQ(plan["outcome"], "found") << plan.dump();
  std::vector<FileEdits> files;
  for (const auto& f : plan["files"]) {
    FileEdits fe{f["path"], {}};
    for (const auto& h : f["hits"])
      if (h["certainty"] == "certain") fe.edits.push_back({h["line"], h["from"], h["to"], h["old"], "Bill"});
    if (!fe.edits.empty()) files.push_back(std::move(fe));
  }
  ASSERT_GE(files.size(), 2u);
  std::string model = root + "/app/Models/Invoice.php";
  auto at = std::find_if(files.begin(), files.end(), [&](const FileEdits& f) { return f.path == "ssh://c1" + model; });
  ASSERT_NE(at, files.end());
  std::string changed = read_file(model) + "// edited elsewhere\n";
  auto result = rename_apply_files(bridge->app().state<Ssh>(), files, nullptr, [&](const std::string& remote) {
    if (remote == model) std::ofstream(model, std::ios::binary) << changed;
  });
  ASSERT_EQ(result.skipped.size(), 1u);
  EXPECT_EQ(result.skipped[0].path, "ssh://c1" + model);
  EXPECT_EQ(result.skipped[0].reason, "the file changed on the server since it was read");
  EXPECT_EQ(read_file(model), changed);
  EXPECT_EQ(result.files, files.size() - 1);
  for (const auto& f : files) {
    if (f.path == at->path) continue;
    std::string text = read_file(f.path.substr(8));
    EXPECT_NE(text.find("Bill"), std::string::npos) << f.path;
  }
}

TEST_F(RemoteRenameTest, ScriptsAreTimeLimitedAndCancellable) {
  auto session = ssh_session(bridge->app().state<Ssh>(), "c1");
  ASSERT_TRUE(session);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto slow = session_runner(*session, flag, std::chrono::milliseconds(700));
  auto started = std::chrono::steady_clock::now();
  RunnerResult r = slow("sleep 600");
  ASSERT_TRUE(std::holds_alternative<RunnerError>(r));
  EXPECT_NE(std::get<RunnerError>(r).text.find("took longer"), std::string::npos) << std::get<RunnerError>(r).text;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  // After the time limit nothing more of the request runs.
  EXPECT_TRUE(std::holds_alternative<RunnerError>(slow("echo hi")));

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto runner = session_runner(*session, cancel);
  EXPECT_EQ(std::get<std::string>(runner("printf '%s' \"it's\"")), "it's");
  std::jthread stopper([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel->store(true);
  });
  RunnerResult stopped = runner("sleep 20");
  ASSERT_TRUE(std::holds_alternative<RunnerError>(stopped));
  EXPECT_EQ(std::get<RunnerError>(stopped).text, "cancelled");
}

// The plan's scripts go to one sh kept for the connection: what each prints and its status are
// what a command of its own gives, whatever bytes it writes, and a shell that died is replaced.
TEST_F(RemoteRenameTest, ScriptsShareOneKeptShellAndGiveWhatAnExecGives) {
  auto session = ssh_session(bridge->app().state<Ssh>(), "c1");
  ASSERT_TRUE(session);
  ASSERT_TRUE((*session)->shell);
  KeptExec& shell = *(*session)->shell;
  SshConnection& connection = *(*session)->client->handle;
  const std::string scripts[] = {
      "printf 'a\\000b\\001\\n'; printf 'no line feed'",
      "printf '%s' \"it's\"; exit 3",
      // Looks like a run's mark, but is not this run's.
      "printf 'uvo-mark-00000000000000000000000000000000 0\\n'; echo after",
      "echo out; echo err >&2; exit 1",
      "if then fi",
      "head -c 300000 /dev/zero | tr '\\0' x",
  };
  for (const std::string& script : scripts) {
    auto kept = kept_shell_run(shell, script);
    auto alone = ssh_exec(connection, sh_c_command(script));
    ASSERT_TRUE(kept) << script << ": " << ssh_error_text(kept.error());
    ASSERT_TRUE(alone) << script;
    EXPECT_EQ(kept->stdout_bytes, alone->stdout_bytes) << script;
    EXPECT_EQ(kept->exit, alone->exit) << script;
    EXPECT_EQ(kept->stderr_bytes, alone->stderr_bytes) << script;
  }
  // Standard error is each script's own: what a background child writes after its script ended
  // is no part of the next script's.
  const fs::path late = dir / "late-written";
  auto early = kept_shell_run(shell, "echo mine >&2; (sleep 0.2; echo late >&2; : > " + shell_quote(late.string()) + ") &");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->stderr_bytes, "mine\n");
  ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(late); })) << "the background child never wrote";
  auto next = kept_shell_run(shell, "echo next >&2; echo out");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->stderr_bytes, "next\n");
  EXPECT_EQ(next->stdout_bytes, "out\n");
  // A script reads nothing of what follows it on the shell's input.
  EXPECT_EQ(kept_shell_run(shell, "cat; echo read-nothing")->stdout_bytes, "read-nothing\n");
  EXPECT_EQ(shell.started(), 1u);

  // The kept shell is killed between two scripts: the next one starts another and runs there.
  auto pid = kept_shell_run(shell, "echo $PPID");
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(pid_t(std::stoi(pid->stdout_bytes)), SIGKILL), 0);
  EXPECT_TRUE(testing_support::eventually([&] { return ::kill(pid_t(std::stoi(pid->stdout_bytes)), 0) != 0; }))
      << "the killed shell never went";
  auto again = kept_shell_run(shell, "echo again");
  ASSERT_TRUE(again) << ssh_error_text(again.error());
  EXPECT_EQ(again->stdout_bytes, "again\n");
  EXPECT_EQ(shell.started(), 2u);

  // A cancel closes the shell with its script; the next script gets a new one.
  std::atomic<bool> stop = false;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  auto stopped = kept_shell_run(shell, "sleep 20", ExecLimits{.cancel = &stop});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, SshError::Kind::Cancelled);
  EXPECT_EQ(kept_shell_run(shell, "echo on")->stdout_bytes, "on\n");
  EXPECT_EQ(shell.started(), 3u);
}

// A take just after an open ahead was started waits for that open instead of opening a channel
// of its own beside it, however late the open's thread comes to run.
TEST_F(RemoteRenameTest, ATakeRightAfterAnOpenAheadUsesThatOpen) {
  auto session = ssh_session(bridge->app().state<Ssh>(), "c1");
  ASSERT_TRUE(session);
  KeptExec& shell = *(*session)->shell;
  for (int round = 0; round < 20; ++round) {
    auto used = shell.take();
    ASSERT_TRUE(used);
    shell.close(*used);
    const uint64_t before = shell.started();
    shell.start_ahead();
    auto lease = shell.take();
    ASSERT_TRUE(lease) << lease.error();
    EXPECT_EQ(shell.started(), before + 1) << "round " << round;
    shell.close(*lease);
    // The server frees a closed channel's session once its shell has ended, which a loaded
    // machine may take a while to do: without the wait, the rounds pile up past its MaxSessions.
    ASSERT_TRUE(testing_support::eventually([&] { return server->session_commands().empty(); }))
        << "round " << round << ": the closed channels' shells did not end";
  }
}

// A script still running on the kept shell when the connection is closed ends with an error,
// and the disconnect itself returns.
TEST_F(RemoteRenameTest, AScriptOnTheKeptShellEndsWhenItsConnectionIsClosed) {
  auto session = ssh_session(bridge->app().state<Ssh>(), "c1");
  ASSERT_TRUE(session);
  std::shared_ptr<SshSession> live = *session;
  const fs::path began = dir / "script-began";
  auto running = std::async(std::launch::async, [live, script = ": > " + shell_quote(began.string()) + "; sleep 20"] {
    return kept_shell_run(*live->shell, script);
  });
  ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(began); })) << "the script never began";
  auto closed = std::async(std::launch::async, [&] { return bridge->ok("ssh_disconnect", {{"id", "c1"}}); });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto ended = running.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, SshError::Kind::Protocol) << ssh_error_text(ended.error());
}

// A server whose login shell takes two seconds: the connection's kept shell starts as the
// connection comes up, so a plan asked for a moment later starts no shell of its own.
class SlowLoginShellRenameTest : public RemoteRenameTest {
 protected:
  testing_support::SshdOptions server_options() override {
    return {.shell = testing_support::LoginShell::SlowBash};
  }
  // A paused server never ends the session: what waits on it waits until it goes on.
  uint64_t keepalive() override { return 3600; }
};

TEST_F(SlowLoginShellRenameTest, APlanAfterAMomentStartsNoLoginShell) {
  auto session = ssh_session(bridge->app().state<Ssh>(), "c1");
  ASSERT_TRUE(session);
  KeptExec& shell = *(*session)->shell;
  // The login shells started for anything but the SFTP program (which the run's default may
  // start through the login shell).
  const fs::path runs = server->home() / ".rc-runs";
  auto started = [&] {
    std::istringstream text(read_file(runs));
    int n = 0;
    for (std::string line; std::getline(text, line);) n += line.find("sftp-server") == std::string::npos;
    return n;
  };
  EXPECT_TRUE(testing_support::eventually([&] { return started() > 0; })) << "no login shell ran";
  ASSERT_EQ(started(), 1) << "the kept shell did not start with the connection";
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));

  Json plan = bridge->ok("rename_find", {{"request", request("ssh://c1", "app/Models/Invoice.php", 10, 8)}});
  ASSERT_EQ(plan["outcome"], "found") << plan.dump();
  EXPECT_FALSE(plan["files"].empty());
  EXPECT_EQ(started(), 1);
  EXPECT_EQ(shell.started(), 1u);
}

// The kept shell's open ahead runs on a thread the shell owns, and a disconnect while that open
// still waits for the server ends it and joins it: the disconnect returns at once and nothing of
// the session stays alive. (OpenSSH answers the exec before the login shell has run, so the
// server is stopped here to keep the open waiting.)
TEST_F(SlowLoginShellRenameTest, ADisconnectWhileTheShellIsOpenedAheadEndsItPromptly) {
  auto session = ssh_session(bridge->app().state<Ssh>(), "c1");
  ASSERT_TRUE(session);
  std::shared_ptr<KeptExec> shell = (*session)->shell;
  session = std::unexpected(CommandError{});
  EXPECT_TRUE(testing_support::eventually([&] { return shell->started() > 0; })) << "the kept shell was never opened";
  ASSERT_EQ(shell->started(), 1u);
  // The shell opened at connect is used up, so the next open ahead asks the server again.
  auto lease = shell->take();
  ASSERT_TRUE(lease);
  shell->close(*lease);
  server->pause();
  shell->start_ahead();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(shell->started(), 1u) << "the open ahead did not wait for the server";
  std::weak_ptr<KeptExec> watched = shell;
  shell.reset();
  // The server stays paused and its keepalives would take hours to end the session: a
  // disconnect that waited on it would not return at all.
  auto closed = std::async(std::launch::async, [&] { return bridge->ok("ssh_disconnect", {{"id", "c1"}}); });
  const bool returned = closed.wait_for(testing_support::kHangLimit) == std::future_status::ready;
  if (!returned) server->resume();  // so that the waiting disconnect, and the test, can end
  ASSERT_TRUE(returned) << "the disconnect waited for the paused server";
  EXPECT_TRUE(watched.expired()) << "a thread still holds the session's shell";
}

// A connection whose files are opened anew (its SFTP channel failed, the connection stayed)
// opens its kept shell ahead as a new connection does, so the next plan starts no login shell.
TEST_F(SlowLoginShellRenameTest, FilesOpenedAnewOpenTheShellAhead) {
  auto session = ssh_session(bridge->app().state<Ssh>(), "c1");
  ASSERT_TRUE(session);
  std::shared_ptr<SshSession> lost = *session;
  KeptExec& shell = *lost->shell;
  EXPECT_TRUE(testing_support::eventually([&] { return shell.started() > 0; })) << "the kept shell was never opened";
  ASSERT_EQ(shell.started(), 1u);
  // A plan uses the shell opened at connect and closes it (here by hand); then the SFTP channel
  // fails while the connection stays.
  auto lease = shell.take();
  ASSERT_TRUE(lease);
  shell.close(*lease);
  lost->files->main->close();
  ASSERT_FALSE(ssh_session(bridge->app().state<Ssh>(), "c1"));
  Json spec{{"id", "c1"}, {"name", "Box"}, {"host", "127.0.0.1"}, {"port", server->port()},
            {"user", testing_support::current_user()}, {"auth", "key"}, {"keyPath", (dir / "id").string()}};
  ASSERT_FALSE(bridge->ok("ssh_connect", {{"spec", spec}}).contains("failed"));
  auto reopened = ssh_session(bridge->app().state<Ssh>(), "c1");
  ASSERT_TRUE(reopened);
  ASSERT_NE(reopened->get(), lost.get());
  EXPECT_EQ((*reopened)->shell.get(), &shell) << "the connection itself was made anew";
  EXPECT_TRUE(testing_support::eventually([&] { return shell.started() != 1; })) << "no shell was opened ahead";
  EXPECT_EQ(shell.started(), 2u) << "no shell was opened ahead";
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const fs::path runs = server->home() / ".rc-runs";
  const auto before = read_file(runs);
  Json plan = bridge->ok("rename_find", {{"request", request("ssh://c1", "app/Models/Invoice.php", 10, 8)}});
  ASSERT_EQ(plan["outcome"], "found") << plan.dump();
  EXPECT_EQ(shell.started(), 2u);
  EXPECT_EQ(read_file(runs), before);
}

}  // namespace
}  // namespace uvo::rename
