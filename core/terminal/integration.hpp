#pragma once
// Shell integration: start-up files that make bash and zsh mark each prompt (OSC 133 A/B), the
// exit code of the last command (OSC 133 D) and the current folder (OSC 7), the PowerShell
// prompt wrapper, and the changes to a local launch that load them. Also the environment every
// terminal child gets, and path styles.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/terminal/local_terminal.hpp"
#include "platform/io_error.hpp"

namespace uvo {

// A profile as the terminal start sees it: "pwsh", "shell" (a POSIX shell, treated by its
// program's file name) or "custom".
struct TerminalProfile {
  std::string id;
  std::string name;
  std::string kind;
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

// "unix" for "shell", "windows" otherwise.
std::string_view profile_path_style(std::string_view kind);

std::filesystem::path shell_integration_dir(const std::filesystem::path& base);

// bash.sh, zsh/.zshenv, zsh/.zprofile, zsh/.zshrc; files already equal are left alone.
std::expected<void, IoError> write_shell_integration(const std::filesystem::path& dir);

void shell_integration_launch(LocalLaunch& launch, std::string_view kind,
                              const std::filesystem::path& dir);

// The PowerShell wrapper as -EncodedCommand takes it: Base64 of its UTF-16LE code units.
std::string powershell_encoded_wrapper();
std::string_view powershell_wrapper();

std::string shell_path_style(std::string_view path, std::string_view prefix);

// The launch of a profile: TERM, COLORTERM, TERM_PROGRAM, TERM_PROGRAM_VERSION and PATH, then the
// profile's own variables; the requested folder, else HOME.
LocalLaunch terminal_child_env(const TerminalProfile& profile, const std::optional<std::string>& cwd,
                               uint16_t cols, uint16_t rows, std::string_view version,
                               std::string path_value);

}  // namespace uvo
