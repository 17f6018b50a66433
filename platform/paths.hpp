#pragma once
// Where things live on this machine: the user's home, the application's data folders, and
// making paths absolute. Every caller asks these functions; none reads the variables itself.

#include <expected>
#include <filesystem>
#include <string>

#include "platform/io_error.hpp"

namespace uvo {

inline constexpr const char* kAppIdentifier = "com.quenlow.uvorudi";

// $HOME, else the password database's entry for this user.
std::expected<std::filesystem::path, IoError> home_dir();

// $XDG_CONFIG_HOME/<identifier> (default ~/.config): settings, Session, History, Cache.
std::expected<std::filesystem::path, IoError> app_data_dir();

// $XDG_DATA_HOME/<identifier> (default ~/.local/share).
std::expected<std::filesystem::path, IoError> local_data_dir();

// The path joined to the current folder when relative; lexically unchanged otherwise.
// An empty path fails with "cannot make an empty path absolute".
std::expected<std::filesystem::path, IoError> make_absolute(const std::filesystem::path& path);

// The path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD. For messages only: a
// path the page is to use again goes as path_text.
std::string path_to_utf8_lossy(const std::filesystem::path& path);

// The path as the bridge carries it: its bytes, unchanged. The JSON writer sends a byte that is
// not part of valid UTF-8 in a form the reader takes back exactly (core/json/dump.hpp), so a
// name of another encoding is opened, renamed and removed under its own name.
inline std::string path_text(const std::filesystem::path& path) { return path.native(); }

}  // namespace uvo
