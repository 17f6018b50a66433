#include "app/config/config_files.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "app/config/file_write.hpp"
#include "platform/file_io.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace fs = std::filesystem;
namespace {

constexpr const char* kNames[] = {"settings.json", "keybindings.json", "connections.json",
                                  "projects.json"};
constexpr size_t kMaxConfigBytes = 64ull << 20;

// The folder that holds the desktop's per-user configuration ($XDG_CONFIG_HOME or ~/.config).
std::optional<fs::path> config_home() {
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && v[0] == '/') return fs::path(v);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config";
}

}  // namespace

Result<fs::path> config_path(const std::string& name) {
  bool known = false;
  for (const char* n : kNames) known = known || name == n;
  if (!known) return fail("io", "not a configuration file: " + name);
  auto data = app_data_dir();
  if (!data) return fail("io", data.error().text());
  return *data / name;
}

Result<ConfigText> read_config(const std::string& name) {
  auto path = config_path(name);
  if (!path) return std::unexpected(path.error());
  ConfigText out{path_to_utf8_lossy(*path), std::nullopt};
  auto text = read_regular_file(*path, kMaxConfigBytes);
  if (!text) {
    int code = text.error().os_code();
    if (code == ENOENT || code == ENOTDIR) return out;
    return fail(text.error());
  }
  if (!is_valid_utf8(*text)) return fail(IoError::with_text("stream did not contain valid UTF-8"));
  out.text = std::move(*text);
  return out;
}

Result<std::string> write_config(const std::string& name, const std::string& text) {
  auto path = config_path(name);
  if (!path) return std::unexpected(path.error());
  // What could not be read back is not written: the file would be lost at the next start.
  if (text.size() > kMaxConfigBytes) return fail(IoError::with_text("file too large"));
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail(IoError::from_errno(ec.value()));
  // The state seen now is the one the write expects: a file changed by another program in
  // between is not overwritten, and one created in between is not either.
  std::optional<Fingerprint> expected = file_state(*path);
  if (auto written = write_config_file(*path, text, expected); !written)
    return std::unexpected(written.error());
  return path_to_utf8_lossy(*path);
}

bool config_is_synced(const std::string& name) {
  return name != "projects.json";
}

std::vector<fs::path> sublime_user_folders() {
  auto base = config_home();
  if (!base) return {};
  return {*base / "sublime-text" / "Packages" / "User",
          *base / "sublime-text-3" / "Packages" / "User"};
}

std::optional<std::string> read_sublime_file(const std::string& file_name) {
  for (const auto& folder : sublime_user_folders()) {
    auto text = read_regular_file(folder / file_name, kMaxConfigBytes);
    if (text && is_valid_utf8(*text)) return std::move(*text);
  }
  return std::nullopt;
}

}  // namespace uvo
