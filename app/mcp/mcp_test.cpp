#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "app/mcp/client_config.hpp"
#include "app/mcp/endpoint.hpp"
#include "app/mcp/screenshot.hpp"
#include "app/mcp/tools.hpp"
#include "app/mcp/window_calls.hpp"
#include "core/json/parse.hpp"
#include "platform/credentials.hpp"
#include "tests/support/command_bridge.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace uvo {
namespace {

using nlohmann::json;
using testing_support::CommandBridge;

// The editor's windows as the tests set them up.
class FakeWindows : public WindowManager {
 public:
  std::set<std::string> open{"main"};
  bool has_window(const std::string& l) override { return open.contains(l); }
  std::optional<bool> is_visible(const std::string& l) override { return has_window(l) ? std::optional(true) : std::nullopt; }
  std::optional<bool> is_minimized(const std::string& l) override { return has_window(l) ? std::optional(false) : std::nullopt; }
  bool show(const std::string&) override { return true; }
  bool hide(const std::string&) override { return true; }
  bool unminimize(const std::string&) override { return true; }
  bool set_focus(const std::string&) override { return true; }
  bool close(const std::string&) override { return true; }
  void set_webview_visible(const std::string&, bool) override {}
  std::expected<void, std::string> create_window(const WindowConfig&, const std::string&) override { return {}; }
  std::vector<std::string> labels() override { return {open.begin(), open.end()}; }
  std::optional<std::pair<int, int>> inner_size(const std::string&) override { return std::pair{1600, 1000}; }
  std::optional<double> scale_factor(const std::string&) override { return 1.25; }
  bool snapshots = true;
  bool takes_snapshots() const override { return snapshots; }
  void snapshot(const std::string&, const Snapshot& r,
                std::function<void(std::expected<std::string, std::string>)> done) override {
    last = r;
    done(std::string("aW1n"));
  }
  Snapshot last;
};

// A window's front end: answers every "agent-request" through agent_reply as `answer` says
// (null: no answer at all), as the window `as` (which may be another window than the target).
class FakePage : public PushSink {
 public:
  FakePage(McpShared& shared, std::string as) : shared_(shared), as_(std::move(as)) {}
  std::function<json(const std::string& tool, const json& args)> answer = [](auto&, auto&) { return json(); };
  std::vector<json> requests;
  std::mutex mutex;

  // Whether `count` requests have reached the page, heard as each arrives.
  bool heard(size_t count) {
    std::unique_lock lock(mutex);
    return arrived_.wait_for(lock, testing_support::kHangLimit, [&] { return requests.size() >= count; });
  }

  void deliver(Push push) override {
    if (push.event != "agent-request") return;
    json request = json::parse(push.body);
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    arrived_.notify_all();
    std::thread([this, request] {
      json result = answer(request["tool"], request["args"]);
      if (!result.is_null()) mcp_take_reply(shared_, as_, request["id"], result);
    }).detach();
  }

 private:
  McpShared& shared_;
  std::string as_;
  std::condition_variable arrived_;
};

class McpTest : public ::testing::Test {
 protected:
  McpTest() { bridge_.app().set_window_manager(&windows_); }
  ~McpTest() override {
    mcp_shutdown(bridge_.app());
    bridge_.app().set_window_manager(nullptr);
  }
  McpShared& shared() { return *bridge_.app().state<Mcp>().shared; }
  std::shared_ptr<FakePage> page(const std::string& label, const std::string& as) {
    auto p = std::make_shared<FakePage>(shared(), as);
    bridge_.app().events().attach(label, p);
    bridge_.app().events().listened(label, "agent-request");
    return p;
  }
  void set_token(const std::string& t) {
    std::lock_guard lock(shared().token_mutex);
    shared().token = t;
  }
  McpReply post(const std::string& body, McpRequestValues values = {}) {
    return mcp_handle_body(bridge_.app(), shared(), body, values);
  }

  CommandBridge bridge_;
  FakeWindows windows_;
};

TEST_F(McpTest, HeadChecksComeInOrder) {
  std::string token(64, 'a');
  set_token(token);
  std::string bearer = "Bearer " + token;
  const std::pair<std::string, std::string> host{"Host", "127.0.0.1:4711"};
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<int> status;  // none: the body is to be read
  } cases[] = {
      {"POST", "/mcp", {host, {"authorization", bearer}}, std::nullopt},
      {"POST", "/mcp", {{"Host", "localhost:4711"}, {"authorization", bearer}}, std::nullopt},
      {"POST", "/mcp", {{"Host", "evil.example:4711"}, {"authorization", bearer}}, 421},
      {"POST", "/mcp", {{"Host", "127.0.0.1:4712"}, {"authorization", bearer}}, 421},
      {"POST", "/mcp", {{"Host", "127.0.0.1"}, {"authorization", bearer}}, 421},
      {"POST", "/mcp", {host, host, {"authorization", bearer}}, 421},
      {"POST", "/mcp", {{"authorization", bearer}}, 421},
      {"POST", "/mcp///?x=1", {host, {"Authorization", "Bearer    " + token + " "}}, std::nullopt},
      {"POST", "/MCP", {}, 404},
      {"POST", "//mcp", {{"authorization", bearer}}, 404},
      {"POST", "/mcp", {host, {"origin", "http://x"}, {"authorization", bearer}}, 403},
      {"OPTIONS", "/mcp", {host, {"Origin", ""}}, 403},
      {"POST", "/mcp", {host}, 401},
      {"POST", "/mcp", {host, {"authorization", "bearer " + token}}, 401},
      {"POST", "/mcp", {host, {"authorization", bearer + "a"}}, 401},
      {"POST", "/mcp", {host, {"authorization", bearer.substr(0, bearer.size() - 1) + "\xc3"}}, 401},
      {"GET", "/mcp", {host}, 401},
      {"GET", "/mcp", {host, {"authorization", bearer}}, 405},
      {"DELETE", "/mcp", {host, {"authorization", bearer}, {"mcp-session-id", "nope"}}, 200},
  };
  for (const auto& c : cases) {
    McpRequestValues values;
    auto refusal = mcp_check_head(bridge_.app(), shared(), {c.method, c.target, c.headers, 4711}, values);
    SCOPED_TRACE(c.method + " " + c.target);
    ASSERT_EQ(refusal.has_value(), c.status.has_value());
    if (!refusal) continue;
    EXPECT_EQ(refusal->status, *c.status);
    EXPECT_EQ(refusal->allow, *c.status == 405);
    if (*c.status == 401) EXPECT_EQ(*refusal->body, json({{"error", "invalid token"}}));
  }
  set_token("");
  McpRequestValues values;
  EXPECT_EQ(mcp_check_head(bridge_.app(), shared(), {"POST", "/mcp", {host, {"authorization", "Bearer "}}, 4711}, values)->status, 401);
}

