/*
 * Fills the policy on a copy, so the template stays reusable.
 */
#include "shell/config.hpp"

namespace uvo {

std::string AppConfig::csp_for(const std::string& ipc_http_origin) const {
  std::string out = csp_template;
  const std::string marker = "{ipc}";
  // Only the first marker is replaced; without one the text is unchanged.
  if (auto at = out.find(marker); at != std::string::npos) out.replace(at, marker.size(), ipc_http_origin);
  return out;
}

}  // namespace uvo
