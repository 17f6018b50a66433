#include "app/agent_settings/agent_settings.hpp"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app/config/file_write.hpp"
#include "app/mcp/client_config.hpp"
#include "core/json/parse.hpp"
#include "platform/file_io.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace fs = std::filesystem;

std::string api_key_entry(const std::string& provider_id) {
  std::string id = provider_id;
  for (char& c : id)
    if (c == ':') c = '/';
  return "ai/" + id + "/key";
}

std::vector<std::string> provider_ids(const std::optional<std::vector<std::string>>& custom) {
  std::vector<std::string> ids(std::begin(kBuiltInProviders), std::end(kBuiltInProviders));
  if (custom)
    for (const auto& id : *custom)
      if (id.rfind("custom:", 0) == 0) ids.push_back(id);
  return ids;
}

Result<bool> antigravity_config(const McpStatus& status, const std::string& window, bool write,
                                const std::optional<std::string>& home) {
  if (!home || home->empty()) return fail("agent", "No home folder.", "No home folder.");
  fs::path folder = fs::path(*home) / ".gemini" / "config";
  fs::path file = folder / "mcp_config.json";

  // A file that exists but cannot be read is never replaced by one that lacks its content.
  std::string text;
  std::optional<Fingerprint> seen;
  if (auto read = read_regular_file(file, 16u << 20)) {
    if (!is_valid_utf8(*read))
      return fail(IoError::with_text("stream did not contain valid UTF-8"));
    text = std::move(*read);
    seen = file_state(file);
  } else if (read.error().os_code() != ENOENT && read.error().os_code() != ENOTDIR) {
    return fail(read.error());
  }

  nlohmann::json doc = nlohmann::json::object();
  if (text.find_first_not_of(" \t\r\n\f\v") != std::string::npos) {
    auto parsed = parse_json_unordered(text);
    if (!parsed) {
      std::string message = path_to_utf8_lossy(file) + " is not valid JSON: " + parsed.error().what;
      return fail("agent", message, message);
    }
    doc = std::move(*parsed);
  }
  bool present = doc.is_object() && doc.contains("mcpServers") && doc["mcpServers"].is_object() &&
                 doc["mcpServers"].contains("uvo-code");
  if (!write) return present;

  if (!status.running) return fail("agent", "The MCP server is off.", "The MCP server is off.");
  if (!doc.is_object()) doc = nlohmann::json::object();
  if (!doc.contains("mcpServers") || !doc["mcpServers"].is_object())
    doc["mcpServers"] = nlohmann::json::object();
  doc["mcpServers"]["uvo-code"] = {
      {"url", status.url},
      {"headers", mcp_client_headers(status, window, /*ask=*/false)}};

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(IoError::from_errno(ec.value()));
  // The entry carries the server's token: the file is readable by its owner only.
  std::string out = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto written = write_config_file(file, out, seen, /*owner_only=*/true); !written)
    return std::unexpected(written.error());
  return true;
}

}  // namespace uvo
