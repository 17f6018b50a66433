// The terminal commands over the real bridge: local terminals on a pty, the registry's ids and
// owners, persistent tmux and screen sessions in local shells, and shell terminals and
// persistent sessions on a real sshd.
#include "app/terminal/commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "app/state/terminals.hpp"
#include "core/terminal/local_terminal.hpp"
#include "tests/support/command_bridge.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {
namespace fs = std::filesystem;
using testing_support::CommandBridge;
using testing_support::TempDir;
using namespace std::chrono_literals;

// What screen writes once it runs, the switch to the alternate screen of the terminal it draws on:
// the tests type once it has come, as a user types once screen shows.
constexpr char kScreenStarted[] = "\x1b[?1049h";

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A HOME, data folder, tmux and screen socket folders of the test's own; SHELL is bash.
class TerminalCommands : public ::testing::Test {
 protected:
  TempDir dir;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;

  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  void SetUp() override {
    fs::create_directories(dir / "home/.ssh");
    fs::create_directories(dir / "tmux");
    fs::create_directories(dir / "screen");
    ::chmod((dir / "screen").c_str(), 0700);
    set("HOME", (dir / "home").string());
    set("XDG_DATA_HOME", (dir / "data").string());
    set("TMUX_TMPDIR", (dir / "tmux").string());
    set("SCREENDIR", (dir / "screen").string());
    set("SHELL", "/usr/bin/bash");
  }
  void TearDown() override {
    testing_support::run_program({"/usr/bin/tmux", "kill-server"});
    testing_support::run_program({"/usr/bin/screen", "-wipe"});
    for (auto it = saved.rbegin(); it != saved.rend(); ++it)
      it->second ? ::setenv(it->first.c_str(), it->second->c_str(), 1) : ::unsetenv(it->first.c_str());
  }

  // Spawns with channels `base` (output) and `base + 1` (events).
  Json spawn(CommandBridge& bridge, Json args, uint64_t base, const std::string& window = "main") {
    args["cols"] = args.value("cols", 80);
    args["rows"] = args.value("rows", 24);
    args["output"] = base;
    args["events"] = base + 1;
    return bridge.ok("terminal_spawn", args, window);
  }
  std::string wait_output(CommandBridge& bridge, uint64_t channel, const std::string& part,
                          const std::string& window = "main") {
    return bridge.channel_bytes_until(channel, [&](const std::string& s) { return has(s, part); },
                                      testing_support::kHangLimit, window);
  }
  Json exit_of(CommandBridge& bridge, uint64_t events, const std::string& window = "main") {
    auto got = bridge.channel(events, 1, testing_support::kHangLimit, window);
    return got.empty() ? Json(nullptr) : got[0];
  }
};

TEST_F(TerminalCommands, UnknownIdsAndErrors) {
  CommandBridge bridge;
  Json error = bridge.error("terminal_write", {{"id", 7}, {"data", "x"}});
  EXPECT_EQ(error["rudi"], "terminal");
  EXPECT_EQ(error["message"], "no terminal 7");
  EXPECT_EQ(bridge.error("terminal_resize", {{"id", 7}, {"cols", 1}, {"rows", 1}})["message"], "no terminal 7");
  EXPECT_EQ(bridge.ok("terminal_ack", {{"id", 7}, {"bytes", 5}}), nullptr);
  EXPECT_EQ(bridge.ok("terminal_kill", {{"id", 7}}), nullptr);
  // The tool is judged before the name; a missing shell and a program that cannot start.
  Json bad_tool = bridge.error("terminal_spawn", {{"persist", {{"tool", "Tmux"}, {"name", "***"}}},
                                                  {"cols", 80}, {"rows", 24}, {"output", 1}, {"events", 2}});
  EXPECT_EQ(bad_tool["message"], "unknown tool: Tmux");
  Json bad_name = bridge.error("terminal_spawn", {{"persist", Json::array({"tmux", "---"})},
                                                  {"cols", 80}, {"rows", 24}, {"output", 1}, {"events", 2}});
  EXPECT_EQ(bad_name["message"], "bad session name: ---");
  Json no_shell = bridge.error("terminal_spawn", {{"profile", "BASH"}, {"cols", 80}, {"rows", 24},
                                                  {"output", 1}, {"events", 2}});
  EXPECT_EQ(no_shell["message"], "no shell found");
  Json missing = bridge.error("terminal_spawn", {{"custom", {{"program", "/no/such/shell"}}}, {"cols", 80},
                                                 {"rows", 24}, {"output", 1}, {"events", 2}});
  EXPECT_EQ(missing["rudi"], "terminal");
  EXPECT_TRUE(has(missing["message"], "/no/such/shell: ")) << missing;
  // A failed spawn takes no id.
  Json first = spawn(bridge, {{"custom", {{"program", "/bin/sh"}, {"args", {"-c", "exit 0"}}}}}, 10);
  EXPECT_EQ(first["id"], 1);
  EXPECT_EQ(bridge.ok("terminal_shell_path", {{"style", "wsl"}, {"path", "C:\\x"}}), "/mnt/c/x");
  EXPECT_EQ(bridge.ok("terminal_shell_path", {{"style", "WSL"}, {"path", "C:\\x"}}), "C:\\x");
  bridge.ok("terminal_kill", {{"id", 1}});
}

