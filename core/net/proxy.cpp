/*
 * Trims the setting, adds a scheme if there is none and then checks the scheme against a fixed
 * list.
 */
#include "core/net/proxy.hpp"

#include <string_view>

namespace uvo {

std::expected<std::optional<std::string>, std::string> proxy_address(
    const std::optional<std::string>& setting) {
  if (!setting) return std::nullopt;
  std::string_view s = *setting;
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  std::string address(s);
  if (address.find("://") == std::string::npos) address = "http://" + address;
  static constexpr std::string_view kSchemes[] = {"http://",    "https://",  "socks4://",
                                                  "socks4a://", "socks5://", "socks5h://"};
  for (auto scheme : kSchemes)
    if (address.starts_with(scheme)) return address;
  return std::unexpected("unsupported proxy address: " + address);
}

}  // namespace uvo
