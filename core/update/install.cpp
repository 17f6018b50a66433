/*
 * Works out how the running copy was installed and puts a downloaded update in its place.
 * install_update verifies the bytes first, then follows the update's kind: an AppImage is replaced
 * by renaming a finished file over it, and a Deb package is written to a temporary folder and
 * handed to a detached shell that runs the package tool. Failures come back as error values, and
 * temporary files are removed on the failing paths.
 */
#include "core/update/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/git/process.hpp"
#include "platform/atomic_write.hpp"
#include "platform/child_process.hpp"

namespace uvo {
namespace fs = std::filesystem;
namespace {

// Reads errno when called, so it must come straight after the failing call, before any cleanup
// that could overwrite it.
CommandError os_error(const std::string& what) {
  return update_error(what + ": " + std::strerror(errno) + " (os error " + std::to_string(errno) + ")");
}

Result<void> write_whole(int fd, std::string_view bytes) {
  // write may take fewer bytes than asked, so the view shrinks by what was accepted until none is
  // left; an interrupted call is simply repeated.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(os_error("cannot write the update"));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

InstallKind detect_install_kind(const std::string& appimage_env, const fs::path& exe) {
  std::error_code ec;
  // The variable's value counts only when it is an absolute path to an existing regular file;
  // otherwise the package check decides. The error_code overload keeps a failed lookup from
  // throwing.
  if (!appimage_env.empty() && appimage_env[0] == '/' && fs::is_regular_file(appimage_env, ec))
    return InstallKind::AppImage;
  // dpkg-query reads the whole package database: on a busy machine that takes seconds, and a
  // check cut short would take a package's copy for one no package owns.
  auto owner = run_process(ProcessRun{{"dpkg-query", "-S", exe.string()}, {}, std::nullopt, false,
                                      std::chrono::milliseconds(20000), 1 << 16});
  // dpkg-query must both succeed and name an owner. A missing tool or an unowned file ends as
  // None, which install_update refuses.
  if (owner && owner->status == 0 && !owner->out.empty()) return InstallKind::Deb;
  return InstallKind::None;
}

Result<void> replace_appimage(const fs::path& appimage, std::string_view bytes) {
  fs::path temp = appimage;
  // The temporary file sits beside the target, so both are on one file system and rename can swap
  // them in a single step. Until then the old file stays complete.
  temp += ".uvo-update";
  ::unlink(temp.c_str());
  // O_EXCL insists on creating a new file, which is why a leftover from an interrupted update is
  // unlinked first.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) return std::unexpected(os_error("cannot create " + temp.string()));
  auto written = write_whole(fd, bytes);
  // The mode given to open is reduced by the umask (027 would leave 0750), so fchmod sets it in
  // full. fsync comes before the rename so that the final name does not point at data still
  // waiting to reach the disk.
  if (written && (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0)) written = std::unexpected(os_error("cannot flush the update"));
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::rename(temp.c_str(), appimage.c_str()) != 0) {
    // The message is built before unlink, which may change errno.
    auto failed = os_error("cannot put the update in place");
    ::unlink(temp.c_str());
    return std::unexpected(failed);
  }
  (void)sync_folder(appimage.parent_path());
  return {};
}

std::vector<std::string> package_install_command(const fs::path& package) {
  return {"pkexec", "apt-get", "install", "-y", package.string()};
}

Result<void> install_update(const Update& update, std::string_view bytes, const fs::path& appimage, bool restart,
                            const std::vector<std::string>& args) {
  // Nothing is written or started until the bytes pass verification.
  if (auto ok = verify_update(update, bytes); !ok) return ok;
  if (update.options.kind == InstallKind::AppImage) {
    if (auto ok = replace_appimage(appimage, bytes); !ok) return ok;
    if (restart) {
      ProcessCommand again;
      again.program = appimage.string();
      again.args = args;
      // The new file is already in place by now, so an error from here means the restart failed,
      // not the replacement.
      if (auto started = spawn_detached(again); !started) return std::unexpected(update_error(started.error().text()));
    }
    return {};
  }
  if (update.options.kind == InstallKind::Deb) {
    // mkdtemp fills in the X's within this string and creates the folder open to its owner alone.
    std::string dir_template = (fs::temp_directory_path() / "uvo-update-XXXXXX").string();
    if (!::mkdtemp(dir_template.data())) return std::unexpected(os_error("cannot make a folder for the package"));
    fs::path folder = dir_template;
    // Used on every failure after the folder exists, up to the point where the shell takes over
    // its removal.
    auto discard = [&] {
      std::error_code ec;
      fs::remove_all(folder, ec);
    };
    fs::path package = folder / "uvo-rudi.deb";
    int fd = ::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      auto failed = os_error("cannot write the package");
      discard();
      return std::unexpected(failed);
    }
    auto written = write_whole(fd, bytes);
    ::close(fd);
    if (!written) {
      discard();
      return written;
    }
    // apt-get runs as root and reads the file: the folder must let it in.
    ::chmod(folder.c_str(), 0755);
    // getenv returns null when PATH is unset, hence the fallback folders.
    const char* path_env = std::getenv("PATH");
    auto argv = package_install_command(package);
    auto program = resolve_program(argv[0], path_env ? path_env : "/usr/bin:/bin");
    if (!program) {
      discard();
      return std::unexpected(update_error("pkexec was not found, so the package cannot be installed"));
    }
    argv[0] = *program;
    // The editor ends right after this, so a small shell outlives it to take the package away
    // once the package tool is done; names reach it as arguments, never as script text.
    ProcessCommand tool;
    tool.program = "/bin/sh";
    // After the script, "uvo-update" becomes $0 and the folder $1. Once shifted, "$@" is exactly
    // the package command, spaces in arguments intact. Its status is saved before rm so that the
    // shell exits with the tool's result and not that of rm.
    tool.args = {"-c", "folder=$1; shift; \"$@\"; status=$?; rm -rf -- \"$folder\"; exit $status", "uvo-update",
                 folder.string()};
    tool.args.insert(tool.args.end(), argv.begin(), argv.end());
    if (auto started = spawn_detached(tool); !started) {
      discard();
      return std::unexpected(update_error(started.error().text()));
    }
    // Success means the shell was started; the outcome of the installation itself is not known
    // here. The folder now belongs to the shell and must not be discarded.
    return {};
  }
  return std::unexpected(update_error("this copy is neither an AppImage nor an installed package, so it cannot update itself"));
}

}  // namespace uvo