TEST_F(McpTest, HeaderValuesOfAnAuthorizedRequest) {
  set_token("t0123456789012345678901234567890123");
  auto values_of = [&](std::vector<std::pair<std::string, std::string>> headers) {
    headers.emplace_back("authorization", "Bearer t0123456789012345678901234567890123");
    headers.emplace_back("host", "localhost:4711");
    McpRequestValues v;
    EXPECT_FALSE(mcp_check_head(bridge_.app(), shared(), {"POST", "/mcp", headers, 4711}, v));
    return v;
  };
  auto v = values_of({{kMcpAskHeader, ""}, {kMcpWindowHeader, "main"}, {"mcp-session-id", "s1"}});
  EXPECT_TRUE(v.ask);
  EXPECT_EQ(v.window, "main");
  EXPECT_EQ(v.session, "s1");
  v = values_of({{"x-uvocode-window", "w-gone"}, {"mcp-session-id", "s\x01"}});
  EXPECT_FALSE(v.ask);
  EXPECT_FALSE(v.window);
  EXPECT_FALSE(v.session);
}

TEST_F(McpTest, JsonRpcEnvelopes) {
  struct Case {
    std::string body;
    int status;
    json expected;  // the whole body, null for none
  } cases[] = {
      {"", 400, {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "parse error"}}}}},
      {"{", 400, {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "parse error"}}}}},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, nullptr},
      {R"([{"id":1,"method":"ping"}])", 202, nullptr},
      {"5", 202, nullptr},
      {R"({"id":7})", 200, {{"jsonrpc", "2.0"}, {"id", 7}, {"error", {{"code", -32601}, {"message", "method not found"}}}}},
      {R"({"id":"a","method":"PING"})", 200, {{"jsonrpc", "2.0"}, {"id", "a"}, {"error", {{"code", -32601}, {"message", "method not found"}}}}},
      {R"({"id":null,"method":"ping"})", 200, {{"jsonrpc", "2.0"}, {"id", nullptr}, {"result", json::object()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    McpReply r = post(c.body, {.session = "s9"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.value_or(nullptr), c.expected);
    EXPECT_EQ(r.session.has_value(), c.status == 200);
  }
}

TEST_F(McpTest, DeeplyNestedBodiesAreRefusedWithoutHarm) {
  for (size_t depth : {600u, 200000u}) {
    std::string body = std::string(depth, '[') + std::string(depth, ']');
    McpReply r = post(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ((*r.body)["error"]["code"], -32700);
  }
  std::string nested = R"({"id":1,"method":"ping","params":)" + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_EQ(post(nested).status, 200);
}

TEST_F(McpTest, InitializeMakesASessionWithItsClientAndWindow) {
  auto init = [&](json params, McpRequestValues values = {}) {
    return post(json{{"id", 1}, {"method", "initialize"}, {"params", params}}.dump(), values);
  };
  McpReply a = init({{"protocolVersion", "2025-03-26"}, {"clientInfo", {{"title", std::string(50, 'x')}, {"name", "n"}}}},
                    {.window = "main"});
  McpReply b = init({{"protocolVersion", "2024-11-05"}, {"clientInfo", {{"title", nullptr}, {"name", "n"}}}});
  McpReply c = init({{"protocolVersion", 3}});
  ASSERT_TRUE(a.session && b.session && c.session);
  EXPECT_EQ(a.session->size(), 32u);
  EXPECT_NE(*a.session, *b.session);
  const json& result = (*a.body)["result"];
  EXPECT_EQ(result["protocolVersion"], "2025-03-26");
  EXPECT_EQ((*b.body)["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ((*c.body)["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(result["capabilities"], json({{"tools", {{"listChanged", false}}}}));
  EXPECT_EQ(result["serverInfo"]["name"], "uvo-code");
  EXPECT_EQ(shared().session_clients[*a.session], std::string(40, 'x'));
  EXPECT_EQ(shared().session_clients[*b.session], "MCP");
  EXPECT_EQ(shared().session_windows[*a.session], "main");
  EXPECT_FALSE(shared().session_windows.contains(*b.session));
}

// Sessions end only when a client says so: past the limit the oldest are forgotten, so clients
// that initialize again and again cannot grow the server's records without bound.
TEST_F(McpTest, TheOldestSessionsAreForgottenPastTheLimit) {
  auto init = [&](McpRequestValues values = {}) {
    return post(json{{"id", 1}, {"method", "initialize"}, {"params", json::object()}}.dump(), values).session;
  };
  auto first = init({.window = "main"});
  ASSERT_TRUE(first);
  for (size_t i = 0; i < McpShared::kSessionLimit; ++i) init();
  auto last = init({.window = "main"});
  ASSERT_TRUE(last);
  EXPECT_EQ(shared().session_clients.size(), McpShared::kSessionLimit);
  EXPECT_EQ(shared().session_order.size(), McpShared::kSessionLimit);
  EXPECT_FALSE(shared().session_clients.contains(*first));
  EXPECT_FALSE(shared().session_windows.contains(*first));
  EXPECT_TRUE(shared().session_clients.contains(*last));
  EXPECT_EQ(shared().session_windows[*last], "main");
}

TEST_F(McpTest, ForwardedCallsTakeOnlyTheirWindowsAnswer) {
  auto main = page("main", "main");
  // While main's call waits, another window answers its id first: that answer is not taken.
  main->answer = [&](const std::string& tool, const json& args) {
    uint64_t id = shared().next_id.load();
    mcp_take_reply(shared(), "w-other", id, {{"ok", "stolen"}});
    return json{{"ok", {{"tool", tool}, {"args", args}}}};
  };
  auto answer = forward_to_window(bridge_.app(), shared(), "main", "read_file", {{"path", "/x"}}, 5);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json({{"tool", "read_file"}, {"args", {{"path", "/x"}}}}));
  EXPECT_TRUE(shared().pending.empty());

  struct Case {
    json reply;
    std::variant<json, std::string> outcome;
  } cases[] = {
      {{{"ok", 1}, {"error", "x"}}, std::string("x")},
      {{{"error", 5}, {"ok", 1}}, json(1)},
      {json::object(), json()},
  };
  for (const auto& c : cases) {
    main->answer = [&](auto&, auto&) { return c.reply; };
    auto got = forward_to_window(bridge_.app(), shared(), "main", "t", json::object(), 5);
    if (std::holds_alternative<std::string>(c.outcome)) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), std::get<std::string>(c.outcome));
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, std::get<json>(c.outcome));
    }
  }
  main->answer = [](auto&, auto&) { return json(); };
  auto silent = forward_to_window(bridge_.app(), shared(), "main", "t", json::object(), 1);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "No answer from Uvo Rudi in 1 s (the call may still be running).");
}