TEST_F(TerminalCommands, LocalShellEchoesAndEndsWithItsCode) {
  CommandBridge bridge;
  Json a = spawn(bridge, {{"profile", "bash"}, {"integrate", false}, {"cwd", dir.path().string()}}, 10);
  ASSERT_EQ(a["id"], 1) << a;
  EXPECT_TRUE(a["pid"].is_number());
  ASSERT_EQ(bridge.ok("terminal_write", {{"id", 1}, {"data", "echo hi-$((40+2)); pwd\r"}}), nullptr);
  std::string out = wait_output(bridge, 10, "hi-42");
  ASSERT_TRUE(has(out, "hi-42")) << out;
  wait_output(bridge, 10, dir.path().string() + "\r\n");
  ASSERT_EQ(bridge.ok("terminal_resize", {{"id", 1}, {"cols", 0}, {"rows", 0}}), nullptr);
  bridge.ok("terminal_write", {{"id", 1}, {"data", "stty size; exit 4\r"}});
  EXPECT_EQ(exit_of(bridge, 11), (Json{{"type", "exit"}, {"rudi", 4}}));
  EXPECT_TRUE(has(bridge.channel_bytes_until(10, [](const std::string&) { return true; }), "2 10"));
  // The exited terminal stays listed until it is killed: input is queued until the writer
  // meets the ended terminal, then refused as a broken pipe. Killing twice is harmless.
  Json refused = nullptr;
  EXPECT_TRUE(testing_support::eventually([&] {
    refused = bridge.error("terminal_write", {{"id", 1}, {"data", "x"}});
    return !refused.is_null();
  })) << "writes to the ended terminal were never refused";
  EXPECT_EQ(refused["rudi"], "io") << refused;
  EXPECT_EQ(bridge.ok("terminal_kill", {{"id", 1}}), nullptr);
  EXPECT_EQ(bridge.ok("terminal_kill", {{"id", 1}}), nullptr);
  EXPECT_EQ(bridge.error("terminal_write", {{"id", 1}, {"data", "x"}})["message"], "no terminal 1");
}

TEST_F(TerminalCommands, ResetEndsOnlyTheCallingWindowsTerminals) {
  CommandBridge bridge;
  bridge.listen("w-2");
  Json sleeper = {{"custom", {{"program", "/bin/sleep"}, {"args", {"100"}}}}};
  ASSERT_EQ(spawn(bridge, sleeper, 10)["id"], 1);
  ASSERT_EQ(spawn(bridge, sleeper, 20, "w-2")["id"], 2);
  EXPECT_EQ(bridge.ok("terminal_reset", Json::object()), nullptr);
  EXPECT_EQ(exit_of(bridge, 11)["rudi"], 1);
  EXPECT_TRUE(bridge.channel(21, 1, 300ms, "w-2").empty());
  EXPECT_EQ(bridge.ok("terminal_resize", {{"id", 2}, {"cols", 90}, {"rows", 30}}, "w-2"), nullptr);
  end_window_terminals(bridge.app().state<Terminals>(), "w-2");
  EXPECT_EQ(exit_of(bridge, 21, "w-2")["rudi"], 1);
}

