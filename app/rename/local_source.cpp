/*
 * Gives the planner its view of a local project: which files hold one of some words, and the text
 * of a file. The first scan that needs it walks the roots and fixes a sorted file list; later
 * scans go by position in that list and reuse the bytes kept in memory. Within one set of roots, a
 * kept file therefore looks the same to every scan and read, even if it changes on disk. Worker
 * threads live only inside a scan, and what they gather is merged once they have been joined.
 */
#include "app/rename/local_source.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/regex/regex.hpp"
#include "core/text/text_codec.hpp"
#include "core/walk/walk.hpp"
#include "platform/file_io.hpp"
#include "platform/system.hpp"

namespace uvo::rename {
namespace fs = std::filesystem;

LocalSource::LocalSource(std::vector<std::string> roots, PathFilter filter,
                         std::vector<std::string> include, bool show_hidden, bool use_gitignore)
    : roots_(std::move(roots)),
      filter_(std::move(filter)),
      include_(std::move(include)),
      show_hidden_(show_hidden),
      use_gitignore_(use_gitignore) {}

void LocalSource::set_roots(std::vector<std::string> roots) {
  // Roots are compared as text, so "/p" and "/p/" count as different and cause a new walk.
  if (roots == roots_) return;
  roots_ = std::move(roots);
  // These go together: positions_ holds indexes into the list and kept_, which would point at the
  // wrong files after a new walk.
  file_list_.reset();
  positions_.clear();
  kept_.clear();
  kept_total_ = 0;
  unreadable_.clear();
}

namespace {

// The bytes of a source file of at most the size limit. No fingerprint or write check: the
// planner never writes what it reads, and the scan reads every project file several times.
// `failed` tells a file that is there but could not be read from one too large or gone.
std::optional<std::string> source_bytes(const std::string& path, bool& failed) {
  // One byte beyond the limit tells a file that grew past it since its size was read.
  auto bytes = read_regular_file(path, kSourceMaxBytes + 1);
  if (!bytes) {
    const int code = bytes.error().os_code();
    // A file that is gone, or a folder of that name, is no failed read; a refused permission
    // (EACCES) is, and puts the path among the unreadable ones. An error without a system code is
    // not counted either.
    failed = code != 0 && code != ENOENT && code != ENOTDIR && code != EISDIR;
    return std::nullopt;
  }
  if (bytes->size() > kSourceMaxBytes) return std::nullopt;
  return std::move(*bytes);
}

// A root that does not exist has nothing to read; any other walk error hides what lies there.
bool hides_files(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a link whose target is missing still counts as being there.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// What a scan matches of a file's bytes: UTF-16 transcoded (into `decoded`), a UTF-8 mark skipped.
std::string_view scan_view(const std::string& b, std::string& decoded) {
  if (b.size() >= 2 && ((b[0] == '\xFF' && b[1] == '\xFE') || (b[0] == '\xFE' && b[1] == '\xFF'))) {
    decoded = decode_file_text(b).text;
    return decoded;
  }
  std::string_view v = b;
  if (v.starts_with("\xEF\xBB\xBF")) v.remove_prefix(3);
  return v;
}

}  // namespace

std::vector<std::string> LocalSource::candidate_files(const std::vector<std::string>& words) {
  std::string pattern = whole_word_pattern(words);
  if (pattern.empty()) return {};
  RegexOptions options;
  options.caseless = true;
  options.invalid_utf = true;
  auto regex = Regex::compile(pattern, options);
  if (!regex) return {};
  // An empty list counts as filled too, so a project without matching files is not walked again.
  if (!file_list_) {
    std::vector<std::string> list;
    if (!roots_.empty()) {
      ++walks_;
      std::mutex mutex;
      WalkOptions walk{.max_file_size = kSourceMaxBytes,
                       .masks = include_,
                       .filter = filter_,
                       .show_hidden = show_hidden_,
                       .use_gitignore = use_gitignore_};
      // The outer lambda hands out visitors that all write to the same list and set, hence the
      // lock around each insertion.
      walk_project_files(roots_, walk).run([&] {
        return [&](const WalkItem& item) {
          if (auto* e = std::get_if<WalkEntry>(&item); e && e->type == EntryType::File) {
            std::lock_guard lock(mutex);
            list.push_back(e->path);
          } else if (auto* error = std::get_if<WalkError>(&item); error && hides_files(error->path)) {
            std::lock_guard lock(mutex);
            unreadable_.insert(error->path);
          }
          return WalkAction::Continue;
        };
      });
      std::sort(list.begin(), list.end(),
                [](const std::string& a, const std::string& b) { return path_order_less(a, b); });
    }
    for (size_t i = 0; i < list.size(); ++i) positions_.emplace(list[i], i);
    // One slot per file, allocated before the workers start. The vector is not resized during a
    // scan, so workers can fill different slots without a lock.
    kept_.assign(list.size(), std::nullopt);
    file_list_ = std::move(list);
  }
  const auto& files = *file_list_;
  if (files.empty()) return {};

  size_t threads = std::min<size_t>(usable_processors(), 16);
  threads = std::min(threads, files.size());
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> kept_total{kept_total_};
  std::mutex found_mutex;
  std::vector<size_t> found;
  std::vector<size_t> failed;
  std::exception_ptr failure;
  {
    std::vector<std::jthread> workers;
    for (size_t t = 0; t < threads; ++t) {
      // Each position is taken by one worker, which alone reads and fills kept_ there.
      workers.emplace_back([&] {
        std::vector<size_t> mine, unread;
        try {
          RegexScratch scratch(*regex);
          std::string decoded;
          for (size_t i = next.fetch_add(1); i < files.size(); i = next.fetch_add(1)) {
            std::optional<std::string> read;
            if (!kept_[i]) {
              bool read_failed = false;
              read = source_bytes(files[i], read_failed);
              if (read_failed) unread.push_back(i);
              if (!read) continue;
            }
            const std::string& bytes = read ? *read : *kept_[i];
            if (regex->find(scan_view(bytes, decoded), 0, scratch)) mine.push_back(i);
            if (read) {
              // The size is added first and taken back if it does not fit: with 255 MiB kept, a 2
              // MiB file would make 257 and is let go, while a 1 MiB file still fits. A file not
              // kept is only read again later. The match must come before this step, since `bytes`
              // may refer to the string moved away here.
              const uint64_t n = read->size();
              if (kept_total.fetch_add(n) + n <= kScanKeptBytes) kept_[i] = std::move(read);
              else kept_total.fetch_sub(n);
            }
          }
        } catch (...) {
          // Moving the counter to the end makes the other workers stop after their current file.
          // The exception is carried out by hand because one leaving a thread would end the
          // program.
          next.store(files.size());
          std::lock_guard lock(found_mutex);
          if (!failure) failure = std::current_exception();
        }
        std::lock_guard lock(found_mutex);
        found.insert(found.end(), mine.begin(), mine.end());
        failed.insert(failed.end(), unread.begin(), unread.end());
      });
    }
  }
  // The workers were joined at the end of the block above, so their results can be read without
  // the lock.
  kept_total_ = kept_total.load();
  for (size_t i : failed) unreadable_.insert(files[i]);
  if (failure) std::rethrow_exception(failure);
  // Workers finish in no fixed order; since the list is sorted by path, sorting the positions
  // restores path order.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  out.reserve(found.size());
  for (size_t i : found) out.push_back(files[i]);
  return out;
}

std::optional<std::string> LocalSource::read_text(const std::string& path) {
  std::optional<std::string> bytes;
  if (auto it = positions_.find(path); it != positions_.end() && kept_[it->second]) {
    // Copied, not moved, as later scans match the kept bytes again.
    bytes = *kept_[it->second];
  } else {
    bool failed = false;
    bytes = source_bytes(path, failed);
    if (failed) unreadable_.insert(path);
  }
  if (!bytes) return std::nullopt;
  auto read = classify_text_bytes(std::move(*bytes), kSourceMaxBytes, kSourceMaxLine);
  // A file the scan reported can still have no text here, for example one with a NUL byte or an
  // overlong line, so callers must expect none for a candidate.
  if (read.kind != TextKind::Text || !read.text) return std::nullopt;
  return std::move(read.text->text);
}

std::vector<std::string> LocalSource::unreadable() const {
  std::vector<std::string> out(unreadable_.begin(), unreadable_.end());
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return path_order_less(a, b); });
  return out;
}