TEST_F(McpTest, ACallToAWindowStillStartingWaitsForItsPage) {
  // The window's page connects and subscribes a moment after the call was made (a window that
  // open_project just opened): the call reaches it instead of waiting out its time.
  std::shared_ptr<FakePage> late;
  std::thread starting([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    late = std::make_shared<FakePage>(shared(), "w-new");
    late->answer = [](auto&, auto&) { return json{{"ok", "here"}}; };
    bridge_.app().events().attach("w-new", late);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bridge_.app().events().listened("w-new", "agent-request");
  });
  const auto start = std::chrono::steady_clock::now();
  auto answer = forward_to_window(bridge_.app(), shared(), "w-new", "t", json::object(), 600);
  starting.join();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json("here"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));

  // A page that never subscribes: nothing was sent, and the caller is told so.
  auto mute = std::make_shared<FakePage>(shared(), "w-mute");
  bridge_.app().events().attach("w-mute", mute);
  auto never = forward_to_window(bridge_.app(), shared(), "w-mute", "t", json::object(), 1);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error(), "The window did not start in 1 s; nothing was done.");
  EXPECT_TRUE(mute->requests.empty());
  EXPECT_TRUE(shared().pending.empty());
}

TEST_F(McpTest, ToolsCallAddsTheSessionAndComputesTheWait) {
  auto main = page("main", "main");
  json seen;
  main->answer = [&](const std::string&, const json& args) {
    seen = args;
    return json{{"ok", "fine"}};
  };
  shared().session_clients["s1"] = "Claude";
  json params{{"name", "read_file"}, {"arguments", {{"path", "/a"}, {"_session", "forged"}, {"timeout_seconds", 30}}}};
  auto r = dispatch_mcp_tool(bridge_.app(), shared(), params, std::string("s1"), true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, tool_text_result("fine", false));
  EXPECT_EQ(seen["_session"], "s1");
  EXPECT_EQ(seen["_client"], "Claude");
  EXPECT_EQ(seen["_ask"], true);

  main->answer = [&](const std::string&, const json& args) {
    seen = args;
    return json{{"ok", {{"content", 1}}}};
  };
  r = dispatch_mcp_tool(bridge_.app(), shared(), {{"name", "x"}, {"arguments", json::array()}}, std::string("s1"), true);
  EXPECT_EQ(*r, json({{"content", 1}}));
  EXPECT_EQ(seen, json::array());

  main->answer = [](auto&, auto&) { return json{{"error", "Unknown tool \"x\"."}}; };
  r = dispatch_mcp_tool(bridge_.app(), shared(), {{"name", "x"}}, std::nullopt, false);
  EXPECT_EQ(*r, tool_text_result("Unknown tool \"x\".", true));
}

