#include "app/mcp/endpoint.hpp"

#include <strings.h>

#include "app/mcp/tools.hpp"
#include "app/mcp/window_calls.hpp"
#include "core/json/parse.hpp"
#include "platform/system.hpp"

namespace uvo {
namespace {

constexpr const char* kInstructions =
    "Uvo Rudi is a code editor running on the user's computer; these tools drive it as the user "
    "would: windows (one project each), files and editor tabs, search, terminals (local and on SSH "
    "servers), saved SSH connections, command batches, the Problems panel (diagnostics), the project "
    "analysis panel (X-ray), Git and every menu command. Paths are absolute local paths or "
    "ssh://<connection-id>/<absolute path> for files on a connected server. Read before you edit; "
    "edits go through the editor (undoable, shown to the user) and are saved only with save_file or "
    "save: true. Passwords and passphrases are never asked through you: when a connection needs one, "
    "Uvo Rudi asks the user itself. Take screenshots only when the user asks to see the screen. In "
    "Uvo Rudi's own chat panel, when you end by suggesting a next step the user may want, offer it as "
    "a button with offer_actions (a click sends its prompt as the user's next message); for a "
    "decision that is the user's, ask with ask_user (question, options, an answer of their own) and "
    "end your turn: neither waits, the answer is the user's next message.";

constexpr const char* kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26"};
constexpr const char* kDefaultProtocol = "2025-06-18";
constexpr size_t kClientNameLimit = 40;

// The first value of the header, compared without regard to case.
const std::string* header(const McpRequestHead& head, const char* name) {
  for (const auto& [key, value] : head.headers)
    if (strcasecmp(key.c_str(), name) == 0) return &value;
  return nullptr;
}

std::optional<std::string> visible_header(const McpRequestHead& head, const char* name) {
  const std::string* value = header(head, name);
  if (!value || !visible_ascii(*value)) return std::nullopt;
  return *value;
}

// Constant time over the whole length once the lengths agree.
bool token_matches(std::string_view presented, const std::string& stored) {
  if (stored.empty() || presented.size() != stored.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < stored.size(); ++i)
    diff |= static_cast<unsigned char>(presented[i] ^ stored[i]);
  return diff == 0;
}

std::string presented_token(const McpRequestHead& head) {
  auto value = visible_header(head, "authorization");
  constexpr std::string_view prefix = "Bearer ";
  if (!value || value->compare(0, prefix.size(), prefix) != 0) return {};
  std::string_view rest(*value);
  rest.remove_prefix(prefix.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  return std::string(rest);
}

std::string path_of(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// The first `limit` characters (UTF-8 code points) of the text.
std::string first_characters(const std::string& text, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == limit) return text.substr(0, i);
    ++count;
  }
  return text;
}

std::string client_name(const nlohmann::json& params) {
  if (!params.is_object() || !params.contains("clientInfo")) return "MCP";
  const auto& info = params["clientInfo"];
  if (!info.is_object()) return "MCP";
  for (const char* key : {"title", "name"}) {
    if (!info.contains(key)) continue;
    const auto& v = info[key];
    return v.is_string() ? first_characters(v.get<std::string>(), kClientNameLimit) : "MCP";
  }
  return "MCP";
}

nlohmann::json initialize(App& app, McpShared& shared, const nlohmann::json& params,
                          const McpRequestValues& values, const std::string& session) {
  std::vector<std::string> forgotten;
  {
    std::lock_guard lock(shared.clients_mutex);
    if (shared.session_clients.insert_or_assign(session, client_name(params)).second)
      shared.session_order.push_back(session);
    while (shared.session_order.size() > McpShared::kSessionLimit) {
      forgotten.push_back(std::move(shared.session_order.front()));
      shared.session_order.pop_front();
      shared.session_clients.erase(forgotten.back());
    }
  }
  {
    std::lock_guard lock(shared.sessions_mutex);
    for (const auto& old : forgotten) shared.session_windows.erase(old);
    if (values.window) shared.session_windows[session] = *values.window;
  }
  std::string version = kDefaultProtocol;
  if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string())
    for (const char* accepted : kProtocolVersions)
      if (params["protocolVersion"] == accepted) version = accepted;
  return {{"protocolVersion", version},
          {"capabilities", {{"tools", {{"listChanged", false}}}}},
          {"serverInfo", {{"name", "uvo-code"}, {"title", "Uvo Rudi"}, {"version", app.config().version}}},
          {"instructions", kInstructions}};
}

std::expected<nlohmann::json, std::string> tools_list(App& app, McpShared& shared) {
  std::optional<nlohmann::json> window_catalog;
  {
    std::lock_guard lock(shared.catalog_mutex);
    window_catalog = shared.catalog;
  }
  if (!window_catalog) {
    McpWindowWait place(shared);
    if (!place.taken()) return std::unexpected(McpWindowWait::busy_text(shared));
    auto answer = forward_to_window(app, shared, mcp_focused_window(app), "__catalog", nullptr, 20);
    if (!answer) return std::unexpected(answer.error());
    std::lock_guard lock(shared.catalog_mutex);
    shared.catalog = *answer;
    window_catalog = std::move(*answer);
  }
  bool screenshots = on_window_loop<bool>(app, [](WindowManager& w) { return w.takes_snapshots(); }).value_or(false);
  nlohmann::json tools = mcp_tool_catalog(screenshots);
  if (window_catalog->is_array())
    for (auto& tool : *window_catalog) tools.push_back(std::move(tool));
  return nlohmann::json{{"tools", std::move(tools)}};
}

void end_session(McpShared& shared, const std::string& session) {
  {
    std::lock_guard lock(shared.sessions_mutex);
    shared.session_windows.erase(session);
  }
  std::lock_guard lock(shared.clients_mutex);
  if (shared.session_clients.erase(session))
    std::erase(shared.session_order, session);
}

}  // namespace