TEST_F(TerminalCommands, LocalTmuxSessionsAreCreatedListedReattachedAndEnded) {
  CommandBridge bridge;
  Json persist = {{"tool", "tmux"}, {"name", "t1 x"}};
  ASSERT_EQ(spawn(bridge, {{"profile", "bash"}, {"persist", persist}}, 10)["id"], 1);
  bridge.ok("terminal_write", {{"id", 1}, {"data", "echo mark-$((6*7))\r"}});
  ASSERT_TRUE(has(wait_output(bridge, 10, "mark-42"), "mark-42"));
  Json sessions = bridge.ok("terminal_local_sessions", {{"profile", "bash"}});
  ASSERT_EQ(sessions.size(), 1u) << sessions;
  EXPECT_EQ(sessions[0]["tool"], "tmux");
  EXPECT_EQ(sessions[0]["name"], "zizuziz_t1-x");
  EXPECT_EQ(sessions[0]["attached"], true);
  EXPECT_TRUE(sessions[0]["created"].is_number());
  EXPECT_EQ(bridge.ok("terminal_local_multiplexers", {{"profile", "bash"}}), Json::array({"tmux", "screen"}));
  // Closing the terminal leaves the session; a new terminal attaches to it again.
  bridge.ok("terminal_kill", {{"id", 1}});
  exit_of(bridge, 11);
  ASSERT_EQ(spawn(bridge, {{"profile", "bash"}, {"persist", persist}}, 20)["id"], 2);
  ASSERT_TRUE(has(wait_output(bridge, 20, "mark-42"), "mark-42"));
  std::string captured = bridge.ok("terminal_local_capture",
                                   {{"profile", "bash"}, {"tool", "tmux"}, {"name", "zizuziz_t1-x"}, {"lines", 50}});
  EXPECT_TRUE(has(captured, "mark-42")) << captured;
  // Ending "t1", which does not exist, never ends "t1-x" by a prefix match.
  EXPECT_EQ(bridge.ok("terminal_local_end", {{"profile", "bash"}, {"tool", "tmux"}, {"name", "t1"}}), nullptr);
  EXPECT_EQ(bridge.ok("terminal_local_sessions", {{"profile", "bash"}}).size(), 1u);
  EXPECT_EQ(bridge.ok("terminal_local_end", {{"profile", "bash"}, {"tool", "tmux"}, {"name", "t1 x"}}), nullptr);
  EXPECT_EQ(exit_of(bridge, 21)["type"], "exit");
  EXPECT_EQ(bridge.ok("terminal_local_sessions", {{"profile", "bash"}}), Json::array());
  bridge.ok("terminal_kill", {{"id", 2}});
}

TEST_F(TerminalCommands, LocalScreenSessionsToo) {
  CommandBridge bridge;
  Json persist = {{"tool", "screen"}, {"name", "s1"}};
  ASSERT_EQ(spawn(bridge, {{"profile", "bash"}, {"persist", persist}}, 10)["id"], 1);
  // screen clears the screen when it starts; its prompt comes after.
  wait_output(bridge, 10, kScreenStarted);
  bridge.ok("terminal_write", {{"id", 1}, {"data", "echo scr-$((6*7))\r"}});
  ASSERT_TRUE(has(wait_output(bridge, 10, "scr-42"), "scr-42"));
  Json sessions = bridge.ok("terminal_local_sessions", {{"profile", "bash"}});
  ASSERT_EQ(sessions.size(), 1u) << sessions;
  EXPECT_EQ(sessions[0], (Json{{"tool", "screen"}, {"name", "zizuziz_s1"}, {"attached", true}, {"created", nullptr}}));
  std::string captured = bridge.ok("terminal_local_capture",
                                   {{"profile", "bash"}, {"tool", "screen"}, {"name", "s1"}, {"lines", 10}});
  EXPECT_TRUE(has(captured, "scr-42")) << captured;
  // "s" is only the start of "s1": ending it ends nothing, capturing it reads nothing, and a
  // terminal for "s" starts a session of its own instead of taking over "s1".
  EXPECT_EQ(bridge.ok("terminal_local_end", {{"profile", "bash"}, {"tool", "screen"}, {"name", "s"}}), nullptr);
  EXPECT_EQ(bridge.ok("terminal_local_capture", {{"profile", "bash"}, {"tool", "screen"}, {"name", "s"}, {"lines", 10}}), "");
  ASSERT_EQ(spawn(bridge, {{"profile", "bash"}, {"persist", {{"tool", "screen"}, {"name", "s"}}}}, 20)["id"], 2);
  EXPECT_TRUE(testing_support::eventually([&] {
    sessions = bridge.ok("terminal_local_sessions", {{"profile", "bash"}});
    return sessions.size() >= 2;
  })) << "the session for \"s\" was never listed";
  ASSERT_EQ(sessions.size(), 2u) << sessions;
  EXPECT_TRUE(bridge.channel(11, 1, 200ms).empty());
  EXPECT_EQ(bridge.ok("terminal_local_end", {{"profile", "bash"}, {"tool", "screen"}, {"name", "s1"}}), nullptr);
  EXPECT_EQ(exit_of(bridge, 11)["type"], "exit");
  EXPECT_EQ(bridge.ok("terminal_local_end", {{"profile", "bash"}, {"tool", "screen"}, {"name", "s"}}), nullptr);
  EXPECT_EQ(exit_of(bridge, 21)["type"], "exit");
  EXPECT_EQ(bridge.ok("terminal_local_sessions", {{"profile", "bash"}}), Json::array());
  bridge.ok("terminal_kill", {{"id", 1}});
  bridge.ok("terminal_kill", {{"id", 2}});
}

