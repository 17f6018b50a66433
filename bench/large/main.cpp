// Benchmarks of the large-file engine against the real peers, measured in the same run on a file
// of varied text generated in a temporary folder (deleted at the end), with a warm page cache.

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

#include "app/startup/setup.hpp"
#include "bench/peers.hpp"
#include "bench/text_files.hpp"
#include "large/edit_state.hpp"
#include "large/session.hpp"
#include "large/index_cache.hpp"
#include "large/local_source.hpp"
#include "large/open_document.hpp"
#include "large/search_job.hpp"
#include "large/test_files.hpp"
#include "large/viewport.hpp"
#include "platform/file_io.hpp"
#include "platform/system.hpp"

namespace {

using namespace uvo::large;
using uvo::bench::Clock;
using uvo::bench::seconds_since;

// Where peers write their output (see run_peer).
std::string peer_output;

// Each run overwrites the file at peer_output, so that file holds the output of the latest peer
// only; bench_alternation reads it straight after its own run. main sets the path before the first
// benchmark starts.
double run_peer(std::vector<std::string> args) {
  return uvo::bench::run_peer(std::move(args), peer_output);
}

void report(const char* name, double value, const char* unit, const char* target) {
  std::printf("bench: %s %.3f %s (target %s)\n", name, value, unit, target);
  std::fflush(stdout);
}

// Picks the size of the big file: 2 GiB when at least 2.5 GiB are free, otherwise a third of the
// free space with a floor of 64 MiB, rounded down to a multiple of 100 bytes. With 1 GiB free,
// 1073741824 / 3 gives 357913941, then 357913900, printed as 341 MiB. When statvfs fails, the 2
// GiB stand.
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
  uvo::bench::write_varied_lines(path, bytes);
  return path;
}

// Takes a copy, so the caller's order stays as it was. An even count gives the upper of the two
// middle values, and the list must not be empty; the callers here pass 3 or 5 values.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Compares the best of two index builds with the best of two `wc -l` runs, while a second thread
// samples the resident memory of this process.
void bench_index(const std::filesystem::path& file) {
  run_peer({"wc", "-l", file.string()});  // warm the page cache
  double wc = 1e9;
  for (int i = 0; i < 2; ++i) wc = std::min(wc, run_peer({"wc", "-l", file.string()}));

  auto source = *LocalFileSource::open(file);
  const uint64_t rss_before = uvo::resident_memory_bytes().value_or(0);
  std::atomic<bool> done{false};
  // Starting at rss_before keeps peak from falling below it, so the unsigned subtraction further
  // down cannot wrap around. Only the sampler writes it until the join.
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
    // A new index for each round, so that both rounds build from nothing. It is freed at the end
    // of the round, which is why its size is read into index_memory before that.
    SharedIndex shared(new_line_index(kLocalIndexConfig, source->len()));
    std::atomic<bool> stop{false};
    ErrorSlot errors;
    const auto start = Clock::now();
    index_range(*source, shared, stop, errors, kLocalIndexConfig, {});
    ours = std::min(ours, seconds_since(start));
    index_memory = shared.index.memory_bytes();
  }
  done = true;
  // The sampler uses done and peak by reference, so it has to end before they are read for the
  // report or go out of scope.
  sampler.join();
  report("index_vs_wc", ours / wc, "x", "<= 1.5");
  // Growth of the process less the index itself, which leaves the working memory of the build. A
  // rise from 20 to 60 MiB with an index of 10 MiB gives 30.
  const double extra =
      (static_cast<double>(peak.load() - rss_before) - static_cast<double>(index_memory)) /
      (1 << 20);
  // The index may fit in pages that were already resident, which would make the difference
  // negative; that is reported as 0.
  report("index_extra_rss_mib", std::max(0.0, extra), "MiB", "<= 64");
}

// Opening a file up to its first 500 rows, and up to its line count.
struct OpenTimes {
  double rows_ms = 0;
  double line_count_ms = 0;
};

// Both times run from the same start, so line_count_ms includes rows_ms. The rows are asked for
// again until a reply holds exactly 500 lines, so the file needs at least that many.
OpenTimes open_once(const std::filesystem::path& file) {
  OpenTimes times;
  const auto start = Clock::now();
  auto session = *open_document(file, std::nullopt);
  for (;;) {
    auto reply = viewport_rows(*session, {0, 500, 0, 200, 4, std::nullopt, 0, 0, 0});
    if (reply && reply->lines.size() == 500) break;
  }
  times.rows_ms = seconds_since(start) * 1000;
  while (!document_status(*session).line_count) std::this_thread::yield();
  times.line_count_ms = seconds_since(start) * 1000;
  return times;
}

