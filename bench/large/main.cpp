// Benchmarks of the large-file engine against the real peers, measured in the same run on a file
// generated in a temporary folder (deleted at the end), with a warm page cache.

#include <fcntl.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/peers.hpp"
#include "large/edit_state.hpp"
#include "large/index_cache.hpp"
#include "large/local_source.hpp"
#include "large/open_document.hpp"
#include "large/search_job.hpp"
#include "large/test_files.hpp"
#include "large/viewport.hpp"
#include "platform/system.hpp"

namespace {

using namespace uvo::large;
using uvo::bench::Clock;
using uvo::bench::seconds_since;

// Where peers write their output (see run_peer).
std::string peer_output;

double run_peer(std::vector<std::string> args) {
  return uvo::bench::run_peer(std::move(args), peer_output);
}

void report(const char* name, double value, const char* unit, const char* target) {
  std::printf("bench: %s %.3f %s (target %s)\n", name, value, unit, target);
  std::fflush(stdout);
}

uint64_t file_size_to_use(const std::filesystem::path& folder) {
  uint64_t wanted = uint64_t{2} << 30;
  struct statvfs info {};
  if (statvfs(folder.c_str(), &info) == 0) {
    const uint64_t free_bytes = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    if (free_bytes < wanted + (wanted / 4)) {
      wanted = std::max<uint64_t>(uint64_t{64} << 20, free_bytes / 3) / 100 * 100;
      std::printf("note: only %llu MiB free, the big file is scaled down to %llu MiB\n",
                  static_cast<unsigned long long>(free_bytes >> 20),
                  static_cast<unsigned long long>(wanted >> 20));
    }
  }
  return wanted;
}

std::filesystem::path write_lines(const std::filesystem::path& folder, uint64_t bytes,
                                  const char* name = "lines.log") {
  const auto path = folder / name;
  FILE* out = std::fopen(path.c_str(), "wb");
  std::string chunk;
  for (int i = 0; chunk.size() < (16u << 20); ++i) {
    std::string line = "2026-12-15 18:00:00 INFO request " + std::to_string(i) + " served ";
    line.resize(99, 'x');
    chunk += line + "\n";
  }
  for (uint64_t done = 0; done < bytes;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - done));
    std::fwrite(chunk.data(), 1, n, out);
    done += n;
  }
  std::fclose(out);
  return path;
}

void bench_index(const std::filesystem::path& file) {
  run_peer({"wc", "-l", file.string()});  // warm the page cache
  double wc = 1e9;
  for (int i = 0; i < 2; ++i) wc = std::min(wc, run_peer({"wc", "-l", file.string()}));

  auto source = *LocalFileSource::open(file);
  const uint64_t rss_before = uvo::resident_memory_bytes().value_or(0);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> peak{rss_before};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), uvo::resident_memory_bytes().value_or(0));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  double ours = 1e9;
  uint64_t index_memory = 0;
  for (int i = 0; i < 2; ++i) {
    SharedIndex shared(new_line_index(kLocalIndexConfig, source->len()));
    std::atomic<bool> stop{false};
    ErrorSlot errors;
    const auto start = Clock::now();
    index_range(*source, shared, stop, errors, kLocalIndexConfig, {});
    ours = std::min(ours, seconds_since(start));
    index_memory = shared.index.memory_bytes();
  }
  done = true;
  sampler.join();
  report("index_vs_wc", ours / wc, "x", "<= 1.5");
  const double extra =
      (static_cast<double>(peak.load() - rss_before) - static_cast<double>(index_memory)) /
      (1 << 20);
  report("index_extra_rss_mib", std::max(0.0, extra), "MiB", "<= 64");
}

// Opening a file whose index is cached, up to its first 500 rows (the best of a few runs).
double open_to_rows_ms(const std::filesystem::path& file) {
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    auto session = *open_document(file, std::nullopt);
    for (;;) {
      auto reply = viewport_rows(*session, {0, 500, 0, 200, 4, std::nullopt, 0, 0, 0});
      if (reply && reply->lines.size() == 500) break;
    }
    best = std::min(best, seconds_since(start) * 1000);
  }
  return best;
}

