#include "app/analysis/commands.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

#include "app/analysis/remote.hpp"
#include "core/analysis/php_env.hpp"
#include "app/ssh/connect.hpp"
#include "app/state/analysis.hpp"
#include "tests/support/command_bridge.hpp"
#include "tests/support/laravel_fixture.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace uvo {
namespace {

using testing_support::CommandBridge;
using testing_support::TempDir;
namespace fs = std::filesystem;

const std::string kMask = "\u2022\u2022\u2022\u2022\u2022\u2022";

// The test's own HOME and data folder, the "laravel" package installed and the project "shop".
class AnalysisCommandsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::optional<std::string> saved_home, saved_data;
  std::string shop;

  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_home = h;
    if (const char* d = std::getenv("XDG_DATA_HOME")) saved_data = d;
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    fs::create_directories(dir / "home" / ".ssh");
    testing_support::write_laravel_package(dir, "data/com.quenlow.uvorudi/Packages");
    testing_support::write_laravel_project(dir, "shop");
    shop = (dir / "shop").string();
  }
  void TearDown() override {
    saved_home ? ::setenv("HOME", saved_home->c_str(), 1) : ::unsetenv("HOME");
    saved_data ? ::setenv("XDG_DATA_HOME", saved_data->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  }
  Json run_args(const std::string& root, const Json& connection = nullptr) {
    return {{"connection", connection}, {"root", root}, {"package", "laravel"}};
  }
  Json exec_args(Json args, const Json& job = nullptr, const Json& connection = nullptr,
                 Json spec = Json{{"php", "php"}}) {
    return {{"job", job}, {"connection", connection}, {"root", shop}, {"spec", spec}, {"args", args}};
  }
  Json bridge_args(const std::string& action, const Json& params, const Json& job = nullptr,
                   const Json& connection = nullptr) {
    Json a = {{"job", job}, {"connection", connection}, {"root", shop}, {"package", "laravel"},
              {"spec", {{"php", "php"}}}, {"action", action}};
    if (!params.is_null()) a["params"] = params;
    return a;
  }
};

std::vector<std::string> item_names(const Json& section) {
  std::vector<std::string> out;
  for (const auto& item : section["items"]) out.push_back(item["name"]);
  return out;
}

// What the analysis of the fixture must say, wherever the project lies.
void expect_shop_snapshot(const Json& s) {
  ASSERT_FALSE(s.contains("failed")) << s.dump();
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"analyzer", "name", "version", "facts", "warnings", "sections",
                                            "files", "read", "truncated", "runtime", "actions"}));
  EXPECT_EQ(s["analyzer"], "laravel");
  EXPECT_EQ(s["name"], (Json{{"en", "Laravel"}}));
  EXPECT_EQ(s["version"], "11.3.1");
  EXPECT_EQ(s["facts"], Json::parse(R"([{"id":"app","label":"App","value":"Shop"},
                                          {"id":"php","label":"PHP","value":"^8.1"}])"));
  EXPECT_EQ(s["warnings"], Json::parse(R"([{"level":"warning","message":"Debug mode is on"}])"));
  ASSERT_EQ(s["sections"].size(), 3u);
  EXPECT_EQ(item_names(s["sections"][0]), (std::vector<std::string>{"Post", "User"}));
  EXPECT_EQ(s["sections"][0]["items"][0]["line"], 4);
  EXPECT_EQ(item_names(s["sections"][1]), (std::vector<std::string>{"/", "/orders"}));
  EXPECT_EQ(s["sections"][1]["items"][1]["fields"]["method"], "post");
  const Json& env = s["sections"][2]["items"];
  ASSERT_EQ(env.size(), 3u);
  EXPECT_EQ(env[2]["name"], "DB_PASSWORD");
  EXPECT_EQ(env[2]["fields"]["value"], kMask);
  EXPECT_EQ(env.dump().find("=secret"), std::string::npos);
  // .env, artisan, composer.json, composer.lock, three files in app/Models, routes/web.php;
  // notes.txt is seen but not read, and vendor is never entered.
  EXPECT_EQ(s["files"], 8);
  EXPECT_EQ(s["read"], 7);
  EXPECT_EQ(s["truncated"], false);
  EXPECT_EQ(s["runtime"], Json::parse(R"({"console":["artisan"],"consoleName":"Artisan","kind":"php"})"));
  EXPECT_EQ(s["actions"], Json::parse(R"([{"args":["route:list"],"group":"console","label":"Routes"},
                                            {"bridge":"cache-clear","danger":true,"label":"Clear the cache"}])"));
}

