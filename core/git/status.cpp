/*
 * Turns the text git prints into a GitStatus, fetches a file's text at HEAD, and searches folders
 * for repositories. git_status first checks whether the folder itself holds a repository's data;
 * otherwise it runs git at the top of the work tree and hands the output to parse_git_status,
 * which passes the "## " header to parse_branch and makes file entries of the rest.
 * git_repositories joins the repository around a folder with those found below it. No state is
 * kept between calls.
 */
#include "core/git/status.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "core/git/git.hpp"
#include "core/json/read.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace {

// Compared with the whole folder name, case-sensitively: "build" is skipped but "builds" is
// entered. A skipped folder is not reported either, even when it is a repository itself.
constexpr std::array<std::string_view, 12> kNeverEntered = {
    "out",    "dist",    "venv",      "build",       "vendor",       "target",
    "public", "storage", "bootstrap", "__pycache__", "node_modules", "bower_components"};

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string join(const std::string& folder, std::string_view name) {
  if (!folder.empty() && folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

// The whole trimmed text must be a number that fits 32 bits; otherwise the result is 0. "+3" gives
// 3, while "3x", "" and "4294967296" give 0.
uint32_t read_count(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

// For "main...origin/main [ahead 2, behind 1]" this sets branch "main", upstream "origin/main",
// ahead 2 and behind 1.
void parse_branch(GitStatus& status, std::string_view rest) {
  constexpr std::string_view unborn = "No commits yet on ";
  if (rest.starts_with(unborn)) rest.remove_prefix(unborn.size());
  std::string_view head = rest, track;
  // Git allows no space, "[" or ".." in a ref name, so neither " [" nor "..." can be part of a
  // branch name.
  if (size_t bracket = rest.find(" ["); bracket != std::string_view::npos) {
    head = rest.substr(0, bracket);
    track = rest.substr(bracket + 2);
    while (!track.empty() && track.back() == ']') track.remove_suffix(1);
  }
  std::string_view local = head;
  status.upstream.reset();
  if (size_t dots = head.find("..."); dots != std::string_view::npos) {
    local = head.substr(0, dots);
    std::string_view upstream = trim(head.substr(dots + 3));
    if (!upstream.empty()) status.upstream = std::string(upstream);
  }
  // Cutting at the first space turns the detached form "HEAD (no branch)" into "HEAD".
  status.branch = std::string(local.substr(0, local.find(' ')));
  // An item that is neither "ahead " nor "behind ", such as "gone", leaves both counts as they
  // were.
  while (!track.empty()) {
    size_t comma = track.find(", ");
    std::string_view item = track.substr(0, comma);
    if (item.starts_with("ahead ")) status.ahead = read_count(item.substr(6));
    if (item.starts_with("behind ")) status.behind = read_count(item.substr(7));
    if (comma == std::string_view::npos) break;
    track.remove_prefix(comma + 2);
  }
}

bool is_kind(const std::string& path, mode_t kind) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// lstat looks at the entry itself, so a symbolic link counts even when its target does not exist.
bool exists_no_follow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const GitStatus& s) {
  out = Json::object();
  out["top"] = s.top;
  // A missing branch or upstream is written as null, so the keys are present in every object.
  out["branch"] = s.branch ? Json(*s.branch) : Json(nullptr);
  Json files = Json::array();
  for (const auto& [path, code] : s.files) files.push_back(Json::array({path, code}));
  out["files"] = std::move(files);
  out["bare"] = s.bare;
  out["upstream"] = s.upstream ? Json(*s.upstream) : Json(nullptr);
  out["ahead"] = s.ahead;
  out["behind"] = s.behind;
}

bool is_git_dir(const std::string& folder) {
  return is_kind(join(folder, "HEAD"), S_IFREG) && is_kind(join(folder, "objects"), S_IFDIR) &&
         is_kind(join(folder, "refs"), S_IFDIR);
}

std::optional<std::string> git_toplevel(const std::string& folder) {
  auto out = git_command(folder, {"rev-parse", "--show-toplevel"});
  if (!out) return std::nullopt;
  std::string text = utf8_lossy(*out);
  std::string_view top = trim(text);
  if (top.empty()) return std::nullopt;
  return std::string(top);
}

GitStatus parse_git_status(std::string top, std::string_view output) {
  GitStatus status;
  status.top = std::move(top);
  std::vector<std::string_view> pieces;
  // Splits at NUL bytes and drops empty pieces. Output without a final NUL still yields its last
  // piece, because the end of the text then serves as the terminator.
  for (size_t start = 0; start < output.size();) {
    size_t nul = output.find('\0', start);
    if (nul == std::string_view::npos) nul = output.size();
    if (nul > start) pieces.push_back(output.substr(start, nul - start));
    start = nul + 1;
  }
  // An index loop, because a rename uses up two pieces: "R  new" followed by "old" gives one
  // entry, for "new".
  for (size_t k = 0; k < pieces.size(); ++k) {
    std::string_view piece = pieces[k];
    if (piece.size() < 3) continue;
    if (piece.starts_with("## ")) {
      parse_branch(status, utf8_lossy(piece.substr(3)));
      continue;
    }
    if (piece.size() == 3) continue;
    // Codes are two ASCII letters; any other bytes are decoded as they are, so nothing breaks.
    // The path keeps its bytes, so a name that is not UTF-8 still matches the file it names.
    std::string code = utf8_lossy(piece.substr(0, 2));
    std::string path(piece.substr(3));
    // A rename or copy (in the index or the work-tree column) is followed by its source path.
    if (piece[0] == 'R' || piece[0] == 'C' || piece[1] == 'R' || piece[1] == 'C') ++k;
    status.files.emplace_back(std::move(path), std::move(code));
  }
  return status;
}

std::optional<GitStatus> git_status(const std::string& dir) {
  if (is_git_dir(dir)) {
    auto out = git_command(dir, {"symbolic-ref", "--short", "HEAD"});
    if (!out) return std::nullopt;
    std::string text = utf8_lossy(*out);
    std::string_view branch = trim(text);
    GitStatus status;
    status.top = dir;
    if (!branch.empty()) status.branch = std::string(branch);
    status.bare = true;
    return status;
  }
  auto top = git_toplevel(dir);
  if (!top) return std::nullopt;
  // With -z, paths arrive unquoted and end in NUL, which is what the parser splits on. Untracked
  // files are listed one by one instead of as their folder.
  auto out = git_command(*top, {"status", "--porcelain=v1", "-z", "-b", "--untracked-files=all",
                                "--ignored=matching"});
  if (!out) return std::nullopt;
  return parse_git_status(*top, *out);
}

// Git runs in the file's own folder and "HEAD:./name" is resolved from there, so the top of the
// work tree need not be known.
std::optional<std::string> git_head_text(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  // For "/file" the slash is at 0, and cutting there would leave an empty folder name.
  std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // The name and the committed text keep their bytes: git finds a name that is not UTF-8 only as
  // it is, and the gutter compares the text with the file's own bytes.
  auto out = git_command(folder, {"show", "--no-textconv", "HEAD:./" + name});
  if (!out) return std::nullopt;
  return std::move(*out);
}

// Appends to found and looks at most depth levels below folder; a depth of 1 checks only the
// direct subfolders. Symbolic links are not followed, so a link back to a parent cannot cause a
// loop. A folder that cannot be opened adds nothing.
void find_git_repositories(const std::string& folder, int depth, std::vector<std::string>& found) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, &::closedir);
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name.starts_with(".")) continue;  // also "." and ".."
    bool is_dir = entry->d_type == DT_DIR;
    // Some file systems do not report the entry type, so it has to be asked for separately.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::lstat(join(folder, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) names.push_back(std::move(name));
  }
  // Closed before descending, so the recursion holds no directory handle open per level.
  closer.reset();
  for (const std::string& name : names) {
    std::string text = utf8_lossy(name);
    bool excluded = false;
    for (auto never : kNeverEntered) excluded = excluded || text == never;
    if (excluded) continue;
    std::string path = join(folder, name);
    // A folder that is itself repository data is reported and not entered. A work tree is reported
    // too, but still searched for repositories nested in it.
    if (is_git_dir(path)) {
      found.push_back(utf8_lossy(path));
      continue;
    }
    // ".git" may also be a file, as in linked work trees and submodules, so its mere existence is
    // enough.
    if (exists_no_follow(join(path, ".git"))) found.push_back(utf8_lossy(path));
    if (depth > 1) find_git_repositories(path, depth - 1, found);
  }
}

std::vector<std::string> git_repositories(const std::string& dir) {
  std::vector<std::string> found;
  if (is_git_dir(dir)) {
    found.push_back(dir);
  } else if (auto top = git_toplevel(dir)) {
    found.push_back(*top);
  }
  find_git_repositories(dir, 4, found);
  // Paths on this system are case-sensitive and "\" is a name character, so only a trailing
  // "/" is ignored when telling duplicates apart.
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (auto& path : found) {
    // The key only serves the comparison: the first spelling found is returned unchanged, and the
    // size test keeps "/" from becoming empty.
    std::string key = path;
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    if (seen.insert(key).second) unique.push_back(std::move(path));
  }
  return unique;
}

}  // namespace uvo
