/*
 * Builds scan results from disk with two independent depth-first walks. scan_project_files
 * resolves the named files first, then runs a new GlobWalk for each usable pattern and merges its
 * matches, so an entry already in the map wins over a later glob. Folders that cannot be opened
 * add nothing and raise no error.
 */
#include "core/scan/local_scan.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/glob/glob.hpp"
#include "platform/utf8.hpp"

namespace uvo::scan {
namespace fs = std::filesystem;
namespace {

constexpr uint64_t kNamedLimit = 8'388'608;
constexpr uint64_t kGlobReadLimit = 1'048'576;
constexpr size_t kMaxEntries = 2'000;
constexpr size_t kMaxMatches = 100;

std::optional<std::string> read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return utf8_lossy(s.str());
}

// State for one pattern: the limits count across its whole recursion but start afresh for the next
// glob. `stop` unwinds every level once one is reached.
struct GlobWalk {
  const Glob& glob;
  size_t entries = 0;
  bool stop = false;
  std::vector<std::pair<std::string, uint64_t>> matches;

  void walk(const fs::path& folder, const std::string& prefix, uint32_t depth) {
    if (depth == 0 || stop) return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      // Links, pruned folders and files that do not match count as entries too. The match limit is
      // tested on the next entry, so exactly 100 matches with nothing after them leave `stop`
      // false.
      if (++entries > kMaxEntries || matches.size() >= kMaxMatches) {
        stop = true;
        return;
      }
      std::string name = it->path().filename().string();
      std::string rel = prefix + name;
      std::error_code e2;
      if (it->is_symlink(e2)) continue;
      if (it->is_directory(e2)) {
        if (!is_pruned_folder(name)) walk(it->path(), rel + "/", depth - 1);
        if (stop) return;
      } else if (it->is_regular_file(e2) && glob.matches(rel)) {
        matches.emplace_back(rel, it->file_size(e2));
      }
    }
  }
};

}  // namespace

ScannedFiles scan_project_files(const fs::path& folder, const ScanRequest& request) {
  ScannedFiles out;
  for (const auto& name : request.files) {
    // An absolute name would replace the folder in `folder / name`.
    if (!stays_below(name)) continue;
    fs::path p = folder / name;
    std::error_code ec;
    // status follows links, so a named link to a regular file is read, unlike links met in a walk.
    auto st = fs::status(p, ec);
    if (ec || !fs::exists(st)) continue;
    // A failed file_size returns the largest value, so it also ends up here as present without
    // text.
    if (!fs::is_regular_file(st) || fs::file_size(p, ec) > kNamedLimit || ec) {
      out.files[name] = std::nullopt;
      continue;
    }
    out.files[name] = read_whole(p);
  }
  for (const auto& g : request.globs) {
    if (!stays_below(g.pattern)) continue;
    auto glob = Glob::compile(g.pattern);
    if (!glob) continue;
    GlobRoot root = glob_root(g.pattern);
    GlobWalk walk{*glob};
    if (root.base == ".") walk.walk(folder, "", root.depth);
    else walk.walk(folder / root.base, root.base + "/", root.depth);
    for (const auto& [rel, size] : walk.matches) {
      if (out.files.contains(rel)) continue;
      if (g.read && size <= kGlobReadLimit) out.files[rel] = read_whole(folder / rel);
      else out.files[rel] = std::nullopt;
    }
    if (walk.stop) out.truncated = true;
  }
  return out;
}

void walk_source_tree(const fs::path& folder, const std::string& prefix, uint32_t depth,
                      std::vector<SourceEntry>& out, bool& truncated) {
  if (depth == 0) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Entries the caller already had in `out` count towards the limit. After a nested call stops,
    // this test ends the outer loops as well.
    if (out.size() >= kMaxSourceEntries) {
      truncated = true;
      return;
    }
    std::string name = it->path().filename().string();
    std::error_code e2;
    if (it->is_symlink(e2)) continue;
    if (it->is_directory(e2)) {
      if (!is_pruned_folder(name)) walk_source_tree(it->path(), prefix + name + "/", depth - 1, out, truncated);
    } else if (it->is_regular_file(e2)) {
      out.push_back({prefix + name, it->file_size(e2)});
    }
  }
}

}  // namespace uvo::scan
