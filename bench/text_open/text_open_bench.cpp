// text_open of 30 MiB files (UTF-8 and windows-1252) against reading the same bytes, in-process,
// and the peak memory of one open against the file's size.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/files/commands.hpp"
#include "platform/file_io.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Both files are cut to exactly this many bytes, 31,457,280, so one constant serves as the check
// on the bytes read and as the divisor of the memory ratio.
constexpr size_t kSize = 30u << 20;

// Lines of prose-like text; `latin` writes é/à/ç as single windows-1252 bytes.
void make_file(const fs::path& path, bool latin) {
  std::ofstream out(path, std::ios::binary);
  const char* words[] = {"the", "caf\xC3\xA9", "editor", "opens", "gar\xC3\xA7on", "text", "files",
                         "quickly", "d\xC3\xA9j\xC3\xA0", "and", "saves", "them", "safely"};
  std::string line;
  size_t written = 0;
  // The fixed seed gives both files the same run of words. Only the line breaks differ, since the
  // one-byte accents leave room for more words before a line reaches 72 bytes.
  unsigned seed = 7;
  while (written < kSize) {
    line.clear();
    while (line.size() < 72) {
      seed = seed * 1103515245 + 12345;
      // The shift drops the low bits, which repeat after short cycles in a generator that wraps at
      // 2^32. From seed 7 the first step gives 3429651764, shifted 52332, and 52332 % 13 = 7 picks
      // "quickly".
      std::string w = words[(seed >> 16) % std::size(words)];
      if (latin) {
        std::string l;
        for (size_t i = 0; i < w.size(); ++i) {
          auto c = static_cast<unsigned char>(w[i]);
          // UTF-8 writes U+00C0 to U+00FF as 0xC3 and a second byte 0x40 below the code point,
          // which is also the windows-1252 byte: C3 A9 becomes E9. A word added to the list may
          // hold no other non-ASCII characters.
          if (c == 0xC3) {
            l.push_back(static_cast<char>(static_cast<unsigned char>(w[i + 1]) + 0x40));
            ++i;
          } else {
            l.push_back(w[i]);
          }
        }
        w = l;
      }
      line += w + " ";
    }
    line += "\n";
    size_t n = std::min(line.size(), kSize - written);
    out.write(line.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

template <class F>
double best_seconds(int runs, F&& f) {
  // Stands in for "no run yet", so `runs` must be at least 1. What `f` allocates and frees inside
  // itself is part of the time.
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

double open_vs_read(const fs::path& path) {
  double read = best_seconds(7, [&] {
    auto bytes = uvo::read_regular_file(path);
    if (!bytes || bytes->size() != kSize) std::abort();
  });
  double open = best_seconds(7, [&] {
    auto reply = uvo::text_open_reply(path.string(), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    // A failed or cut-short open ends the benchmark here instead of counting as a fast one.
    if (!reply || reply->size() < kSize) std::abort();
  });
  return open / read;
}

// Peak resident memory of one open, in a fresh process, against the file's size.
double peak_vs_size(const fs::path& path) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  // ru_maxrss is a high-water mark that never falls, so the open gets a process of its own. What
  // the child already holds at its start is subtracted as `before`.
  pid_t pid = ::fork();
  if (pid == 0) {
    uint64_t before = uvo::resident_memory_bytes().value_or(0);
    auto reply = uvo::text_open_reply(path.string(), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    struct rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    double peak = static_cast<double>(usage.ru_maxrss) * 1024.0 - static_cast<double>(before);
    double ratio = reply ? peak / static_cast<double>(kSize) : -1;
    (void)!::write(fds[1], &ratio, sizeof ratio);
    ::_exit(0);
  }
  ::close(fds[1]);
  // Stays -1 if the child dies before it writes: with the parent's write end closed, the read then
  // meets end of file instead of waiting forever.
  double ratio = -1;
  (void)!::read(fds[0], &ratio, sizeof ratio);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return ratio;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/uvo-bench-text-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path dir = tmpl;
  fs::path utf8 = dir / "utf8.txt", latin = dir / "latin.txt";
  make_file(utf8, false);
  make_file(latin, true);

  // Measured ahead of the timed opens, whose leftover heap the forked child would otherwise
  // inherit.
  double peak = peak_vs_size(utf8);
  double u = open_vs_read(utf8);
  double l = open_vs_read(latin);
  std::printf("bench: text_open_utf8_vs_read %.2f x (target <= 2.0)\n", u);
  std::printf("bench: text_open_1252_vs_read %.2f x (target <= 20.0)\n", l);
  std::printf("bench: text_open_peak_mem_vs_size %.2f x (target <= 3.0)\n", peak);
  fs::remove_all(dir);
  return 0;
}
