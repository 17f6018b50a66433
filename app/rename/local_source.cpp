#include "app/rename/local_source.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/files/text_file.hpp"
#include "core/regex/regex.hpp"
#include "core/text/text_codec.hpp"
#include "core/walk/walk.hpp"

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
  if (roots == roots_) return;
  roots_ = std::move(roots);
  file_list_.reset();
}

namespace {

// The bytes a scan matches: UTF-16 files transcoded, a UTF-8 mark skipped. None: unreadable.
std::optional<std::string> scan_bytes(const std::string& path) {
  auto read = read_text_bytes(path, kSourceMaxBytes, UINT64_MAX);
  if (!read || read->kind == TextKind::Large) return std::nullopt;
  std::string& b = read->bytes;
  if (b.size() >= 2 && ((b[0] == '\xFF' && b[1] == '\xFE') || (b[0] == '\xFE' && b[1] == '\xFF')))
    return decode_file_text(std::move(b)).text;
  if (b.starts_with("\xEF\xBB\xBF")) b.erase(0, 3);
  return std::move(b);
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
      walk_project_files(roots_, walk).run([&] {
        return [&](const WalkItem& item) {
          if (auto* e = std::get_if<WalkEntry>(&item); e && e->type == EntryType::File) {
            std::lock_guard lock(mutex);
            list.push_back(e->path);
          }
          return WalkAction::Continue;
        };
      });
      std::sort(list.begin(), list.end(),
                [](const std::string& a, const std::string& b) { return path_order_less(a, b); });
    }
    file_list_ = std::move(list);
  }
  const auto& files = *file_list_;
  if (files.empty()) return {};

  size_t threads = std::thread::hardware_concurrency();
  threads = threads == 0 ? 4 : std::min<size_t>(threads, 16);
  threads = std::min(threads, files.size());
  std::atomic<size_t> next{0};
  std::mutex found_mutex;
  std::vector<size_t> found;
  {
    std::vector<std::jthread> workers;
    for (size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        RegexScratch scratch(*regex);
        std::vector<size_t> mine;
        for (size_t i = next.fetch_add(1); i < files.size(); i = next.fetch_add(1)) {
          auto bytes = scan_bytes(files[i]);
          if (bytes && regex->find(*bytes, 0, scratch)) mine.push_back(i);
        }
        std::lock_guard lock(found_mutex);
        found.insert(found.end(), mine.begin(), mine.end());
      });
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  out.reserve(found.size());
  for (size_t i : found) out.push_back(files[i]);
  return out;
}

std::optional<std::string> LocalSource::read_text(const std::string& path) {
  auto read = read_text_file(path, kSourceMaxBytes, kSourceMaxLine);
  if (!read || read->kind != TextKind::Text || !read->text) return std::nullopt;
  return std::move(read->text->text);
}

std::optional<std::string> LocalSource::find_upward(const std::string& folder,
                                                    const std::string& name) {
  fs::path dir(folder);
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
  return (fs::path(base) / relative).string();
}

std::optional<std::string> LocalSource::parent(const std::string& path) const {
  if (path.empty()) return std::nullopt;
  fs::path p(path);
  if (!p.has_relative_path()) return std::nullopt;  // "/" itself
  std::string s = path;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s).parent_path().string();
}

}  // namespace uvo::rename