TEST_F(AnalysisCommandsTest, RunAnalysesALocalProject) {
  CommandBridge bridge;
  expect_shop_snapshot(bridge.ok("analysis_run", run_args(shop)));
  Json empty = bridge.ok("analysis_run", run_args((dir / "nowhere").string(), ""));
  EXPECT_EQ(empty["files"], 0);
  EXPECT_EQ(empty["version"], nullptr);
}

TEST_F(AnalysisCommandsTest, RunFailuresCarryTheirCodes) {
  CommandBridge bridge;
  struct Case {
    Json args;
    const char* code;
  } cases[] = {
      {{{"root", shop}, {"package", "../x"}}, "packages.invalid"},
      {{{"root", shop}, {"package", "missing"}}, "io"},
      {{{"connection", "gone"}, {"root", shop}, {"package", "laravel"}}, "ssh.offline"},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge.error("analysis_run", c.args)["rudi"], c.code) << c.args.dump();
  dir.write("data/com.quenlow.uvorudi/Packages/laravel/rules.json", R"({"id": 5})");
  Json rules = bridge.error("analysis_run", run_args(shop));
  EXPECT_EQ(rules["rudi"], "analysis.rules");
}

TEST_F(AnalysisCommandsTest, ExecRunsTheProjectsPhp) {
  CommandBridge bridge;
  Json out = bridge.ok("analysis_exec", exec_args({"artisan", "route:list"}, "j1", ""));
  EXPECT_EQ(out, (Json{{"status", 0}, {"stdout", "artisan route:list\n"}, {"stderr", "cols=160"},
                       {"ms", out["ms"]}, {"stopped", false}, {"command", "php artisan route:list"}}));
  std::string long_arg(201, 'a');
  Json three = bridge.ok("analysis_exec", exec_args({"artisan", "x", long_arg}));
  EXPECT_EQ(three["status"], 3);
  EXPECT_EQ(three["command"], "php artisan x \u2026");
  EXPECT_EQ(three["stdout"], "artisan x " + long_arg + "\n");

  Json missing = bridge.error("analysis_exec", exec_args(Json::array(), nullptr, nullptr, {{"php", "/no/such/php"}}));
  EXPECT_EQ(missing["rudi"], "analysis.phpStart");
  EXPECT_EQ(missing["detail"], "/no/such/php");
  for (Json spec : {Json{{"php", "php"}, {"timeoutSecs", -1}}, Json{{"php", "php"}, {"timeoutSecs", 2.5}},
                    Json{{"runAs", "x"}}})
    EXPECT_NE(bridge.error("analysis_exec", exec_args(Json::array(), nullptr, nullptr, spec)), nullptr) << spec.dump();
  EXPECT_EQ(bridge.ok("analysis_exec", exec_args({"artisan"}, nullptr, nullptr,
                                                 Json::array({"php", nullptr, nullptr, 30})))["status"], 0);
}

TEST_F(AnalysisCommandsTest, PhpRunSettingsNamingAKeyTwiceAreRefused) {
  CommandBridge bridge;
  const std::string root = Json(shop).dump();
  struct Case {
    std::string command, body;
    std::string refusal;  // empty: the call runs
  };
  const Case cases[] = {
      {"analysis_exec", R"({"root":)" + root + R"(,"spec":{"php":"/no/such/php","php":"php"},"args":["artisan"]})",
       "invalid args `spec` for command `analysis_exec`: duplicate field `php`"},
      {"analysis_exec", R"({"root":)" + root + R"(,"spec":{"php":"php","runAs":null,"timeoutSecs":9,"runAs":"x"},"args":[]})",
       "invalid args `spec` for command `analysis_exec`: duplicate field `runAs`"},
      {"analysis_bridge", R"({"root":)" + root + R"(,"package":"laravel","spec":{"php":"php","connected":"a","connected":"b"},"action":"x"})",
       "invalid args `spec` for command `analysis_bridge`: duplicate field `connected`"},
      // Other members keep the payload's last-value-wins.
      {"analysis_exec", R"({"root":)" + root + R"(,"spec":{"php":"php"},"args":["-x"],"args":["artisan"]})", ""},
      {"analysis_exec", R"({"root":)" + root + R"(,"spec":["php",null,null,null],"args":["artisan"]})", ""},
  };
  for (const auto& c : cases) {
    Reply r = bridge.call(c.command, Payload::json(c.body));
    if (c.refusal.empty()) {
      ASSERT_EQ(r.kind, Reply::Kind::Json) << c.body << " " << r.body;
      EXPECT_EQ(Json::parse(r.body)["stdout"], "artisan \n") << c.body;  // the fake PHP's echo
    } else {
      EXPECT_EQ(r.kind, Reply::Kind::Error) << c.body;
      EXPECT_EQ(r.body, Json(c.refusal).dump()) << c.body;
    }
  }
}