TEST_F(McpTest, ToolsListJoinsTheWindowCatalogOnce) {
  auto main = page("main", "main");
  std::atomic<int> asked = 0;
  main->answer = [&](const std::string& tool, const json&) {
    EXPECT_EQ(tool, "__catalog");
    ++asked;
    return json{{"ok", json::array({{{"name", "read_file"}}})}};
  };
  for (int i = 0; i < 2; ++i) {
    McpReply r = post(R"({"id":2,"method":"tools/list"})");
    const json& tools = (*r.body)["result"]["tools"];
    ASSERT_EQ(tools.size(), 6u);
    EXPECT_EQ(tools[0]["name"], "approve");
    EXPECT_EQ(tools[5]["name"], "read_file");
  }
  EXPECT_EQ(asked, 1);
  // A shell that cannot take pictures of its windows (browser mode) does not offer screenshots.
  windows_.snapshots = false;
  McpReply without = post(R"({"id":3,"method":"tools/list"})");
  std::vector<std::string> names;
  for (const auto& tool : (*without.body)["result"]["tools"]) names.push_back(tool["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"approve", "list_windows", "use_window", "window_state", "read_file"}));
  json catalog = mcp_tool_catalog();
  EXPECT_FALSE(catalog[0]["inputSchema"].contains("additionalProperties"));
  EXPECT_EQ(catalog[1]["inputSchema"]["properties"], json::object());
  std::vector<std::string> keys;
  for (auto& [key, value] : catalog[0]["inputSchema"]["properties"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"input", "tool_name", "tool_use_id"}));
}

TEST_F(McpTest, WindowToolsAndScreenshots) {
  windows_.open.insert("w-2");
  McpReply init = post(R"({"id":1,"method":"initialize"})");
  std::string session = *init.session;
  auto call = [&](json params) { return dispatch_mcp_tool(bridge_.app(), shared(), params, session, false); };

  EXPECT_EQ(*call({{"name", "use_window"}, {"arguments", {{"window", "w-9"}}}}),
            tool_text_result("No window `w-9`. Use list_windows.", true));
  EXPECT_EQ(*call({{"name", "use_window"}, {"arguments", {{"window", "w-2"}}}}),
            tool_text_result("Now driving window `w-2`.", false));
  auto listed = call({{"name", "list_windows"}});
  EXPECT_EQ(json::parse((*listed)["content"][0]["text"].get<std::string>()),
            json::parse(R"([{"inUse":false,"title":"","window":"main"},{"inUse":true,"title":"","window":"w-2"}])"));

  auto shot = call({{"name", "screenshot"}, {"arguments", {{"format", "PNG"}}}});
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ((*shot)["content"][0], json({{"type", "image"}, {"data", "aW1n"}, {"mimeType", "image/jpeg"}}));
  EXPECT_DOUBLE_EQ(windows_.last.width, 1280);
  EXPECT_DOUBLE_EQ(windows_.last.height, 800);
  EXPECT_DOUBLE_EQ(windows_.last.scale, 1568.0 / 1600.0);

  auto w2 = page("w-2", "w-2");
  w2->answer = [](const std::string&, const json& args) {
    return args["area"] == "editor" ? json{{"ok", {10, 20, 300, 200}}} : json{{"ok", {10, 20, 300}}};
  };
  shot = call({{"name", "screenshot"}, {"arguments", {{"area", "editor"}, {"format", "png"}}}});
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ((*shot)["content"][0]["mimeType"], "image/png");
  EXPECT_DOUBLE_EQ(windows_.last.x, 10);
  EXPECT_DOUBLE_EQ(windows_.last.scale, 1);
  shot = call({{"name", "screenshot"}, {"arguments", {{"area", ".x"}}}});
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error(), "Area `.x` is not on screen.");
  // Browser mode leaves the tool out of the list; called by its name all the same, it says why not.
  windows_.snapshots = false;
  shot = call({{"name", "screenshot"}});
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error(),
            "Screenshots need the desktop window: in browser mode Uvo Rudi cannot take a picture of the browser's page.");
  windows_.snapshots = true;

  auto state = call({{"name", "window_state"}, {"arguments", {{"action", "spin"}}}});
  EXPECT_EQ(*state, tool_text_result("Unknown action `spin`.", true));
  state = call({{"name", "window_state"}});
  EXPECT_EQ(json::parse((*state)["content"][0]["text"].get<std::string>()),
            json({{"window", "w-2"}, {"maximized", false}, {"minimized", false}, {"fullscreen", false},
                  {"focused", false}, {"width", 1280}, {"height", 800}}));
}

TEST(McpRect, ReadsBothFormsAndBoundsTheImage) {
  auto a = Rect::read(Json::parse("[10, 20, 300, 200]"));
  auto o = Rect::read(Json::parse(R"({"x":10,"y":20,"width":300,"height":200,"z":1})"));
  ASSERT_TRUE(a && o);
  EXPECT_EQ(a->width, o->width);
  EXPECT_FALSE(Rect::read(Json::parse("[10, 20, 300]")));
  EXPECT_FALSE(Rect::read(Json::parse(R"({"x":1,"y":2,"width":3})")));
  EXPECT_FALSE(Rect::read(Json()));
  EXPECT_DOUBLE_EQ(capture_scale({0, 0, 1280, 800}, 1.25), 0.98);
  EXPECT_DOUBLE_EQ(capture_scale({0, 0, 100, 50}, 2), 1);
}

