// tree_list of a folder of 20,000 entries with a .gitignore of 50 patterns, through the real
// dispatcher, against `ls -f` of the same folder in the same run.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/tree/listing.hpp"
#include "tests/support/command_bridge.hpp"
#include "tests/support/temp_dir.hpp"

// Builds the folder once, then times three things in turn over 15 rounds: the tree_list command
// through the bridge, an `ls -f` process, and the bare list_folder call. The printed ratio sets
// the command's best time against that of `ls`; the bare listing goes only to stderr, to show how
// much of the command's time is the listing itself. Times are in milliseconds, and a step that
// fails aborts the run.
extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The best of the rounds: the machine's other load only ever adds time.
double best(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

// The time runs from before the spawn until `ls` has exited, so it includes starting the process.
// Its output goes to /dev/null, which keeps a terminal or pipe from slowing it.
double run_ls(const fs::path& dir) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // argv takes pointers to writable chars, so the arguments live in named strings that outlast the
  // spawn call.
  std::string prog = "ls", flag = "-f", path = dir.native();
  char* argv[] = {prog.data(), flag.data(), path.data(), nullptr};
  auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "ls", &fa, nullptr, argv, environ) != 0) std::abort();
  int status;
  waitpid(pid, &status, 0);
  auto t1 = Clock::now();
  posix_spawn_file_actions_destroy(&fa);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

}  // namespace

int main() {
  using namespace uvo;
  testing_support::TempDir temp;
  const fs::path& dir = temp.path();
  // Ten patterns of each of five shapes: folder only, suffix, anchored with `**`, negated and
  // prefix.
  std::string ignore;
  for (int i = 0; i < 50; ++i)
    ignore += i % 5 == 0   ? "build" + std::to_string(i) + "/\n"
              : i % 5 == 1 ? "*.tmp" + std::to_string(i) + "\n"
              : i % 5 == 2 ? "/gen" + std::to_string(i) + "/**\n"
              : i % 5 == 3 ? "!keep" + std::to_string(i) + ".log\n"
                           : "cache-" + std::to_string(i) + "-*\n";
  std::ofstream(dir / ".gitignore") << ignore;
  for (int i = 0; i < 20000; ++i) {
    // The test for 10 comes before the one for 7, so 70 is a folder and not a report. That makes
    // 2,000 folders, 2,572 reports and 15,428 text files. The suffix patterns end in 1 or 6, so
    // `.tmp3` matches none of them.
    std::string name = (i % 10 == 0)  ? "folder" + std::to_string(i)
                       : (i % 7 == 0) ? "Report " + std::to_string(i) + ".tmp3"
                                      : "file" + std::to_string(i) + ".txt";
    if (i % 10 == 0)
      fs::create_directory(dir / name);
    else
      std::ofstream(dir / name) << "x";
  }

  testing_support::CommandBridge bridge;
  Json payload = {{"path", dir.native()},
                  {"filters",
                   {{"folderExcludes", {"node_modules", ".git"}},
                    {"fileExcludes", {"*.min.js"}},
                    {"showHidden", false},
                    {"useGitignore", true}}}};
  // Holds the length of the last reply in bytes, not a number of entries.
  size_t listed = 0;
  std::vector<double> ours, peer, core;
  // Repeats the filters of the payload above; change both together, or the bare listing no longer
  // does the same work as the command.
  PathFilter filter = PathFilter::from({{"node_modules", ".git"}, {"*.min.js"}, false, true});
  // The three are interleaved within a round, so a busy spell on the machine falls on all of them.
  for (int round = 0; round < 15; ++round) {
    auto t0 = Clock::now();
    Reply reply = bridge.call("tree_list", payload);
    auto t1 = Clock::now();
    if (reply.kind != Reply::Kind::Json) std::abort();
    listed = reply.body.size();
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    peer.push_back(run_ls(dir));
    auto t2 = Clock::now();
    if (list_folder(dir.native(), filter)->empty()) std::abort();
    core.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t2).count());
  }
  // The two best times may come from different rounds.
  double a = best(ours), b = best(peer);
  std::fprintf(stderr,
               "tree_list %.2f ms (listing alone %.2f ms; %zu bytes of JSON), ls -f %.2f ms\n", a,
               best(core), listed, b);
  std::printf("bench: tree_list_vs_ls %.2f x (target <= 5.0)\n", a / b);
  return 0;
}