TEST_F(AnalysisCommandsTest, OutputIsCappedAndCancelStopsTheRun) {
  CommandBridge bridge;
  Json big = bridge.ok("analysis_exec", exec_args({"-r", "echo str_repeat('x', 17 << 20); fwrite(STDERR, 'done');"}));
  EXPECT_EQ(big["stdout"].get<std::string>().size(), 16777216u);
  EXPECT_EQ(big["stderr"], "done");

  auto run = std::async(std::launch::async, [&] {
    return bridge.ok("analysis_exec",
                     exec_args({"-r", "echo 'started'; flush(); touch('started'); sleep(60);"}, "stop-me"));
  });
  // Cancelled once PHP has written its first words.
  EXPECT_TRUE(testing_support::eventually([&] { return fs::exists(dir / "shop/started"); })) << "PHP never began";
  EXPECT_EQ(bridge.ok("analysis_cancel", {{"job", "never-registered"}}), nullptr);
  EXPECT_EQ(bridge.ok("analysis_cancel", {{"job", "stop-me"}}), nullptr);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  Json stopped = run.get();
  EXPECT_EQ(stopped["stopped"], true);
  EXPECT_EQ(stopped["status"], nullptr);
  EXPECT_EQ(stopped["stdout"], "started");
}

TEST_F(AnalysisCommandsTest, BridgeAnswersBetweenItsMarkers) {
  CommandBridge bridge;
  Json info = bridge.ok("analysis_bridge", bridge_args("info", {{"table", "users"}}));
  EXPECT_EQ(info, Json::parse(R"({"action":"info","params":{"table":"users"},"folder":"shop","php":8})"));
  EXPECT_EQ(bridge.ok("analysis_bridge", bridge_args("info", nullptr))["params"], nullptr);
  // The script's own error is an answer, not a failure.
  EXPECT_EQ(bridge.ok("analysis_bridge", bridge_args("other", nullptr))["error"], "unknown");

  // Its copy sits in the private folder of the data folder, nowhere shared.
  fs::path folder = dir / "data/com.quenlow.uvorudi/Bridge";
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  Json silent = bridge.error("analysis_bridge", bridge_args("silent", nullptr));
  EXPECT_EQ(silent["rudi"], "analysis.bridge");
  EXPECT_EQ(silent["message"], "no answer (exit Some(2))");
  EXPECT_EQ(silent["detail"], "the framework did not start");

  auto slow = std::async(std::launch::async,
                         [&] { return bridge.error("analysis_bridge", bridge_args("sleep", nullptr, "q1")); });
  // Cancelled once the script runs: a cancel before the job is known would be for no job.
  EXPECT_TRUE(testing_support::eventually([&] { return fs::exists(dir / "shop/sleeping"); })) << "the script never ran";
  bridge.ok("analysis_cancel", {{"job", "q1"}});
  ASSERT_EQ(slow.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(slow.get()["rudi"], "analysis.stopped");

  dir.write("data/com.quenlow.uvorudi/Packages/laravel/package.json", R"({"analyzer": "rules.json", "bridge": 5})");
  EXPECT_EQ(bridge.error("analysis_bridge", bridge_args("info", nullptr))["rudi"], "analysis.noBridge");
  dir.write("data/com.quenlow.uvorudi/Packages/laravel/package.json", R"({"analyzer": "rules.json", "bridge": "../x.php"})");
  EXPECT_EQ(bridge.error("analysis_bridge", bridge_args("info", nullptr))["rudi"], "packages.invalid");
}

TEST_F(AnalysisCommandsTest, PhpEnvironmentOfALocalProject) {
  CommandBridge bridge;
  dir.write("shop/.php-version", "8\n");
  Json env = bridge.ok("analysis_php", {{"connection", nullptr}, {"root", shop}});
  ASSERT_FALSE(env.contains("failed")) << env.dump();
  ASSERT_FALSE(env["binaries"].empty());
  EXPECT_EQ(env["hints"], Json::parse(R"({"phpVersionFile":"8","pools":[],"fcgid":[],"handler":null,
                                          "constraint":"^8.1","minimum":null})"));
  EXPECT_EQ(env["choice"]["reason"], "phpVersionFile");
  EXPECT_EQ(env["user"], nullptr);
  // The interpreters come from the cache until a refresh.
  auto& state = bridge.app().state<Analysis>();
  {
    std::lock_guard lock(state.php_mutex);
    state.php_cache = std::vector<PhpBinary>{{"/cached/php", "7.4.1", false}};
  }
  Json cached = bridge.ok("analysis_php", {{"root", shop}});
  EXPECT_EQ(cached["binaries"], Json::parse(R"([{"path":"/cached/php","version":"7.4.1","default":false}])"));
  EXPECT_EQ(cached["choice"], Json::parse(R"({"path":"/cached/php","reason":"default"})"));
  EXPECT_EQ(bridge.ok("analysis_php", {{"root", shop}, {"refresh", true}})["binaries"], env["binaries"]);
}

TEST_F(AnalysisCommandsTest, DetectFindsTheProjectAboveOrBelow) {
  CommandBridge bridge;
  Json from_inside = bridge.ok("analysis_detect", {{"connection", nullptr},
                                                   {"path", shop + "/app/Models/User.php"},
                                                   {"packages", {"missing", "laravel"}}});
  EXPECT_EQ(from_inside, (Json::array({{{"root", shop}, {"package", "laravel"}}})));
  Json from_above = bridge.ok("analysis_detect", {{"path", dir.path().string() + "/"}, {"packages", {"laravel"}}});
  EXPECT_EQ(from_above, (Json::array({{{"root", shop}, {"package", "laravel"}}})));
  EXPECT_EQ(bridge.ok("analysis_detect", {{"connection", "gone"}, {"path", shop}, {"packages", Json::array()}}),
            Json::array());
}

// The same commands over a real sshd on 127.0.0.1, logged in as this user.
class RemoteAnalysisTest : public AnalysisCommandsTest {
 protected:
  std::optional<testing_support::Sshd> server;
  std::optional<CommandBridge> bridge;
  std::vector<std::string> sshd_extra;
  bool slow = false;  // the login shell's start-up files take two seconds

  void SetUp() override {
    AnalysisCommandsTest::SetUp();
    if (slow)
      server.emplace(testing_support::SshdOptions{.sftp = testing_support::SftpServer::External,
                                                  .shell = testing_support::LoginShell::SlowBash});
    else
      server.emplace(sshd_extra);
    testing_support::make_key_pair(dir / "id", "ed25519");
    server->authorize(dir / "id.pub");
    dir.write("data/com.quenlow.uvorudi/ssh/known_hosts",
              "[127.0.0.1]:" + std::to_string(server->port()) + " " + server->host_public_key() + "\n");
    bridge.emplace();
    Json spec = {{"id", "srv"}, {"name", "Server"}, {"host", "127.0.0.1"}, {"port", server->port()},
                 {"user", testing_support::current_user()}, {"auth", "key"},
                 {"keyPath", (dir / "id").string()}, {"unattended", true}};
    Json connected = bridge->ok("ssh_connect", {{"spec", spec}});
    ASSERT_FALSE(connected.contains("failed")) << connected.dump();
  }
  void TearDown() override {
    bridge.reset();
    server.reset();
    AnalysisCommandsTest::TearDown();
  }
};

TEST_F(RemoteAnalysisTest, RunGathersOverSshTheSameSnapshot) {
  Json remote = bridge->ok("analysis_run", run_args(shop, "srv"));
  expect_shop_snapshot(remote);
  EXPECT_EQ(remote, bridge->ok("analysis_run", run_args(shop)));
  // A quote and a leading "-" in names come through the scripts unchanged.
  testing_support::write_laravel_project(dir, "it's -here");
  expect_shop_snapshot(bridge->ok("analysis_run", run_args((dir / "it's -here").string(), "srv")));
  Json missing = bridge->error("analysis_run", run_args("/no/such/folder", "srv"));
  EXPECT_EQ(missing, (Json{{"rudi", "analysis.noFolder"}, {"message", "no folder /no/such/folder"},
                           {"detail", "/no/such/folder"}}));
}

TEST_F(RemoteAnalysisTest, ExecBridgeAndCancelOverSsh) {
  Json out = bridge->ok("analysis_exec", exec_args({"artisan", "about"}, nullptr, "srv"));
  EXPECT_EQ(out["status"], 0);
  EXPECT_EQ(out["stdout"], "artisan about\n");
  EXPECT_EQ(out["command"], "cd '" + shop + "' && COLUMNS=160 exec 'php' 'artisan' 'about'");
  // What the server sends beyond 16 MiB a stream is read and dropped.
  Json big = bridge->ok("analysis_exec", exec_args({"-r", "echo str_repeat('y', 17 << 20);"}, nullptr, "srv"));
  EXPECT_EQ(big["stdout"].get<std::string>().size(), 16777216u);
  EXPECT_EQ(big["status"], 0);
  Json info = bridge->ok("analysis_bridge", bridge_args("info", {{"a", 1}}, nullptr, "srv"));
  EXPECT_EQ(info, Json::parse(R"({"action":"info","params":{"a":1},"folder":"shop","php":8})"));

  auto run = std::async(std::launch::async, [&] {
    return bridge->ok("analysis_exec", exec_args({"-r", "touch('started'); sleep(60);"}, "r1", "srv"));
  });
  // Cancelled once PHP runs on the server: a cancel before the job is known would be for no job.
  EXPECT_TRUE(testing_support::eventually([&] { return fs::exists(fs::path(shop) / "started"); }))
      << "PHP never ran on the server";
  bridge->ok("analysis_cancel", {{"job", "r1"}});
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  Json stopped = run.get();
  EXPECT_EQ(stopped["stopped"], true);
  EXPECT_EQ(stopped["stdout"], "");
}

// A read-only connection runs no code that could change its server: the console and the profile's
// actions are refused before anything runs, while the bridge's views still read.
TEST_F(RemoteAnalysisTest, AReadOnlyConnectionRunsNoCodeThatCouldWrite) {
  Json spec = {{"id", "ro"}, {"name", "Server"}, {"host", "127.0.0.1"}, {"port", server->port()},
               {"user", testing_support::current_user()}, {"auth", "key"},
               {"keyPath", (dir / "id").string()}, {"unattended", true}, {"readOnly", true}};
  ASSERT_FALSE(bridge->ok("ssh_connect", {{"spec", spec}}).contains("failed"));
  const fs::path marker = dir / "shop" / "written";
  Json typed = bridge->error("analysis_exec", exec_args({"-r", "touch('written');"}, nullptr, "ro"));
  EXPECT_EQ(typed["rudi"], "ssh.readOnly") << typed.dump();
  Json action = bridge->error("analysis_exec", exec_args({"artisan", "route:list"}, nullptr, "ro"));
  EXPECT_EQ(action["rudi"], "ssh.readOnly") << action.dump();
  Json cleared = bridge->error("analysis_bridge", bridge_args("cache-clear", nullptr, nullptr, "ro"));
  EXPECT_EQ(cleared["rudi"], "ssh.readOnly") << cleared.dump();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(dir / "shop" / "cache-cleared"));
  Json info = bridge->ok("analysis_bridge", bridge_args("info", nullptr, nullptr, "ro"));
  EXPECT_EQ(info["action"], "info") << info.dump();
  // Ending a persistent terminal session ends what runs in it on the server.
  Json ended = bridge->error("ssh_persistent_end", {{"id", "ro"}, {"tool", "tmux"}, {"name", "work"}});
  EXPECT_EQ(ended["rudi"], "ssh.readOnly") << ended.dump();
  // The same connection without the mark runs them.
  Json bridged = bridge->ok("analysis_bridge", bridge_args("cache-clear", nullptr, nullptr, "srv"));
  EXPECT_TRUE(fs::exists(dir / "shop" / "cache-cleared")) << bridged.dump();
  EXPECT_EQ(bridge->ok("analysis_exec", exec_args({"-r", "touch('written');"}, nullptr, "srv"))["status"], 0);
  EXPECT_TRUE(fs::exists(marker));
}

