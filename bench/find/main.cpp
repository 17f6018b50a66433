// Find in files and the fuzzy file query against their peers, ripgrep and fzf, on the same data
// in the same run, hot cache. Prints ratios of median wall times (ours / theirs), the two taken
// in turns so that the machine's other load touches both alike.
//
// Our find runs through the bridge's "find_in_files" command, and its records are kept as the
// window receives them; ripgrep writes its lines to a file. The tree searched is $UVO_BENCH_TREE
// (folders separated by ':'), else the front end's ui/node_modules and /usr/include, else a
// generated tree of source-like files.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "bench/peers.hpp"
#include "core/fuzzy/fuzzy.hpp"
#include "tests/support/command_bridge.hpp"

namespace fs = std::filesystem;
using namespace uvo;
using bench::Clock;
using bench::seconds_since;

namespace {

double seconds(const std::function<void()>& fn) {
  auto start = Clock::now();
  fn();
  return seconds_since(start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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

struct Search {
  std::string pattern;
  bool regex = false;
  bool case_sensitive = true;
  bool whole_word = false;
};

// The window's end of the channels: every pushed record is kept, as the page would hold it.
struct Window : PushSink {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> records;
  bool final = false;
  void deliver(Push push) override {
    std::lock_guard lock(mutex);
    // Batches come as bytes; the final record is the one JSON record that is not a batch.
    final = push.kind == Push::Kind::ChannelJson && !push.body.starts_with(R"({"kind":"batch")");
    records.push_back(std::move(push.body));
    if (final) changed.notify_all();
  }
};

class OurFind {
 public:
  explicit OurFind(std::vector<std::string> roots) : roots_(std::move(roots)) {
    bridge_.app().events().attach("main", window_);
  }

  // The matching lines the find reported; its records stay with the window until the next run.
  uint64_t run(const Search& s) {
    {
      std::lock_guard lock(window_->mutex);
      window_->records.clear();
      window_->final = false;
    }
    Json request = {{"pattern", s.pattern},
                    {"regex", s.regex},
                    {"caseSensitive", s.case_sensitive},
                    {"wholeWord", s.whole_word},
                    {"masks", Json::array()},
                    {"roots", roots_},
                    {"filters",
                     {{"folderExcludes", Json::array()},
                      {"fileExcludes", Json::array()},
                      {"showHidden", false},
                      {"useGitignore", true}}},
                    {"maxResults", 1'000'000'000},
                    {"maxFileSize", nullptr}};
    Reply reply = bridge_.call("find_in_files", Json{{"request", request}, {"channel", 1}});
    if (reply.kind != Reply::Kind::Json) {
      std::fprintf(stderr, "find_in_files failed: %s\n", reply.body.c_str());
      std::exit(1);
    }
    std::unique_lock lock(window_->mutex);
    window_->changed.wait(lock, [&] { return window_->final; });
    auto done = nlohmann::json::parse(window_->records.back());
    return done.value("lines", uint64_t{0});
  }

 private:
  std::vector<std::string> roots_;
  testing_support::CommandBridge bridge_;
  std::shared_ptr<Window> window_ = std::make_shared<Window>();
};

std::vector<std::string> rg_args(const std::vector<std::string>& roots, const Search& s) {
  // ripgrep prints every matching line with its path and number, as the find sends them.
  std::vector<std::string> argv = {"rg",
                                   "-n",
                                   "--no-heading",
                                   "--color",
                                   "never",
                                   "--no-messages",
                                   "--no-require-git",
                                   "--no-ignore-dot",
                                   "--no-ignore-global"};
  if (!s.regex) argv.push_back("-F");
  if (!s.case_sensitive) argv.push_back("-i");
  if (s.whole_word) argv.push_back("-w");
  argv.push_back("-e");
  argv.push_back(s.pattern);
  argv.insert(argv.end(), roots.begin(), roots.end());
  return argv;
}

uint64_t count_lines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  uint64_t n = 0;
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    n += static_cast<uint64_t>(std::count(buf, buf + in.gcount(), '\n'));
    if (!in) break;
  }
  return n;
}

// Set when a figure compared different work: the group's run then fails.
bool counts_differed = false;

void compare_find(const char* name, double target, OurFind& ours,
                  const std::vector<std::string>& roots, const fs::path& work, const Search& s) {
  fs::path out = work / "rg.out";
  auto args = rg_args(roots, s);
  uint64_t our_lines = ours.run(s);  // warm-up, both
  bench::run_peer(args, out.string());
  std::vector<double> t_ours, t_rg;
  for (int round = 0; round < 5; ++round) {
    t_ours.push_back(seconds([&] { our_lines = ours.run(s); }));
    t_rg.push_back(bench::run_peer(args, out.string()));
  }
  uint64_t rg_lines = count_lines(out);
  double a = median(t_ours), b = median(t_rg);
  std::printf("bench: %s %.2f x (target <= %.1f)\n", name, a / b, target);
  std::printf("  %s: %llu lines in %.3f s, rg %llu lines in %.3f s (medians)%s\n",
              s.pattern.c_str(), static_cast<unsigned long long>(our_lines), a,
              static_cast<unsigned long long>(rg_lines), b,
              our_lines == rg_lines ? "" : "  (MATCH COUNTS DIFFER)");
  std::fflush(stdout);
  if (our_lines != rg_lines) counts_differed = true;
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
  std::vector<std::string> roots;
  if (const char* env = std::getenv("UVO_BENCH_TREE")) {
    std::string list = env;
    for (size_t at = 0, end; at <= list.size(); at = end + 1) {
      end = std::min(list.find(':', at), list.size());
      if (end > at) roots.push_back(list.substr(at, end - at));
    }
  } else if (fs::exists("ui/node_modules")) {
    roots = {fs::absolute("ui/node_modules").string()};
    if (fs::exists("/usr/include")) roots.push_back("/usr/include");
  } else {
    roots = {generate_tree(work / "tree").string()};
  }
  for (const auto& r : roots) std::printf("tree: %s\n", r.c_str());
  {
    OurFind ours(roots);
    compare_find("find_literal_vs_rg", 1.0, ours, roots, work, {"function"});
    compare_find("find_regex_vs_rg", 1.5, ours, roots, work, {"[A-Z][a-z]+Error\\(", true});
    compare_find("find_regex_dense_vs_rg", 1.0, ours, roots, work, {"\\bconst\\s+\\w+\\s*=", true});
    compare_find("find_literal_icase_vs_rg", 1.0, ours, roots, work, {"function", false, false});
    compare_find("find_word_vs_rg", 1.0, ours, roots, work, {"function", false, true, true});
  }
  compare_query(work);
  fs::remove_all(work);
  return counts_differed ? 1 : 0;
}
