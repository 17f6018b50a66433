#pragma once
// The user's proxy setting as an HTTPS client takes it: missing or blank means none of the
// application's own (the system's proxy variables apply); a text without a scheme is an http
// proxy; only the schemes http, https, socks4, socks4a, socks5 and socks5h are accepted.

#include <expected>
#include <optional>
#include <string>

namespace uvo {

// The proxy address to hand to the client, nothing for none, or the reason it cannot be used.
std::expected<std::optional<std::string>, std::string> proxy_address(
    const std::optional<std::string>& setting);

}  // namespace uvo