// PHP runs as the chosen user: through su when the connection is root's, through sudo -n for
// another login. Only root switches users without a password; the suite runs as root, so a run
// without it fails here rather than passing untested.
TEST_F(RemoteAnalysisTest, PhpRunsAsTheChosenUserThroughSuOrSudo) {
  ASSERT_EQ(::geteuid(), 0u) << "running PHP as another user needs root";
  const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                    fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(dir.path(), open);
  fs::permissions(shop, open);
  const Json whoami = {"-r", "echo posix_getpwuid(posix_geteuid())['name'], ' in ', getcwd();"};
  struct Case {
    const char* connected;
    const char* form;
  } cases[] = {{"root", "su -s /bin/sh -c "}, {"deploy", "sudo -n -u 'nobody' sh -c "}};
  for (const auto& c : cases) {
    Json out = bridge->ok("analysis_exec", exec_args(whoami, nullptr, "srv",
                                                     {{"php", "php"}, {"runAs", "nobody"}, {"connected", c.connected}}));
    EXPECT_EQ(out["status"], 0) << out.dump();
    EXPECT_EQ(out["stdout"], "nobody in " + shop) << out.dump();
    EXPECT_TRUE(out["command"].get<std::string>().starts_with(c.form)) << out.dump();
  }
  // The connected user itself, or no answer: no switch.
  Json self = bridge->ok("analysis_exec", exec_args(whoami, nullptr, "srv",
                                                    {{"php", "php"}, {"runAs", "root"}, {"connected", "root"}}));
  EXPECT_EQ(self["stdout"], "root in " + shop);
  // su and sudo would take these for options ("-" even makes su start a login shell).
  for (const char* name : {"-", "-p", " -c id"}) {
    for (const char* connected : {"root", "deploy"}) {
      Json refused = bridge->error("analysis_exec", exec_args(whoami, nullptr, "srv",
                                                              {{"php", "php"}, {"runAs", name}, {"connected", connected}}));
      EXPECT_EQ(refused["rudi"], "analysis.runAs") << name;
    }
  }
}

