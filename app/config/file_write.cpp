/*
 * Adapts the safe write to the configuration commands, translating its errors into command errors.
 */
#include "app/config/file_write.hpp"

#include "app/files/save_errors.hpp"
#include "large/safe_write.hpp"

namespace uvo {

std::optional<Fingerprint> file_state(const std::filesystem::path& path) {
  auto fingerprint = file_fingerprint(path);
  // Any failure counts as absent; handed on as `expected`, that demands a missing target, so an
  // existing file that cannot be inspected is not overwritten.
  if (!fingerprint) return std::nullopt;
  return *fingerprint;
}

Result<void> write_config_file(const std::filesystem::path& path, std::string_view bytes,
                               const std::optional<Fingerprint>& expected, bool owner_only) {
  auto written = write_file_safely(path, bytes, expected, WritePolicy::Auto, owner_only);
  if (!written) return std::unexpected(save_error_to_command_error(written.error()));
  return {};
}

}  // namespace uvo
