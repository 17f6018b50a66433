// Agent tools run through the commands: fake tools (small shell scripts) on a temporary PATH,
// their output and exit on the channel, writes, stops, replacement, one-shot runs, discovery,
// and the Codex log follower over a sessions folder of the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "core/git/process.hpp"
#include "tests/support/command_bridge.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {
namespace fs = std::filesystem;
using testing_support::CommandBridge;
using testing_support::TempDir;

class AgentTools : public ::testing::Test {
 protected:
  AgentTools() {
    for (const char* name : {"PATH", "HOME", "CODEX_HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    fs::create_directories(dir_ / "bin");
    ::setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~AgentTools() override {
    for (auto& [n, v] : saved_) v ? ::setenv(n, v->c_str(), 1) : ::unsetenv(n);
  }
  void tool(const std::string& name, const std::string& script) {
    dir_.write("bin/" + name, "#!/bin/sh\n" + script);
    ::chmod((dir_ / "bin" / name).c_str(), 0755);
  }
  Json start(const std::string& id, const std::string& program, uint64_t channel, Json extra = Json::object()) {
    Json args = {{"id", id}, {"program", program}, {"args", Json::array()}, {"events", channel}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return bridge_.ok("agent_cli_start", args);
  }
  // The channel's records once its exit record is there.
  std::vector<Json> until_exit(uint64_t channel) {
    return bridge_.channel_until(channel, [](const std::vector<Json>& m) {
      return !m.empty() && std::any_of(m.begin(), m.end(), [](const Json& r) { return r["kind"] == "exit"; });
    });
  }
  static std::vector<std::string> lines(const std::vector<Json>& records, const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& r : records)
      if (r["kind"] == kind) out.push_back(r["line"]);
    return out;
  }
  static Json exit_code(const std::vector<Json>& records) {
    for (const auto& r : records)
      if (r["kind"] == "exit") return r["rudi"];
    return "none";
  }

  TempDir dir_;
  CommandBridge bridge_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(AgentTools, LinesBothWaysAndTheExitCode) {
  tool("echo-tool",
       "printf 'a\\r\\n\\r\\nb\\r\\r\\n'\n"
       "printf 'e1\\r\\r\\n\\n\\377bad\\nafter\\n' >&2\n"
       "while read -r l; do echo \"got:$l\"; done\n"
       "printf 'tail'\nexit 3\n");
  EXPECT_EQ(start("chat-main", "echo-tool", 1), nullptr);
  EXPECT_EQ(bridge_.ok("agent_cli_write", {{"id", "chat-main"}, {"text", "{\"a\": \"b c\"}"}}), nullptr);
  EXPECT_EQ(bridge_.ok("agent_cli_write", {{"id", "chat-main"}, {"text", ""}}), nullptr);
  EXPECT_EQ(bridge_.ok("agent_cli_close_input", {{"id", "chat-main"}}), nullptr);
  auto closed = bridge_.error("agent_cli_write", {{"id", "chat-main"}, {"text", "x"}});
  EXPECT_EQ(closed["message"], "The CLI's input is closed.");
  auto records = until_exit(1);
  EXPECT_EQ(lines(records, "out"), (std::vector<std::string>{"a", "b", "got:{\"a\": \"b c\"}", "got:", "tail"}));
  EXPECT_EQ(exit_code(records), 3);
  // Standard error: one CR kept of two, empty lines sent, a line that is not UTF-8 does not end it.
  records = bridge_.channel_until(1, [](const std::vector<Json>& m) { return lines(m, "err").size() >= 4; });
  EXPECT_EQ(lines(records, "err"), (std::vector<std::string>{"e1\r", "", "\xef\xbf\xbd" "bad", "after"}));
  // Its input stays closed after its end.
  auto ended = bridge_.error("agent_cli_write", {{"id", "chat-main"}, {"text", "x"}});
  EXPECT_EQ(ended["message"], "The CLI's input is closed.");
}

TEST_F(AgentTools, AToolThatEndedByItselfKeepsItsEntryAndAWriteFailsWithIo) {
  tool("quick-tool", "echo bye\n");
  start("chat-quick", "quick-tool", 10);
  EXPECT_EQ(exit_code(until_exit(10)), 0);
  // Its input was never closed: the write reaches a pipe nobody reads.
  auto ended = bridge_.error("agent_cli_write", {{"id", "chat-quick"}, {"text", "x"}});
  EXPECT_EQ(ended["rudi"], "io");
  EXPECT_EQ(bridge_.ok("agent_cli_close_input", {{"id", "chat-quick"}}), nullptr);
  EXPECT_EQ(bridge_.error("agent_cli_write", {{"id", "chat-quick"}, {"text", "x"}})["message"], "The CLI's input is closed.");
  EXPECT_EQ(bridge_.ok("agent_cli_stop", {{"id", "chat-quick"}}), nullptr);
  EXPECT_EQ(bridge_.error("agent_cli_write", {{"id", "chat-quick"}, {"text", "x"}})["message"], "The CLI is not running.");
}

TEST_F(AgentTools, LinesLongerThanAMebibyteArriveWhole) {
  // 1.5 MiB lines on both streams, then a short line each: nothing is cut into pieces.
  tool("long-tool",
       "head -c 1572864 /dev/zero | tr '\\0' 'o'; printf '\\nshort\\n'\n"
       "head -c 1572864 /dev/zero | tr '\\0' 'e' >&2; printf '\\nlast\\n' >&2\n");
  start("long-1", "long-tool", 7);
  auto records = bridge_.channel_until(7, [](const std::vector<Json>& m) {
    return lines(m, "err").size() >= 2 &&
           std::any_of(m.begin(), m.end(), [](const Json& r) { return r["kind"] == "exit"; });
  });
  EXPECT_EQ(lines(records, "out"), (std::vector<std::string>{std::string(1572864, 'o'), "short"}));
  EXPECT_EQ(lines(records, "err"), (std::vector<std::string>{std::string(1572864, 'e'), "last"}));
}

// The peak of this process's resident memory, in bytes; `reset` starts a new peak from now.
size_t peak_memory(bool reset = false) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return size_t(std::stoull(line.substr(6))) << 10;
  return 0;
}

TEST_F(AgentTools, LinesPastTheLimitAreReportedAndLeftOutWithoutBeingHeld) {
  // A line of exactly 16 MiB arrives whole; one byte more is reported on both streams and the
  // lines after it still arrive; half a gigabyte with no line feed at all ends the stream cleanly.
  tool("huge-tool",
       "head -c 16777216 /dev/zero | tr '\\0' a; echo\n"
       "head -c 16777217 /dev/zero | tr '\\0' b; echo\n"
       "echo after\n"
       "head -c 16777217 /dev/zero | tr '\\0' e >&2; echo >&2; echo last >&2\n"
       "head -c 536870912 /dev/zero | tr '\\0' z\n");
  const size_t before = peak_memory(true);
  start("huge-1", "huge-tool", 11);
  auto records = bridge_.channel_until(11, [](const std::vector<Json>& m) {
    return lines(m, "err").size() >= 4 &&
           std::any_of(m.begin(), m.end(), [](const Json& r) { return r["kind"] == "exit"; });
  });
  EXPECT_EQ(exit_code(records), 0);
  auto out = lines(records, "out");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], std::string(16u << 20, 'a'));
  EXPECT_EQ(out[1], "after");
  auto err = lines(records, "err");
  std::sort(err.begin(), err.end());
  EXPECT_EQ(err, (std::vector<std::string>{"A line of the CLI's error output is longer than 16 MiB: it was left out.",
                                           "A line of the CLI's output is longer than 16 MiB: it was left out.",
                                           "A line of the CLI's output is longer than 16 MiB: it was left out.",
                                           "last"}));
  // The 512 MiB line was never held: the peak stays below it. Room is left for what the machine's
  // speed decides, the copies of the 16 MiB lines still on their way to the page, and for the
  // sanitizer's quarantine of freed blocks, which it counts too.
  EXPECT_LT(peak_memory() - before, size_t{448} << 20);
}

// The threads of this process now.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(AgentTools, WritesToAToolThatDoesNotReadQueueOnOneWriterUpToTheBound) {
  // The tool takes the first bytes and then no more. Every write answers at once: what the pipe
  // has no room for waits for one writer thread, until 16 MiB wait and a write is refused.
  tool("deaf", "head -c 16 >/dev/null; echo took; exec sleep 600\n");
  start("deaf-1", "deaf", 2);
  ASSERT_EQ(bridge_.ok("agent_cli_write", {{"id", "deaf-1"}, {"text", "0123456789abcdef"}}), nullptr);
  bridge_.channel_until(2, [](const std::vector<Json>& m) { return lines(m, "out").size() >= 1; });
  const size_t threads = thread_count();
  std::string piece(size_t{1} << 20, 'x');
  std::optional<Json> refused;
  int taken = 0;
  for (; taken < 40 && !refused; ++taken) {
    Reply reply = bridge_.call("agent_cli_write", Json{{"id", "deaf-1"}, {"text", piece}});
    if (reply.kind == Reply::Kind::Error) refused = Json::parse(reply.body);
  }
  ASSERT_TRUE(refused) << "no refusal after 40 MiB";
  EXPECT_EQ((*refused)["rudi"], "agent.cli");
  EXPECT_EQ((*refused)["message"], "The CLI is not reading its input: 16 MiB already wait for it. This message was not sent.");
  EXPECT_GE(taken, 16);
  EXPECT_LE(taken, 20);
  EXPECT_LE(thread_count(), threads + 2);  // the one writer (and perhaps a thread of the pool)