TEST_F(RemoteAnalysisTest, PhpEnvironmentAndDetectionOnTheServer) {
  Json env = bridge->ok("analysis_php", {{"connection", "srv"}, {"root", shop}});
  ASSERT_FALSE(env.contains("failed")) << env.dump();
  EXPECT_EQ(env["user"], testing_support::current_user());
  EXPECT_EQ(env["owner"], testing_support::current_user());
  EXPECT_EQ(env["hints"]["constraint"], "^8.1");
  ASSERT_FALSE(env["binaries"].empty());
  EXPECT_EQ(env["choice"]["reason"], "constraint");
  EXPECT_EQ(bridge->error("analysis_php", {{"connection", "srv"}, {"root", "/no/such"}})["rudi"],
            "analysis.noFolder");
  Json found = bridge->ok("analysis_detect", {{"connection", "srv"}, {"path", shop + "/routes"},
                                              {"packages", {"laravel"}}});
  EXPECT_EQ(found, (Json::array({{{"root", shop}, {"package", "laravel"}}})));
}

// Every command the server runs is written to a log before it runs, and so is every script the
// connection's kept shell runs (each one an "sh -c" found first in the folder "counted").
class CountedRemoteAnalysisTest : public RemoteAnalysisTest {
 protected:
  void SetUp() override {
    dir.write("log-commands",
              "#!/bin/sh\n[ \"$SSH_ORIGINAL_COMMAND\" = sftp ] && exec /usr/lib/openssh/sftp-server\n"
              // The connection's kept shell starts with it, on its own time: it is not counted.
              "[ \"$SSH_ORIGINAL_COMMAND\" = sh ] && PATH=\"$(dirname \"$0\")/counted:$PATH\" exec /bin/sh\n"
              "echo x >> \"$0.log\"\nexec sh -c \"$SSH_ORIGINAL_COMMAND\"\n");
    dir.write("counted/sh", "#!/bin/sh\necho x >> '" + (dir / "log-commands.log").string() + "'\nexec /bin/sh \"$@\"\n");
    fs::permissions(dir / "log-commands", fs::perms::owner_all);
    fs::permissions(dir / "counted/sh", fs::perms::owner_all);
    sshd_extra = {"ForceCommand " + (dir / "log-commands").string(), "Subsystem sftp /usr/lib/openssh/sftp-server"};
    RemoteAnalysisTest::SetUp();
  }
  size_t commands_since(size_t before) {
    std::string log = fs::exists(dir / "log-commands.log") ? dir.read("log-commands.log") : "";
    return size_t(std::count(log.begin(), log.end(), '\n')) - before;
  }
};

