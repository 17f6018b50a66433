// The program's start: the fixed command table, the state objects, and failing starts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "app/command_table.hpp"
#include "app/states.hpp"
#include "tests/support/build_paths.hpp"

namespace uvo {
namespace {

TEST(CommandTable, HoldsEveryNameOnceWithItsLengthAndKind) {
  CommandTable table;
  declare_commands(table);
  std::set<std::string> names;
  std::map<size_t, int> per_length;
  int sync = 0;
  for (const auto* e : table.entries()) {
    names.insert(e->name);
    ++per_length[e->name.size()];
    if (e->kind == CommandKind::Sync) ++sync;
  }
  EXPECT_EQ(names.size(), 242u);
  EXPECT_EQ(sync, 16);
  const std::map<size_t, int> expected = {{7, 3},   {8, 10},  {9, 18},  {10, 24}, {11, 22},
                                          {12, 24}, {13, 25}, {14, 24}, {15, 15}, {16, 18},
                                          {17, 16}, {18, 16}, {19, 9},  {20, 6},  {21, 2},
                                          {22, 5},  {23, 2},  {24, 1},  {25, 1},  {27, 1}};
  EXPECT_EQ(per_length, expected);
  EXPECT_EQ(table.declared("compare_large")->kind, CommandKind::Sync);
  EXPECT_EQ(table.declared("text_open")->kind, CommandKind::Async);
  EXPECT_EQ(table.declared("config_write")->kind, CommandKind::Ordered);
  // Never on the main loop: each may wait long or does work that grows with what it is given.
  for (const char* waits : {
           // they ask the keyring, a call on the session bus
           "sync_defaults", "ssh_keyring", "agent_api_keys", "mcp_new_token",
           // they read or write files or folders (known_hosts, key places, the agents' and
           // Gemini's configuration, the batch folder, the wait marker, the update's file)
           "ssh_forget_host_key", "ssh_key_places", "mcp_client_config", "mcp_antigravity_config",
           "batch_folder", "wait_done", "update_install",
           // they read the process's command line, which takes its memory map's lock; open_args
           // also looks up every path it names
           "open_args", "initial_file",
           // it walks the Codex sessions folder and watches every folder below it
           "agent_codex_follow",
           // it waits for the login shell's PATH (seconds) and starts a child process
           "lsp_start",
           // they wait for locks that long jobs hold: a large document's edit lock (a journal's
           // flush to disk, a save), a window's file index (a query over all of it)
           "large_memory", "large_set_budget", "files_invalidate"})
    EXPECT_NE(table.declared(waits)->kind, CommandKind::Sync) << waits;
}

TEST(CommandTable, EveryDeclaredCommandIsBoundAndNothingElseIsFound) {
  // build_command_table aborts on a binding without a declaration; the loop checks the other way:
  // no declared name is left answering "not found".
  CommandTable table;
  build_command_table(table);
  std::vector<std::string> unbound;
  for (const auto* e : table.entries())
    if (table.find(e->name) == nullptr) unbound.push_back(e->name);
  EXPECT_EQ(unbound, std::vector<std::string>{});
  // Names are matched whole and byte for byte.
  for (const char* other : {"fs_", "fs", "", "FS_COPY", "fs_copy ", "fs_copy\n", "core_versio",
                            "core_version_", "plugin:event|listen"})
    EXPECT_EQ(table.find(other), nullptr) << other;
}

TEST(States, NineteenRegisteredOnceInOrder) {
  StateRegistry states;
  register_states(states);
  const std::vector<std::string> expected = {
      "Sessions", "Analysis", "Clipboard", "HotExit", "Watching", "Search",    "Compare",
      "Servers",  "Pending",  "Focus",     "History", "Terminals", "Ssh",      "Sync",
      "Mcp",      "Tray",     "Clis",      "CodexFollow", "Remote"};
  EXPECT_EQ(states.order(), expected);
  // A second registration of the same types changes nothing.
  register_states(states);
  EXPECT_EQ(states.order(), expected);
}

struct ProgramRun {
  int exit_code;
  std::string out, err;
};

ProgramRun run_program(const std::vector<std::string>& args) {
  std::string cmd = testing_support::program_path();
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    std::vector<char*> argv{cmd.data()};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(cmd.c_str(), argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  auto drain = [](int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
  };
  ProgramRun run;
  run.out = drain(out_pipe[0]);
  run.err = drain(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(ProcessStart, AShellThatCannotStartExitsWith101) {
  UVO_REQUIRE_PROGRAM();
  // Hold a loopback port so the browser transport cannot listen on it.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ProgramRun run = run_program({"--browser", "--port", std::to_string(ntohs(addr.sin_port))});
  close(fd);
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_TRUE(run.err.starts_with("failed to start Uvo Rudi")) << run.err;
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace uvo