  // The stop is not held up by the writer, which ends with the tool.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(bridge_.ok("agent_cli_stop", {{"id", "deaf-1"}}), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(exit_code(until_exit(2)), 1);
  EXPECT_EQ(bridge_.error("agent_cli_write", {{"id", "deaf-1"}, {"text", "x"}})["message"], "The CLI is not running.");
}

TEST_F(AgentTools, InputClosedWhileSomeWaitsClosesOnceAllOfItIsWritten) {
  // A tool that starts reading late: the input given before the close arrives whole, in order.
  tool("late", "sleep 0.5; wc -c; echo end\n");
  start("late-1", "late", 5);
  std::string big(size_t{3} << 20, 'y');
  ASSERT_EQ(bridge_.ok("agent_cli_write", {{"id", "late-1"}, {"text", big}}), nullptr);
  ASSERT_EQ(bridge_.ok("agent_cli_write", {{"id", "late-1"}, {"text", "tail"}}), nullptr);
  ASSERT_EQ(bridge_.ok("agent_cli_close_input", {{"id", "late-1"}}), nullptr);
  EXPECT_EQ(bridge_.error("agent_cli_write", {{"id", "late-1"}, {"text", "x"}})["message"], "The CLI's input is closed.");
  auto records = until_exit(5);
  EXPECT_EQ(lines(records, "out"), (std::vector<std::string>{std::to_string(big.size() + 1 + 5), "end"}));
  EXPECT_EQ(exit_code(records), 0);
}

