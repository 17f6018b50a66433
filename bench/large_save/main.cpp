// Saving an edited large document against `cp` of the same file, in the same run, on a file
// generated in a temporary folder (deleted at the end) with a warm page cache.

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "large/open_document.hpp"
#include "large/save.hpp"
#include "large/test_files.hpp"

extern char** environ;

namespace {

using namespace uvo::large;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_peer(std::vector<std::string> args) {
  // The pointers lead into the strings of args, which live until this function returns.
  // posix_spawnp needs the null pointer at the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  // -1 means that the peer could not be started; main tests for a negative time before it uses the
  // result.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return seconds_since(start);
}

// Waits for the complete index, so that indexing work does not run into the timed save.
std::shared_ptr<LargeSession> open_indexed(const std::filesystem::path& file) {
  auto session = *open_document(file, std::nullopt);
  while (!document_status(*session).complete)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return session;
}

}  // namespace

int main() {
  testing::TempDir dir;
  const auto file = dir.path() / "big.csv";
  {
    std::ofstream out(file, std::ios::binary);
    std::string line;
    for (int i = 0; i < 2000000; ++i) {
      // The cast keeps the product from overflowing an int: 1999999 * 7919 is over 15 billion. Row
      // 13 ends in 102947 % 100003 = 2944.
      line = std::to_string(i) + ",some text in a column,another column," +
             std::to_string(static_cast<uint64_t>(i) * 7919 % 100003) + "\n";
      out << line;
    }
  }
  // Measured once for all the rounds: each edit replaces one byte with one byte, so the length
  // does not change.
  const uint64_t size = std::filesystem::file_size(file);
  double best_save = 1e9, best_cp = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto session = open_indexed(file);
    // Edits spread over the document: the save walks many pieces.
    for (uint64_t k = 0; k < 200; ++k) {
      // For 100,000,000 bytes the step is 500,000 and the last edit is at 99,500,000, so at + 1
      // stays within the file.
      const uint64_t at = size / 200 * k;
      if (!edit_range(*session, at, at + 1, "#", false)) return 1;
    }
    SaveRecord record;
    const auto start = Clock::now();
    auto saved = save_document(*session, record, false);
    const double took = seconds_since(start);
    // Both the result and the value inside it have to be true for the save to count.
    if (!saved || !*saved) {
      std::fprintf(stderr, "the save failed\n");
      return 1;
    }
    best_save = std::min(best_save, took);
    const double cp = run_peer({"cp", file.string(), (dir.path() / "copy.csv").string()});
    if (cp < 0) return 1;
    best_cp = std::min(best_cp, cp);
  }
  std::printf("bench: large_save_vs_cp %.2f x (target <= 3.0)\n", best_save / best_cp);
  return 0;
}