TEST(McpClientConfig, WritesTheHeadersTheEndpointReads) {
  testing_support::TempDir dir;
  auto folder = dir.path() / "Agent";
  McpStatus on{true, 47821, "http://127.0.0.1:47821/mcp", std::string(64, 'f')};
  auto file = write_mcp_client_config(on, "w-a1:b", std::string("gemini"), true, folder);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->filename(), "gemini-w-a1_b.json");
  std::ifstream in(*file);
  std::stringstream text;
  text << in.rdbuf();
  json doc = json::parse(text.str());
  const json& entry = doc["mcpServers"]["uvo-code"];
  EXPECT_EQ(entry["httpUrl"], on.url);
  EXPECT_EQ(entry["trust"], true);
  EXPECT_EQ(entry["headers"][kMcpWindowHeader], "w-a1:b");
  EXPECT_EQ(entry["headers"][kMcpAskHeader], "1");
  EXPECT_EQ(entry["headers"]["Authorization"], "Bearer " + on.token);
  struct stat st {};
  ::stat(file->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(folder.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Written again, in place: the standard form for any other format text.
  auto standard = write_mcp_client_config(on, "main", std::string("Gemini"), false, folder);
  ASSERT_TRUE(standard);
  EXPECT_EQ(standard->filename(), "mcp-main.json");
  ASSERT_TRUE(write_mcp_client_config(on, "main", std::nullopt, false, folder));
  auto off = write_mcp_client_config(McpStatus{}, "main", std::nullopt, false, folder);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message, "The MCP server is off.");
}

// ---- the server over TCP ----

// The Host a client of the loopback port sends.
std::string loopback_host(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string http_exchange(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "refused";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(McpTest, ServerStartsStopsAndStartsAgainOnItsPort) {
  uint16_t port = free_port();
  EXPECT_EQ(bridge_.ok("mcp_status", Json::object()),
            Json::parse(R"({"running":false,"port":0,"url":"","token":"","keyring":true})"));
  Json started = bridge_.ok("mcp_start", {{"port", port}});
  ASSERT_EQ(started["running"], true) << started.dump();
  // Where the token is kept: the clients configured with it keep working after a restart only in a keyring.
  EXPECT_EQ(started["keyring"], secret_keyring_running());
  EXPECT_EQ(started["url"], "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  std::string token = started["token"];
  EXPECT_EQ(token.size(), 64u);

  std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto request = [&](const std::string& auth, const std::string& path = "/mcp") {
    return "POST " + path + " HTTP/1.1\r\nHost: " + loopback_host(port) + "\r\nConnection: close\r\nContent-Type: application/json\r\n" + auth +
           "Content-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping;
  };
  std::string good = http_exchange(port, request("Authorization: Bearer " + token + "\r\n"));
  EXPECT_NE(good.find("HTTP/1.1 200"), std::string::npos) << good;
  EXPECT_NE(good.find(R"({"id":1,"jsonrpc":"2.0","result":{}})"), std::string::npos) << good;
  for (const char* name : {"\r\ndate: ", "\r\ncontent-type: application/json\r\n", "\r\ncontent-length: 36\r\n",
                           "\r\nconnection: close\r\n"})
    EXPECT_NE(good.find(name), std::string::npos) << name;
  EXPECT_NE(http_exchange(port, request("")).find("HTTP/1.1 401"), std::string::npos);
  EXPECT_NE(http_exchange(port, request("", "/other")).find("HTTP/1.1 404"), std::string::npos);
  // A name of another site that resolves to the loopback (a page's own rebinding) is refused with
  // the right token too, as are two Host fields and none.
  std::string bearer = "Authorization: Bearer " + token + "\r\n";
  std::string port_text = std::to_string(port);
  for (const std::string& host : std::vector<std::string>{"evil.example:" + port_text, "127.0.0.1:1", "127.0.0.1", "",
                                                          "localhost:" + port_text + "\r\nHost: x"}) {
    std::string foreign = request(bearer);
    foreign.replace(foreign.find(loopback_host(port)), loopback_host(port).size(), host);
    if (host.empty()) foreign.replace(foreign.find("Host: \r\n"), 8, "");
    EXPECT_NE(http_exchange(port, foreign).find("HTTP/1.1 421"), std::string::npos) << host;
  }
  std::string named = request(bearer);
  named.replace(named.find("127.0.0.1:"), 9, "localhost");
  EXPECT_NE(http_exchange(port, named).find("HTTP/1.1 200"), std::string::npos) << named;
  std::string big = "POST /mcp HTTP/1.1\r\nHost: " + loopback_host(port) + "\r\nAuthorization: Bearer " + token + "\r\nContent-Length: " +
                    std::to_string(kMcpBodyLimit + 1) + "\r\n\r\n";
  EXPECT_NE(http_exchange(port, big).find("HTTP/1.1 413"), std::string::npos);
  std::string fields = "GET /mcp HTTP/1.1\r\n";
  for (int i = 0; i < 101; ++i) fields += "x-" + std::to_string(i) + ": 1\r\n";
  EXPECT_NE(http_exchange(port, fields + "\r\n").find("HTTP/1.1 431"), std::string::npos);

  // The same port again at once, also while nothing has changed.
  EXPECT_EQ(bridge_.ok("mcp_start", {{"port", port}})["token"], token);
  EXPECT_TRUE(bridge_.ok("mcp_stop", Json::object()).is_null());
  EXPECT_EQ(http_exchange(port, request("")), "refused");
  Json again = bridge_.ok("mcp_start", {{"port", port}});
  ASSERT_EQ(again["running"], true) << again.dump();
  EXPECT_NE(http_exchange(port, request("Authorization: Bearer " + again["token"].get<std::string>() + "\r\n"))
                .find("HTTP/1.1 200"),
            std::string::npos);

  Json renewed = bridge_.ok("mcp_new_token", Json::object());
  EXPECT_NE(renewed["token"], again["token"]);
  EXPECT_NE(http_exchange(port, request("Authorization: Bearer " + again["token"].get<std::string>() + "\r\n"))
                .find("HTTP/1.1 401"),
            std::string::npos);

  // A taken port: the failure says so in the user's settings words, and nothing runs.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  uint16_t taken = free_port();
  addr.sin_port = htons(taken);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(blocker, 1);
  Json refused = bridge_.error("mcp_start", {{"port", taken}});
  ::close(blocker);
  EXPECT_EQ(refused["rudi"], "agent");
  EXPECT_EQ(refused["message"].get<std::string>().rfind("A porta " + std::to_string(taken) + " não está livre (", 0), 0u);
  EXPECT_EQ(bridge_.ok("mcp_status", Json::object())["running"], false);
}

// A loop that has stopped running: what is posted to it never runs.
class StoppedLoop : public MainLoop {
 public:
  void post(std::function<void()>) override {}
  void quit(int) override {}
};

TEST_F(McpTest, TheEndOfTheProgramAnswersCallsStillWaitingForTheirWindow) {
  // A page that is attached but never listens: calls to it would wait out their whole time.
  bridge_.app().events().attach("main", std::make_shared<FakePage>(shared(), "main"));
  uint16_t port = free_port();
  std::string token = bridge_.ok("mcp_start", {{"port", port}})["token"];
  std::string body = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"/a","timeout_seconds":1800}}})";
  auto over_http = std::async(std::launch::async, [&] {
    return http_exchange(port, "POST /mcp HTTP/1.1\r\nHost: " + loopback_host(port) + "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                               "Authorization: Bearer " + token + "\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body);
  });
  auto direct = std::async(std::launch::async, [&] {
    return forward_to_window(bridge_.app(), shared(), "main", "read_file", json::object(), 1800);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(direct.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  const auto start = std::chrono::steady_clock::now();
  mcp_shutdown(bridge_.app());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  ASSERT_EQ(direct.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto answer = direct.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kMcpClosingText);
  EXPECT_EQ(over_http.wait_for(std::chrono::seconds(60)), std::future_status::ready);

  // Window calls after the loop has ended give up at once instead of waiting out their bound.
  StoppedLoop stopped;
  bridge_.app().set_main_loop(&stopped);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(on_window_loop<int>(bridge_.app(), [](WindowManager&) { return 1; }, std::chrono::seconds(600)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(60));
  bridge_.app().set_main_loop(nullptr);
}

TEST_F(McpTest, AToolCallWaitingForItsWindowLeavesTheOtherClientsAnswered) {
  auto main = page("main", "main");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Heard as it happens: the call has reached the window and waits there.
  std::promise<void> asked;
  std::future<void> reached = asked.get_future();
  std::once_flag asked_once;
  main->answer = [&](auto&, auto&) {
    std::call_once(asked_once, [&] { asked.set_value(); });
    released.wait();
    return json{{"ok", "done"}};
  };
  uint16_t port = free_port();
  std::string token = bridge_.ok("mcp_start", {{"port", port}})["token"];
  auto post = [&](const std::string& body) {
    return "POST /mcp HTTP/1.1\r\nHost: " + loopback_host(port) + "\r\nConnection: close\r\nContent-Type: application/json\r\n"
           "Authorization: Bearer " + token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto call = std::async(std::launch::async, [&] {
    return http_exchange(port, post(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"/a"}}})"));
  });
  ASSERT_EQ(reached.wait_for(testing_support::kHangLimit), std::future_status::ready);
  // Answered while the call waits: a ping and an initialize on the I/O thread, a second call on
  // the request pool.
  auto others = std::async(std::launch::async, [&] {
    std::vector<std::string> answers;
    for (const char* body : {R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                             R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}})",
                             R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_windows"}})"})
      answers.push_back(http_exchange(port, post(body)));
    return answers;
  });
  bool answered = others.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(answered) << "no answers while a call waits for its window";
  for (const std::string& answer : others.get()) EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_NE(call.get().find(R"("done")"), std::string::npos);
}

