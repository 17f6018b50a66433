#pragma once
// Git's ignore rules without a repository: the ".gitignore" files of a folder and all its
// ancestors, and the "info/exclude" file of each ".git" folder among them. Deeper files take
// precedence, within a file the last matching rule decides, and "!" re-includes. Matching is
// case-sensitive, as git does it on Linux.
//
// A walker builds the rules of its start folder once (IgnoreStack::for_folder) and adds each
// subfolder's own file as it descends (descend); stacks are immutable and share their parents,
// so one walker thread per subtree can hold its own.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/glob/glob.hpp"

namespace uvo {

enum class IgnoreMatch { None, Ignored, Included };

// The names of the files the rules are read from: a folder's own file, and the one in the "info"
// folder of a ".git" folder. A change to either can change what a listing leaves out.
inline constexpr std::string_view kIgnoreFileName = ".gitignore";
inline constexpr std::string_view kExcludeFileName = "exclude";
inline bool is_ignore_file_name(std::string_view name) {
  return name == kIgnoreFileName || name == kExcludeFileName;
}

// The rules of one ignore file, matched against paths relative to the file's folder.
class IgnoreRules {
 public:
  static IgnoreRules parse(std::string_view text);

  // The outcome of the last rule that matches the path ("a/b.txt", no leading "/").
  IgnoreMatch match(std::string_view relative, bool is_dir) const;
  bool empty() const { return rules_.empty(); }

 private:
  struct Rule {
    Glob glob;
    bool negated = false;
    bool dir_only = false;
    bool basename = false;  // no "/" in the pattern: tested against the last component only
  };
  std::vector<Rule> rules_;
};

class IgnoreStack {
 public:
  IgnoreStack() = default;

  // The rules that apply inside `folder` (absolute): ".gitignore" of the folder and every
  // ancestor up to "/", and "info/exclude" of each ".git" folder there. Unreadable files are
  // skipped silently.
  static IgnoreStack for_folder(const std::filesystem::path& folder);

  // The rules inside `child`, a folder directly below this stack's folder.
  IgnoreStack descend(const std::filesystem::path& child) const;

  // `path` is absolute and lies below this stack's folder; is_dir is the entry's own type
  // (a link is not a folder, as for git).
  IgnoreMatch match(std::string_view path, bool is_dir) const;
  IgnoreMatch match(const std::filesystem::path& path, bool is_dir) const {
    return match(std::string_view(path.native()), is_dir);
  }

 private:
  struct Level {
    std::shared_ptr<const Level> parent;
    std::string dir;  // absolute, without a trailing "/" ("" for the root)
    IgnoreRules gitignore;
    IgnoreRules exclude;  // .git/info/exclude of a repository whose root is dir
    bool any = false;     // this level or one above holds a rule
  };
  static std::shared_ptr<const Level> make_level(std::shared_ptr<const Level> parent,
                                                 std::string dir);
  std::shared_ptr<const Level> top_;
};

}  // namespace uvo
