/*
 * Compares failures, builds them from a code or an IoError, and turns them into ordered JSON.
 */
#include "core/error/command_error.hpp"

#include <cstring>

#include <nlohmann/json.hpp>

namespace uvo {

bool CommandError::operator==(const CommandError& other) const {
  // The codes are C strings, so their text is compared; equal literals may have different
  // addresses.
  return std::strcmp(rudi, other.rudi) == 0 && message == other.message && detail == other.detail;
}

CommandError command_error(const char* code, std::string_view message,
                           std::optional<std::string> detail) {
  // Only the pointer is stored: code must outlive the error.
  return CommandError{code, std::string(message), std::move(detail)};
}

CommandError io_error_to_command_error(const IoError& error) {
  return CommandError{"io", error.text(), error.text()};
}

void to_json(nlohmann::ordered_json& out, const CommandError& error) {
  out = nlohmann::ordered_json::object();
  out["rudi"] = error.rudi;
  out["message"] = error.message;
  out["detail"] = error.detail ? nlohmann::ordered_json(*error.detail) : nullptr;
}

}  // namespace uvo
