/*
 * Reads git's ignore files from disk and decides whether a path is ignored, re-included or not
 * mentioned. Parsing turns a file's text into rules in file order, and matching tries them from
 * the last to the first. Each folder becomes a level that holds its two rule sets and points to
 * its parent's level; a stack is a pointer to the deepest one, so stacks can share levels that no
 * longer change. A file that cannot be read counts as one without rules.
 */
#include "core/ignore/ignore.hpp"

#include <sys/stat.h>

#include <optional>

#include "platform/file_io.hpp"

namespace uvo {
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxIgnoreFileBytes = 16ull << 20;
// In git's patterns "*" stops at "/", a backslash escapes the next character, and braces are
// ordinary characters.
constexpr GlobOptions kGitGlobOptions{
    .literal_separator = true, .backslash_escape = true, .alternatives = false};

// Trailing spaces go unless escaped with "\".
std::string_view trim_trailing_spaces(std::string_view line) {
  size_t end = line.size();
  while (end > 0 && line[end - 1] == ' ') {
    size_t slashes = 0;
    for (size_t k = end - 1; k > 0 && line[k - 1] == '\\'; --k) ++slashes;
    if (slashes % 2 == 1) break;  // "\ " keeps this space and the ones before it
    --end;
  }
  return line.substr(0, end);
}

IgnoreRules rules_from_file(const fs::path& file) {
  auto text = read_regular_file(file, kMaxIgnoreFileBytes);
  if (!text) return {};
  return IgnoreRules::parse(*text);
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

constexpr uint64_t kMaxGitLinkBytes = 64 << 10;

// The first line of a small file, without its line end and trailing blanks.
std::optional<std::string> first_line(const fs::path& file) {
  auto text = read_regular_file(file, kMaxGitLinkBytes);
  if (!text) return std::nullopt;
  // Without a line end find gives npos, and substr then takes the whole text.
  std::string line = text->substr(0, text->find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.pop_back();
  return line;
}

// The folder whose info/exclude git reads for the work tree with `dot_git` at its top: the
// repository's common folder. A ".git" file (linked work trees, submodules) names the git
// folder with "gitdir: "; a "commondir" file in the git folder leads on to the common one.
std::optional<fs::path> exclude_folder(const fs::path& dot_git) {
  // One look per folder walked: most folders have no ".git" at all.
  struct stat st {};
  if (::stat(dot_git.c_str(), &st) != 0) return std::nullopt;
  fs::path git_dir;
  if (S_ISDIR(st.st_mode)) {
    git_dir = dot_git;
  } else {
    auto line = first_line(dot_git);
    if (!line || !line->starts_with("gitdir: ")) return std::nullopt;
    fs::path target = line->substr(8);
    if (target.empty()) return std::nullopt;
    // A relative target counts from the folder that holds the ".git" file, not from the process's
    // working directory.
    git_dir = target.is_absolute() ? target : dot_git.parent_path() / target;
    if (!is_folder(git_dir)) return std::nullopt;
  }
  // An ordinary repository has no "commondir", and then its git folder is the answer. In a linked
  // work tree the file usually says "../..", which leads from .git/worktrees/name back to .git. A
  // target that is no folder also falls back to the git folder.
  if (auto common = first_line(git_dir / "commondir"); common && !common->empty()) {
    fs::path target = *common;
    fs::path common_dir = target.is_absolute() ? target : git_dir / target;
    if (is_folder(common_dir)) return common_dir;
  }
  return git_dir;
}

}  // namespace

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules out;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == text.npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    // Trimming comes before the tests for "/", so "build/ " is still a folder rule. A line of
    // spaces ends up empty and is dropped below.
    line = trim_trailing_spaces(line);
    Rule rule{};
    if (line.starts_with('!')) {
      rule.negated = true;
      line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
      rule.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    // This has to stand between the two slash removals. "build/" has lost its slash by now and
    // matches by name at any depth, while "/anchored.txt" still has its own and stays tied to the
    // file's folder.
    rule.basename = line.find('/') == line.npos;
    if (line.starts_with('/')) line.remove_prefix(1);
    auto glob = Glob::compile(line, kGitGlobOptions);
    if (!glob) continue;  // git ignores a pattern it cannot use
    rule.glob = std::move(*glob);
    out.rules_.push_back(std::move(rule));
  }
  return out;
}

IgnoreMatch IgnoreRules::match(std::string_view relative, bool is_dir) const {
  std::string_view name = relative;
  if (size_t slash = relative.rfind('/'); slash != relative.npos) name = relative.substr(slash + 1);
  // Going backwards, the first rule that fits is the last one in the file, and that one decides.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (it->glob.matches(it->basename ? name : relative))
      return it->negated ? IgnoreMatch::Included : IgnoreMatch::Ignored;
  }
  return IgnoreMatch::None;
}

