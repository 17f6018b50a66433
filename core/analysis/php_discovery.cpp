/*
 * Collects paths where PHP may be installed and runs each one to learn its version. php_candidates
 * gathers the paths, then discover_php_binaries starts a detached thread per path; the threads
 * report into a shared Reports record while the caller waits for the next answer. The caller then
 * copies what has arrived, tells the remaining probes to stop and drops candidates that lead to
 * the same file.
 */
#include "core/analysis/php_discovery.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/analysis/engine.hpp"
#include "core/analysis/php_run.hpp"
#include "core/env/path.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace uvo {

namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// What the probes share with the discovering thread; it outlives the discovery, so a probe
// that answers late reports into nothing.
struct Reports {
  std::mutex mutex;
  std::condition_variable arrived;
  // Keyed by candidate index, so iterating gives candidate order whatever the order of the
  // answers.
  std::map<size_t, std::string> versions;
  size_t pending = 0;
  // Grows with every finished probe, with or without a version; the waiting thread compares it
  // with the count it last saw.
  uint64_t answers = 0;
  // Atomic because the probes read it without taking the mutex.
  std::atomic<bool> stop{false};
};

}  // namespace

bool is_php_program_name(std::string_view name) {
  if (!name.starts_with("php")) return false;
  std::string_view rest = name.substr(3);
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (rest.empty()) return true;
  // One digit, a dot, then one or two digits: "8.2" has length 3 and "8.10" length 4, while "8."
  // and "8.2.1" fall outside the range.
  if (size_t dot = rest.find('.'); dot != std::string_view::npos)
    return dot == 1 && digits(rest.substr(0, 1)) && rest.size() >= 3 && rest.size() <= 4 &&
           digits(rest.substr(2));
  return rest.size() <= 3 && digits(rest);
}

// A folder that cannot be opened gives an empty list, and a failure midway keeps the entries read
// so far. The order is that of the raw names, so "php8.10" comes before "php8.2".
std::vector<fs::path> list_dir_sorted(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return entries;
}

std::vector<fs::path> php_candidates(const fs::path& home) {
  std::vector<fs::path> candidates;
  if (auto on_path = find_on_path("php")) candidates.push_back(*on_path);
  // Distribution packages keep one name per version beside the plain one.
  for (const char* folder : {"/usr/bin", "/usr/local/bin"})
    for (const fs::path& entry : list_dir_sorted(folder))
      if (is_php_program_name(entry.filename().native()) && regular_file(entry))
        candidates.push_back(entry);
  // Installers that keep one folder per version: the folder's entries, each with its program.
  struct Place {
    fs::path folder;
    const char* prefix;  // entries whose names start with it; "" for all
    const char* program;
  };
  std::vector<Place> places = {
      {"/opt/remi", "php", "root/usr/bin/php"},
      {"/opt", "php", "bin/php"},
      {"/usr/local", "php", "bin/php"},
  };
  // With an empty home these would become relative paths, searched below the working directory.
  if (!home.empty()) {
    places.push_back({home / ".phpenv/versions", "", "bin/php"});
    places.push_back({home / ".phpbrew/php", "", "bin/php"});
  }
  for (const Place& place : places)
    for (const fs::path& entry : list_dir_sorted(place.folder)) {
      if (!entry.filename().native().starts_with(place.prefix)) continue;
      fs::path program = entry / place.program;
      if (regular_file(program)) candidates.push_back(program);
    }
  return candidates;
}

std::vector<PhpBinary> discover_php_binaries(const std::vector<fs::path>& candidates,
                                             std::chrono::milliseconds silence) {
  std::vector<PhpBinary> found;
  if (candidates.empty()) return found;
  std::optional<fs::path> default_path;
  if (auto on_path = find_on_path("php")) {
    std::error_code ec;
    // Resolved through links because the candidates are compared in resolved form further down.
    auto canonical = fs::canonical(*on_path, ec);
    if (!ec) default_path = canonical;
  }
  auto reports = std::make_shared<Reports>();
  // Set to the full count before any thread starts, as a fast probe may count down at once.
  reports->pending = candidates.size();
  // A probe thread that cannot start fails discovery (the caller reports it); those started end.
  try {
    for (size_t index = 0; index < candidates.size(); ++index) {
      // Everything is captured by value: the thread is detached and may outlive both the caller's
      // vector and this call.
      std::thread([reports, index, program = candidates[index].string()] {
        std::optional<std::string> version;
        // A probe that never ends is killed: at its own time-out, or when discovery stops.
        auto run = run_local_php({}, program, {"-r", "echo PHP_VERSION;"}, std::chrono::seconds(10),
                                 &reports->stop);
        if (run && run->status == 0 && !run->stopped) {
          std::string text = trim_white(capped_text(run->stdout_bytes));
          if (parse_php_version(text)) version = std::move(text);
        }
        {
          std::lock_guard lock(reports->mutex);
          if (version) reports->versions.emplace(index, std::move(*version));
          // Counted down even when the probe failed, or the caller would wait out the silence for
          // it.
          --reports->pending;
          ++reports->answers;
        }
        reports->arrived.notify_all();
      }).detach();
    }
  } catch (...) {
    reports->stop = true;
    throw;
  }
  std::map<size_t, std::string> versions;
  {
    std::unique_lock lock(reports->mutex);
    uint64_t seen = 0;
    while (reports->pending > 0) {
      // Each answer restarts the wait. With a silence of 2 seconds and answers after 1 and 2.5
      // seconds, the rest are given up at 4.5 seconds.
      if (!reports->arrived.wait_for(lock, silence, [&] { return reports->answers != seen; }))
        break;
      seen = reports->answers;
    }
    // Copied under the lock, since late probes may still add to the shared map.
    versions = reports->versions;
  }
  reports->stop = true;

  std::vector<fs::path> kept;
  for (const auto& [index, version] : versions) {
    std::error_code ec;
    // If /usr/bin/php links to /usr/bin/php8.2, both resolve to one file, and only the earlier
    // candidate is kept, under its unresolved path.
    fs::path compared = fs::canonical(candidates[index], ec);
    if (ec) compared = candidates[index];
    if (std::find(kept.begin(), kept.end(), compared) != kept.end()) continue;
    kept.push_back(compared);
    found.push_back({utf8_lossy(candidates[index].native()), version,
                     default_path && *default_path == compared});
  }
  return found;
}

std::vector<PhpBinary> discover_php_binaries() {
  auto home = home_dir();
  return discover_php_binaries(php_candidates(home ? *home : fs::path()));
}

}  // namespace uvo