TEST_F(McpTest, ClientsThatNeverReadTheirAnswersMakeRoomForANewOne) {
  uint16_t port = free_port();
  std::string token = bridge_.ok("mcp_start", {{"port", port}})["token"];
  std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto post = [&](const char* persistence) {
    return "POST /mcp HTTP/1.1\r\nHost: " + loopback_host(port) + "\r\n" + std::string(persistence) +
           "Content-Type: application/json\r\nAuthorization: Bearer " + token +
           "\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping;
  };
  // A cap's worth of clients (256) that pipeline pings and read nothing: each sends until no
  // socket takes more, that is until the server waits on every connection's write.
  std::string pipelined;
  while (pipelined.size() < 64 * 1024) pipelined += post("");
  std::vector<pollfd> stuck;
  std::vector<size_t> sent;
  for (int i = 0; i < 256; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    stuck.push_back({fd, POLLOUT, 0});
    sent.push_back(0);
  }
  while (::poll(stuck.data(), stuck.size(), 200) > 0)
    for (size_t i = 0; i < stuck.size(); ++i) {
      if (!(stuck[i].revents & POLLOUT)) continue;
      size_t at = sent[i] % pipelined.size();
      ssize_t n = ::send(stuck[i].fd, pipelined.data() + at, pipelined.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      ASSERT_GT(n, 0);
      sent[i] += static_cast<size_t>(n);
    }
  std::string answer = http_exchange(port, post("Connection: close\r\n"));
  for (const pollfd& p : stuck) ::close(p.fd);
  EXPECT_NE(answer.find(R"({"id":1,"jsonrpc":"2.0","result":{}})"), std::string::npos) << answer;
}

// A connection of its own to the port, not yet written to.
int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// What the server sent before it closed the connection, if it closes it within `limit`.
std::optional<std::string> until_closed(int fd, std::chrono::milliseconds limit) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// One reply read whole from a kept-alive connection.
std::string read_reply(int fd) {
  std::string got;
  char buf[65536];
  // The head is looked for once: searching a body of megabytes again at every read made it quadratic.
  size_t whole = std::string::npos;
  for (;;) {
    if (size_t end; whole == std::string::npos && (end = got.find("\r\n\r\n")) != std::string::npos) {
      size_t at = got.find("content-length: ");
      whole = end + 4 + (at < end ? std::stoul(got.substr(at + 16, 20)) : 0);
    }
    if (got.size() >= whole) return got;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return got;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

std::string ping_request(uint16_t port, const std::string& token, int id = 1) {
  std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
  return "POST /mcp HTTP/1.1\r\nHost: " + loopback_host(port) + "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + token +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(McpTest, HeadsComeWithinTheirDeadlineAndAKeptConnectionWaitsTheIdleLimit) {
  // The head deadline is waited out by connections that never finish a head; the idle limit once
  // at the end, and what it stands above the head deadline is the time a loaded machine may take
  // between the kept connection's two requests.
  bridge_.app().state<Mcp>().limits.head = std::chrono::milliseconds(500);
  bridge_.app().state<Mcp>().limits.idle = std::chrono::seconds(15);
  uint16_t port = free_port();
  std::string token = bridge_.ok("mcp_start", {{"port", port}})["token"];
  int silent = connect_to(port);
  int half = connect_to(port);
  int kept = connect_to(port);
  std::string head = "POST /mcp HTTP/1.1\r\nHost: " + loopback_host(port) + "\r\n";
  ::send(half, head.data(), head.size(), MSG_NOSIGNAL);
  std::string ping = ping_request(port, token);
  ::send(kept, ping.data(), ping.size(), MSG_NOSIGNAL);
  EXPECT_NE(read_reply(kept).find(R"({"id":1,"jsonrpc":"2.0","result":{}})"), std::string::npos);

  // Closed unanswered at the head deadline: one that never wrote, one that never finished.
  EXPECT_EQ(until_closed(silent, std::chrono::seconds(60)), "");
  EXPECT_EQ(until_closed(half, std::chrono::seconds(60)), "");
  // Between two requests the idle limit counts, not the head deadline: a connection opened after
  // the first answer is closed at its head deadline, and the kept one, idle longer by then, still
  // takes a request.
  int later = connect_to(port);
  EXPECT_EQ(until_closed(later, std::chrono::seconds(60)), "");
  ::close(later);
  std::string again = ping_request(port, token, 2);
  ::send(kept, again.data(), again.size(), MSG_NOSIGNAL);
  EXPECT_NE(read_reply(kept).find(R"({"id":2,"jsonrpc":"2.0","result":{}})"), std::string::npos);
  // And it ends the connection that waits longer.
  EXPECT_EQ(until_closed(kept, std::chrono::seconds(60)), "");
  for (int fd : {silent, half, kept}) ::close(fd);
}

TEST_F(McpTest, ABurstPastTheCapClosesAsManyOfTheOldestIdleConnections) {
  bridge_.app().state<Mcp>().limits.cap = 8;
  uint16_t port = free_port();
  std::string token = bridge_.ok("mcp_start", {{"port", port}})["token"];
  std::vector<int> idle;
  for (int i = 0; i < 7; ++i) idle.push_back(connect_to(port));
  int holder = connect_to(port);
  // The burst arrives while the I/O thread is held (an initialize waits for the lock of the
  // sessions' clients), so its connections are taken in one go, before the closed connections'
  // handlers have run.
  std::vector<int> burst;
  {
    std::unique_lock lock(shared().clients_mutex);
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
    std::string initialize = "POST /mcp HTTP/1.1\r\nHost: " + loopback_host(port) + "\r\nAuthorization: Bearer " + token +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(holder, initialize.data(), initialize.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < 4; ++i) burst.push_back(connect_to(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_NE(read_reply(holder).find("HTTP/1.1 200"), std::string::npos);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(until_closed(idle[i], std::chrono::seconds(60)), "") << "idle " << i;
  // The others are still served.
  for (int fd : {idle[4], idle[5], idle[6], burst[0], burst[3]}) {
    std::string ping = ping_request(port, token);
    ::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL);
    EXPECT_NE(read_reply(fd).find("HTTP/1.1 200"), std::string::npos);
  }
  for (int fd : idle) ::close(fd);
  for (int fd : burst) ::close(fd);
  ::close(holder);
}

TEST_F(McpTest, PastTheCapConnectionsWithoutTheTokenMakeRoomBeforeAnAgentsKeptConnection) {
  bridge_.app().state<Mcp>().limits.cap = 4;
  uint16_t port = free_port();
  std::string token = bridge_.ok("mcp_start", {{"port", port}})["token"];
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  auto answers = [&](int fd, int id) {
    std::string ping = ping_request(port, token, id);
    ::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL);
    return read_reply(fd).find("HTTP/1.1 200") != std::string::npos;
  };
  // An agent's kept-alive connection, idle since its first answer, is the oldest.
  int agent = connect_to(port);
  ASSERT_TRUE(answers(agent, 1));
  settle();
  // A flood without the token, twice the cap: each newcomer closes the oldest of the flood.
  std::vector<int> flood;
  for (int i = 0; i < 8; ++i) {
    flood.push_back(connect_to(port));
    settle();
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(until_closed(flood[i], std::chrono::seconds(60)), "") << "flood " << i;
  EXPECT_TRUE(answers(agent, 2));
  // A wrong token counts as none.
  std::string wrong = ping_request(port, std::string(64, 'b'));
  ::send(flood[5], wrong.data(), wrong.size(), MSG_NOSIGNAL);
  EXPECT_NE(read_reply(flood[5]).find("HTTP/1.1 401"), std::string::npos);
  int second = connect_to(port);
  settle();
  EXPECT_EQ(until_closed(flood[5], std::chrono::seconds(60)), "");
  EXPECT_TRUE(answers(second, 3));

  // With only authorized connections left, the one idle the longest makes room.
  EXPECT_TRUE(answers(flood[6], 4));
  EXPECT_TRUE(answers(flood[7], 5));
  EXPECT_TRUE(answers(agent, 6));  // now the newest answered
  int last = connect_to(port);
  settle();
  EXPECT_EQ(until_closed(second, std::chrono::seconds(60)), "");
  EXPECT_TRUE(answers(agent, 7));
  EXPECT_TRUE(answers(last, 8));
  for (int fd : flood) ::close(fd);
  for (int fd : {agent, second, last}) ::close(fd);
}

// The threads of this process now.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::string post_request(uint16_t port, const std::string& token, const std::string& body) {
  return "POST /mcp HTTP/1.1\r\nHost: " + loopback_host(port) + "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + token +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(McpTest, CallsThatWaitOnAWindowPastTheLimitAreRefusedAndOtherClientsStillAnswered) {
  // A page that takes every request and answers none: each call would wait out its ten minutes.
  auto main = page("main", "main");
  uint16_t port = free_port();
  std::string token = bridge_.ok("mcp_start", {{"port", port}})["token"];
  const size_t limit = shared().window_wait_limit;
  const size_t threads_before = thread_count();
  std::string waits = post_request(port, token, R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"run_batch","arguments":{"timeout_seconds":600}}})");
  // 300 clients, more than the cap of connections, each with a call that waits.
  std::vector<int> callers;
  for (int i = 0; i < 300; ++i) {
    callers.push_back(connect_to(port));
    ::send(callers.back(), waits.data(), waits.size(), MSG_NOSIGNAL);
  }
  auto asked = [&] {
    std::lock_guard lock(main->mutex);
    return main->requests.size();
  };
  EXPECT_TRUE(main->heard(limit)) << "only " << asked() << " calls reached the window";
  // None past the limit comes in the meantime.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(asked(), limit);
  // Each waiting call holds a thread; the refused ones hold none.
  EXPECT_LT(thread_count(), threads_before + limit + 32);

  // A new client: a ping, a quick call and a call that would wait are all answered at once.
  int fresh = connect_to(port);
  std::string ping = ping_request(port, token, 1);
  ::send(fresh, ping.data(), ping.size(), MSG_NOSIGNAL);
  EXPECT_NE(read_reply(fresh).find(R"({"id":1,"jsonrpc":"2.0","result":{}})"), std::string::npos);
  std::string quick = post_request(port, token, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_windows"}})");
  ::send(fresh, quick.data(), quick.size(), MSG_NOSIGNAL);
  EXPECT_NE(read_reply(fresh).find(R"(\"window\":\"main\")"), std::string::npos);
  ::send(fresh, waits.data(), waits.size(), MSG_NOSIGNAL);
  std::string refused = read_reply(fresh);
  EXPECT_NE(refused.find(R"("code":-32603)"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Uvo Rudi is busy: " + std::to_string(limit) + " tool calls already wait for its windows."),
            std::string::npos) << refused;

  // Places are given back as calls end: answered, the waiting calls make room for a new one.
  std::vector<json> requests;
  {
    std::lock_guard lock(main->mutex);
    requests = main->requests;
  }
  for (const json& r : requests) mcp_take_reply(shared(), "main", r["id"], {{"ok", "done"}});
  EXPECT_TRUE(testing_support::eventually([&] { return shared().window_waits == 0; }))
      << shared().window_waits.load() << " calls still held their place after their answers";
  ::send(fresh, waits.data(), waits.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(main->heard(limit + 1)) << "the new call never reached the window";
  ASSERT_EQ(asked(), limit + 1);
  {
    std::lock_guard lock(main->mutex);
    mcp_take_reply(shared(), "main", main->requests.back()["id"], {{"ok", "done"}});
  }
  EXPECT_NE(read_reply(fresh).find(R"("text":"done")"), std::string::npos);
  for (int fd : callers) ::close(fd);
  ::close(fresh);
}

TEST_F(McpTest, AReplyOfManyMegabytesArrivesWholeWhileItsClientLeavesTheOthersAnswered) {
  // Serialized on the request's thread, then written while its client takes it slowly.
  auto main = page("main", "main");
  const std::string big(size_t{24} << 20, 'z');
  main->answer = [&](auto&, auto&) { return json{{"ok", big}}; };
  uint16_t port = free_port();
  std::string token = bridge_.ok("mcp_start", {{"port", port}})["token"];
  int caller = connect_to(port);
  std::string call = post_request(port, token, R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"read_file","arguments":{}}})");
  ::send(caller, call.data(), call.size(), MSG_NOSIGNAL);
  pollfd p{caller, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);  // its reply has begun, and waits on the client

  int other = connect_to(port);
  std::string ping = ping_request(port, token, 9);
  ::send(other, ping.data(), ping.size(), MSG_NOSIGNAL);
  EXPECT_NE(read_reply(other).find(R"({"id":9,"jsonrpc":"2.0","result":{}})"), std::string::npos);

  std::string reply = read_reply(caller);
  size_t body = reply.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  auto parsed = json::parse(reply.substr(body + 4), nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << reply.size();
  EXPECT_TRUE(parsed["result"]["content"][0]["text"] == big);
  ::close(caller);
  ::close(other);
}

}  // namespace
}  // namespace uvo
