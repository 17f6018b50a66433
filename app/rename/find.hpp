#pragma once
// rename_find: reads the request, gathers the framework conventions, and plans the rename of the
// symbol at the cursor on this computer or, for an "ssh://" file, over the connection's session.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error/command_error.hpp"
#include "core/php/rename.hpp"
#include "core/rename/ssh_source.hpp"
#include "core/tree/path_filter.hpp"
#include "shell/command.hpp"

namespace uvo {
struct SshSession;
struct Ssh;
}

namespace uvo::rename {

struct RenameRequest {
  std::vector<std::string> roots;
  ProjectFilters filters;
  std::string path;
  uint32_t line = 0;
  uint32_t col = 0;
  std::vector<php::RenameOpenText> open;
  std::optional<std::string> choice;
  std::vector<std::string> packages;
  std::optional<std::string> name;  // the new name, checked before the search
  static std::expected<RenameRequest, std::string> read(const Json& value);
};

// Every script a remote rename runs ends after this long; its flag is raised.
inline constexpr std::chrono::seconds kRemoteScriptLimit{120};
// The output of one script is cut here (both streams together).
inline constexpr uint64_t kRemoteOutputCap = 512ull << 20;

// Runs "sh -c '<script>'" on a channel of the session, under the time limit; a raised cancel
// flag ends it as cancelled.
CommandRunner session_runner(std::shared_ptr<SshSession> session,
                             std::shared_ptr<std::atomic<bool>> cancel,
                             std::chrono::milliseconds limit = kRemoteScriptLimit);

// The remote path of a location of the connection, or none.
std::optional<std::string> split_ssh_location(std::string_view id, std::string_view location);

// The body of the command, its reply as JSON text; `packages_dir` is where analysis packages are
// installed.
Result<JsonText> rename_find_body(const std::optional<std::filesystem::path>& packages_dir, Ssh& ssh,
                              const RenameRequest& request,
                              std::shared_ptr<std::atomic<bool>> cancel = nullptr);

}  // namespace uvo::rename
