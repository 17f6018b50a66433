#pragma once
// The project's path filters and the file patterns of analysis rules and convention sets.
// Every pattern here is compiled with kProjectGlobOptions: case-sensitive, "*" and "?" cross
// "/", "\" an ordinary character. Candidate paths are never rewritten: on Linux "\" is a
// character of file names.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/analysis/detect.hpp"
#include "core/glob/glob.hpp"

namespace uvo {

// The front end's file filters (called FilterOptions by the tree listing); all four required.
struct ProjectFilters {
  std::vector<std::string> folder_excludes;
  std::vector<std::string> file_excludes;
  bool show_hidden = false;
  bool use_gitignore = false;

  static std::expected<ProjectFilters, std::string> read(const nlohmann::ordered_json& value);
};
using FilterOptions = ProjectFilters;

// The compiled filters; patterns that do not compile are left out.
struct PathFilter {
  GlobSet folder_excludes;
  GlobSet file_excludes;
  bool show_hidden = false;
  bool use_gitignore = false;

  static PathFilter from(const ProjectFilters& filters);
};

// True when an entry of this name must be left out: a folder is tested against the folder
// patterns, anything else against the file patterns; only the bare name is ever tested.
bool path_filter_excludes(const PathFilter& filter, std::string_view name, bool is_dir);

// A file named by an analysis rule; needs_content when the rule reads its text.
struct PathPattern {
  std::string pattern;
  bool needs_content = false;
  bool operator==(const PathPattern&) const = default;
};

// A glob when the text holds one of "[", "{", "?", "*"; otherwise a literal path.
bool is_glob_pattern(std::string_view pattern);

// Every file the rule names, in rule order (files, json, regex, any..., unless), duplicates kept.
std::vector<PathPattern> detect_path_patterns(const Detect& rule);
// The literal paths, sorted by bytes, without duplicates.
std::vector<std::string> literal_path_patterns(const Detect& rule);
// The glob patterns once each (needs_content if any occurrence needs it), sorted by bytes.
std::vector<PathPattern> glob_path_patterns(const Detect& rule);
// Appends the pattern to globs (and content_globs when it needs content) or to literals.
void route_path_pattern(const std::string& pattern, bool needs_content,
                        std::vector<std::string>& literals, std::vector<std::string>& globs,
                        std::vector<std::string>& content_globs);

// The file globs of a convention set: "\" becomes "/", and a pattern not starting with "**/"
// or "/" matches at any depth. No patterns: no set (no restriction). The first pattern that
// does not compile fails with "<rewritten pattern>: <error>".
std::expected<std::optional<GlobSet>, std::string> build_path_globs(
    const std::vector<std::string>& patterns);

}  // namespace uvo
