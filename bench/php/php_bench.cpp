// Tokenizing and modelling Debian's Laravel sources against php in the same run. Prints
//   bench: php_model_vs_php_lint <ratio> x (target <= 0.5)
//   bench: php_model_mb_s <MB/s> MB/s (target >= 50)
//   bench: php_model_vs_php_tokens <ratio> x (target <= 1.0)
//   bench: php_rename_plan_laravel_ms <ms> ms (target <= 500)
// and, on a generated project, the lines of rename_bench.cpp.
// The first ratio is our time over `php -l` run on every file (php-cli lints one file per run, so
// its time includes a process start per file); the third is over one php process that tokenizes
// every file with token_get_all, which isolates the lexing work. Medians of several rounds taken
// in turns, page cache warm. The last is the whole rename_find road for the method Str::snake
// on the framework copy: the project walk, the word searches, the parsing, the plan and its JSON.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/rename/local_source.hpp"
#include "bench/peers.hpp"
#include "core/php/model.hpp"
#include "core/php/rename.hpp"

namespace fs = std::filesystem;
using namespace uvo;
using uvo::bench::Clock;
using uvo::bench::seconds_since;

namespace {

constexpr const char* kCorpus = "/usr/share/php/Illuminate";

struct Source {
  std::string path;
  std::string text;
};

std::vector<Source> corpus() {
  std::vector<Source> out;
  if (!fs::is_directory(kCorpus)) return out;
  for (const auto& e : fs::recursive_directory_iterator(kCorpus)) {
    if (!e.is_regular_file() || e.path().extension() != ".php") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    out.push_back(Source{e.path().string(), s.str()});
  }
  std::sort(out.begin(), out.end(), [](const Source& a, const Source& b) { return a.path < b.path; });
  return out;
}



}  // namespace

void rename_benches();

int main() {
  rename_benches();
  const auto files = corpus();
  if (files.size() < 500) {
    std::fprintf(stderr, "Debian's php-laravel-framework is not installed (%s)\n", kCorpus);
    return 1;
  }
  size_t bytes = 0;
  for (const auto& f : files) bytes += f.text.size();
  const auto conventions = php::builtin_conventions("uvo-laravel");

  size_t references = 0;
  auto ours = [&] {
    references = 0;
    for (const auto& f : files) references += php::parse_php_file(f.path, f.text, conventions)->model.references.size();
  };
  auto lint = [&] {
    for (const auto& f : files) {
      if (bench::run_peer({"php", "-l", f.path}, "/dev/null") < 0) {
        std::fprintf(stderr, "cannot run php\n");
        std::exit(1);
      }
    }
  };
  std::string list;
  for (const auto& f : files) list += f.path + "\n";
  const std::string list_file = (fs::temp_directory_path() / "uvo-php-bench-files").string();
  std::ofstream(list_file) << list;
  auto tokens = [&] {
    bench::run_peer({"php", "-r",
                     "foreach (file($argv[1], FILE_IGNORE_NEW_LINES) as $p) token_get_all(file_get_contents($p));",
                     list_file},
                    "/dev/null");
  };

  ours();  // warm the page cache and the allocator
  std::vector<double> ours_runs, lint_runs, token_runs;
  // Ours three times per round: the first run after a peer's starts on a cold cache.
  for (int round = 0; round < 3; ++round) {
    lint_runs.push_back(bench::timed(lint));
    token_runs.push_back(bench::timed(tokens));
    for (int i = 0; i < 3; ++i) ours_runs.push_back(bench::timed(ours));
  }
  fs::remove(list_file);
  const double t_ours = bench::median(ours_runs);
  std::printf("bench: php_model_vs_php_lint %.3f x (target <= 0.5)\n", t_ours / bench::median(lint_runs));
  std::printf("bench: php_model_mb_s %.1f MB/s (target >= 50)\n", bytes / 1e6 / t_ours);
  std::printf("bench: php_model_vs_php_tokens %.2f x (target <= 1.0)\n", t_ours / bench::median(token_runs));
  std::fprintf(stderr, "php bench: %zu files, %.1f MB, %zu references, ours %.3f s\n", files.size(), bytes / 1e6,
               references, t_ours);

  // The cursor on "snake" of "public static function snake(" in Support/Str.php.
  const std::string str_path = std::string(kCorpus) + "/Support/Str.php";
  php::RenameInput input;
  input.path = str_path;
  input.roots = {kCorpus};
  input.folders = {{kCorpus, conventions}};
  for (const auto& f : files) {
    if (f.path != str_path) continue;
    const size_t at = f.text.find("public static function snake(");
    input.line = 1 + static_cast<uint32_t>(std::count(f.text.begin(), f.text.begin() + at, '\n'));
    input.col = static_cast<uint32_t>(at - f.text.rfind('\n', at) - 1 + std::string_view("public static function ").size());
  }
  size_t hits = 0, reply_bytes = 0;
  auto plan = [&] {
    ProjectFilters filters;
    for (const char* name : {"vendor", "node_modules", "storage", ".git"}) filters.folder_excludes.push_back(name);
    rename::LocalSource source(input.roots, PathFilter::from(filters), {"*.php"}, false, true);
    auto outcome = php::plan_php_rename(input, source);
    reply_bytes = php::outcome_json(outcome).size();
    hits = 0;
    if (auto* p = std::get_if<php::RenamePlan>(&outcome))
      for (const auto& f : p->files) hits += f.hits.size();
  };
  std::vector<double> plan_runs;
  for (int i = 0; i < 7; ++i) plan_runs.push_back(bench::timed(plan));
  std::printf("bench: php_rename_plan_laravel_ms %.0f ms (target <= 500)\n", bench::median(plan_runs) * 1000);
  std::fprintf(stderr, "php bench: Str::snake plan: %zu hits, %zu bytes of reply\n", hits, reply_bytes);
  return 0;
}