TEST_F(CountedRemoteAnalysisTest, DetectionTakesTwoCommandsWhateverTheFolders) {
  // From inside the project: its ancestors. From above it: six ancestors that match nothing, then
  // every subfolder. Either way one listing and one dump.
  size_t before = commands_since(0);
  Json inside = bridge->ok("analysis_detect", {{"connection", "srv"}, {"path", shop + "/routes/web.php"},
                                               {"packages", {"laravel", "laravel"}}});
  EXPECT_EQ(inside, (Json::array({{{"root", shop}, {"package", "laravel"}}, {{"root", shop}, {"package", "laravel"}}})));
  EXPECT_EQ(commands_since(before), 2u);
  testing_support::write_laravel_project(dir, "second");
  before = commands_since(0);
  Json above = bridge->ok("analysis_detect", {{"connection", "srv"}, {"path", dir.path().string()},
                                              {"packages", {"laravel"}}});
  EXPECT_EQ(above, (Json::array({{{"root", (dir / "second").string()}, {"package", "laravel"}},
                                 {{"root", shop}, {"package", "laravel"}}})));
  EXPECT_EQ(commands_since(before), 2u);
}

// A server whose login shell takes two seconds to start: an analysis's scripts run on the
// connection's kept shell, so they start no login shell of their own.
class SlowLoginShellAnalysisTest : public RemoteAnalysisTest {
 protected:
  void SetUp() override {
    slow = true;
    RemoteAnalysisTest::SetUp();
  }
};