TEST_F(AgentTools, ANewStartUnderTheIdEndsTheOldTool) {
  tool("sleeper", "echo started; exec sleep 60\n");
  start("chat-w", "sleeper", 3);
  bridge_.channel(3, 1);
  start("chat-w", "sleeper", 4);
  auto old = until_exit(3);
  EXPECT_EQ(exit_code(old), 1);
  EXPECT_EQ(lines(bridge_.channel(4, 1), "out"), std::vector<std::string>{"started"});
  EXPECT_EQ(bridge_.ok("agent_cli_stop", {{"id", "chat-w"}}), nullptr);
  EXPECT_EQ(exit_code(until_exit(4)), 1);
  EXPECT_EQ(bridge_.ok("agent_cli_stop", {{"id", "unknown"}}), nullptr);
  EXPECT_EQ(bridge_.ok("agent_cli_close_input", {{"id", "unknown"}}), nullptr);
}

TEST_F(AgentTools, WorkingFolderAndEnvironment) {
  tool("env-tool", "pwd; echo \"$FOO\"; echo \"$PATH\"\n");
  EXPECT_EQ(start("e1", "env-tool", 5, {{"cwd", dir_.path().string()}, {"env", Json::array({Json::array({"FOO", "1"}), Json::array({"FOO", "2"})})}}), nullptr);
  auto out = lines(until_exit(5), "out");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], dir_.path().string());
  EXPECT_EQ(out[1], "2");
  EXPECT_EQ(out[2].rfind((dir_ / "bin").string(), 0), 0u);  // the tool PATH
  start("e2", "env-tool", 6, {{"cwd", (dir_ / "bin" / "env-tool").string()}, {"env", Json::array({Json::array({"PATH", "/custom"})})}});
  out = lines(until_exit(6), "out");
  ASSERT_EQ(out.size(), 2u);  // the empty line of the unset variable is not sent
  EXPECT_EQ(out[0], fs::current_path().string());  // a file as cwd is ignored
  EXPECT_EQ(out[1], "/custom");
}

