/*
 * Maps a page's HTTP-like request to an Invocation, or to a status and text that refuse it, and
 * parses the length a request announces.
 */
#include "shell/desktop/ipc_request.hpp"

#include <charconv>

#include "core/text/percent.hpp"

namespace uvo {

std::expected<Invocation, IpcRefusal> ipc_invocation(
    std::string_view method, std::string_view path,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string body,
    const std::string& window) {
  if (method != "POST") return std::unexpected(IpcRefusal{405, "use POST"});
  std::string name = percent_decode(path.substr(kIpcPathPrefix.size()));
  if (name.empty()) return std::unexpected(IpcRefusal{404, "no command named"});
  Invocation inv;
  inv.command = std::move(name);
  bool raw = false;
  for (const auto& [key, value] : headers) {
    inv.headers.add(key, value);
    // Tests the name as Headers stored it, not as it was sent; of several content types the last
    // decides.
    if (inv.headers.all().back().first == "content-type")
      raw = std::string_view(value).starts_with("application/octet-stream");
  }
  inv.payload = raw ? Payload::raw(std::move(body)) : Payload::json(std::move(body));
  inv.window = window;
  return inv;
}

std::optional<uint64_t> announced_length(const Headers& headers) {
  auto text = headers.get("content-length");
  if (!text || text->empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  // Only a full match counts: "12 " stops before the space, "-1" has no digit at the start, and
  // 2^64 sets ec.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

}  // namespace uvo
