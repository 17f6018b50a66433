// Pattern compilation, glob sets and file selection of the rule engine.

#include <algorithm>

#include "core/analysis/engine.hpp"

namespace uvo {
namespace {

// Include, exclude and single-file patterns all go through rule_glob_set, so they share this one
// dialect.
constexpr GlobOptions kRuleGlobOptions{.literal_separator = true, .backslash_escape = false,
                                       .alternatives = true};

// Overwrites the caller's size limit with the rule engine's own. A failure of size is recognised
// by the start of its message, so these prefixes must follow the wording used by the regex engine;
// any other error passes through unchanged.
std::expected<Regex, std::string> compile_with(std::string_view pattern, RegexOptions options) {
  options.limits.compiled_bytes = kRulePatternBytes;
  auto compiled = Regex::compile(pattern, options);
  // The engine's own ceiling on a compiled program lies below the limit; both are the one
  // failure of a program too large.
  if (!compiled && (compiled.error().starts_with("the compiled pattern is larger") ||
                    compiled.error().starts_with("regular expression is too large")))
    return std::unexpected("Compiled regex exceeds size limit of " +
                           std::to_string(kRulePatternBytes) + " bytes.");
  return compiled;
}

}  // namespace

// Compiles a rule's pattern once per context. Failures are stored too, so a bad pattern is not
// compiled again and gives the same error each time.
std::expected<Regex, std::string> RunContext::compile(std::string_view pattern,
                                                      std::string_view flags) {
  // The key holds the flags as written: "is" and "si" compile alike but take two entries.
  auto key = std::make_pair(std::string(pattern), std::string(flags));
  if (auto it = patterns_.find(key); it != patterns_.end()) return it->second;
  RegexOptions options;
  options.multiline = true;
  // Only "i" and "s" have an effect here; other letters are ignored, and multiline is on whatever
  // the flags say.
  options.caseless = flags.find('i') != std::string_view::npos;
  options.dot_all = flags.find('s') != std::string_view::npos;
  auto compiled = compile_with(pattern, options);
  patterns_.emplace(std::move(key), compiled);
  return compiled;
}

EnclosingIndex& RunContext::enclosing(const Regex& pattern, std::string_view pattern_text,
                                      std::string_view flags, std::string_view text) {
  // The text is identified by address and length, not by content, which spares hashing or
  // comparing large files. Texts given here must therefore stay in place and unchanged while this
  // context is in use.
  auto key = std::make_tuple(text.data(), text.size(), std::string(pattern_text), std::string(flags));
  auto it = enclosing_.find(key);
  if (it == enclosing_.end()) it = enclosing_.emplace(std::move(key), enclosing_index(pattern, text)).first;
  return it->second;
}

// Unlike RunContext::compile this sets no flags, not even multiline, and caches nothing; the size
// limit is the same.
std::expected<Regex, std::string> compile_plain_regex(std::string_view pattern) {
  return compile_with(pattern, RegexOptions{});
}

// One bad pattern fails the whole set, and the error names that pattern.
std::expected<GlobSet, std::string> rule_glob_set(const std::vector<std::string>& patterns) {
  std::vector<Glob> globs;
  globs.reserve(patterns.size());
  for (const auto& p : patterns) {
    // An empty alternative ("{a,}") is refused, as the dialect has none.
    auto glob = Glob::compile(p, kRuleGlobOptions);
    if (!glob) return std::unexpected("error parsing glob '" + p + "': " + glob.error());
    globs.push_back(std::move(*glob));
  }
  return GlobSet(std::move(globs));
}

// A file is taken when an include pattern matches it and no exclude pattern does. The paths keep
// the order in which `files` is iterated.
std::expected<std::vector<std::string>, std::string> select_files(
    const ProjectFiles& files, const std::vector<std::string>& include,
    const std::vector<std::string>& exclude) {
  auto in = rule_glob_set(include);
  if (!in) return std::unexpected(in.error());
  auto out = rule_glob_set(exclude);
  if (!out) return std::unexpected(out.error());
  std::vector<std::string> paths;
  for (const auto& [path, content] : files)
    if (in->matches(path) && !out->matches(path)) paths.push_back(path);
  return paths;
}

void sort_rows_by_name(std::vector<SectionItem>& rows) {
  // The lowered names are computed once per row rather than in each comparison. Every key carries
  // its row's index, so the rows themselves move only once, after the sort; equal names keep their
  // former order.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(rows.size());
  for (size_t k = 0; k < rows.size(); ++k) keys.emplace_back(lower_text(rows[k].name), k);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SectionItem> sorted;
  sorted.reserve(rows.size());
  for (const auto& [key, index] : keys) sorted.push_back(std::move(rows[index]));
  rows = std::move(sorted);
}

namespace {
bool has_glob_char(std::string_view text) {
  return text.find_first_of("*?[{") != std::string_view::npos;
}
}  // namespace

// Text without glob characters is looked up directly as a path. A glob that does not compile
// matches nothing and is not reported.
std::vector<std::string> matching_files(const ProjectFiles& files, std::string_view pattern) {
  if (!has_glob_char(pattern)) {
    if (files.contains(std::string(pattern))) return {std::string(pattern)};
    return {};
  }
  auto set = rule_glob_set({std::string(pattern)});
  if (!set) return {};
  std::vector<std::string> out;
  for (const auto& [path, content] : files)
    if (set->matches(path)) out.push_back(path);
  return out;
}

// Gives the same answer as asking whether matching_files is empty, but stops at the first match
// and builds no list.
bool project_file_exists(const ProjectFiles& files, std::string_view pattern) {
  if (!has_glob_char(pattern)) return files.contains(std::string(pattern));
  auto set = rule_glob_set({std::string(pattern)});
  if (!set) return false;
  return std::any_of(files.begin(), files.end(),
                     [&](const auto& entry) { return set->matches(entry.first); });
}

}  // namespace uvo