TEST_F(AgentTools, RunsDiscoveryAndToolsThatAreMissing) {
  tool("vtool",
       "if [ \"$1\" = --version ]; then printf '  1.2.3 \\r\\nmore\\n'; exit 0; fi\n"
       "echo out; echo err >&2; read x || echo eof; exit 1\n");
  tool("blank", "printf '\\n2.0\\n'\n");
  EXPECT_EQ(bridge_.ok("agent_cli_run", {{"program", "vtool"}, {"args", {"a b"}}}).dump(),
            R"({"rudi":1,"stdout":"out\neof\n","stderr":"err\n"})");
  EXPECT_EQ(bridge_.ok("agent_cli_find", {{"program", "vtool"}}).dump(),
            Json({{"path", (dir_ / "bin" / "vtool").string()}, {"version", "1.2.3"}}).dump());
  EXPECT_EQ(bridge_.ok("agent_cli_find", {{"program", "blank"}})["version"], "");
  std::string missing = "`no-such-tool` is not installed (or not in the PATH).";
  EXPECT_EQ(bridge_.error("agent_cli_run", {{"program", "no-such-tool"}, {"args", Json::array()}})["message"], missing);
  auto start_missing = bridge_.error(
      "agent_cli_start", {{"id", "x"}, {"program", "no-such-tool"}, {"args", Json::array()}, {"events", 7}});
  EXPECT_EQ(start_missing["rudi"], "agent.cli");
  EXPECT_EQ(start_missing["message"], missing);
  EXPECT_EQ(bridge_.ok("agent_cli_find", {{"program", "no-such-tool"}}), nullptr);
}

TEST_F(AgentTools, AOneShotRunEndedByASignalReportsItAsAShellDoes) {
  struct Case {
    const char* name;
    const char* script;
    int code;
  };
  const Case cases[] = {
      {"term-self", "echo before\nkill -TERM $$\n", 143},
      {"kill-self", "echo before\nkill -KILL $$\n", 137},
      {"exits-2", "echo before\nexit 2\n", 2},
  };
  for (const auto& c : cases) {
    tool(c.name, c.script);
    Json out = bridge_.ok("agent_cli_run", {{"program", c.name}, {"args", Json::array()}});
    EXPECT_EQ(out["rudi"], c.code) << c.name << " " << out.dump();
    EXPECT_EQ(out["stdout"], "before\n") << c.name;
  }
}

