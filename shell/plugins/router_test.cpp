/*
 * Drives the router with hand-built invocations and reads the outcome from small recorders: a
 * responder that keeps the reply, sinks that keep pushed events, and a host that logs its calls.
 * The fixture's calls go straight to route and expect the answer before it returns. The
 * payload-size test goes through a Dispatcher instead, where an answer can come from another
 * thread and is awaited. The browser host is tested on its own, without a router.
 */
#include "shell/plugins/router.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/dispatcher.hpp"
#include "shell/plugins/browser_host.hpp"

namespace uvo {
namespace {

using Json = nlohmann::ordered_json;

// An empty optional means no answer yet, which lets a test tell silence from an empty reply. A
// later answer would overwrite the earlier one.
struct Captured : Responder {
  std::optional<Reply> reply;
  void send(Reply r) override { reply = std::move(r); }
};

// Collects pushes in order of arrival, without a lock, so a test must read them when no delivery
// is running.
struct RouteRecorder : PushSink {
  std::vector<Push> pushes;
  void deliver(Push push) override { pushes.push_back(std::move(push)); }
};

// Logs calls as "plugin|command for window" and answers with a fixed JSON text, so a body of
// "host" in quotes shows that the call went through to the host.
struct HostSpy : ShellHost {
  std::vector<std::string> calls;
  void plugin_call(Invocation& invocation, std::string_view plugin,
                   std::string_view command) override {
    calls.push_back(std::string(plugin) + "|" + std::string(command) + " for " + invocation.window);
    invocation.answer(Reply::json("\"host\""));
  }
};

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before setenv, as the pointer from getenv may no
    // longer hold it afterwards.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    // A variable that was unset is unset again rather than left as an empty text, which programs
    // can treat differently.
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

AppConfig test_config() {
  AppConfig config;
  config.product_name = "Uvo Rudi";
  config.version = "0.8.3";
  config.identifier = "com.quenlow.uvorudi";
  return config;
}

class PluginRouterTest : public testing::Test {
 protected:
  // The sinks are declared after the router yet exist here, because all members are initialised
  // before the constructor's body runs. "main" and "w-2" are the windows that receive pushes.
  PluginRouterTest() : app(test_config()), router(app, host, {.probes = false}) {
    app.events().attach("main", main_sink);
    app.events().attach("w-2", other_sink);
  }

  // Sends one command through the router and returns its reply, requiring that route claims the
  // name and answers before returning. It therefore does not fit names without the "plugin:"
  // prefix.
  Reply call(const std::string& command, const std::string& payload = "{}",
             const std::string& window = "main") {
    auto captured = std::make_shared<Captured>();
    Invocation invocation{command, Payload::json(payload), {}, window, captured};
    EXPECT_TRUE(router.route(invocation));
    EXPECT_TRUE(captured->reply) << command;
    // A fallback reply follows a non-fatal EXPECT, since a fatal ASSERT needs a function that
    // returns void.
    return captured->reply.value_or(Reply::json(""));
  }

