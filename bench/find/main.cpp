// Find in files and the fuzzy file query against their peers, ripgrep and fzf, on the same data
// in the same run, hot cache. Prints ratios of wall times (ours / theirs).
//
// The tree searched is $UVO_BENCH_TREE, else the front end's ui/node_modules when it exists,
// else a generated tree of source-like files.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/fuzzy/fuzzy.hpp"
#include "core/search/project_find.hpp"

namespace fs = std::filesystem;
using namespace uvo;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(const std::function<void()>& fn) {
  auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best of `runs` timings, after one warm-up run.
double best_of(int runs, const std::function<void()>& fn) {
  fn();
  double best = 1e9;
  for (int i = 0; i < runs; ++i) best = std::min(best, seconds(fn));
  return best;
}

// Runs a program with argv, stdin from `input` (or /dev/null); answers its standard output.
std::string run(std::vector<std::string> argv, const std::string& input = "/dev/null") {
  int out[2];
  if (pipe(out) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    int in = ::open(input.c_str(), O_RDONLY);
    dup2(in, 0);
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

std::string word(std::mt19937& rng) {
  static const std::vector<std::string> words = {
      "function",  "return",   "const",   "value",     "index",      "module",  "export",
      "default",   "import",   "require", "object",    "string",     "number",  "length",
      "prototype", "callback", "error",   "TypeError", "RangeError", "options", "config",
      "handler",   "result",   "promise", "this"};
  return words[rng() % words.size()];
}

fs::path generate_tree(const fs::path& root) {
  std::mt19937 rng(42);
  for (int d = 0; d < 200; ++d) {
    fs::path dir = root / ("pkg" + std::to_string(d)) / "lib";
    fs::create_directories(dir);
    for (int f = 0; f < 150; ++f) {
      std::ofstream out(dir / ("file" + std::to_string(f) + ".js"));
      int lines = 40 + static_cast<int>(rng() % 120);
      for (int l = 0; l < lines; ++l) {
        int n = 3 + static_cast<int>(rng() % 10);
        for (int w = 0; w < n; ++w) out << word(rng) << (w % 3 == 0 ? "(" : " ");
        out << ";\n";
      }
    }
  }
  std::ofstream(root / ".gitignore") << "pkg1*/\n";
  return root;
}

uint64_t our_find(const fs::path& tree, const std::string& pattern, bool regex) {
  LocalFind job;
  job.roots = {tree.string()};
  job.pattern = {pattern, regex, true, false};
  job.walk.filter = PathFilter::from({{}, {}, false, true});
  job.walk.use_gitignore = true;
  job.max_results = UINT64_MAX;
  std::atomic<bool> cancel{false};
  auto counts = run_local_find(job, cancel, [](std::string) {});
  return counts ? counts->lines : 0;
}

uint64_t rg_find(const fs::path& tree, const std::string& pattern, bool regex,
                 bool count_only = false) {
  // ripgrep prints every matching line with its path and number, as the find sends them.
  std::vector<std::string> argv = {"rg",
                                   count_only ? "-c" : "-n",
                                   "--no-heading",
                                   "--color",
                                   "never",
                                   "--no-messages",
                                   "--no-require-git",
                                   "--no-ignore-dot",
                                   "--no-ignore-global"};
  if (!regex) argv.push_back("-F");
  argv.push_back("-e");
  argv.push_back(pattern);
  argv.push_back(tree.string());
  std::string out = run(argv);
  if (!count_only) return static_cast<uint64_t>(std::count(out.begin(), out.end(), '\n'));
  uint64_t sum = 0;
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    sum += std::strtoull(out.c_str() + out.rfind(':', nl) + 1, nullptr, 10);
  return sum;
}

void compare_find(const char* name, const fs::path& tree, const std::string& pattern, bool regex) {
  uint64_t ours = 0, theirs = 0;
  double t_ours = best_of(3, [&] { ours = our_find(tree, pattern, regex); });
  double t_rg = best_of(3, [&] { theirs = rg_find(tree, pattern, regex); });
  std::printf("bench: %s %.2f x (target <= 1.5)\n", name, t_ours / t_rg);
  std::printf("  %s: %llu lines in %.3f s, rg %llu lines in %.3f s%s\n", pattern.c_str(),
              static_cast<unsigned long long>(ours), t_ours,
              static_cast<unsigned long long>(theirs), t_rg,
              ours == theirs ? "" : "  (MATCH COUNTS DIFFER)");
  // For reference: ripgrep only counting, printing nothing (not the work a find does).
  double t_count = best_of(3, [&] { (void)rg_find(tree, pattern, regex, true); });
  std::printf("  rg counting only: %.3f s (ours %.2f x of that)\n", t_count, t_ours / t_count);
}

void compare_query(const fs::path& work) {
  std::mt19937 rng(7);
  std::vector<std::string> paths;
  for (int i = 0; i < 200000; ++i) {
    std::string p = "/home/user/projects/site";
    int depth = 2 + static_cast<int>(rng() % 5);
    for (int d = 0; d < depth; ++d) p += "/" + word(rng) + (d % 2 ? "s" : "");
    p += "/" + word(rng) + std::to_string(rng() % 1000) + (rng() % 2 ? ".js" : ".php");
    paths.push_back(p);
  }
  std::sort(paths.begin(), paths.end());
  fs::path list = work / "paths.txt";
  {
    std::ofstream out(list);
    for (const auto& p : paths) out << p << '\n';
  }
  // The figure is the worst of a few kinds of query.
  double worst = 0;
  for (std::string query : {"usrctrl", "confighandler.php", "'index !test"}) {
    double t_ours = best_of(3, [&] { (void)fuzzy_query(paths, query, 60); });
    double t_fzf = best_of(3, [&] { (void)run({"fzf", "--filter", query}, list.string()); });
    worst = std::max(worst, t_ours / t_fzf);
    std::printf("  %s: %.3f s, fzf %.3f s\n", query.c_str(), t_ours, t_fzf);
  }
  std::printf("bench: files_query_vs_fzf %.2f x (target <= 1.0)\n", worst);
}

}  // namespace

int main() {
  fs::path work = fs::temp_directory_path() / ("uvo-bench-find-" + std::to_string(getpid()));
  fs::create_directories(work);
  fs::path tree;
  if (const char* env = std::getenv("UVO_BENCH_TREE")) {
    tree = env;
  } else if (fs::exists("ui/node_modules")) {
    tree = fs::absolute("ui/node_modules");
  } else {
    tree = generate_tree(work / "tree");
  }
  std::printf("tree: %s\n", tree.c_str());
  compare_find("find_literal_vs_rg", tree, "function", false);
  compare_find("find_regex_vs_rg", tree, "[A-Z][a-z]+Error\\(", true);
  compare_query(work);
  fs::remove_all(work);
}
