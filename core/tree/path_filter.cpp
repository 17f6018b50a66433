/*
 * Turns filter settings and rule patterns into things that can be matched. Settings are read from
 * JSON into ProjectFilters, compiled by PathFilter::from, and then asked about one bare name at a
 * time. Separately, the patterns of a Detect rule are flattened by collect, and the functions
 * built on it split them into literals and globs. Nothing here reads the disk or keeps state
 * between calls.
 */
#include "core/tree/path_filter.hpp"

#include <algorithm>
#include <map>

#include "core/json/read.hpp"
#include "core/json/record.hpp"
#include "core/tree/project_filters.hpp"
#include "platform/utf8.hpp"

namespace uvo {

namespace {

// Shared by both readers, which differ in the accepted JSON shape and the name they pass for
// messages. Keep the order of the calls: the array form carries the four values by position. The
// result or the error comes out of finish.
template <class Fields>
std::expected<ProjectFilters, std::string> read_filter_fields(Fields fields) {
  ProjectFilters f;
  fields.required("folderExcludes", f.folder_excludes)
      .required("fileExcludes", f.file_excludes)
      .required("showHidden", f.show_hidden)
      .required("useGitignore", f.use_gitignore);
  return fields.finish(std::move(f));
}

}  // namespace

std::expected<ProjectFilters, std::string> ProjectFilters::read(const Json& value) {
  return read_filter_fields(JsonFields(value, "struct FilterOptions"));
}

std::expected<ProjectFilters, std::string> read_project_filters(const Json& value) {
  return read_filter_fields(JsonRecord(value, "struct ProjectFilters", JsonArrayForm{4, 4}));
}

PathFilter PathFilter::from(const ProjectFilters& filters) {
  return PathFilter{build_glob_set(filters.folder_excludes), build_glob_set(filters.file_excludes),
                    filters.show_hidden, filters.use_gitignore};
}

bool path_filter_excludes(const PathFilter& filter, std::string_view name, bool is_dir) {
  const GlobSet& set = is_dir ? filter.folder_excludes : filter.file_excludes;
  // With no patterns of this kind the answer is known, and the UTF-8 check is skipped for every
  // entry of the folder.
  if (set.empty()) return false;
  if (is_valid_utf8(name)) return set.matches(name);
  // A name that is not valid UTF-8 is matched through a converted copy; the caller's bytes stay as
  // they are.
  return set.matches(utf8_lossy(name));
}

bool is_glob_pattern(std::string_view pattern) {
  return pattern.find_first_of("[{?*") != std::string_view::npos;
}

namespace {

// Walks the rule depth first. Patterns under unless are gathered too, since judging the rule means
// looking at those files as well.
void collect(const Detect& rule, std::vector<PathPattern>& out) {
  for (const auto& f : rule.files) out.push_back({f, false});
  for (const auto& j : rule.json) out.push_back({j.file, true});
  for (const auto& r : rule.regex) out.push_back({r.file, true});
  for (const auto& sub : rule.any) collect(sub, out);
  if (rule.unless) collect(*rule.unless, out);
}

}  // namespace

std::vector<PathPattern> detect_path_patterns(const Detect& rule) {
  std::vector<PathPattern> out;
  collect(rule, out);
  return out;
}

std::vector<std::string> literal_path_patterns(const Detect& rule) {
  std::vector<std::string> out;
  for (auto& p : detect_path_patterns(rule))
    if (!is_glob_pattern(p.pattern)) out.push_back(std::move(p.pattern));
  std::sort(out.begin(), out.end());
  // unique removes only adjacent duplicates, so it depends on the sort just before it.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<PathPattern> glob_path_patterns(const Detect& rule) {
  std::map<std::string, bool> merged;  // std::string orders by bytes
  for (auto& p : detect_path_patterns(rule))
    if (is_glob_pattern(p.pattern)) merged[p.pattern] |= p.needs_content;
  std::vector<PathPattern> out;
  for (auto& [pattern, needs] : merged) out.push_back({pattern, needs});
  return out;
}

// A literal drops its needs_content flag, as no separate list of literals to read is kept. A
// content glob lands in both glob lists, so globs stays complete.
void route_path_pattern(const std::string& pattern, bool needs_content,
                        std::vector<std::string>& literals, std::vector<std::string>& globs,
                        std::vector<std::string>& content_globs) {
  if (!is_glob_pattern(pattern)) {
    literals.push_back(pattern);
    return;
  }
  globs.push_back(pattern);
  if (needs_content) content_globs.push_back(pattern);
}

std::expected<std::optional<GlobSet>, std::string> build_path_globs(
    const std::vector<std::string>& patterns) {
  if (patterns.empty()) return std::optional<GlobSet>();
  std::vector<Glob> globs;
  for (const auto& p : patterns) {
    std::string rewritten = p;
    std::replace(rewritten.begin(), rewritten.end(), '\\', '/');
    if (!rewritten.starts_with("**/") && !rewritten.starts_with("/")) rewritten.insert(0, "**/");
    auto g = Glob::compile(rewritten);
    // Unlike PathFilter::from, which leaves out patterns that do not compile, one bad pattern
    // fails the whole set.
    if (!g) return std::unexpected(rewritten + ": " + g.error());
    globs.push_back(std::move(*g));
  }
  return std::optional<GlobSet>(GlobSet(std::move(globs)));
}

}  // namespace uvo
