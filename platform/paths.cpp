/*
 * Resolves per-user folders from the environment, with the password database as the last source
 * for the home folder. Both data-folder functions go through xdg_dir, which turns to home_dir only
 * when its own variable holds no absolute path. Nothing here creates a folder or checks that one
 * exists.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/utf8.hpp"

namespace uvo {
namespace fs = std::filesystem;

std::expected<fs::path, IoError> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size, and 16 KiB is used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // The call returns its error number instead of setting errno. A user without an entry gives 0
  // with found left null, so both are checked.
  int rc = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found);
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));
  if (!found || !found->pw_dir || !*found->pw_dir)
    return std::unexpected(IoError::with_text("the home folder could not be determined"));
  return fs::path(found->pw_dir);
}

namespace {

std::expected<fs::path, IoError> xdg_dir(const char* variable, const char* fallback) {
  // A relative value counts as unset: "conf" gives ~/.config/<identifier>, not a folder below the
  // current one.
  if (const char* value = std::getenv(variable); value && *value && value[0] == '/')
    return fs::path(value) / kAppIdentifier;
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / fallback / kAppIdentifier;
}

}  // namespace

std::expected<fs::path, IoError> app_data_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::expected<fs::path, IoError> local_data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}

std::expected<fs::path, IoError> make_absolute(const fs::path& path) {
  if (path.empty()) return std::unexpected(IoError::with_text("cannot make an empty path absolute"));
  if (path.is_absolute()) return path;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return cwd / path;
}

std::string path_to_utf8_lossy(const fs::path& path) { return utf8_lossy(path.native()); }

}  // namespace uvo