void index_once(const std::filesystem::path& folder, const std::filesystem::path& file) {
  auto first = *open_document(file, std::nullopt);
  while (!document_status(*first).complete)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto cached = folder / "cache" / cache_file_name(file);
  for (int i = 0; i < 500 && !std::filesystem::exists(cached); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void bench_open(const std::filesystem::path& folder, const std::filesystem::path& file) {
  set_index_cache_folder(folder / "cache");
  const auto small = write_lines(folder, uint64_t{16} << 20, "small.log");
  index_once(folder, small);
  index_once(folder, file);
  const double small_ms = open_to_rows_ms(small);
  const double big_ms = open_to_rows_ms(file);
  report("open_rows_ms_16mib", small_ms, "ms", "<= 100");
  report("open_rows_ms_2gib", big_ms, "ms", "<= 100");
  report("open_rows_2gib_vs_16mib", big_ms / small_ms, "x", "<= 1.5");
  {
    auto first = *open_document(file, std::nullopt);
    while (!document_status(*first).complete)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto cached = folder / "cache" / cache_file_name(file);
    for (int i = 0; i < 500 && !std::filesystem::exists(cached); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto again = *open_document(file, std::nullopt);
  auto* source = dynamic_cast<LocalFileSource*>(again->source.get());
  report("open_bytes_read_mib", static_cast<double>(source->bytes_from_disk()) / (1 << 20), "MiB",
         "<= 2.1");
}

// Edits in a document of 100,000 pieces: the 99th percentile of one edit's time.
void bench_edits(const std::filesystem::path& folder) {
  const std::string text(1 << 20, 'a');
  auto file = folder / "edits.txt";
  FILE* out = std::fopen(file.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
  auto source = *LocalFileSource::open(file);
  LineIndex made = new_line_index(kLocalIndexConfig, text.size());
  scan_lines(made, text);
  finish_index(made);
  auto index = std::make_shared<SharedIndex>(std::move(made));
  auto lines = std::make_shared<LocalLineSource>(index, source);
  EditState state = *new_unjournaled_edit_state(source, lines);
  std::mt19937_64 rng(1);
  auto edit_once = [&] {
    const uint64_t n = state.document.length();
    const uint64_t at = rng() % n;
    (void)replace_range(state, at, at, "b\n", false);
  };
  while (pieces(state.document.root).size() < 100000)
    for (int i = 0; i < 1000; ++i) edit_once();
  std::vector<double> times;
  for (int i = 0; i < 2000; ++i) {
    const auto start = Clock::now();
    edit_once();
    times.push_back(seconds_since(start) * 1000);
  }
  std::sort(times.begin(), times.end());
  report("edit_p99_ms", times[times.size() * 99 / 100], "ms", "<= 1");
}

double time_search(const ByteSource& source, const QueryDto& query, const SearchParams& params,
                   uint64_t& count) {
  double best = 1e9;
  for (int i = 0; i < 2; ++i) {
    auto compiled = *compile_query(query, kRegexLongest);
    SearchJob job(source.len());
    const auto start = Clock::now();
    run_search(job, source, compiled, params);
    best = std::min(best, seconds_since(start));
    count = job.count;
  }
  return best;
}

double time_peer(std::vector<std::string> args) {
  double best = 1e9;
  for (int i = 0; i < 2; ++i) best = std::min(best, run_peer(args));
  return best;
}

void bench_search(const std::filesystem::path& file) {
  auto source = *LocalFileSource::open(file);
  SearchParams params;
  const uint64_t workers = search_workers(params, source->len());
  const std::string jobs = std::to_string(workers);
  uint64_t count = 0;
  const double literal =
      time_search(*source, {"request 99999 ", false, true, false}, params, count);
  const double rg_literal = time_peer({"rg", "-c", "-F", "-j", jobs, "request 99999 ", file});
  const double grep_literal = time_peer({"grep", "-c", "-F", "request 99999 ", file});
  std::printf("note: %llu literal matches with %llu workers; ours %.3f s, rg %.3f s, grep %.3f s\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(workers),
              literal, rg_literal, grep_literal);
  report("search_literal_vs_rg", literal / rg_literal, "x", "<= 1.0");
  report("search_literal_vs_grep", literal / grep_literal, "x", "<= 1.0");
  const double regex =
      time_search(*source, {"request 1234[0-9] served", true, true, false}, params, count);
  const double rg_regex = time_peer({"rg", "-c", "-j", jobs, "request 1234[0-9] served", file});
  report("search_regex_vs_rg", regex / rg_regex, "x", "<= 1.5");
}

}  // namespace

int main() {
  uvo::large::testing::TempDir dir;
  peer_output = (dir.path() / "peer.out").string();
  const uint64_t size = file_size_to_use(dir.path());
  const auto file = write_lines(dir.path(), size);
  bench_index(file);
  bench_open(dir.path(), file);
  bench_search(file);
  bench_edits(dir.path());
  return 0;
}