TEST_F(SlowLoginShellAnalysisTest, RunsAndDetectionStartNoLoginShell) {
  // The login shells started for anything but the SFTP program.
  auto started = [&] {
    std::istringstream text(fs::exists(server->home() / ".rc-runs") ? testing_support::read_file(server->home() / ".rc-runs") : "");
    int n = 0;
    for (std::string line; std::getline(text, line);) n += line.find("sftp-server") == std::string::npos;
    return n;
  };
  expect_shop_snapshot(bridge->ok("analysis_run", run_args(shop, "srv")));
  EXPECT_EQ(bridge->ok("analysis_detect", {{"connection", "srv"}, {"path", shop}, {"packages", {"laravel"}}}),
            (Json::array({{{"root", shop}, {"package", "laravel"}}})));
  expect_shop_snapshot(bridge->ok("analysis_run", run_args(shop, "srv")));
  EXPECT_EQ(started(), 1) << "only the connection's kept shell may start a login shell";
}

TEST_F(RemoteAnalysisTest, BridgeSendsThePlainFormToAPhpWithoutZlib) {
  dir.write("nozlib-php",
            "#!/bin/sh\necho x >> \"$(dirname \"$0\")/calls\"\n"
            "case \"$*\" in *gzinflate*) echo 'PHP Fatal error: Call to undefined function gzinflate()' >&2; exit 255;; esac\n"
            "exec php \"$@\"\n");
  fs::permissions(dir / "nozlib-php", fs::perms::owner_all);
  Json args = bridge_args("info", {{"b", 2}}, nullptr, "srv");
  args["spec"] = {{"php", (dir / "nozlib-php").string()}};
  EXPECT_EQ(bridge->ok("analysis_bridge", args)["params"], (Json{{"b", 2}}));
  EXPECT_EQ(dir.read("calls"), "x\nx\n");
}

