#pragma once
// The one listing of a project's files: a parallel walk over a list of roots that honours
// ".gitignore" files (also those above a root) and the repository's "info/exclude", skips hidden
// and excluded entries and applies the user's file masks. Find in files, the file index and the
// rename scan each run it with visitors of their own; the walker knows nothing of searching.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/ignore/ignore.hpp"
#include "core/tree/path_filter.hpp"

namespace uvo {

struct WalkOptions {
  std::optional<uint64_t> max_file_size;  // larger files are never offered
  std::vector<std::string> masks;         // "-x" or "!x" excludes, anything else includes
  PathFilter filter;
  bool show_hidden = false;
  bool use_gitignore = false;
};

enum class EntryType { Folder, Link, File, Other /* FIFO, socket, device: never read */ };

struct WalkEntry {
  std::string path;  // the root as given, then the names below it joined by "/"
  EntryType type = EntryType::File;
  size_t depth = 0;  // 0 for a root
};

// A root that does not exist or a folder that cannot be read.
struct WalkError {
  std::string path;
  std::string message;
};

using WalkItem = std::variant<WalkEntry, WalkError>;

enum class WalkAction { Continue, Skip /* do not enter this folder */, Quit };

// Each walker thread asks the factory once for a visitor of its own; a visitor is called for
// every item on that thread only.
using WalkVisitor = std::function<WalkAction(const WalkItem&)>;
using WalkVisitorFactory = std::function<WalkVisitor()>;

// One configured walk; run() blocks until every walker thread has ended.
class ProjectWalk {
 public:
  ProjectWalk(std::vector<std::string> roots, WalkOptions options);
  ~ProjectWalk();
  ProjectWalk(ProjectWalk&&) noexcept;

  void run(const WalkVisitorFactory& factory) const;
  size_t threads() const { return threads_; }
  void set_threads(size_t n) { threads_ = n == 0 ? 1 : n; }

  struct Masks;  // the compiled file masks

 private:
  std::vector<std::string> roots_;
  WalkOptions options_;
  std::unique_ptr<Masks> masks_;
  size_t threads_;
};

// `roots` is non-empty; nothing is read until run().
ProjectWalk walk_project_files(std::vector<std::string> roots, WalkOptions options);

inline constexpr size_t kMaxIndexedFiles = 500'000;

// The plain files under the roots (links are neither listed nor entered), sorted by bytes, at
// most `cap` of them. Errors are dropped.
std::vector<std::string> index_files(const std::vector<std::string>& roots,
                                     const PathFilter& filter, bool show_hidden, bool use_gitignore,
                                     size_t cap = kMaxIndexedFiles);

}  // namespace uvo
