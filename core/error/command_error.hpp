#pragma once
// CommandError: the one failure value that a command answers with. Its code ("rudi") is a
// dotted message key chosen where the failure happens and carried up unchanged; the front end
// turns it into a sentence of its dictionary, filling "{detail}" from the detail.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/io_error.hpp"

namespace uvo {

struct CommandError {
  const char* rudi;  // a literal: building an error never allocates for the key
  std::string message;
  std::optional<std::string> detail;

  bool operator==(const CommandError& other) const;
};

template <class T>
using Result = std::expected<T, CommandError>;

CommandError command_error(const char* code, std::string_view message,
                           std::optional<std::string> detail = std::nullopt);

// Code "io"; message and detail are both the error's text.
CommandError io_error_to_command_error(const IoError& error);

inline std::unexpected<CommandError> fail(const char* code, std::string_view message,
                                          std::optional<std::string> detail = std::nullopt) {
  return std::unexpected(command_error(code, message, std::move(detail)));
}
inline std::unexpected<CommandError> fail(const IoError& error) {
  return std::unexpected(io_error_to_command_error(error));
}

// {"rudi": ..., "message": ..., "detail": ... or null}: all three members always present.
void to_json(nlohmann::ordered_json& out, const CommandError& error);

}  // namespace uvo
