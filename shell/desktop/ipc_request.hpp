#pragma once
// Turning a page's request for uvo://localhost/__ipc/<command> into an Invocation, with the same
// rules as the browser transport: POST only, the name percent-decoded, a body typed
// application/octet-stream is raw bytes and any other body JSON text, every header kept. The
// calling window is the one whose web view sent the request, never a header.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/invocation.hpp"

namespace uvo {

inline constexpr std::string_view kIpcPathPrefix = "/__ipc/";

struct IpcRefusal {
  int status;
  std::string text;
};

// `path` is the request's path without query, beginning with kIpcPathPrefix. The result has no
// responder yet.
std::expected<Invocation, IpcRefusal> ipc_invocation(
    std::string_view method, std::string_view path,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string body,
    const std::string& window);

// The body's length as the request announces it (Content-Length); absent when it gives none or
// one that is not a plain decimal number.
std::optional<uint64_t> announced_length(const Headers& headers);

}  // namespace uvo
