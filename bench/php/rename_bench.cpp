// The rename on a generated project of 5,001 PHP files, against the simplest programs that do the
// same work. Prints
//   bench: php_rename_apply_20000_vs_write_loop <ratio> x (target <= 1.5)
//   bench: php_rename_plan_5000_vs_grep <ratio> x (target <= 3)
// The first applies 20,000 edits in 5,001 files through rename_apply's own road with a local
// history copy of every file (the page's default), over a loop that reads each file, replaces the
// same texts, writes a temporary file, fsyncs it and renames it over the file. The second plans
// the rename of a class used in a quarter of the files (the project walk, the word searches, the
// parsing, the plan and its JSON) over `grep -rl` of its name. Medians of rounds taken in turns.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/rename/apply.hpp"
#include "app/rename/local_source.hpp"
#include "app/state/ssh.hpp"
#include "bench/peers.hpp"
#include "core/history/local_history.hpp"
#include "core/php/model.hpp"
#include "core/php/rename.hpp"

namespace fs = std::filesystem;
using namespace uvo;
using uvo::bench::Clock;
using uvo::bench::seconds_since;

namespace {

constexpr int kFiles = 5001;



std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A class of an ordinary domain layer; `uses` of them name Money four times (the first file
// declares it), the others never.
std::string domain_class(int i, bool uses) {
  std::string n = std::to_string(i);
  std::string s = "<?php\n\ndeclare(strict_types=1);\n\nnamespace App\\Domain\\Part" + std::to_string(i % 50) +
                  ";\n\n";
  if (uses) s += "use App\\Support\\Money;\n";
  s += "use App\\Support\\Clock;\n\n/**\n * Ledger entry " + n + ": keeps the amounts of one account.\n */\n";
  s += "final class Entry" + n + " extends \\App\\Support\\Base\n{\n";
  s += "    private array $lines = [];\n\n    public function __construct(private readonly Clock $clock, private int $count = 0)\n    {\n    }\n\n";
  for (int m = 0; m < 6; ++m) {
    std::string k = std::to_string(m);
    s += "    public function step" + k + "(int $value, string $label = 'entry'): int\n    {\n";
    s += "        $this->lines[] = [$label, $value * " + k + "];\n        $this->count += $value;\n";
    s += "        return $this->clock->now() + count($this->lines);\n    }\n\n";
  }
  if (uses) {
    s += "    public function total(Money $base): Money\n    {\n";
    s += "        $sum = Money::zero();\n        foreach ($this->lines as [$label, $value]) {\n";
    s += "            $sum = $sum->plus(new Money($value));\n        }\n        return $sum;\n    }\n";
  }
  s += "}\n";
  return s;
}

struct Project {
  fs::path root;
  std::vector<std::string> files;
};

Project make_project(const fs::path& root, int uses_every) {
  fs::remove_all(root);
  Project p{root, {}};
  put(root / "composer.json", "{\"autoload\": {\"psr-4\": {\"App\\\\\": \"src/\"}}}\n");
  std::string money = "<?php\n\nnamespace App\\Support;\n\nfinal class Money\n{\n"
                      "    public function __construct(public readonly int $cents = 0)\n    {\n    }\n\n"
                      "    public static function zero(): Money\n    {\n        return new Money(0);\n    }\n\n"
                      "    public function plus(Money $other): Money\n    {\n        return new Money($this->cents + $other->cents);\n    }\n}\n";
  fs::path first = root / "src/Support/Money.php";
  put(first, money);
  p.files.push_back(first.string());
  for (int i = 1; i < kFiles; ++i) {
    fs::path f = root / ("src/Domain/Part" + std::to_string(i % 50)) / ("Entry" + std::to_string(i) + ".php");
    put(f, domain_class(i, i % uses_every == 0));
    p.files.push_back(f.string());
  }
  return p;
}

// The edits that rename `from` to `to` at each place it stands, at most `limit` per file, in a
// text whose lines are plain ASCII.
std::vector<rename::Edit> edits_of(const std::string& text, const std::string& from, const std::string& to,
                                   size_t limit) {
  std::vector<rename::Edit> out;
  uint32_t line = 1;
  size_t line_start = 0;
  for (size_t at = 0; at < text.size() && out.size() < limit; ++at) {
    if (text[at] == '\n') {
      ++line;
      line_start = at + 1;
      continue;
    }
    if (text.compare(at, from.size(), from) == 0) {
      uint32_t col = static_cast<uint32_t>(at - line_start);
      out.push_back(rename::Edit{line, col, col + static_cast<uint32_t>(from.size()), from, to});
      at += from.size() - 1;
    }
  }
  return out;
}

// The peer: read, replace, write a temporary file beside, fsync it, rename it over the file.
void write_loop(const std::vector<rename::FileEdits>& files) {
  for (const auto& fe : files) {
    std::string text = slurp(fe.path);
    // The edits of one file, from its end, so earlier offsets stay right.
    std::vector<size_t> line_starts{0};
    for (size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') line_starts.push_back(i + 1);
    for (auto it = fe.edits.rbegin(); it != fe.edits.rend(); ++it) {
      size_t at = line_starts[it->line - 1] + it->from;
      if (text.compare(at, it->old.size(), it->old) == 0) text.replace(at, it->old.size(), it->replacement);
    }
    std::string temp = fe.path + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::exit(1);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::exit(1);
    ::fsync(fd);
    ::close(fd);
    ::rename(temp.c_str(), fe.path.c_str());
  }
}

std::vector<rename::FileEdits> rename_edits(const Project& p, const std::string& from, const std::string& to) {
  std::vector<rename::FileEdits> out;
  size_t total = 0;
  for (size_t i = 0; i < p.files.size(); ++i) {
    // 20,000 edits in all: four in each file, two in the last two.
    size_t limit = i + 2 < p.files.size() ? 4 : 2;
    auto edits = edits_of(slurp(p.files[i]), from, to, limit);
    total += edits.size();
    out.push_back(rename::FileEdits{p.files[i], std::move(edits)});
  }
  if (total != 20000) {
    std::fprintf(stderr, "the apply bench made %zu edits, not 20000\n", total);
    std::exit(1);
  }
  return out;
}

void apply_bench(const fs::path& base) {
  // Every file names Money at least four times.
  Project p = make_project(base / "apply", 1);
  const fs::path history_root = base / "history";
  Ssh ssh;
  std::vector<double> ours, peer;
  for (int round = 0; round < 3; ++round) {
    // Ours renames Money to Cash, the peer back, so each starts from the files the other left.
    auto there = rename_edits(p, "Money", "Cash");
    fs::remove_all(history_root);
    ::sync();
    ours.push_back(bench::timed([&] {
      auto result = rename::rename_apply_with_history(ssh, there, history_root, 30u);
      if (result.files != there.size()) {
        std::fprintf(stderr, "the apply bench wrote %llu files of %zu\n",
                     static_cast<unsigned long long>(result.files), there.size());
        std::exit(1);
      }
    }));
    auto back = rename_edits(p, "Cash", "Money");
    ::sync();
    peer.push_back(bench::timed([&] { write_loop(back); }));
  }
  std::printf("bench: php_rename_apply_20000_vs_write_loop %.2f x (target <= 1.5)\n", bench::median(ours) / bench::median(peer));
  std::fprintf(stderr, "php bench: apply 20000 edits in %d files: ours %.2f s, write loop %.2f s\n", kFiles,
               bench::median(ours), bench::median(peer));
}

void plan_bench(const fs::path& base) {
  Project p = make_project(base / "plan", 4);
  const std::string declaring = p.files[0];
  const std::string text = slurp(declaring);
  php::RenameInput input;
  input.path = declaring;
  input.roots = {p.root.string()};
  const size_t at = text.find("class Money");
  input.line = 1 + static_cast<uint32_t>(std::count(text.begin(), text.begin() + at, '\n'));
  input.col = static_cast<uint32_t>(at - text.rfind('\n', at) - 1 + 6);
  size_t hits = 0;
  auto plan = [&] {
    ProjectFilters filters;
    for (const char* name : {"vendor", "node_modules", "storage", ".git"}) filters.folder_excludes.push_back(name);
    rename::LocalSource source(input.roots, PathFilter::from(filters), {"*.php"}, false, true);
    auto outcome = php::plan_php_rename(input, source);
    (void)php::outcome_json(outcome).size();
    hits = 0;
    if (auto* found = std::get_if<php::RenamePlan>(&outcome))
      for (const auto& f : found->files) hits += f.hits.size();
  };
  const std::string out = (base / "grep-out").string();
  std::vector<double> ours, peer;
  plan();
  for (int round = 0; round < 5; ++round) {
    peer.push_back(bench::run_peer({"grep", "-rl", "Money", p.root.string()}, out));
    ours.push_back(bench::timed(plan));
  }
  std::printf("bench: php_rename_plan_5000_vs_grep %.2f x (target <= 3)\n", bench::median(ours) / bench::median(peer));
  std::fprintf(stderr, "php bench: plan Money in %d files (%zu hits): ours %.3f s, grep -rl %.3f s\n", kFiles, hits,
               bench::median(ours), bench::median(peer));
}

}  // namespace

void rename_benches() {
  const fs::path base = fs::temp_directory_path() / ("uvo-php-rename-bench-" + std::to_string(::getpid()));
  apply_bench(base);
  plan_bench(base);
  fs::remove_all(base);
}
