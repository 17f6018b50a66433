/*
 * Wraps a save failure for the bridge, building its text once for both uses.
 */
#include "app/files/save_errors.hpp"

namespace uvo {

CommandError save_error_to_command_error(const SaveError& error) {
  std::string text = save_error_text(error);
  return command_error(save_error_key(error), text, text);
}

}  // namespace uvo
