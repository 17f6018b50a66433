#include "app/mcp/commands.hpp"

#include "app/mcp/client_config.hpp"
#include "app/mcp/screenshot.hpp"
#include "app/mcp/server.hpp"
#include "app/mcp/tools.hpp"
#include "app/secrets.hpp"
#include "platform/paths.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace {

constexpr const char* kTokenEntry = "agent/mcp-token";

Json status_json(const McpStatus& s) {
  return Json{{"running", s.running}, {"port", s.port}, {"url", s.url}, {"token", s.token}, {"keyring", s.keyring}};
}

void stop_server(Mcp& mcp) {
  std::optional<McpRunningServer> running;
  {
    std::lock_guard lock(mcp.mutex);
    running.swap(mcp.server);
  }
  // The listening socket is closed before this returns: a start right after binds the port.
  if (running && running->listener) running->listener->stop();
}

// The token the server takes from now on, kept in the credential store; the status says whether a
// system keyring holds it or it lasts only until the program ends.
void set_token(App& app, Mcp& mcp, std::string token) {
  bool keyring = secret_set(app, kTokenEntry, token) == SecretKept::Keyring;
  std::lock_guard lock(mcp.shared->token_mutex);
  mcp.shared->token = std::move(token);
  mcp.shared->token_in_keyring = keyring;
}

Result<Json> mcp_start(App& app, Mcp& mcp, uint16_t port) {
  // The server that runs on this port already is kept, token and all.
  bool running_here;
  {
    std::lock_guard lock(mcp.mutex);
    running_here = mcp.server && mcp.server->port == port;
  }
  if (running_here) return status_json(mcp.status());
  stop_server(mcp);

  // The stored token is kept again: one that this run held in memory reaches a keyring that has
  // started since, and the answer says where it is now.
  auto stored = secret_get(app, kTokenEntry);
  set_token(app, mcp, stored && stored->size() >= 32 ? std::move(*stored) : random_hex(32));

  auto listener = McpListener::bind(port);
  if (!listener) {
    std::string text = "A porta " + std::to_string(port) + " não está livre (" + listener.error() +
                       "). Escolha outra nas configurações.";
    return fail("agent", text, text);
  }
  (*listener)->start(mcp_service(app, mcp));
  std::shared_ptr<McpListener> replaced;
  {
    std::lock_guard lock(mcp.mutex);
    // A start that ran meanwhile stored its own server: this one takes its place.
    if (mcp.server) replaced = std::move(mcp.server->listener);
    mcp.server = McpRunningServer{*listener, port};
  }
  if (replaced) replaced->stop();
  return status_json(mcp.status());
}

void mcp_stop(Mcp& mcp) { stop_server(mcp); }

Json mcp_status(Mcp& mcp) { return status_json(mcp.status()); }

Json mcp_new_token(App& app, Mcp& mcp) {
  set_token(app, mcp, random_hex(32));
  return status_json(mcp.status());
}

Result<std::string> mcp_client_config(Mcp& mcp, std::string window, std::optional<std::string> format,
                                      std::optional<bool> ask) {
  McpStatus status = mcp.status();
  if (!status.running) return fail("agent", "The MCP server is off.", "The MCP server is off.");
  auto local = local_data_dir();
  if (!local) return fail("agent", local.error().text(), local.error().text());
  auto file = write_mcp_client_config(status, window, format, ask.value_or(false), *local / "Agent");
  if (!file) return std::unexpected(file.error());
  return path_to_utf8_lossy(*file);
}

Result<std::string> agent_screenshot(App& app, std::string window, std::optional<Rect> rect) {
  return capture_screenshot(app, window, rect, false);
}

void agent_reply(CallingWindow caller, Mcp& mcp, uint64_t id, Json result) {
  mcp_take_reply(*mcp.shared, caller.label, id, nlohmann::json(result));
}

}  // namespace

void bind_mcp_commands(CommandTable& table) {
  table.bind("mcp_start", command(&mcp_start, "port"));
  table.bind("mcp_stop", command(&mcp_stop));
  table.bind("mcp_status", command(&mcp_status));
  table.bind("mcp_new_token", command(&mcp_new_token));
  table.bind("mcp_client_config", command(&mcp_client_config, "window", "format", "ask"));
  table.bind("agent_screenshot", command(&agent_screenshot, "window", "rect"));
  table.bind("agent_reply", command(&agent_reply, "id", "result"));
}

}  // namespace uvo
