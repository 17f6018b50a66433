#include "shell/desktop/ipc_request.hpp"

namespace uvo {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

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
    if (inv.headers.all().back().first == "content-type")
      raw = std::string_view(value).starts_with("application/octet-stream");
  }
  inv.payload = raw ? Payload::raw(std::move(body)) : Payload::json(std::move(body));
  inv.window = window;
  return inv;
}

}  // namespace uvo