std::optional<std::string> LocalSource::find_upward(const std::string& folder,
                                                    const std::string& name) {
  fs::path dir(folder);
  // Looks in at most 12 folders, the starting one included: from "/srv/app" it tries "/srv/app",
  // "/srv" and "/". The root is its own parent, which ends the loop. A folder that cannot be
  // checked counts as not having the file.
  for (int i = 0; i < 12 && !dir.empty(); ++i) {
    std::error_code ec;
    if (fs::is_regular_file(dir / name, ec)) return dir.string();
    fs::path up = dir.parent_path();
    if (up == dir) break;
    dir = up;
  }
  return std::nullopt;
}

std::string LocalSource::join(const std::string& base, const std::string& relative) const {
  // An absolute second path replaces the base, and ".." parts stay in the result as written.
  return (fs::path(base) / relative).string();
}

std::optional<std::string> LocalSource::parent(const std::string& path) const {
  if (path.empty()) return std::nullopt;
  fs::path p(path);
  if (!p.has_relative_path()) return std::nullopt;  // "/" itself
  // Without this trimming, the parent of "/srv/app/" would be "/srv/app" instead of "/srv". A bare
  // name such as "a.php" gives an empty string, not none.
  std::string s = path;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s).parent_path().string();
}

}  // namespace uvo::rename