TEST_F(TerminalCommands, LocalSessionCommandsCheckTheirArguments) {
  CommandBridge bridge;
  auto message = [&](const char* cmd, Json args) { return bridge.error(cmd, args)["message"]; };
  EXPECT_EQ(message("terminal_local_end", {{"profile", "cmd"}, {"tool", "x"}, {"name", "***"}}),
            "no persistent terminals in cmd");
  EXPECT_EQ(message("terminal_local_sessions", {{"profile", "Bash"}}), "no persistent terminals in Bash");
  EXPECT_EQ(message("terminal_local_end", {{"profile", "bash"}, {"tool", "tmuxx"}, {"name", "***"}}),
            "unknown tool: tmuxx");
  EXPECT_EQ(message("terminal_local_capture", {{"profile", "bash"}, {"tool", "tmux"}, {"name", "***"}, {"lines", 3}}),
            "bad session name: ***");
  EXPECT_EQ(bridge.ok("terminal_local_end", {{"profile", "bash"}, {"tool", "tmux"}, {"name", "gone"}}), nullptr);
  Json profiles = bridge.ok("terminal_profiles", Json::object());
  ASSERT_FALSE(profiles["profiles"].empty());
  EXPECT_EQ(profiles["default"], "bash");
  EXPECT_EQ(profiles["profiles"][0],
            (Json{{"id", "bash"}, {"name", "Bash"}, {"kind", "shell"}, {"pathStyle", "unix"}, {"program", "/usr/bin/bash"}}));
}