TEST_F(RemoteAnalysisTest, AStopBeforeTheRunWaitsIsNotLost) {
  auto session = ssh_session(bridge->app().state<Ssh>(), "srv");
  ASSERT_TRUE(session);
  AnalysisJob job;
  job.stop();
  auto start = std::chrono::steady_clock::now();
  auto out = run_php(AnalysisLocation{shop, *session}, RunSpec{"php", {}, {}, {}}, {"-r", "sleep(600);"}, job);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->stopped);
  EXPECT_FALSE(out->status);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST_F(RemoteAnalysisTest, ARemoteScriptThatNeverEndsIsGivenUpAtItsLimitOrAStop) {
  auto session = ssh_session(bridge->app().state<Ssh>(), "srv");
  ASSERT_TRUE(session);
  auto start = std::chrono::steady_clock::now();
  auto late = run_remote_script(*session, "sleep 600", 1024, std::chrono::milliseconds(800));
  ASSERT_FALSE(late);
  EXPECT_EQ(std::string(late.error().rudi), "analysis.failed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

  std::atomic<bool> stop{false};
  start = std::chrono::steady_clock::now();
  auto stopper = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  auto stopped = run_remote_script(*session, "sleep 600", 1024, std::chrono::seconds(600), &stop);
  ASSERT_FALSE(stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // The session still serves the next command.
  auto next = run_remote_script(*session, "echo ok", 1024);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->stdout_bytes, "ok\n");
}

// A remote script whose server does not answer (stopped) waits on the caller's thread alone and
// holds nothing of the connection: its limit and its stop end it, the connection's other commands
// go on meanwhile, and a disconnect ends it at once.
TEST_F(RemoteAnalysisTest, AScriptOnAStoppedServerEndsWithItsLimitItsStopOrTheConnection) {
  using namespace std::chrono_literals;
  auto session = ssh_session(bridge->app().state<Ssh>(), "srv");
  ASSERT_TRUE(session);
  const std::shared_ptr<SshSession> live = *session;
  server->pause();
  auto begun = std::chrono::steady_clock::now();
  auto late = run_remote_script(live, "echo hi", 1024, 800ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "the server did not finish the command in time");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 60s);

  std::atomic<bool> stop{false};
  auto stopped = std::async(std::launch::async, [&] { return run_remote_script(live, "echo hi", 1024, 60s, &stop); });
  ASSERT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
  auto listed = std::async(std::launch::async, [&] { return bridge->ok("ssh_live", Json::object()); });
  ASSERT_EQ(listed.wait_for(60s), std::future_status::ready) << "the waiting script holds the connection";
  EXPECT_EQ(listed.get(), Json::array({"srv"}));
  stop = true;
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
  auto was_stopped = stopped.get();
  ASSERT_FALSE(was_stopped);
  EXPECT_EQ(was_stopped.error().message, "the remote command was stopped");

  auto waiting = std::async(std::launch::async, [&] { return run_remote_script(live, "echo hi", 1024); });
  ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  begun = std::chrono::steady_clock::now();
  auto closed = std::async(std::launch::async, [&] { return bridge->ok("ssh_disconnect", {{"id", "srv"}}); });
  ASSERT_EQ(closed.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 60s);
  auto ended = waiting.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(std::string(ended.error().rudi), "ssh.connect");
}

// The server's PATH holds every tool but timeout(1), and a "php" first on it that never answers.
class HungPhpRemoteAnalysisTest : public RemoteAnalysisTest {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "bin");
    for (const auto& entry : fs::directory_iterator("/usr/bin")) {
      std::string name = entry.path().filename().string();
      if (name != "timeout" && name != "php") fs::create_symlink(entry.path(), dir / "bin" / name);
    }
    dir.write("bin/php", "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(dir / "bin/php", fs::perms::owner_all);
    // The connection's SFTP session still starts; only commands get the narrowed PATH.
    dir.write("path-shell", "#!/bin/sh\n[ \"$SSH_ORIGINAL_COMMAND\" = sftp ] && exec /usr/lib/openssh/sftp-server\n"
                            "PATH=" + (dir / "bin").string() +
                                "; export PATH\nexec sh -c \"$SSH_ORIGINAL_COMMAND\"\n");
    fs::permissions(dir / "path-shell", fs::perms::owner_all);
    sshd_extra = {"ForceCommand " + (dir / "path-shell").string(), "Subsystem sftp /usr/lib/openssh/sftp-server"};
    RemoteAnalysisTest::SetUp();
  }
};

TEST_F(HungPhpRemoteAnalysisTest, TheProbeKillsAnInterpreterThatNeverAnswersWithoutTimeout) {
  auto session = ssh_session(bridge->app().state<Ssh>(), "srv");
  ASSERT_TRUE(session);
  auto start = std::chrono::steady_clock::now();
  auto probe = run_remote_script(*session, server_probe_script(shop, 1), 1 << 20, std::chrono::seconds(300));
  ASSERT_TRUE(probe) << probe.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
  ServerPhpReport report = read_server_probe(probe->stdout_bytes);
  std::string hung = (dir / "bin/php").string();
  EXPECT_EQ(report.user, testing_support::current_user());
  for (const auto& php : report.interpreters) EXPECT_NE(php.path, hung);
}

}  // namespace
}  // namespace uvo
