/*
 * Writes the JSON file through which an agent program reaches the MCP server. The headers carry
 * the token and the window, and the file name carries the window too, so windows get files of
 * their own. The "gemini" format differs in its keys and in its file name.
 */
#include "app/mcp/client_config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "app/config/file_write.hpp"
#include "app/mcp/endpoint.hpp"

namespace uvo {
namespace fs = std::filesystem;

nlohmann::json mcp_client_headers(const McpStatus& status, const std::string& window, bool ask) {
  nlohmann::json headers{{"Authorization", "Bearer " + status.token}, {kMcpWindowHeader, window}};
  if (ask) headers[kMcpAskHeader] = "1";
  return headers;
}

std::string mcp_client_config_name(const std::optional<std::string>& format, const std::string& window) {
  // Without a format the comparison is false, which gives the "mcp-" form.
  std::string name = format == "gemini" ? "gemini-" : "mcp-";
  for (char c : window) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    // Works byte by byte: "main/2" becomes "main_2", and "é" becomes two underscores.
    name.push_back(plain ? c : '_');
  }
  return name + ".json";
}

Result<fs::path> write_mcp_client_config(const McpStatus& status, const std::string& window,
                                         const std::optional<std::string>& format, bool ask,
                                         const fs::path& agent_folder) {
  if (!status.running) return fail("agent", "The MCP server is off.", "The MCP server is off.");
  nlohmann::json entry{{"headers", mcp_client_headers(status, window, ask)}};
  if (format == "gemini") {
    entry["httpUrl"] = status.url;
    entry["trust"] = true;
  } else {
    entry["type"] = "http";
    entry["url"] = status.url;
  }
  nlohmann::json doc{{"mcpServers", {{"uvo-code", std::move(entry)}}}};

  std::error_code ec;
  bool made = fs::create_directories(agent_folder, ec);
  if (ec) return fail(IoError::from_errno(ec.value()));
  // Only a folder made here gets this mode; an existing one keeps its own.
  if (made && ::chmod(agent_folder.c_str(), 0700) != 0) return fail(IoError::from_errno(errno));

  fs::path file = agent_folder / mcp_client_config_name(format, window);
  // Invalid UTF-8 is replaced, as dump would otherwise throw.
  std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto written = write_config_file(file, text, file_state(file), /*owner_only=*/true); !written)
    return std::unexpected(written.error());
  return file;
}

}  // namespace uvo
