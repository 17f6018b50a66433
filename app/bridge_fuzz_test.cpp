// The real program in browser mode against hostile bridge input: every command name with a table
// of bad payloads, a large body sent without the token, connections that say nothing, and a call
// that cannot finish its write. After each call the program still answers, and within a second.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "tests/support/browser_program.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/private_keyring.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {
using testing_support::BrowserProgram;
using testing_support::HttpReply;
using namespace std::chrono_literals;

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string many_keys(size_t n) {
  std::string out = "{";
  for (size_t i = 0; i < n; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return out + "}";
}

// Keys that many commands take, each with a value of the wrong shape.
std::string wrong_types() {
  std::string out = "{";
  const char* keys[] = {"path", "paths", "id", "text", "window", "root", "roots", "query",
                        "channel", "options", "session", "label", "url", "name", "event",
                        "payload", "target", "from", "to", "count", "cwd", "args", "entries"};
  const char* values[] = {"[{}]", "{\"a\":[1e308]}", "-1", "true", "[[[]]]", "18446744073709551616",
                          "\"\\u0000\"", "null", "1.5e-400", "{}"};
  size_t i = 0;
  for (const char* key : keys) {
    out += std::string(i ? "," : "") + "\"" + key + "\":" + values[i % std::size(values)];
    ++i;
  }
  return out + "}";
}

struct BadPayload {
  const char* what;
  std::string body;
};

std::vector<BadPayload> bad_payloads() {
  return {
      {"a number out of range", R"({"paths":[1e400],"path":1e400,"id":-1e400,"a":[1E999]})"},
      {"deep nesting", "{\"a\":" + nested(70000) + ",\"b\":1}"},
      {"only openings", std::string(100000, '[')},
      {"many keys", many_keys(2000)},
      {"wrong types", wrong_types()},
      {"a huge string", R"({"path":")" + std::string(1 << 20, 'x') + R"(","text":"\ud800"})"},
      {"not JSON", "{\"path\":\"a\",}"},
      {"not an object", "[1,2,3]"},
  };
}

// Names whose call ends or replaces the program by design.
bool ends_the_program(const std::string& name) {
  return name.starts_with("plugin:process") || name == "app_exit" || name == "app_restart";
}

class BridgeFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    UVO_REQUIRE_PROGRAM();
  }

  // The call answers and the program still answers core_version after it. The bound only catches
  // a freeze: far above a healthy reply (well under a second) on a loaded machine; a parse that
  // grows faster than its input is the next test's, which compares two sizes in one run.
  void expect_survives(BrowserProgram& program, const std::string& name, const BadPayload& p) {
    auto start = std::chrono::steady_clock::now();
    HttpReply r = program.post(name, p.body, false);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(r.status, 0) << name << " with " << p.what << ": no answer";
    EXPECT_LT(took, 30s) << name << " with " << p.what;
    HttpReply alive = program.post("core_version", "", false);
    ASSERT_EQ(alive.status, 200) << "the program stopped answering after " << name << " with " << p.what;
  }
};