  // app and host come before the router, which keeps references to both: members are built in this
  // order and destroyed in reverse.
  App app;
  HostSpy host;
  PluginRouter router;
  std::shared_ptr<RouteRecorder> main_sink = std::make_shared<RouteRecorder>();
  std::shared_ptr<RouteRecorder> other_sink = std::make_shared<RouteRecorder>();
};

TEST_F(PluginRouterTest, RefusesWhatTheCapabilityDoesNotAdmitAndLeavesOtherNamesAlone) {
  Reply refused = call("plugin:process|exit");
  EXPECT_EQ(refused.kind, Reply::Kind::Error);
  EXPECT_EQ(refused.body, "\"Command plugin:process|exit not allowed by ACL\"");
  EXPECT_EQ(call("plugin:window|show", "{}", "popup").body,
            "\"Command plugin:window|show not allowed by ACL\"");
  EXPECT_TRUE(host.calls.empty());

  // Built by hand because call() expects route to return true.
  Invocation plain{"core_version", Payload::json("{}"), {}, "main", std::make_shared<Captured>()};
  EXPECT_FALSE(router.route(plain));
}

TEST_F(PluginRouterTest, HandsWindowDialogAndProcessCallsToTheHost) {
  EXPECT_EQ(call("plugin:window|start_dragging", "{}", "w-2").body, "\"host\"");
  call("plugin:dialog|open");
  call("plugin:process|restart");
  call("plugin:window-state|save_window_state");
  EXPECT_EQ(host.calls,
            (std::vector<std::string>{"window|start_dragging for w-2", "dialog|open for main",
                                      "process|restart for main",
                                      "window-state|save_window_state for main"}));
}

TEST_F(PluginRouterTest, EmitsEventsToAllWindowsOrToOne) {
  EXPECT_EQ(call("plugin:event|emit", R"({"event":"uvo:drag-hover","payload":{"x":1}})").body,
            "null");
  EXPECT_EQ(
      call("plugin:event|emit_to", R"({"target":"w-2","event":"uvo:drag-drop","payload":[1]})")
          .body,
      "null");
  EXPECT_EQ(call("plugin:event|emit_to",
                 R"({"target":{"kind":"WebviewWindow","label":"main"},"event":"e"})")
                .body,
            "null");
  // One push to all windows plus one to a single window makes two per sink: "uvo:drag-hover" and
  // "e" at main, "uvo:drag-hover" and "uvo:drag-drop" at w-2.
  ASSERT_EQ(main_sink->pushes.size(), 2u);
  ASSERT_EQ(other_sink->pushes.size(), 2u);
  EXPECT_EQ(main_sink->pushes[0].event, "uvo:drag-hover");
  EXPECT_EQ(main_sink->pushes[0].body, R"({"x":1})");
  EXPECT_EQ(main_sink->pushes[1].event, "e");
  EXPECT_EQ(main_sink->pushes[1].body, "null");
  EXPECT_EQ(other_sink->pushes[1].event, "uvo:drag-drop");

  EXPECT_EQ(call("plugin:event|listen", R"({"event":"tree-changed","handler":7})").body, "7");
  EXPECT_EQ(call("plugin:event|unlisten", R"({"event":"tree-changed","eventId":7})").body, "null");
  for (const char* bad : {R"({"event":"has space"})", R"({"event":""})", R"({})", "not json"})
    EXPECT_EQ(call("plugin:event|emit", bad).kind, Reply::Kind::Error) << bad;
  EXPECT_EQ(call("plugin:event|emit_to", R"({"event":"e"})").kind, Reply::Kind::Error);
  // Still the two from before: refused emissions must push nothing.
  EXPECT_EQ(main_sink->pushes.size(), 2u);
}

TEST_F(PluginRouterTest, AnswersPathOperations) {
  struct Case {
    const char* command;
    const char* args;
    Json expected;  // null: a failure
  };
  // In the first row the empty part is skipped, so the parts join to "/a/b/../c", which normalises
  // to "/a/c".
  const Case cases[] = {
      {"join", R"({"paths":["/a","b/../c",""]})", "/a/c"},
      {"join", R"({"paths":["a/","b"]})", "a/b"},
      {"join", R"({"paths":[]})", "."},
      {"normalize", R"({"path":"/a/./b//c/"})", "/a/b/c"},
      {"dirname", R"({"path":"/a/b.txt"})", "/a"},
      {"dirname", R"({"path":"b.txt"})", nullptr},
      {"basename", R"({"path":"/a/b.tar.gz","ext":"gz"})", "b.tar"},
      {"basename", R"({"path":"/a/dir/"})", "dir"},
      {"extname", R"({"path":"/a/b.tar.gz"})", "gz"},
      {"extname", R"({"path":"/a/.bashrc"})", nullptr},
      {"is_absolute", R"({"path":"/x"})", true},
      {"is_absolute", R"({"path":"x\\y"})", false},
      {"resolve_directory", R"({"directory":"home","path":"notes"})", "/home/tester/notes"},
      {"resolve_directory", R"({"directory":"appData"})", "/xdg/config/com.quenlow.uvorudi"},
      {"resolve_directory", R"({"directory":"nowhere"})", nullptr},
      {"join", R"({"paths":"a"})", nullptr},
      {"normalize", R"({})", nullptr},
  };
  // Only read, never created.
  ScopedEnv home("HOME", "/home/tester"), config("XDG_CONFIG_HOME", "/xdg/config");
  for (const Case& c : cases) {
    Reply reply = call(std::string("plugin:path|") + c.command, c.args);
    if (c.expected.is_null()) {
      EXPECT_EQ(reply.kind, Reply::Kind::Error) << c.command << " " << c.args;
      // The failure must come from the path operation itself; a capability refusal is a plain JSON
      // text without this field.
      EXPECT_EQ(Json::parse(reply.body).value("rudi", ""), "path") << c.command << " " << c.args;
    } else {
      EXPECT_EQ(reply.kind, Reply::Kind::Json) << c.command << " " << c.args << ": " << reply.body;
      EXPECT_EQ(Json::parse(reply.body), c.expected) << c.command << " " << c.args;
    }
  }
}

TEST_F(PluginRouterTest, ProbesExistOnlyWhenAskedFor) {
  EXPECT_EQ(call("plugin:probe|stream", R"({"channel":4})").body,
            "\"Command plugin:probe|stream not allowed by ACL\"");
  PluginRouter probing(app, host, {.probes = true});
  auto captured = std::make_shared<Captured>();
  Invocation invocation{
      "plugin:probe|stream", Payload::json(R"({"channel":4,"count":2})"), {}, "main", captured};
  ASSERT_TRUE(probing.route(invocation));
  // A count of 2 gives two JSON messages and then the bytes, numbered 0, 1 and 2; hence seq 2 on
  // the last.
  ASSERT_EQ(main_sink->pushes.size(), 3u);
  EXPECT_EQ(main_sink->pushes[1].body, R"({"n":1})");
  EXPECT_EQ(main_sink->pushes[2].kind, Push::Kind::ChannelBytes);
  EXPECT_EQ(main_sink->pushes[2].seq, 2u);
}

TEST_F(PluginRouterTest, PayloadsAreJudgedBySizeFirstAndErrorsQuoteAShortStart) {
  CommandTable table;
  Dispatcher dispatcher(app, table);
  dispatcher.set_plugin_router([this](Invocation& invocation) { return router.route(invocation); });
  // An emission is answered from the command pool, the rest at once.
  struct Awaited : Responder {
    // A promise can be set only once, so a second answer would throw here instead of passing
    // unnoticed.
    std::promise<Reply> reply;
    void send(Reply r) override { reply.set_value(std::move(r)); }
  };
  auto routed = [&](const std::string& command, const std::string& payload) {
    auto awaited = std::make_shared<Awaited>();
    auto reply = awaited->reply.get_future();
    dispatcher.route(Invocation{command, Payload::json(payload), {}, "main", awaited});
    // The bounded wait turns a lost answer into a failed test rather than a hang.
    bool answered = reply.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(answered) << command.substr(0, 40);
    return answered ? reply.get() : Reply::json("");
  };
  // Already as long as the limit by itself, so a payload wrapped around it is larger: path_payload
  // adds 11 characters.
  std::string huge(Dispatcher::kSmallPayloadLimit, 'x');
  std::string path_payload = R"({"path":")" + huge + R"("})";
  std::string shown = std::string(99, 'x') + "\u2026";
  struct Case {
    std::string command, payload, expected;
  };
  // Refusals quote the first 100 characters and an ellipsis: "plugin:" is 7 plus 93 of the x's,
  // "plugin:path|" is 12 plus 88.
  const Case cases[] = {
      {"plugin:path|normalize", path_payload,
       "\"command plugin:path|normalize failed: a payload of " + std::to_string(path_payload.size()) +
           " bytes is larger than its arguments can be\""},
      {"plugin:" + huge + "|x", "{}", "\"Command plugin:" + std::string(93, 'x') + "\u2026 not allowed by ACL\""},
      {"plugin:path|" + huge, "{}", "\"Command plugin:path|" + std::string(88, 'x') + "\u2026 not allowed by ACL\""},
  };
  for (const Case& c : cases) {
    Reply reply = routed(c.command, c.payload);
    EXPECT_EQ(reply.kind, Reply::Kind::Error);
    EXPECT_EQ(reply.body, c.expected) << reply.body.substr(0, 200);
  }
  // Under the limit a path operation runs; its error quotes the path's start.
  Reply no_parent = routed("plugin:path|dirname", R"({"path":")" + huge.substr(0, 500'000) + R"("})");
  EXPECT_EQ(Json::parse(no_parent.body)["message"], "no parent folder in " + std::string(100, 'x') + "\u2026")
      << no_parent.body.substr(0, 200);
  // An event's payload is the page's to choose: a large one is delivered.
  std::string big_event = R"({"event":"e","payload":")" + huge + R"("})";
  EXPECT_EQ(routed("plugin:event|emit", big_event).body, "null");
  // serve_event emits before it answers, so the push has been made by the time the reply is in.
  ASSERT_EQ(main_sink->pushes.size(), 1u);
  EXPECT_EQ(main_sink->pushes[0].body.size(), huge.size() + 2);
}

TEST(BrowserShellHost, AnswersWhatATabCanDoAndRefusesTheRest) {
  BrowserShellHost host;
  struct Case {
    const char* plugin;
    const char* command;
    Reply::Kind kind;
    const char* body_part;
  };
  const Case cases[] = {
      {"window", "show", Reply::Kind::Json, "null"},
      {"window", "is_maximized", Reply::Kind::Json, "null"},
      {"window-state", "save_window_state", Reply::Kind::Json, "null"},
      {"dialog", "open", Reply::Kind::Error, "\"rudi\":\"dialog.unavailable\""},
      {"process", "restart", Reply::Kind::Error, "\"rudi\":\"process.unavailable\""},
      {"updater", "check", Reply::Kind::Error, "Command plugin:updater|check not found"},
  };
  for (const Case& c : cases) {
    auto captured = std::make_shared<Captured>();
    // The full name must agree with the plugin and command passed below, as the not-found text is
    // built from invocation.command and not from those two arguments.
    Invocation invocation{std::string("plugin:") + c.plugin + "|" + c.command,
                          Payload::json("{}"),
                          {},
                          "main",
                          captured};
    // Called without the router, so the capability has no part in these answers.
    host.plugin_call(invocation, c.plugin, c.command);
    ASSERT_TRUE(captured->reply) << c.command;
    EXPECT_EQ(captured->reply->kind, c.kind) << c.command;
    EXPECT_NE(captured->reply->body.find(c.body_part), std::string::npos) << captured->reply->body;
  }
}

}  // namespace
}  // namespace uvo