std::shared_ptr<const IgnoreStack::Level> IgnoreStack::make_level(
    std::shared_ptr<const Level> parent, std::string dir) {
  auto level = std::make_shared<Level>();
  fs::path folder = dir.empty() ? fs::path("/") : fs::path(dir);
  level->gitignore = rules_from_file(folder / kIgnoreFileName);
  if (auto git = exclude_folder(folder / ".git"))
    level->exclude = rules_from_file(*git / "info" / kExcludeFileName);
  // The parent is read here, so this line must come before parent is moved away.
  level->any = (parent && parent->any) || !level->gitignore.empty() || !level->exclude.empty();
  level->parent = std::move(parent);
  level->dir = std::move(dir);
  return level;
}

IgnoreStack IgnoreStack::for_folder(const fs::path& folder) {
  std::vector<std::string> chain;
  std::string text = folder.lexically_normal().native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // A relative path gives an empty stack, which answers None to everything.
  if (text.empty() || text[0] != '/') return {};
  for (std::string at = text;;) {
    chain.push_back(at == "/" ? std::string() : at);
    if (at == "/") break;
    size_t slash = at.rfind('/');
    at = slash == 0 ? std::string("/") : at.substr(0, slash);
  }
  IgnoreStack stack;
  // The chain runs from the folder up to the root, for "/a/b" as "/a/b", "/a", "". It is built in
  // reverse because each level needs its finished parent.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    stack.top_ = make_level(stack.top_, std::move(*it));
  return stack;
}

IgnoreStack IgnoreStack::descend(const fs::path& child) const {
  IgnoreStack stack;
  std::string text = child.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  stack.top_ = make_level(top_, text == "/" ? std::string() : std::move(text));
  return stack;
}

// Only the entry itself is judged: with the rule "build/", the file "build/x.c" gives None. A
// caller has to stop at an ignored folder.
IgnoreMatch IgnoreStack::match(std::string_view path, bool is_dir) const {
  if (!top_ || !top_->any) return IgnoreMatch::None;
  auto relative_to = [&](const Level& level) -> std::string_view {
    // The length test comes first and keeps the index below in range. The "/" test keeps "/ab/c"
    // from counting as inside "/a".
    if (path.size() <= level.dir.size() + 1 || !path.starts_with(level.dir) ||
        path[level.dir.size()] != '/')
      return {};
    return path.substr(level.dir.size() + 1);
  };
  // Every ".gitignore" outranks every "info/exclude"; deeper outranks shallower in each kind.
  for (const Level* level = top_.get(); level; level = level->parent.get()) {
    if (level->gitignore.empty()) continue;
    auto rel = relative_to(*level);
    if (rel.empty()) continue;
    if (auto m = level->gitignore.match(rel, is_dir); m != IgnoreMatch::None) return m;
  }
  for (const Level* level = top_.get(); level; level = level->parent.get()) {
    if (level->exclude.empty()) continue;
    auto rel = relative_to(*level);
    if (rel.empty()) continue;
    if (auto m = level->exclude.match(rel, is_dir); m != IgnoreMatch::None) return m;
  }
  return IgnoreMatch::None;
}

}  // namespace uvo