TEST_F(BridgeFuzz, EveryCommandSurvivesBadPayloads) {
  testing_support::TempDir home;
  BrowserProgram program(home.path());
  ASSERT_TRUE(program.ready()) << "the program printed no address";

  CommandTable table;
  declare_commands(table);
  std::vector<std::string> names;
  for (const auto* entry : table.entries()) names.push_back(entry->name);
  for (const char* plugin : {"plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen",
                             "plugin:path|resolve", "plugin:path|join", "plugin:path|normalize",
                             "plugin:app|version"})
    names.push_back(plugin);

  const auto payloads = bad_payloads();
  for (const auto& name : names) {
    if (ends_the_program(name)) continue;
    for (const auto& p : payloads) {
      expect_survives(program, name, p);
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(BridgeFuzz, LargePayloadsParseQuicklyOffTheMainLoop) {
  testing_support::TempDir home;
  BrowserProgram program(home.path());
  ASSERT_TRUE(program.ready());
  // Each shape at a tenth of the size and at full size: a linear parse takes about ten times as
  // long for the larger, a quadratic one a hundred times (100,000 keys took 15 s on a quiet
  // machine when the parse was quadratic). Comparing the two in the same run, with room for a
  // loaded machine's pauses, keeps a busy machine from tripping the check.
  const auto shapes = [](size_t keys) {
    return std::vector<BadPayload>{
        {"keys", many_keys(keys)},
        {"keys holding 1e400 last", many_keys(keys).insert(1, "\"z\":[1e400],")},
        // Many keys one level down, where the diff commands' quick reader hands other values on.
        {"keys nested", "{\"old\":\"\",\"new\":\"\",\"options\":" + many_keys(keys) + "}"},
    };
  };
  const auto small = shapes(10000);
  const auto large = shapes(100000);
  const auto timed = [&](const std::string& name, const BadPayload& p) {
    auto start = std::chrono::steady_clock::now();
    HttpReply r = program.post(name, p.body, false);
    EXPECT_NE(r.status, 0) << name << " with " << p.what << ": no answer";
    return std::chrono::steady_clock::now() - start;
  };
  // Synchronous and asynchronous commands, and a plugin service.
  for (const char* name :
       {"config_read", "fs_exists", "session_write", "plugin:event|emit", "diff_hunks", "diff_unified"})
    for (size_t i = 0; i < large.size(); ++i) {
      auto tenth = timed(name, small[i]);
      auto whole = timed(name, large[i]);
      EXPECT_LT(whole, 30 * tenth + 10s) << name << " with 100,000 " << large[i].what << " against 10,000";
      ASSERT_EQ(program.post("core_version", "", false).status, 200)
          << "the program stopped answering after " << name << " with " << large[i].what;
    }
}

TEST_F(BridgeFuzz, ABodyWithoutTheTokenIsRefusedBeforeItIsRead) {
  testing_support::TempDir home;
  BrowserProgram program(home.path());
  ASSERT_TRUE(program.ready());
  ASSERT_TRUE(program.post("core_version", "", false).status == 200);
  uint64_t before = program.peak_memory().value_or(0);

  // Announces 1 GiB and sends 256 MiB of it, as fast as the program takes it.
  int fd = program.connect_socket();
  ASSERT_GE(fd, 0);
  std::string head = "POST /__ipc/fs_exists HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(program.port()) +
                     "\r\nContent-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string chunk(1 << 20, ' ');
  for (int i = 0; i < 256; ++i)
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;  // refused and closed
  HttpReply refused = testing_support::parse_http_reply(testing_support::read_until_closed(fd, 5s));
  ::close(fd);
  if (refused.status != 0) EXPECT_EQ(refused.status, 401);

  uint64_t after = program.peak_memory().value_or(UINT64_MAX);
  EXPECT_LT(after - before, uint64_t{32} << 20) << "the body was held in memory";
  EXPECT_EQ(program.post("core_version", "", false).status, 200);
}

TEST_F(BridgeFuzz, IdleConnectionsAreClosedAfterTheLimit) {
  testing_support::TempDir home;
  BrowserProgram program(home.path(), {{"UVO_BROWSER_IDLE_MS", "300"}});
  ASSERT_TRUE(program.ready());
  // One that says nothing, one that sends half a header.
  int silent = program.connect_socket();
  int slow = program.connect_socket();
  ASSERT_GE(silent, 0);
  ASSERT_GE(slow, 0);
  std::string half = "POST /__ipc/core_version HTTP/1.1\r\nHost: 127.0.0.1";
  ::send(slow, half.data(), half.size(), MSG_NOSIGNAL);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(testing_support::read_until_closed(silent, 60s), "");
  EXPECT_EQ(testing_support::read_until_closed(slow, 60s), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the connections were kept";
  ::close(silent);
  ::close(slow);
  EXPECT_EQ(program.post("core_version", "", false).status, 200);
}

// A command that writes what it is given works off the main loop, one call at a time: a log that
// is a named pipe, which would hold the call and every later one of its command, is refused at
// once, and the next call writes its large text whole while other clients are answered.
TEST_F(BridgeFuzz, ALogThatIsAPipeHoldsNoCallAndALargeLogIsWrittenWhole) {
  namespace fs = std::filesystem;
  testing_support::TempDir home;
  BrowserProgram program(home.path());
  ASSERT_TRUE(program.ready());
  const fs::path batches = home.path() / "batches";
  const fs::path pipe_log = batches / "logs" / "agent" / "piped.log";
  const fs::path log = batches / "logs" / "agent" / "run.log";
  fs::create_directories(log.parent_path());
  ASSERT_EQ(::mkfifo(pipe_log.c_str(), 0600), 0);
  // A reader on the pipe: were the log opened, the write would go through it.
  int pipe = ::open(pipe_log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(pipe, 0);

  const std::string content(8 << 20, 'x');  // far more than a pipe holds
  auto append = [&](const std::string& name) {
    return program.post("batch_append_log", R"({"custom":")" + batches.string() + R"(","script":"agent","name":")" + name +
                                                R"(","content":")" + content + R"("})",
                        false);
  };
  HttpReply refused = append("piped");
  EXPECT_NE(refused.status, 0) << "the call on the pipe got no answer";
  EXPECT_NE(refused.body.find(pipe_log.string() + ": not a regular file"), std::string::npos) << refused.body;
  char byte;
  EXPECT_LE(::read(pipe, &byte, 1), 0) << "something was written to the pipe";
  ::close(pipe);

  HttpReply written = append("run");
  EXPECT_EQ(written.status, 200);
  EXPECT_EQ(written.body, "\"" + log.string() + "\"");
  EXPECT_EQ(fs::file_size(log), content.size());
  EXPECT_EQ(program.post("core_version", "", false).status, 200);
  EXPECT_EQ(program.post("config_write", R"({"name":"settings.json","text":"{}"})", false).status, 200);
}

// A command that asks the keyring works off the main loop: while the keyring daemon is stopped
// (the bus takes the call and no answer comes), other clients are answered, reads of settings too.
TEST_F(BridgeFuzz, ACallWaitingOnTheKeyringHoldsNoOtherClient) {
  testing_support::TempDir home;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* n : {"HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
    const char* v = ::getenv(n);
    saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
  }
  testing_support::PrivateKeyring keyring;
  bool started = keyring.start(home.path());
  std::string bus = started ? ::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  for (auto& [n, v] : saved) v ? ::setenv(n, v->c_str(), 1) : ::unsetenv(n);
  ASSERT_TRUE(started) << "no private gnome-keyring";
  BrowserProgram program(home.path(), {{"DBUS_SESSION_BUS_ADDRESS", bus}});
  ASSERT_TRUE(program.ready());
  ASSERT_EQ(program.post("core_version", "", false).status, 200);

  ASSERT_EQ(::kill(keyring.keyring_pid(), SIGSTOP), 0);
  const std::string body = R"({"custom":null})";
  const std::string request = "POST /__ipc/agent_api_keys HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(program.port()) +
                              "\r\nContent-Type: application/json\r\nConnection: close\r\nx-uvo-token: " +
                              program.token() + "\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  int held = program.connect_socket();
  ASSERT_GE(held, 0);
  ASSERT_EQ(::send(held, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  pollfd answered{held, POLLIN, 0};
  EXPECT_EQ(::poll(&answered, 1, 500), 0) << "the look-up answered with the keyring stopped";

  EXPECT_EQ(program.post("core_version", "", false).status, 200);
  EXPECT_EQ(program.post("config_read", R"({"name":"settings.json"})", false).status, 200);
  EXPECT_EQ(program.post("batch_logs", R"({"custom":null,"limit":null})", false).status, 200);
  EXPECT_EQ(::poll(&answered, 1, 0), 0) << "the look-up answered with the keyring stopped";

  // Let go, the daemon answers and so does the held call.
  ::kill(keyring.keyring_pid(), SIGCONT);
  HttpReply reply = testing_support::parse_http_reply(testing_support::read_until_closed(held, 30s));
  ::close(held);
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("\"keyring\":true"), std::string::npos) << reply.body;
}

TEST_F(BridgeFuzz, TerminationIsAnOrderlyQuit) {
  testing_support::TempDir home;
  for (int sig : {SIGTERM, SIGINT}) {
    BrowserProgram program(home.path());
    ASSERT_TRUE(program.ready());
    // Once it answers, its loop runs and takes the signal.
    ASSERT_EQ(program.post("core_version", "", false).status, 200);
    auto status = program.stop(sig, 10s);
    ASSERT_TRUE(status) << "the program did not end on signal " << sig;
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by the signal itself, without the exit handling";
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }
}

}  // namespace
}  // namespace uvo
