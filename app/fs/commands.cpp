/*
 * Carries out the file tree's operations on local paths and turns the outcome into the value or
 * error that a command answers with. The functions settle names, conflicts and refusals here and
 * leave the real copying, moving and trashing to helpers. They keep no state between calls; what
 * they share is the disk. Moves and copies of a list run in order and stop at the first failure,
 * leaving earlier items where they were put. bind_fs_commands ties the functions to their command
 * names.
 */
#include "app/fs/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/env/path.hpp"
#include "core/tree/file_ops.hpp"
#include "platform/reveal.hpp"
#include "platform/trash.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace {

Result<void> fs_create_file(std::string path) {
  if (path_kind(path)) return std::unexpected(already_exists_error(path));
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare name such as "x.txt" has an empty parent, so there is no folder to make.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(IoError::from_errno(ec.value()));
  }
  // O_EXCL repeats the existence check as part of the creation: a name that appeared since, or a
  // dangling link, which path_kind does not see, fails here as an I/O error instead of being
  // opened or followed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return fail(IoError::last());
  ::close(fd);
  return {};
}

Result<void> fs_create_dir(std::string path) {
  if (path_kind(path)) return std::unexpected(already_exists_error(path));
  std::error_code ec;
  // create_directories does not report an error for a folder that is already there, so the check
  // above is what refuses one.
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(IoError::from_errno(ec.value()));
  return {};
}

Result<void> fs_rename(std::string from, std::string to) {
  return move_path(from, to);
}

Result<void> fs_move(std::vector<std::string> paths, std::string target) {
  for (const auto& source : paths) {
    auto name = path_name(source);
    // A source that yields no name is skipped without an error.
    if (!name) continue;
    std::string dest = join_path(target, *name);
    if (same_path(dest, source)) continue;
    if (path_inside(target, source))
      return fail("fs.intoItself", "a folder cannot go inside itself", source);
    if (auto moved = move_path(source, dest); !moved) return moved;
  }
  return {};
}

// Answers with the paths made, in the order of the sources, leaving out skipped ones.
Result<std::vector<std::string>> fs_copy(std::vector<std::string> paths, std::string target) {
  std::vector<std::string> made;
  for (const auto& source : paths) {
    auto name = path_name(source);
    if (!name) continue;
    std::string dest = join_path(target, *name);
    // A dangling link takes its name too: a copy would be written where it points.
    struct stat st {};
    if (same_path(dest, source) || ::lstat(dest.c_str(), &st) == 0) {
      // Each copy is finished before the next name is chosen, so two sources called a.txt in one
      // call end up as "a.txt" and "a copy.txt".
      auto free = free_copy_path(target, source);
      if (!free) return std::unexpected(free.error());
      dest = std::move(*free);
    }
    if (auto copied = copy_path(source, dest); !copied) return std::unexpected(copied.error());
    made.push_back(std::move(dest));
  }
  return made;
}

Result<Json> fs_copy_into(std::vector<std::string> paths, std::string target, bool overwrite) {
  Json copied = Json::array(), conflicts = Json::array();
  for (const auto& source : paths) {
    auto name = path_name(source);
    if (!name) continue;
    std::string dest = join_path(target, *name);
    if (same_path(dest, source)) continue;
    // path_kind holds true for a folder, false for anything else that exists, and is empty for a
    // missing path. Comparing with a filled optional lets only a folder through.
    if (path_kind(source) == std::optional<bool>(true) && path_inside(target, source))
      return fail("fs.intoItself", target + " is inside " + source, source);
    // Tests whether there is a kind, not its value: a plain file holds false and is still a
    // conflict. Conflicts are collected and the loop goes on, unlike failures.
    if (path_kind(dest) && !overwrite) {
      conflicts.push_back(dest);
      continue;
    }
    if (auto done = copy_path(source, dest); !done) return std::unexpected(done.error());
    copied.push_back(dest);
  }
  return Json{{"copied", std::move(copied)}, {"conflicts", std::move(conflicts)}};
}

// false means just that the destination is taken and overwrite is off. true also covers two
// spellings of the same path, where nothing is copied.
Result<bool> fs_copy_to(std::string from, std::string to, bool overwrite) {
  if (same_path(from, to)) return true;
  if (path_kind(to) && !overwrite) return false;
  std::filesystem::path parent = std::filesystem::path(to).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(IoError::from_errno(ec.value()));
  }
  if (auto copied = copy_path(from, to); !copied) return std::unexpected(copied.error());
  return true;
}

Result<std::string> fs_duplicate(std::string path) {
  std::string folder = std::filesystem::path(path).parent_path().native();
  // If "a copy.txt" is already taken beside a.txt, this gives "a copy 2.txt".
  auto dest = free_copy_path(folder, path);
  if (!dest) return dest;
  if (auto copied = copy_path(path, *dest); !copied) return std::unexpected(copied.error());
  return dest;
}

// One answer per path, in order: false means present but not a folder, null means missing or a
// dangling link.
Json fs_exists(std::vector<std::string> paths) {
  Json out = Json::array();
  for (const auto& p : paths) {
    auto kind = path_kind(p);
    out.push_back(kind ? Json(*kind) : Json(nullptr));
  }
  return out;
}

// The list goes to the trash in one call, not item by item, so one error text stands for all of
// it, as both message and detail.
Result<void> fs_trash(std::vector<std::string> paths) {
  auto moved = move_to_trash(paths);
  if (!moved) {
    std::string text = "Error during a `trash` operation: " + moved.error();
    return fail("fs.trash", text, text);
  }
  return {};
}

Result<void> fs_reveal(std::string path) {
  auto shown = reveal_in_file_manager(path, tool_path_env());
  if (!shown) return fail(shown.error());
  return {};
}

}  // namespace

// The argument names follow the order of the function's parameters. Swapping "from" and "to" would
// still compile, since both are strings.
void bind_fs_commands(CommandTable& table) {
  table.bind("fs_create_file", command(&fs_create_file, "path"));
  table.bind("fs_create_dir", command(&fs_create_dir, "path"));
  table.bind("fs_rename", command(&fs_rename, "from", "to"));
  table.bind("fs_move", command(&fs_move, "paths", "target"));
  table.bind("fs_copy", command(&fs_copy, "paths", "target"));
  table.bind("fs_copy_into", command(&fs_copy_into, "paths", "target", "overwrite"));
  table.bind("fs_copy_to", command(&fs_copy_to, "from", "to", "overwrite"));
  table.bind("fs_duplicate", command(&fs_duplicate, "path"));
  table.bind("fs_exists", command(&fs_exists, "paths"));
  table.bind("fs_trash", command(&fs_trash, "paths"));
  table.bind("fs_reveal", command(&fs_reveal, "path"));
}

}  // namespace uvo