bool visible_ascii(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 32 && u <= 126))) return false;
  }
  return true;
}

nlohmann::json jsonrpc_result(const nlohmann::json& id, nlohmann::json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// JSON-RPC 2.0 names the member "code"; clients refuse an error object without it.
nlohmann::json jsonrpc_error(const nlohmann::json& id, int64_t code, std::string message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

// A page of any site can make the browser send requests to a loopback port under a name of its
// own that resolves there; only the names of the loopback address itself are served.
bool host_names_loopback(const McpRequestHead& head) {
  const std::string* host = nullptr;
  for (const auto& [key, value] : head.headers) {
    if (strcasecmp(key.c_str(), "host") != 0) continue;
    if (host) return false;  // two Host fields: which one the client meant is unknown
    host = &value;
  }
  if (!host || head.port == 0) return false;
  std::string port = std::to_string(head.port);
  return *host == "127.0.0.1:" + port || *host == "localhost:" + port;
}

std::optional<McpReply> mcp_check_head(App& app, McpShared& shared, const McpRequestHead& head,
                                       McpRequestValues& values) {
  if (path_of(head.target) != kMcpPath) return McpReply{404};
  if (!host_names_loopback(head)) return McpReply{421};
  if (header(head, "origin")) return McpReply{403};
  if (!token_matches(presented_token(head), shared.current_token()))
    return McpReply{401, nlohmann::json{{"error", "invalid token"}}};
  values.authorized = true;

  values.session = visible_header(head, kMcpSessionHeader);
  values.ask = header(head, kMcpAskHeader) != nullptr;
  if (auto window = visible_header(head, kMcpWindowHeader)) {
    bool exists = on_window_loop<bool>(app, [label = *window](WindowManager& w) {
                    return w.has_window(label);
                  }).value_or(false);
    if (exists) values.window = std::move(*window);
  }

  if (head.method == "POST") return std::nullopt;
  if (head.method == "DELETE") {
    if (values.session) end_session(shared, *values.session);
    return McpReply{200};
  }
  McpReply refused{405};
  refused.allow = true;
  return refused;
}

std::expected<nlohmann::json, McpReply> mcp_parse_body(std::string_view body) {
  auto parsed = parse_json_unordered(body);
  if (!parsed) return std::unexpected(McpReply{400, jsonrpc_error(nullptr, -32700, "parse error")});
  return std::move(*parsed);
}

bool mcp_answers_at_once(const nlohmann::json& message) {
  if (!message.is_object() || !message.contains("id")) return true;
  auto method = message.find("method");
  return method != message.end() && (*method == "ping" || *method == "initialize");
}

bool mcp_waits_on_window(const nlohmann::json& message) {
  if (!message.is_object() || !message.contains("id")) return false;
  auto method = message.find("method");
  if (method == message.end() || *method != "tools/call") return false;
  auto params = message.find("params");
  std::string_view name;
  if (params != message.end() && params->is_object() && params->contains("name") && (*params)["name"].is_string())
    name = (*params)["name"].get_ref<const std::string&>();
  return mcp_tool_waits_on_window(name);
}

McpReply mcp_busy_reply(const McpShared& shared, const nlohmann::json& message, const McpRequestValues& values) {
  McpReply reply{200};
  reply.session = values.session;
  reply.body = jsonrpc_error(message["id"], -32603, McpWindowWait::busy_text(shared));
  return reply;
}

McpReply mcp_handle_body(App& app, McpShared& shared, std::string_view body,
                         const McpRequestValues& values) {
  auto parsed = mcp_parse_body(body);
  if (!parsed) return parsed.error();
  return mcp_handle_message(app, shared, *parsed, values);
}

McpReply mcp_handle_message(App& app, McpShared& shared, const nlohmann::json& message,
                            const McpRequestValues& values) {
  if (!message.is_object() || !message.contains("id")) return McpReply{202};

  const nlohmann::json& id = message["id"];
  std::string method =
      message.contains("method") && message["method"].is_string() ? message["method"].get<std::string>() : "";
  nlohmann::json params = message.contains("params") ? message["params"] : nlohmann::json();

  McpReply reply{200};
  reply.session = values.session;
  if (method == "ping") {
    reply.body = jsonrpc_result(id, nlohmann::json::object());
  } else if (method == "initialize") {
    std::string session = random_hex(16);
    reply.body = jsonrpc_result(id, initialize(app, shared, params, values, session));
    reply.session = std::move(session);
  } else if (method == "tools/list") {
    auto listed = tools_list(app, shared);
    reply.body = listed ? jsonrpc_result(id, std::move(*listed)) : jsonrpc_error(id, -32603, listed.error());
  } else if (method == "tools/call") {
    auto called = dispatch_mcp_tool(app, shared, params, values.session, values.ask, values.window_place);
    reply.body = called ? jsonrpc_result(id, std::move(*called)) : jsonrpc_error(id, -32603, called.error());
  } else {
    reply.body = jsonrpc_error(id, -32601, "method not found");
  }
  return reply;
}

}  // namespace uvo
