// Text diff and folder compare against the system's diff (and git) in the same run. Prints
//   bench: <name> <ratio> x (target <= 1.5)
// where the ratio is our time over the peer's (best of several runs each, warm page cache).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "core/compare/folders.hpp"
#include "core/diff/text_diff.hpp"
#include "core/git/process.hpp"
#include "platform/file_io.hpp"

namespace fs = std::filesystem;
using namespace uvo;

namespace {

double seconds(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

// Best of several runs of each, ours and the peer's taken in turns, so that a change in the
// machine's load touches both alike.
std::pair<double, double> best_pair(int rounds, const std::function<void()>& ours,
                                    const std::function<void()>& peer) {
  double best_ours = 1e30, best_peer = 1e30;
  for (int i = 0; i < rounds; ++i) {
    best_ours = std::min(best_ours, seconds(ours));
    best_peer = std::min(best_peer, seconds(peer));
  }
  return {best_ours, best_peer};
}

void run_peer(std::vector<std::string> argv) {
  ProcessRun run;
  run.argv = std::move(argv);
  run.capture_stderr = false;
  auto r = run_process(run);
  if (!r) {
    std::fprintf(stderr, "cannot run %s: %s\n", run.argv[0].c_str(), r.error().text().c_str());
    std::exit(1);
  }
}

std::string read_all(const fs::path& p) {
  auto bytes = read_regular_file(p);
  if (!bytes) {
    std::fprintf(stderr, "cannot read %s: %s\n", p.c_str(), bytes.error().text().c_str());
    std::exit(1);
  }
  return std::move(*bytes);
}

void print(const char* name, double ratio) {
  std::printf("bench: %s %.2f x (target <= 1.5)\n", name, ratio);
  std::fflush(stdout);
}

// Two 20 MB texts of source-like lines, 1% of the lines changed, inserted or removed.
void bench_unified(const fs::path& dir) {
  std::mt19937_64 rng(42);
  std::string old_text, new_text;
  old_text.reserve(21 << 20);
  new_text.reserve(21 << 20);
  const char* words[] = {"value",  "count",  "index", "return", "const", "auto",
                         "result", "buffer", "size",  "if",     "for",   "while",
                         "+=",     "==",     "(",     ")",      ";"};
  size_t line_no = 0;
  while (old_text.size() < 20u << 20) {
    std::string line = "    ";
    for (int w = static_cast<int>(rng() % 8) + 3; w > 0; --w) {
      line += words[rng() % std::size(words)];
      line += ' ';
    }
    line += std::to_string(line_no++) + "\n";
    old_text += line;
    uint64_t roll = rng() % 300;
    if (roll == 0) {
      new_text += "    changed " + line;
    } else if (roll == 1) {
      new_text += line + "    inserted line\n";
    } else if (roll != 2) {
      new_text += line;
    }
  }
  fs::path a = dir / "old.txt", b = dir / "new.txt";
  std::ofstream(a, std::ios::binary) << old_text;
  std::ofstream(b, std::ios::binary) << new_text;
  old_text.clear();
  new_text.clear();

  size_t ours_size = 0;
  auto run_ours = [&] {
    std::string left = read_all(a), right = read_all(b);
    ours_size = diff::unified_diff(left, right, a.string(), b.string()).size();
  };
  auto [ours, peer] =
      best_pair(5, run_ours, [&] { run_peer({"diff", "-u", a.string(), b.string()}); });
  auto [ours_again, git] = best_pair(5, run_ours, [&] {
    run_peer({"git", "diff", "--no-index", "--no-color", "--no-ext-diff", a.string(), b.string()});
  });
  std::fprintf(stderr, "unified: ours %.3f s (%zu bytes), diff -u %.3f s, git diff %.3f s\n", ours,
               ours_size, peer, git);
  print("diff_unified_vs_diff", ours / peer);
  print("diff_unified_vs_git_diff", ours_again / git);
}

// Two copies of a 50,000-file tree with 100 differences (half of equal size).
void bench_folders(const fs::path& dir) {
  std::mt19937_64 rng(7);
  fs::path left = dir / "left", right = dir / "right";
  std::vector<std::string> rels;
  for (int d = 0; d < 250; ++d) {
    std::string folder = "pkg" + std::to_string(d % 25) + "/mod" + std::to_string(d);
    fs::create_directories(left / folder);
    fs::create_directories(right / folder);
    for (int f = 0; f < 200; ++f) {
      std::string rel = folder + "/file" + std::to_string(f) + ".js";
      std::string content(200 + rng() % 3000, 'a' + static_cast<char>(rng() % 26));
      std::ofstream(left / rel, std::ios::binary) << content;
      std::ofstream(right / rel, std::ios::binary) << content;
      rels.push_back(rel);
    }
  }
  for (int k = 0; k < 100; ++k) {
    const std::string& rel = rels[rng() % rels.size()];
    std::string content = read_all(right / rel);
    if (k % 2 == 0) {
      content.back() = content.back() == 'z' ? 'y' : 'z';
    } else {
      content += "more";
    }
    std::ofstream(right / rel, std::ios::binary) << content;
  }
  size_t rows = 0;
  auto [ours, peer] = best_pair(
      5,
      [&] {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        run_folder_compare(left.string(), right.string(), {}, flag,
                           [&](std::string event) { rows = event.size(); });
      },
      [&] { run_peer({"diff", "-rq", left.string(), right.string()}); });
  std::fprintf(stderr, "folders: ours %.3f s (%zu bytes of rows), diff -rq %.3f s\n", ours, rows,
               peer);
  print("compare_folders_vs_diff_rq", ours / peer);
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "uvo-bench-diff-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  bench_unified(dir);
  bench_folders(dir);
  fs::remove_all(dir);
  return 0;
}