// A real sshd; the key's authorized_keys line gives the sessions a HOME (so the account's own
// start-up files stay out) and tmux and screen folders of the test's own.
class SshTerminals : public TerminalCommands {
 protected:
  Json connect(CommandBridge& bridge, testing_support::Sshd& server) {
    testing_support::make_key_pair(dir / "id", "ed25519");
    std::ifstream in(dir / "id.pub");
    std::string key((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(server.folder() / "authorized_keys", std::ios::app)
        << "environment=\"HOME=" << (dir / "home").string() << "\",environment=\"TMUX_TMPDIR="
        << (dir / "tmux").string() << "\",environment=\"SCREENDIR="
        << (dir / "screen").string() << "\" " << key;
    dir.write("data/com.quenlow.uvorudi/ssh/known_hosts",
              "[127.0.0.1]:" + std::to_string(server.port()) + " " + server.host_public_key() + "\n");
    Json spec = {{"id", "s"}, {"name", "Box"}, {"host", "127.0.0.1"}, {"port", server.port()},
                 {"user", testing_support::current_user()}, {"auth", "key"}, {"keyPath", (dir / "id").string()}};
    return bridge.ok("ssh_connect", {{"spec", spec}});
  }
};

TEST_F(SshTerminals, ShellsAndPersistentSessionsOnAServer) {
  testing_support::Sshd server({"PermitUserEnvironment yes"});
  CommandBridge bridge;
  Json connected = connect(bridge, server);
  ASSERT_FALSE(connected.contains("failed")) << connected;

  // The start folder is quoted under sh -c whatever the login shell; sizes are bounded.
  fs::create_directories(dir / "it's here");
  Json t = spawn(bridge, {{"remote", "s"}, {"cwd", (dir / "it's here").string()}, {"cols", 0}, {"rows", 0}}, 10);
  ASSERT_EQ(t["id"], 1) << t;
  EXPECT_EQ(t["pid"], nullptr);
  bridge.ok("terminal_write", {{"id", 1}, {"data", "stty size; pwd; exit 3\n"}});
  std::string out = wait_output(bridge, 10, "it's here\r\n");
  EXPECT_TRUE(has(out, "2 10")) << out;
  EXPECT_TRUE(has(out, (dir / "it's here").string())) << out;
  EXPECT_EQ(exit_of(bridge, 11), (Json{{"type", "exit"}, {"rudi", 3}}));
  Json gone = bridge.error("terminal_write", {{"id", 1}, {"data", "x"}});
  EXPECT_EQ(gone["rudi"], "terminal");
  EXPECT_EQ(gone["message"], "ssh: the shell ended");
  EXPECT_EQ(bridge.ok("terminal_resize", {{"id", 1}, {"cols", 5}, {"rows", 1}}), nullptr);
  EXPECT_EQ(bridge.ok("terminal_kill", {{"id", 1}}), nullptr);

  // A tmux session survives its terminal and is reattached, listed, captured and ended.
  Json persist = {{"tool", "tmux"}, {"name", "remote one"}};
  ASSERT_EQ(spawn(bridge, {{"remote", "s"}, {"persist", persist}}, 20)["id"], 2);
  bridge.ok("terminal_write", {{"id", 2}, {"data", "echo far-$((6*7))\r"}});
  ASSERT_TRUE(has(wait_output(bridge, 20, "far-42"), "far-42"));
  bridge.ok("terminal_kill", {{"id", 2}});
  exit_of(bridge, 21);
  EXPECT_EQ(bridge.ok("ssh_multiplexers", {{"id", "s"}}), Json::array({"tmux", "screen"}));
  Json sessions = bridge.ok("ssh_persistent_sessions", {{"id", "s"}});
  ASSERT_EQ(sessions.size(), 1u) << sessions;
  EXPECT_EQ(sessions[0]["name"], "zizuziz_remote-one");
  ASSERT_EQ(spawn(bridge, {{"remote", "s"}, {"persist", persist}}, 30)["id"], 3);
  ASSERT_TRUE(has(wait_output(bridge, 30, "far-42"), "far-42"));
  std::string captured = bridge.ok("ssh_persistent_capture",
                                   {{"id", "s"}, {"tool", "tmux"}, {"name", "remote one"}, {"lines", 5}});
  EXPECT_TRUE(has(captured, "far-42")) << captured;
  EXPECT_EQ(bridge.error("ssh_persistent_end", {{"id", "s"}, {"tool", "TMUX"}, {"name", "**"}})["message"],
            "unknown tool: TMUX");
  Json bad = bridge.error("ssh_persistent_end", {{"id", "s"}, {"tool", "tmux"}, {"name", "**"}});
  EXPECT_EQ(bad["rudi"], "ssh.persist");
  EXPECT_EQ(bad["message"], "bad name: **");
  EXPECT_EQ(bridge.error("ssh_persistent_end", {{"id", "nope"}, {"tool", "TMUX"}, {"name", "x"}})["rudi"],
            "ssh.offline");
  EXPECT_EQ(bridge.ok("ssh_persistent_end", {{"id", "s"}, {"tool", "tmux"}, {"name", "remote"}}), nullptr);
  EXPECT_EQ(bridge.ok("ssh_persistent_sessions", {{"id", "s"}}).size(), 1u);
  EXPECT_EQ(bridge.ok("ssh_persistent_end", {{"id", "s"}, {"tool", "tmux"}, {"name", "remote one"}}), nullptr);
  EXPECT_EQ(exit_of(bridge, 31)["type"], "exit");
  EXPECT_EQ(bridge.ok("ssh_persistent_sessions", {{"id", "s"}}), Json::array());
  bridge.ok("terminal_kill", {{"id", 3}});
  bridge.ok("ssh_disconnect", {{"id", "s"}});
}

// The pty and the variables are asked for before the shell; a server that refuses either (sshd
// takes no variable unless told to) still starts the shell.
TEST_F(SshTerminals, TheShellStartsWhetherTheServerTakesOrRefusesThePtyAndTheVariables) {
  struct Case {
    const char* config;
    const char* variables;  // as the shell sees them
    const char* tty;        // what tty(1) says
  };
  const Case cases[] = {
      {"#defaults", "[ ]", "/dev/pts/"},
      {"PermitTTY no", "[ ]", "not a tty"},
      {"AcceptEnv COLORTERM TERM_PROGRAM", "[truecolor uvo-code]", "/dev/pts/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    testing_support::Sshd server({"PermitUserEnvironment yes", c.config});
    CommandBridge bridge;
    ASSERT_FALSE(connect(bridge, server).contains("failed"));
    ASSERT_EQ(spawn(bridge, {{"remote", "s"}}, 10)["id"], 1);
    bridge.ok("terminal_write", {{"id", 1}, {"data", "echo \"[$COLORTERM $TERM_PROGRAM]\"; tty; echo end-$((2*3)); exit 4\n"}});
    std::string out = wait_output(bridge, 10, "end-6");
    EXPECT_TRUE(has(out, c.variables)) << out;
    EXPECT_TRUE(has(out, c.tty)) << out;
    EXPECT_EQ(exit_of(bridge, 11), (Json{{"type", "exit"}, {"rudi", 4}}));
    bridge.ok("ssh_disconnect", {{"id", "s"}});
  }
}

// A remote program that does not read: input waits in the terminal's queue up to its bound,
// then a write is refused with the reason, and the terminal still ends as asked.
TEST_F(SshTerminals, InputToAShellThatDoesNotReadIsRefusedPastTheBound) {
  testing_support::Sshd server({"PermitUserEnvironment yes"});
  CommandBridge bridge;
  ASSERT_FALSE(connect(bridge, server).contains("failed"));
  ASSERT_EQ(spawn(bridge, {{"remote", "s"}}, 40)["id"], 1);
  // Raw: a full terminal then stops taking bytes (a canonical one would drop them and go on).
  bridge.ok("terminal_write", {{"id", 1}, {"data", "stty raw -echo; echo sleep-$((6*7)); exec sleep 60\n"}});
  ASSERT_TRUE(has(wait_output(bridge, 40, "sleep-42"), "sleep-42"));
  std::string piece(size_t{1} << 20, 'x');
  std::optional<Json> refused;
  int taken = 0;
  for (; taken < 40 && !refused; ++taken) {
    Reply reply = bridge.call("terminal_write", Json{{"id", 1}, {"data", piece}});
    if (reply.kind == Reply::Kind::Error) refused = Json::parse(reply.body);
  }
  ASSERT_TRUE(refused) << "no refusal after 40 MiB";
  // The bound, and what the server's window and the remote terminal took.
  EXPECT_GE(taken, 9);
  EXPECT_EQ((*refused)["rudi"], "terminal");
  EXPECT_EQ((*refused)["message"], "ssh: " + terminal_input_full_text());
  EXPECT_EQ(bridge.ok("terminal_kill", {{"id", 1}}), nullptr);
  EXPECT_EQ(exit_of(bridge, 41)["type"], "exit");
  bridge.ok("ssh_disconnect", {{"id", "s"}});
}

// The output pump reads while at most 1 MiB is unacknowledged (one channel message more at the
// most) and goes on once the page acknowledges what it showed.
TEST_F(SshTerminals, OutputPausesAboveOneMebibyteUntilAcknowledged) {
  testing_support::Sshd server({"PermitUserEnvironment yes"});
  CommandBridge bridge;
  ASSERT_FALSE(connect(bridge, server).contains("failed"));
  ASSERT_EQ(spawn(bridge, {{"remote", "s"}}, 10)["id"], 1);
  bridge.ok("terminal_write",
            {{"id", 1}, {"data", "head -c 3000000 /dev/zero | tr '\\0' x; echo; echo done-$((1+1))\n"}});
  auto so_far = [&] { return bridge.channel_bytes_until(10, [](const std::string&) { return true; }, 0ms); };
  bridge.channel_bytes_until(10, [](const std::string& s) { return s.size() > (1u << 20); });
  std::this_thread::sleep_for(500ms);
  std::string paused = so_far();
  EXPECT_GT(paused.size(), 1u << 20);
  EXPECT_LE(paused.size(), (1u << 20) + 65536) << paused.size();
  EXPECT_FALSE(has(paused, "done-2"));
  // Acknowledging everything shown lets the rest come, a window at a time.
  size_t acked = 0;
  std::string out = paused;
  // Bounded by time, not by rounds: under load the output comes in smaller pieces.
  EXPECT_TRUE(testing_support::eventually([&] {
    if (has(out, "done-2")) return true;
    bridge.ok("terminal_ack", {{"id", 1}, {"bytes", out.size() - acked}});
    acked = out.size();
    out = bridge.channel_bytes_until(10, [&](const std::string& s) { return s.size() > acked || has(s, "done-2"); });
    return has(out, "done-2");
  })) << "the output stopped at " << out.size() << " bytes";
  EXPECT_TRUE(has(out, "done-2"));
  EXPECT_GT(out.size(), 3000000u);
  bridge.ok("terminal_kill", {{"id", 1}});
  bridge.ok("ssh_disconnect", {{"id", "s"}});
}

TEST_F(SshTerminals, ScreenSessionsOnAServerToo) {
  testing_support::Sshd server({"PermitUserEnvironment yes"});
  CommandBridge bridge;
  Json connected = connect(bridge, server);
  ASSERT_FALSE(connected.contains("failed")) << connected;

  // A screen session survives its terminal (screen detaches on the hang-up) and is reattached.
  Json persist = {{"tool", "screen"}, {"name", "far one"}};
  ASSERT_EQ(spawn(bridge, {{"remote", "s"}, {"persist", persist}}, 10)["id"], 1);
  // screen clears the screen when it starts; its prompt comes after.
  wait_output(bridge, 10, kScreenStarted);
  bridge.ok("terminal_write", {{"id", 1}, {"data", "echo scr-$((6*7))\r"}});
  ASSERT_TRUE(has(wait_output(bridge, 10, "scr-42"), "scr-42"));
  bridge.ok("terminal_kill", {{"id", 1}});
  exit_of(bridge, 11);
  Json sessions;
  EXPECT_TRUE(testing_support::eventually([&] {
    sessions = bridge.ok("ssh_persistent_sessions", {{"id", "s"}});
    return sessions.size() == 1 && sessions[0]["attached"] == false;
  })) << "the session was never listed as detached: " << sessions;
  ASSERT_EQ(sessions.size(), 1u) << sessions;
  EXPECT_EQ(sessions[0]["tool"], "screen");
  EXPECT_EQ(sessions[0]["name"], "zizuziz_far-one");
  EXPECT_EQ(sessions[0]["attached"], false) << sessions;
  ASSERT_EQ(spawn(bridge, {{"remote", "s"}, {"persist", persist}}, 20)["id"], 2);
  ASSERT_TRUE(has(wait_output(bridge, 20, "scr-42"), "scr-42"));
  std::string captured = bridge.ok("ssh_persistent_capture",
                                   {{"id", "s"}, {"tool", "screen"}, {"name", "far one"}, {"lines", 5}});
  EXPECT_TRUE(has(captured, "scr-42")) << captured;
  // Ending a name that is only the start of the session's ends nothing.
  EXPECT_EQ(bridge.ok("ssh_persistent_end", {{"id", "s"}, {"tool", "screen"}, {"name", "far"}}), nullptr);
  EXPECT_EQ(bridge.ok("ssh_persistent_sessions", {{"id", "s"}}).size(), 1u);
  EXPECT_EQ(bridge.ok("ssh_persistent_end", {{"id", "s"}, {"tool", "screen"}, {"name", "far one"}}), nullptr);
  EXPECT_EQ(exit_of(bridge, 21)["type"], "exit");
  EXPECT_EQ(bridge.ok("ssh_persistent_sessions", {{"id", "s"}}), Json::array());
  bridge.ok("terminal_kill", {{"id", 2}});
  bridge.ok("ssh_disconnect", {{"id", "s"}});
}

}  // namespace
}  // namespace uvo
