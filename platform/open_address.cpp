/*
 * Runs the opener and folds its possible outcomes into success or one code.
 */
#include "platform/open_address.hpp"

#include "platform/opener.hpp"

namespace uvo {

std::expected<void, OpenRefused> open_in_system(const std::string& address,
                                                const std::string& path_value) {
  auto pid = start_opener(address, path_value);
  if (!pid) return std::unexpected(OpenRefused{-1});
  auto verdict = wait_opener(*pid, std::chrono::seconds(5));
  if (!verdict) return std::unexpected(OpenRefused{-1});
  // Two layers: the outer says the wait worked, the inner is empty while the opener still runs.
  if (*verdict && **verdict != 0) return std::unexpected(OpenRefused{**verdict});
  return {};
}

}  // namespace uvo
