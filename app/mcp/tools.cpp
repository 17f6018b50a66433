/*
 * Carries out the tool calls of agents. dispatch_mcp_tool picks the target window and either
 * answers with a native tool or passes the call to the window's page. A passed call is filed under
 * a fresh id in the shared pending map, sent as an "agent-request" event, and its thread sleeps on
 * a slot until mcp_take_reply delivers the page's answer, the deadline passes or mcp_shutdown
 * closes the slot. A shared counter limits how many calls may wait on windows at once.
 */
#include "app/mcp/tools.hpp"

#include <algorithm>
#include <chrono>

#include "app/mcp/server.hpp"
#include "app/mcp/window_calls.hpp"
#include "app/mcp/window_tools.hpp"
#include "app/startup/windows.hpp"
#include "core/json/dump.hpp"
#include "platform/system.hpp"

namespace uvo {
namespace {

using nlohmann::json;

// Both waits are in seconds.
constexpr int64_t kDefaultWait = 120;
constexpr int64_t kLongestWait = 1800;
// A batch run waits this long by default before it answers.
constexpr int64_t kBatchWait = 600;

json read_only() { return {{"readOnlyHint", true}, {"openWorldHint", false}}; }

// Callers pass true when repeating the same call leaves the window in the same state.
json changing(bool idempotent) {
  return {{"readOnlyHint", false}, {"destructiveHint", false}, {"idempotentHint", idempotent},
          {"openWorldHint", false}};
}

json tool(const char* name, const char* title, const char* description, json schema, json annotations) {
  return {{"name", name}, {"title", title}, {"description", description},
          {"inputSchema", std::move(schema)}, {"annotations", std::move(annotations)}};
}

// Fails closed: a timeout, a closed window or an answer without "behavior" all become a deny. The
// deny is sent as a normal result, not an error, so that the asker reads a decision in either
// case.
ToolOutcome approve(App& app, McpShared& shared, const json& args, const std::string& target) {
  auto answer = forward_to_window(app, shared, target, "__approve", args, kLongestWait);
  if (answer && answer->is_object() && answer->contains("behavior"))
    return tool_text_result(dump_json(*answer), false);
  json deny{{"behavior", "deny"}, {"message", "The user did not answer in Uvo Rudi."}};
  return tool_text_result(dump_json(deny), false);
}

// How long the window may take: the tool's own wait and a margin, so the window answers first.
int64_t wait_for(const std::string& name, const json& args) {
  // Without a timeout of its own, run_batch gets 615 seconds and the other tools 135.
  if (!args.is_object() || !args.contains("timeout_seconds")) return name == "run_batch" ? kBatchWait + 15 : kDefaultWait + 15;
  const json& t = args["timeout_seconds"];
  // A timeout of 60 gives 75; one of 1790 would give 1805 and is cut to 1800.
  if (t.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(t.get<uint64_t>() + 15, kLongestWait));
  // Reached by integers stored as signed. Negative numbers, fractions and other types fall through
  // to the plain default of 120.
  if (t.is_number_integer() && t.get<int64_t>() >= 0) return std::min<int64_t>(t.get<int64_t>() + 15, kLongestWait);
  return kDefaultWait;
}

ToolOutcome forward_tool(App& app, McpShared& shared, const std::string& name, json args,
                         const std::optional<std::string>& session, bool ask, const std::string& target) {
  if (args.is_object() && session) {
    std::string client = "MCP";
    {
      std::lock_guard lock(shared.clients_mutex);
      if (auto it = shared.session_clients.find(*session); it != shared.session_clients.end())
        client = it->second;
    }
    args["_session"] = *session;
    args["_client"] = client;
  }
  if (args.is_object() && ask) args["_ask"] = true;
  // Must come before the call below, which moves args away.
  int64_t timeout = wait_for(name, args);
  auto answer = forward_to_window(app, shared, target, name, std::move(args), timeout);
  if (!answer) return tool_text_result(answer.error(), true);
  // A page that builds its own "content" list, for example with several parts, is passed on
  // untouched; other values are wrapped as one text part.
  if (answer->is_object() && answer->contains("content")) return std::move(*answer);
  if (answer->is_string()) return tool_text_result(answer->get<std::string>(), false);
  return tool_text_result(dump_json(*answer), false);
}

// A window loop that gives no answer counts as no window, so the caller falls back to another
// target.
bool window_exists(App& app, const std::string& label) {
  return on_window_loop<bool>(app, [label](WindowManager& w) { return w.has_window(label); }).value_or(false);
}

}  // namespace

std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  random_bytes(raw.data(), raw.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  // The byte must be unsigned: as a negative char, b >> 4 would index before the digits. Each byte
  // gives two digits, high half first, so 0x4f becomes "4f".
  for (unsigned char b : raw) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The names must match those dispatch_mcp_tool compares with. A name it does not know is not
// refused there but forwarded to the page.
json mcp_tool_catalog(bool screenshots) {
  json tools = json::array();
  tools.push_back(tool(
      "approve", "Ask the user for permission",
      "Used by Uvo Rudi's own chat panel to show a permission request to the user (the CLI's permission "
      "prompt tool). Not for other uses.",
      {{"type", "object"},
       {"properties",
        {{"tool_name", {{"type", "string"}}}, {"input", {{"type", "object"}}}, {"tool_use_id", {{"type", "string"}}}}},
       {"required", {"tool_name"}}},
      read_only()));
  tools.push_back(tool(
      "list_windows", "List Uvo Rudi windows",
      "Lists the open Uvo Rudi windows (each holds one project): its id, title and whether it is the one "
      "in use. Calls go to the window used last unless use_window chose another.",
      {{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}}, read_only()));
  tools.push_back(tool(
      "use_window", "Drive another window",
      "Makes the following calls of this session act on the window `window` (an id from list_windows). "
      "Optionally brings it to the front.",
      {{"type", "object"},
       {"properties",
        {{"window", {{"type", "string"}, {"description", "Window id from list_windows."}}},
         {"focus", {{"type", "boolean"}, {"description", "Bring the window to the front (default false)."}}}}},
       {"required", {"window"}},
       {"additionalProperties", false}},
      changing(true)));
  tools.push_back(tool(
      "window_state", "Maximize, minimize or restore the window",
      "Changes the Uvo Rudi window in use: maximize (more of the screen, e.g. before a screenshot of a "
      "large area), minimize, restore (back to its normal size, also from minimized), fullscreen, "
      "exit_fullscreen, or focus (bring it to the front). Without action, only tells the current state "
      "and size.",
      {{"type", "object"},
       {"properties",
        {{"action",
          {{"type", "string"},
           {"enum", {"maximize", "minimize", "restore", "fullscreen", "exit_fullscreen", "focus"}},
           {"description", "What to do (omit to just read the state)."}}}}},
       {"additionalProperties", false}},
      changing(true)));
  // Pictures of the page need the desktop window; a browser tab cannot be photographed from here.
  if (screenshots)
    tools.push_back(tool(
      "screenshot", "Screenshot of Uvo Rudi",
      "Captures what Uvo Rudi shows now, as an image. ONLY when the user asks to see the screen (or a "
      "part of it); never as a routine step. `area`: window (default), editor, terminal, bottom_panel, "
      "left_panel, problems, analysis, or a CSS selector of the page.",
      {{"type", "object"},
       {"properties",
        {{"area",
          {{"type", "string"},
           {"description",
            "window | editor | terminal | bottom_panel | left_panel | problems | analysis | a CSS selector. "
            "Default: window."}}},
         {"format",
          {{"type", "string"},
           {"enum", {"jpeg", "png"}},
           {"description", "jpeg (default, smaller) or png (exact pixels)."}}}}},
       {"additionalProperties", false}},
      read_only()));
  return tools;
}

// fetch_add returns the count before this call. With a limit of 4, earlier counts 0 to 3 get a
// place and 4 does not. The object keeps a reference to the shared state, which must outlive it.
McpWindowWait::McpWindowWait(McpShared& shared) : shared_(shared) {
  // Counted before it is judged, so that two calls at once never both take the last place.
  taken_ = shared.window_waits.fetch_add(1) < shared.window_wait_limit;
  // A refused call gives its count back here, and the destructor then leaves the counter alone.
  if (!taken_) shared.window_waits.fetch_sub(1);
}

McpWindowWait::~McpWindowWait() {
  if (taken_) shared_.window_waits.fetch_sub(1);
}

// Unknown names count as waiting, since they are forwarded to a page. The two exceptions are the
// tools dispatched before a place is taken.
bool mcp_tool_waits_on_window(std::string_view name) { return name != "list_windows" && name != "use_window"; }

std::string McpWindowWait::busy_text(const McpShared& shared) {
  return "Uvo Rudi is busy: " + std::to_string(shared.window_wait_limit) +
         " tool calls already wait for its windows. Nothing was done; try again once one of them has answered.";
}

json tool_text_result(std::string text, bool is_error) {
  return {{"content", json::array({{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", is_error}};
}

namespace {

// In short slices: the end of the program ends the wait within one.
bool wait_for_page(App& app, McpShared& shared, const std::string& label,
                    std::chrono::steady_clock::time_point deadline) {
  // False means either the deadline or the end of the program; the caller tells them apart by
  // reading shared.ending again.
  while (!shared.ending) {
    auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    if (app.events().wait_listening(label, "agent-request", slice)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return false;
}

}  // namespace

ToolOutcome forward_to_window(App& app, McpShared& shared, const std::string& label,
                              const std::string& tool_name, json args, int64_t timeout_seconds) {
  // One deadline covers both waits: if the page takes 10 of 135 seconds to start listening, 125
  // are left for its answer.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  // A window just opened (by open_project, say) answers once its page listens; sent before that,
  // the request would be missed and the call would wait out its whole time.
  if (!wait_for_page(app, shared, label, deadline)) {
    if (shared.ending) return std::unexpected(std::string(kMcpClosingText));
    return std::unexpected("The window did not start in " + std::to_string(timeout_seconds) +
                           " s; nothing was done.");
  }
  uint64_t id = ++shared.next_id;
  // Shared with the pending map, so whoever takes the entry out can still answer after this call
  // has given up.
  auto slot = std::make_shared<McpAnswerSlot>();
  {
    // Filed before the event goes out; a page that answers at once would otherwise find no entry
    // and its reply would be dropped.
    std::lock_guard lock(shared.pending_mutex);
    shared.pending[id] = McpPendingCall{label, slot};
  }
  json payload{{"id", id}, {"tool", tool_name}, {"args", std::move(args)}};
  app.events().emit(EventTarget::to(label), "agent-request", dump_json(payload));

  std::optional<json> value;
  bool closed = false;
  {
    std::unique_lock lock(slot->mutex);
    slot->cv.wait_until(lock, deadline, [&] { return slot->value.has_value() || slot->closed; });
    value = std::move(slot->value);
    closed = slot->closed;
  }
  {
    // After an answer the entry is already gone and this does nothing. After a timeout it makes a
    // late reply find no call.
    std::lock_guard lock(shared.pending_mutex);
    shared.pending.erase(id);
  }
  // The value is judged before the closed flag, so an answer that arrived just before the window
  // closed still counts.
  if (!value) {
    if (closed && shared.ending) return std::unexpected(std::string(kMcpClosingText));
    if (closed) return std::unexpected("The window closed before answering.");
    return std::unexpected("No answer from Uvo Rudi in " + std::to_string(timeout_seconds) +
                           " s (the call may still be running).");
  }
  // The page replies {"error": text} or {"ok": value}. Anything else, such as a bare string,
  // yields a JSON null as a success.
  if (value->is_object()) {
    if (value->contains("error") && (*value)["error"].is_string())
      return std::unexpected((*value)["error"].get<std::string>());
    if (value->contains("ok")) return (*value)["ok"];
  }
  return json();
}

std::string mcp_target_window(App& app, McpShared& shared, const std::optional<std::string>& session) {
  if (session) {
    std::optional<std::string> bound;
    {
      // The label is copied so that the lock is free before window_exists, which has to wait for
      // the window loop.
      std::lock_guard lock(shared.sessions_mutex);
      if (auto it = shared.session_windows.find(*session); it != shared.session_windows.end())
        bound = it->second;
    }
    // A session bound to a window that no longer exists falls back to the focused one; the binding
    // itself stays.
    if (bound && window_exists(app, *bound)) return *bound;
  }
  return mcp_focused_window(app);
}

std::string mcp_focused_window(App& app) {
  // Without a main loop there is nothing to post to, so the label is read directly on this thread.
  if (!app.main_loop()) return focused_window_label(app);
  return on_window_loop<std::string>(app, [&app](WindowManager&) { return focused_window_label(app); })
      .value_or("main");
}

ToolOutcome dispatch_mcp_tool(App& app, McpShared& shared, const json& params,
                              const std::optional<std::string>& session, bool ask, bool place_held) {
  std::string name;
  json args = json::object();
  if (params.is_object()) {
    if (params.contains("name") && params["name"].is_string()) name = params["name"].get<std::string>();
    if (params.contains("arguments")) args = params["arguments"];
  }
  if (name == "list_windows") return tool_list_windows(app, mcp_target_window(app, shared, session));
  if (name == "use_window") return tool_use_window(app, shared, args, session);
  std::optional<McpWindowWait> place;
  // The HTTP server may have taken a place for this call already; taking another would count it
  // twice. The place taken here lives until the function returns, and so covers the whole wait.
  if (!place_held && !place.emplace(shared).taken()) return std::unexpected(McpWindowWait::busy_text(shared));
  std::string target = mcp_target_window(app, shared, session);
  if (name == "approve") return approve(app, shared, args, target);
  if (name == "window_state") return tool_window_state(app, shared, args, target);
  if (name == "screenshot") return tool_screenshot(app, shared, args, target);
  return forward_tool(app, shared, name, std::move(args), session, ask, target);
}

// Taking the entry out under the lock means a second reply to the same id finds nothing and is
// ignored.
void mcp_take_reply(McpShared& shared, const std::string& window, uint64_t id, json result) {
  std::shared_ptr<McpAnswerSlot> slot;
  {
    std::lock_guard lock(shared.pending_mutex);
    auto it = shared.pending.find(id);
    // Another window's answer to this id is not the answer: the call goes on waiting.
    if (it == shared.pending.end() || it->second.window != window) return;
    slot = std::move(it->second.slot);
    shared.pending.erase(it);
  }
  // Called after pending_mutex is released, so waking the caller does not hold up other calls.
  slot->answer(std::move(result));
}

// The order matters: first no new connections, then the waiting calls are released, and last the
// service is ended.
void mcp_shutdown(App& app) {
  Mcp& mcp = app.state<Mcp>();
  // Calls still waiting for a window's page to listen end now, answered as closing.
  mcp.shared->ending = true;
  std::optional<McpRunningServer> running;
  {
    std::lock_guard lock(mcp.mutex);
    running.swap(mcp.server);
  }
  // Stopped outside mcp.mutex, because stop joins the accept thread.
  if (running && running->listener) running->listener->stop();
  McpShared& shared = *mcp.shared;
  {
    std::lock_guard lock(shared.connections_mutex);
    // Sockets accepted earlier but not yet adopted are closed by the service once it sees this
    // flag.
    shared.closing = true;
  }
  std::map<uint64_t, McpPendingCall> pending;
  {
    std::lock_guard lock(shared.pending_mutex);
    pending.swap(shared.pending);
  }
  // Must precede mcp_end_service, which waits for running requests: one still asleep on its slot
  // could hold it up until its deadline, as long as 1800 seconds.
  for (auto& [id, call] : pending) call.slot->close();
  mcp_end_service(mcp);
}

}  // namespace uvo
