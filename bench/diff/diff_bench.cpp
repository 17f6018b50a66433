// Text diff and folder compare against the system's diff (and git) in the same run. Prints
//   bench: <name> <ratio> x (target <= ...)
// where the ratio is our time over the peer's (best, or for the real-text figures the median, of
// several runs each, taken in turns; warm page cache).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "bench/peers.hpp"
#include "core/compare/folders.hpp"
#include "core/diff/text_diff.hpp"
#include "core/git/process.hpp"
#include "platform/file_io.hpp"
#include "platform/utf8.hpp"
#include "tests/support/command_bridge.hpp"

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

void print(const char* name, double ratio, double target = 1.5) {
  std::printf("bench: %s %.2f x (target <= %.1f)\n", name, ratio, target);
  std::fflush(stdout);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Two 20 MB texts of the system's headers (real code, with its many repeated lines: braces,
// blank lines, "#endif"), the second with 1% of its lines changed, inserted or removed.
std::pair<std::string, std::string> real_texts() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator("/usr/include", ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && it->path().extension() == ".h") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::string old_text;
  old_text.reserve(21 << 20);
  for (const auto& f : files) {
    if (old_text.size() >= 20u << 20) break;
    // Only UTF-8 files: the page sends text, and both sides must compare the same bytes.
    if (auto bytes = read_regular_file(f); bytes && is_valid_utf8(*bytes)) old_text += *bytes;
  }
  std::mt19937_64 rng(42);
  std::string new_text;
  new_text.reserve(old_text.size() + (1 << 20));
  for (std::string_view line : diff::split_lines_keeping_ends(old_text)) {
    uint64_t roll = rng() % 300;
    if (roll == 0) {
      new_text += "/* changed */ ";
      new_text += line;
    } else if (roll == 1) {
      new_text += line;
      new_text += "/* inserted line */\n";
    } else if (roll != 2) {
      new_text += line;
    }
  }
  return {std::move(old_text), std::move(new_text)};
}

// Kilobytes from a /proc/self/status line ("VmHWM:  1234 kB").
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

// The memory a diff_unified call adds on top of the request body it is handed, in a process
// of its own so that nothing freed before is reused: peak resident size during the call less
// the resident size before it.
long our_peak_kib(const std::string& body) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    long grown = -1;
    {
      testing_support::CommandBridge bridge;
      Payload payload = Payload::json(body);
      std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the present size
      long before = status_kib("VmRSS:");
      Reply reply = bridge.call("diff_unified", std::move(payload), {}, "main");
      grown = reply.kind == Reply::Kind::Json ? status_kib("VmHWM:") - before : -1;
    }
    if (write(fds[1], &grown, sizeof grown) != sizeof grown) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  long grown = -1;
  if (read(fds[0], &grown, sizeof grown) != sizeof grown) grown = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return grown;
}

// The peak resident size of `diff -u a b` writing its patch to `out`.
long diff_peak_kib(const fs::path& a, const fs::path& b, const fs::path& out) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    execlp("diff", "diff", "-u", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  return usage.ru_maxrss;
}

// diff_unified and diff_hunks as the page calls them (their JSON bodies through the bridge)
// against diff -u writing its patch to a file.
void bench_real(const fs::path& dir) {
  auto [old_text, new_text] = real_texts();
  fs::path a = dir / "real-old.h", b = dir / "real-new.h", out = dir / "real.patch";
  std::ofstream(a, std::ios::binary) << old_text;
  std::ofstream(b, std::ios::binary) << new_text;
  std::string unified_body = nlohmann::ordered_json{
      {"old", old_text},
      {"new", new_text},
      {"oldName", a.string()},
      {"newName", b.string()}}.dump();
  std::string hunks_body =
      nlohmann::ordered_json{{"old", old_text}, {"new", new_text}, {"options", nullptr}}.dump();
  old_text = {};
  new_text = {};
  long peer_kib = diff_peak_kib(a, b, out);
  long ours_kib = our_peak_kib(unified_body);

  testing_support::CommandBridge bridge;
  size_t unified_bytes = 0;
  auto call = [&](const char* name, const std::string& body) {
    Payload payload = Payload::json(body);  // the transport's copy, made before the clock starts
    auto start = bench::Clock::now();
    Reply reply = bridge.call(name, std::move(payload), {}, "main");
    double took = bench::seconds_since(start);
    if (reply.kind != Reply::Kind::Json) {
      std::fprintf(stderr, "%s failed: %s\n", name, reply.body.substr(0, 200).c_str());
      std::exit(1);
    }
    if (std::string_view(name) == "diff_unified") unified_bytes = reply.body.size();
    return took;
  };
  std::vector<std::string> peer_args = {"diff", "-u", a.string(), b.string()};
  call("diff_unified", unified_body);  // warm-up, both
  bench::run_peer(peer_args, out.string());
  std::vector<double> ours, hunks, peer;
  for (int round = 0; round < 5; ++round) {
    ours.push_back(call("diff_unified", unified_body));
    peer.push_back(bench::run_peer(peer_args, out.string()));
    hunks.push_back(call("diff_hunks", hunks_body));
  }
  std::fprintf(stderr,
               "real headers: diff_unified %.3f s, diff_hunks %.3f s, diff -u %.3f s (medians; "
               "reply %zu bytes, patch %ju bytes); memory: ours %ld KiB, diff -u %ld KiB\n",
               median(ours), median(hunks), median(peer), unified_bytes,
               static_cast<uintmax_t>(fs::file_size(out)), ours_kib, peer_kib);
  print("diff_unified_real_vs_diff", median(ours) / median(peer), 1.0);
  print("diff_hunks_real_vs_diff", median(hunks) / median(peer), 1.0);
  print("diff_peak_mem_vs_diff", static_cast<double>(ours_kib) / static_cast<double>(peer_kib),
        2.0);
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
  auto [ours, peer] = best_pair(5, run_ours, [&] {
    run_peer({"diff", "-u", a.string(), b.string()});
  });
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
      [&] {
        run_peer({"diff", "-rq", left.string(), right.string()});
      });
  std::fprintf(stderr, "folders: ours %.3f s (%zu bytes of rows), diff -rq %.3f s\n", ours, rows,
               peer);
  print("compare_folders_vs_diff_rq", ours / peer);
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "uvo-bench-diff-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  bench_real(dir);
  bench_unified(dir);
  bench_folders(dir);
  fs::remove_all(dir);
  return 0;
}