// The cache file of a file, written once its index is complete.
std::filesystem::path cached_index(const std::filesystem::path& file) {
  return *index_cache_folder() / cache_file_name(file);
}

// Opens the file, waits until its index is complete, then gives the cache file up to 5 s (500
// waits of 10 ms) to appear. The session stays open during both waits.
void index_once(const std::filesystem::path& file) {
  auto first = *open_document(file, std::nullopt);
  while (!document_status(*first).complete)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < 500 && !std::filesystem::exists(cached_index(file)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Medians of a few reopenings of a file whose index is cached.
OpenTimes reopen_times(const std::filesystem::path& file) {
  std::vector<double> rows, counts;
  for (int i = 0; i < 5; ++i) {
    const OpenTimes t = open_once(file);
    rows.push_back(t.rows_ms);
    counts.push_back(t.line_count_ms);
  }
  return {median(rows), median(counts)};
}

// On the program's own road: the cache in the folder set-up gives it, under an application-data
// folder of the run's own.
void bench_open(const std::filesystem::path& folder, const std::filesystem::path& file) {
  ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
  if (auto stored = uvo::store_app_folders(); !stored) {
    std::fprintf(stderr, "no application folders: %s\n", stored.error().c_str());
    return;
  }
  uvo::use_line_index_cache();
  std::vector<double> first;
  for (int i = 0; i < 3; ++i) {
    // Without its cache file the next opening counts as a first one. index_once then brings the
    // cache back, so after the last turn it is there for the reopenings measured below.
    std::filesystem::remove(cached_index(file));
    first.push_back(open_once(file).rows_ms);
    index_once(file);
  }
  const auto small = write_lines(folder, uint64_t{16} << 20, "small.log");
  index_once(small);
  const OpenTimes small_times = reopen_times(small);
  const OpenTimes big = reopen_times(file);
  report("open_rows_ms_16mib", small_times.rows_ms, "ms", "<= 100");
  report("open_rows_ms_2gib_first", median(first), "ms", "<= 100");
  report("open_rows_ms_2gib_reopen", big.rows_ms, "ms", "<= 100");
  report("reopen_line_count_ms", big.line_count_ms, "ms", "<= 50");
  report("open_rows_2gib_vs_16mib", big.rows_ms / small_times.rows_ms, "x", "<= 1.5");
  auto again = *open_document(file, std::nullopt);
  // The session holds its source through a base type, and bytes_from_disk belongs to the local
  // file source. No rows are asked of this session before the count is read.
  auto* source = dynamic_cast<LocalFileSource*>(again->source.get());
  report("open_bytes_read_mib", static_cast<double>(source->bytes_from_disk()) / (1 << 20), "MiB",
         "<= 2.1");
}

// Edits in a document of 100,000 pieces, each written to the crash-recovery journal as the
// program does: the 99th percentile of one edit's time.
void bench_edits(const std::filesystem::path& folder) {
  const std::string text(1 << 20, 'a');
  auto file = folder / "edits.txt";
  FILE* out = std::fopen(file.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
  auto session = *open_document(file, folder / "sessions");
  while (!document_status(*session).complete) std::this_thread::yield();
  // A fixed seed gives the same sequence of edit positions in every run.
  std::mt19937_64 rng(1);
  uint64_t length = text.size();
  auto edit_once = [&] {
    const uint64_t at = rng() % length;
    // The length grows by the two bytes of "b\n" only when the edit was accepted, so the next
    // position, drawn below length, stays inside the document.
    if (edit_range(*session, at, at, "b\n", false)) length += 2;
  };
  // An insertion inside a piece splits it in two and puts its own piece between them: 1 becomes 3,
  // and 50,000 edits add about 100,000.
  for (int i = 0; i < 50000; ++i) edit_once();  // two pieces more per edit
  // Without a journal the times below would leave out the cost of writing it, so nothing is
  // reported.
  if (!journal_folder(*session)) {
    std::fprintf(stderr, "the edits kept no journal\n");
    return;
  }
  std::vector<double> times;
  for (int i = 0; i < 2000; ++i) {
    const auto start = Clock::now();
    edit_once();
    times.push_back(seconds_since(start) * 1000);
  }
  std::sort(times.begin(), times.end());
  // With 2000 sorted times the index is 2000 * 99 / 100 = 1980, which leaves 19 slower edits above
  // it.
  report("edit_p99_ms", times[times.size() * 99 / 100], "ms", "<= 1");
}

// Best of two passes. Compiling the query is outside the timed part, and each pass has its own
// SearchJob, so count holds the matches of the last pass alone and not a sum.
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
  // rg gets the same number of threads through -j as our search uses, so the ratio compares the
  // engines at equal width.
  const uint64_t workers = search_workers(params, source->len());
  const std::string jobs = std::to_string(workers);
  uint64_t count = 0;
  // The space after 99999 belongs to the pattern: it keeps "request 999990" and other longer
  // numbers from matching.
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

// A file of 217 MB of the same varied lines, every 997th of them ending in a word of a "q...k"
// or "l...y" form and "<digit>7 xyz", so that the expression below has matches to count.
std::filesystem::path write_alternation_material(const std::filesystem::path& folder) {
  const auto plain = write_lines(folder, 217'000'000, "plain.log");
  auto text = uvo::read_regular_file(plain);
  std::filesystem::remove(plain);
  const auto path = folder / "alternation.log";
  std::string out;
  out.reserve(text->size() + text->size() / 64);
  const char* const kEnds[] = {"quick 17 xyz", "lovely 57 xyz", "qk 97 xyz", "lorry 7 xyz", "lazy 47 xyz"};
  uint64_t line = 0;
  size_t from = 0;
  while (from < text->size()) {
    size_t end = text->find('\n', from);
    // A last line without a newline runs to the end of the text; from then passes the size and the
    // loop ends.
    if (end == std::string::npos) end = text->size();
    out.append(*text, from, end - from);
    if (++line % 997 == 0) out += kEnds[(line / 997) % std::size(kEnds)];
    out += '\n';
    from = end + 1;
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
  return path;
}

// An expression with an alternation and no literal that a match must begin with: medians of
// turns of ours and rg's, and both must count the same lines.
void bench_alternation(const std::filesystem::path& folder) {
  const auto file = write_alternation_material(folder);
  auto source = *LocalFileSource::open(file);
  SearchParams params;
  const std::string jobs = std::to_string(search_workers(params, source->len()));
  // The closing $ lets a line hold one match at most, so our count of matches can be compared with
  // the count of lines from `rg -c`.
  const std::string pattern = "(q\\w+k|l\\w+y).*(\\d)7 xyz$";
  std::vector<double> ours, rg;
  uint64_t count = 0;
  std::string rg_count;
  for (int round = 0; round < 5; ++round) {
    auto compiled = *compile_query({pattern, true, true, false}, kRegexLongest);
    SearchJob job(source->len());
    const auto start = Clock::now();
    run_search(job, *source, compiled, params);
    ours.push_back(seconds_since(start));
    count = job.count;
    rg.push_back(run_peer({"rg", "-c", "-j", jobs, pattern, file.string()}));
    // Read before the next round, whose rg run truncates the file.
    rg_count = uvo::read_regular_file(peer_output).value_or("");
  }
  while (!rg_count.empty() && rg_count.back() == '\n') rg_count.pop_back();
  std::printf("note: alternation: %llu matches, rg counted %s lines; ours %.3f s, rg %.3f s (medians)\n",
              static_cast<unsigned long long>(count), rg_count.c_str(), median(ours), median(rg));
  // The counts are compared as text, hence the newline stripped above. A ratio between searches
  // that found different things would mean nothing, so the program stops with an error.
  if (rg_count != std::to_string(count)) {
    std::fprintf(stderr, "the alternation search counted %llu, rg %s\n", static_cast<unsigned long long>(count),
                 rg_count.c_str());
    std::exit(1);
  }
  report("large_search_alternation_vs_rg", median(ours) / median(rg), "x", "<= 1.0");
  std::filesystem::remove(file);
}

}  // namespace

int main() {
  uvo::large::testing::TempDir dir;
  // Has to come before the first benchmark, since run_peer passes this path on at each call.
  peer_output = (dir.path() / "peer.out").string();
  const uint64_t size = file_size_to_use(dir.path());
  const auto file = write_lines(dir.path(), size);
  bench_index(file);
  bench_open(dir.path(), file);
  bench_search(file);
  bench_alternation(dir.path());
  bench_edits(dir.path());
  return 0;
}
