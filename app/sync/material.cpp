/*
 * Maps the groups a user picks to record kinds, tells settings bound to one computer from synced
 * ones, and reads synced files. Missing or unusable input comes back as an empty optional or a
 * shorter list, so callers get no reason for it. No changing state is shared between calls except
 * what the caller passes in: a LineSource keeps its own position, and next_unlisted_line moves it
 * on, so repeated calls with one source go through its text once.
 */
#include "app/sync/material.hpp"

#include "platform/file_io.hpp"
#include "platform/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/json/parse.hpp"
#include "core/jsonc/jsonc.hpp"
#include "core/sync/records.hpp"
#include "platform/utf8.hpp"

namespace uvo::sync {

namespace fs = std::filesystem;

namespace {

struct Group {
  const char* name;
  std::vector<const char*> kinds;
};

// Built once, at the first call. The order of rows, and of kinds within a row, is the order
// group_kinds returns.
const std::vector<Group>& groups_table() {
  static const std::vector<Group> table = {
      {"servers", {"connection", "host", "keyplace"}},
      {"keys", {"key"}},
      {"secrets", {"secret"}},
      {"settings", {"setting", "keybindings"}},
      {"themes", {"theme"}},
      {"batches", {"batch"}},
  };
  return table;
}

constexpr std::string_view kDeviceSettings[] = {"proxy",        "node_path",          "font_face",
                                                "batch_folder", "packages_source",    "terminal_profile",
                                                "terminal_font_face", "large_file_budget_mb", "terminal_custom_profiles"};

}  // namespace

std::vector<std::string> group_kinds(const std::vector<std::string>& groups) {
  std::vector<std::string> kinds;
  for (const auto& row : groups_table()) {
    // The loop runs over the table and not over the request, so repeated and unknown names change
    // nothing: {"themes", "servers", "themes"} gives connection, host, keyplace, theme.
    if (std::find(groups.begin(), groups.end(), row.name) == groups.end()) continue;
    for (const char* kind : row.kinds) kinds.emplace_back(kind);
  }
  return kinds;
}

bool is_device_setting(std::string_view name) {
  for (auto listed : kDeviceSettings)
    if (name == listed) return true;
  // The bare prefix counts too, but "associations" without the underscore does not. Names are
  // compared by exact bytes, case included.
  return name.starts_with("associations_");
}

std::optional<nlohmann::json> read_jsonc_file(const fs::path& path) {
  std::error_code ec;
  // Folders and missing files end here; the error_code overload keeps a failed lookup from
  // throwing.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  std::string bytes = std::move(text).str();
  if (!is_valid_utf8(bytes)) return std::nullopt;
  auto parsed = parse_json_unordered(jsonc_to_json(bytes));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> read_utf8_file(const fs::path& path) {
  auto text = read_regular_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::string empty_settings_text() { return "{\n}\n"; }

namespace {

// A folder's files take its place in the listing. Folders already walked are known by identity,
// so a link that leads back up never walks without end; the path length bounds the depth.
void walk(const fs::path& dir, std::vector<fs::path>& out, std::set<std::pair<uintmax_t, uintmax_t>>& walked) {
  struct stat st {};
  // stat follows links, so a linked folder has the identity of its target. The emplace both checks
  // and records that identity before anything is listed; a folder reachable by two paths is
  // therefore listed once, under the path met first.
  if (::stat(dir.c_str(), &st) != 0 || !walked.emplace(st.st_dev, st.st_ino).second) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error in mid-listing ends this folder only; the paths found so far stay in the result.
    if (ec) break;
    std::error_code info;
    if (fs::is_directory(it->path(), info)) walk(it->path(), out, walked);
    else out.push_back(it->path());
  }
}

}  // namespace

std::vector<fs::path> list_files_recursive(const fs::path& folder) {
  std::vector<fs::path> out;
  std::set<std::pair<uintmax_t, uintmax_t>> walked;
  walk(folder, out, walked);
  return out;
}

// The returned view points into `text`, whose storage must outlive it. A line feed at the very end
// opens no further line: "a\n" gives "a" and then nothing, while "a\n\nb" gives "a", "" and "b".
std::optional<std::string_view> LineSource::next() {
  if (at >= text.size()) return std::nullopt;
  size_t end = text.find('\n', at);
  std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
  at = end == std::string_view::npos ? text.size() : end + 1;
  // A carriage return at the end of the text, with no line feed after it, stays part of the line.
  if (!line.empty() && line.back() == '\r' && end != std::string_view::npos) line.remove_suffix(1);
  return line;
}

std::string trim_unicode_space(std::string_view text) {
  auto is_space_at = [&](int32_t i, int32_t& next) {
    UChar32 c;
    next = i;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), next, static_cast<int32_t>(text.size()), c);
    // ICU sets c negative for an ill-formed sequence, which ends the trimming there, so broken
    // bytes are kept: " \xff " becomes "\xff".
    return c >= 0 && u_isUWhiteSpace(c);
  };
  int32_t start = 0, next = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (start < n && is_space_at(start, next)) start = next;
  int32_t end = n;
  while (end > start) {
    int32_t prev = end;
    UChar32 c;
    // Steps back one whole code point, never before `start`. `end` takes the new position only
    // once that code point proved to be white space.
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), start, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return std::string(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

std::optional<std::string> next_unlisted_line(LineSource& lines, const std::set<std::string>& hashes) {
  while (auto line = lines.next())
    if (!hashes.contains(record_hash(trim_unicode_space(*line)))) return std::string(*line);
  return std::nullopt;
}

}  // namespace uvo::sync