TEST_F(AgentTools, OneShotRunsEndAtTheirTimeAndOutputLimits) {
  // A tool that hangs, with a child of its own holding the output pipe open: the whole group
  // is ended at the limit, with what it printed before.
  tool("hang", "echo started\nsleep 600 &\nsleep 600\n");
  ProcessRun run;
  run.argv = {(dir_ / "bin" / "hang").string()};
  // Far above what a loaded machine needs to print one line; the tool itself never ends.
  run.time_limit = std::chrono::seconds(5);
  auto started = std::chrono::steady_clock::now();
  auto hung = run_process(run);
  ASSERT_TRUE(hung);
  EXPECT_TRUE(hung->timed_out);
  EXPECT_EQ(hung->out, "started\n");
  EXPECT_EQ(hung->status, std::nullopt);  // killed
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));

  // Output exactly at the limit is kept whole; a byte more ends the run, cut at the limit.
  for (auto [limit, out, over] : {std::tuple<size_t, const char*, bool>{3, "hi\n", false}, {2, "hi", true}}) {
    ProcessRun quick;
    quick.argv = {"/bin/echo", "hi"};
    quick.time_limit = std::chrono::seconds(10);
    quick.max_output = limit;
    auto cut = run_process(quick);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->output_too_large, over) << limit;
    EXPECT_EQ(cut->out, out) << limit;
    EXPECT_FALSE(cut->timed_out);
  }

  // A tool flooding its output is ended at 16 MiB: the run fails, discovery answers nothing.
  tool("flood", "exec yes -- \"$@\"\n");  // "--" so that --version floods too
  auto flooded = bridge_.error("agent_cli_run", {{"program", "flood"}, {"args", Json::array()}});
  EXPECT_EQ(flooded["rudi"], "agent.cli");
  EXPECT_EQ(flooded["message"], (dir_ / "bin" / "flood").string() + ": its output is larger than 16 MiB");
  EXPECT_EQ(bridge_.ok("agent_cli_find", {{"program", "flood"}}), nullptr);
}

TEST_F(AgentTools, CodexLogsOfThisEditorsSessionsAreFollowed) {
  ::setenv("HOME", dir_.path().c_str(), 1);
  ::setenv("CODEX_HOME", (dir_ / "codex").c_str(), 1);
  fs::path day = dir_ / "codex" / "sessions" / "2026" / "12" / "16";
  fs::create_directories(day);
  auto append = [](const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::app) << text; };
  append(day / "rollout-old.jsonl", "{\"payload\":{\"id\":\"t0\",\"originator\":\"uvo-code\"}}\n");
  EXPECT_EQ(bridge_.ok("agent_codex_follow", {{"events", 8}}), nullptr);
  append(day / "rollout-old.jsonl", "{\"n\":0}\n");
  append(day / "rollout-other.jsonl", "{\"payload\":{\"id\":\"t2\",\"originator\":\"uvo-codex\"}}\n{\"n\":9}\n");
  append(day / "notes.jsonl", "{\"payload\":{\"id\":\"t3\",\"originator\":\"uvo-code\"}}\n");
  append(day / "rollout-new.jsonl", "{\"payload\":{\"id\":\"t1\",\"originator\":\"uvo-code\"}}\n  {\"n\":1}  \r\n\n{\"n\":");
  auto records = bridge_.channel(8, 2);
  append(day / "rollout-new.jsonl", "2}\n");
  records = bridge_.channel(8, 3);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].dump(), R"({"thread":"t1","line":"{\"payload\":{\"id\":\"t1\",\"originator\":\"uvo-code\"}}"})");
  EXPECT_EQ(records[1].dump(), R"({"thread":"t1","line":"{\"n\":1}"})");
  EXPECT_EQ(records[2].dump(), R"({"thread":"t1","line":"{\"n\":2}"})");
  EXPECT_EQ(bridge_.ok("agent_codex_unfollow", Json::object()), nullptr);
  // A follow right after the unfollow gets what comes next; the unfollowed one gets nothing
  // more, though its watcher ends off the main loop, after the answer.
  EXPECT_EQ(bridge_.ok("agent_codex_follow", {{"events", 10}}), nullptr);
  append(day / "rollout-later.jsonl", "{\"payload\":{\"id\":\"t4\",\"originator\":\"uvo-code\"}}\n");
  records = bridge_.channel(10, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["thread"], "t4");
  EXPECT_EQ(bridge_.channel(8, 0).size(), 3u);
  EXPECT_EQ(bridge_.ok("agent_codex_unfollow", Json::object()), nullptr);
  EXPECT_EQ(bridge_.ok("agent_codex_unfollow", Json::object()), nullptr);
  ::unsetenv("HOME");
  EXPECT_EQ(bridge_.error("agent_codex_follow", {{"events", 9}})["message"], "No home folder.");
}

}  // namespace
}  // namespace uvo
