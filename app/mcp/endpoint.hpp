#pragma once
// The MCP endpoint's request handling, free of the HTTP server: the checks of a request's head
// (path, origin, bearer token, method) before its body is read, and the JSON-RPC layer that
// answers a collected POST body ("initialize", "ping", "tools/list", "tools/call").

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/state/mcp.hpp"
#include "shell/app.hpp"

namespace uvo {

inline constexpr std::string_view kMcpPath = "/mcp";
inline constexpr size_t kMcpBodyLimit = size_t{16} << 20;
// The editor's own request headers. The client configuration files are written with these very
// names, so what the writer emits is what the endpoint reads.
inline constexpr const char* kMcpWindowHeader = "X-Uvocode-Window";
inline constexpr const char* kMcpAskHeader = "X-Uvocode-Ask";
inline constexpr const char* kMcpSessionHeader = "Mcp-Session-Id";

struct McpRequestHead {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, repeats kept
  uint16_t port = 0;  // the local port the request came in on; the Host must name it
};

// What the layers of the endpoint answer before it becomes an HTTP response.
struct McpReply {
  int status = 200;
  std::optional<nlohmann::json> body;
  std::optional<std::string> session;
  bool allow = false;  // the "Allow: POST, DELETE" header of a 405
};

// The values of an authorized request that the JSON-RPC layer uses.
struct McpRequestValues {
  std::optional<std::string> session;
  std::optional<std::string> window;  // only a window that exists now
  bool ask = false;
  bool authorized = false;  // the request showed the current token
  bool window_place = false;  // its place among the calls that wait on a window is held already
};

// Judges the head: a refusal (or the whole answer of a DELETE) ends the request; otherwise the
// caller collects the POST body and hands it to mcp_handle_body with the values.
std::optional<McpReply> mcp_check_head(App& app, McpShared& shared, const McpRequestHead& head,
                                       McpRequestValues& values);

McpReply mcp_handle_body(App& app, McpShared& shared, std::string_view body,
                         const McpRequestValues& values);
// The two halves of mcp_handle_body: the body parsed (or the refusal of one that is not JSON),
// then the message answered.
std::expected<nlohmann::json, McpReply> mcp_parse_body(std::string_view body);
McpReply mcp_handle_message(App& app, McpShared& shared, const nlohmann::json& message,
                            const McpRequestValues& values);
// A notification, "ping" or "initialize": answered without waiting for a window or anything
// else, so a server may answer it on its I/O thread.
bool mcp_answers_at_once(const nlohmann::json& message);

// Whether answering the message may wait on a window (a tool call of any tool but those that
// only ask the main loop): the server takes its place among such calls (McpWindowWait) on its
// I/O thread, so the calls past the limit are answered there, taking no thread of its pool.
bool mcp_waits_on_window(const nlohmann::json& message);
// The answer to such a message when every place is held.
McpReply mcp_busy_reply(const McpShared& shared, const nlohmann::json& message, const McpRequestValues& values);

nlohmann::json jsonrpc_result(const nlohmann::json& id, nlohmann::json result);
nlohmann::json jsonrpc_error(const nlohmann::json& id, int64_t code, std::string message);

// True when every byte is visible ASCII or a tab.
bool visible_ascii(std::string_view value);

}  // namespace uvo
