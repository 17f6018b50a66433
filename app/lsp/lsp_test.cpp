// The language-server commands against a fake server of the test (framing edge cases, stops,
// replacement) and against the real clangd and pylsp of Debian.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/lsp/node.hpp"
#include "core/env/path.hpp"
#include "tests/support/command_bridge.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace uvo {
namespace {
namespace fs = std::filesystem;
using testing_support::CommandBridge;
using testing_support::TempDir;
using Clock = std::chrono::steady_clock;

// Debian's Python, whatever interpreter a developer's PATH puts first.
constexpr const char* kPython = "/usr/bin/python3";

// Runs the commands through a CommandBridge and reads back the events they emit. Servers share one
// event name for messages and one for exits, so the reading helpers pick out a server by the id
// inside the event. start() keeps the books that the destructor settles: the ids to stop and the
// number of exits to wait for.
class LspCommands : public ::testing::Test {
 protected:
  ~LspCommands() override {
    // Every server's reader must be done before the App goes.
    for (const auto& id : started_) bridge_.call("lsp_stop", Json{{"id", id}});
    // The count goes by starts, not ids: a test that starts "one" twice waits for two exits, that
    // of the replaced server and that of its successor.
    EXPECT_GE(bridge_.events("lsp-exit", exits_expected_).size(), exits_expected_)
        << "not every server's end was reported";
  }

  Json start(const std::string& id, const std::string& program, std::vector<std::string> args,
             Json cwd = nullptr) {
    // Noted before the outcome is known. A failed start leaves an id without a server, and
    // stopping such an id does no harm.
    started_.push_back(id);
    Json pid = bridge_.ok("lsp_start", Json{{"id", id}, {"program", program}, {"args", args}, {"cwd", cwd}});
    // Only a server that started reports its end.
    if (pid.is_number_unsigned()) ++exits_expected_;
    return pid;
  }
  // The command takes the body as text, so the JSON message is dumped to a string here and escaped
  // once more inside the arguments. Tests that need a body which is not JSON call lsp_send
  // directly.
  Json send(const std::string& id, const Json& message) {
    return bridge_.ok("lsp_send", Json{{"id", id}, {"message", message.dump()}});
  }

  // A snapshot without waiting: it asks for more events than can ever come and gives them no time.
  // Call it after messages_until, to check the exact number received.
  std::vector<Json> messages(const std::string& id) {
    std::vector<Json> out;
    for (const auto& body : bridge_.events("lsp-message", SIZE_MAX, std::chrono::milliseconds(0))) {
      Json event = Json::parse(body);
      if (event["id"] == id) out.push_back(event);
    }
    return out;
  }
  // The messages of server `id`, once `done` holds for them (heard as each event comes).
  template <class Done>
  std::vector<Json> messages_until(const std::string& id, Done done) {
    std::vector<Json> out;
    // The predicate gets the whole list of bodies at each call, so `seen` remembers where the last
    // call stopped. Each event is then parsed and collected once, including those of other
    // servers, which are passed over.
    size_t seen = 0;
    bridge_.events_until("lsp-message", [&](const std::vector<std::string>& bodies) {
      for (; seen < bodies.size(); ++seen) {
        Json event = Json::parse(bodies[seen]);
        if (event["id"] == id) out.push_back(std::move(event));
      }
      // Judged again after each batch, even when nothing in it was for this server. If the wait
      // ends without `done` holding, the caller gets what had come, so callers check the result
      // themselves.
      return done(out);
    });
    return out;
  }
  // The end of server `id`, once it is reported.
  std::optional<Json> exit_of(const std::string& id) {
    // The earliest exit with this id wins, also one reported before the call. After a replacement
    // under the same id this is the end of the first server, and a later call would find that same
    // event again.
    std::optional<Json> found;
    size_t seen = 0;
    bridge_.events_until("lsp-exit", [&](const std::vector<std::string>& bodies) {
      for (; seen < bodies.size() && !found; ++seen) {
        Json event = Json::parse(bodies[seen]);
        if (event["id"] == id) found = std::move(event);
      }
      return found.has_value();
    });
    return found;
  }

  // The first message of the server that satisfies `match`, parsed.
  template <class Match>
  std::optional<Json> wait_for(const std::string& id, Match match) {
    std::optional<Json> found;
    // messages_until passes the same growing vector each time; `judged` keeps `match` from seeing
    // a message twice.
    size_t judged = 0;
    // The search starts at the first message the server ever sent, not at the moment of the call.
    // An answer that came early is therefore not missed, but a loose `match` may also pick up an
    // old message.
    messages_until(id, [&](const std::vector<Json>& got) {
      for (; judged < got.size() && !found; ++judged) {
        // The body arrives as a string and is parsed a second time. With exceptions off, a body
        // that is not JSON comes back as discarded and is skipped instead of ending the test with
        // a throw.
        auto parsed = Json::parse(got[judged]["message"].get<std::string>(), nullptr, false);
        if (!parsed.is_discarded() && match(parsed)) found = std::move(parsed);
      }
      return found.has_value();
    });
    return found;
  }
  // Sends a request and waits for its answer. As wait_for looks through all earlier messages too,
  // an id must not be used twice with the same server within a test.
  std::optional<Json> request(const std::string& server, int id, const std::string& method, Json params) {
    send(server, Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    // A server numbers its own requests to the client independently, so an equal id is not enough:
    // a message that also has a method is a request, not the answer.
    return wait_for(server, [&](const Json& m) { return m.contains("id") && m["id"] == id && !m.contains("method"); });
  }
  // A notification carries no id, so no answer will come and there is nothing to wait for.
  void notify(const std::string& server, const std::string& method, Json params) {
    send(server, Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
  }

  // Members are destroyed only after the destructor's body, so the servers have been stopped and
  // their exits awaited before the folder with their script and the bridge go.
  CommandBridge bridge_;
  TempDir dir_;
  std::vector<std::string> started_;
  size_t exits_expected_ = 0;
};

// A server of the test: it answers every frame it reads with frames that stretch the format
// (its own line ends, extra headers, a body that is not UTF-8), echoes the body, writes to
// standard error, and ends with the exit code the message names.
constexpr const char* kFakeServer = R"PY(
import sys, os
out = sys.stdout.buffer
inp = sys.stdin.buffer
def frame(body, style):
    if style == 0: out.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
    if style == 1: out.write(b"content-type: x\ncontent-length:  %d \n\n" % len(body) + body)
    if style == 2: out.write(b"\r\n\r\nCONTENT-LENGTH: +%d\r\r\n\r\n" % len(body) + body)
    out.flush()
while True:
    length = None
    while True:
        line = inp.readline()
        if not line: sys.exit(0)
        line = line.strip()
        if not line and length is not None: break
        if line.lower().startswith(b"content-length:"): length = int(line.split(b":")[1])
    body = inp.read(length)
    sys.stderr.write("x" * 5000); sys.stderr.flush()
    if body.startswith(b"exit "): sys.exit(int(body[5:]))
    if body == b"ignore":
        os.close(0)
        frame(b"ignoring", 0)
        import time; time.sleep(600)
    if body == b"path": frame(os.environ.get("PATH", "").encode(), 0); continue
    if body == b"cwd": frame(os.getcwd().encode(), 0); continue
    frame(body, 0); frame(body, 1); frame(b"\xff" + body, 2)
)PY";

// One body comes back in three framings: plain, with bare line feeds and an extra header, and with
// blank lines before an upper-case header and a plus sign in the length. The last has a stray byte
// in front, so its length is 7 where the others have 6: lengths count bytes, and "é" takes two.
TEST_F(LspCommands, FramesBothWaysAndTheExitWithItsCodeAndStderr) {
  dir_.write("server.py", kFakeServer);
  std::string script = (dir_ / "server.py").string();
  Json pid = start("fake", kPython, {script});
  ASSERT_TRUE(pid.is_number_unsigned()) << pid;
  bridge_.ok("lsp_send", Json{{"id", "fake"}, {"message", "h\xc3\xa9llo"}});
  EXPECT_GE(messages_until("fake", [](const std::vector<Json>& m) { return m.size() >= 3; }).size(), 3u)
      << "the server's three frames never came";
  // Read anew to prove there are exactly three: a frame split wrongly would show as an extra or a
  // missing message.
  auto got = messages("fake");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["message"], "h\xc3\xa9llo");
  EXPECT_EQ(got[1]["message"], "h\xc3\xa9llo");
  EXPECT_EQ(got[2]["message"], "\xef\xbf\xbdh\xc3\xa9llo");  // the stray byte replaced

  bridge_.ok("lsp_send", Json{{"id", "fake"}, {"message", "exit 3"}});
  auto exit = exit_of("fake");
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["rudi"], 3);
  // The fake server writes 5000 bytes to standard error for each message, before it looks at the
  // body. Two messages make 10000, of which the last 8192 are reported.
  EXPECT_EQ((*exit)["stderr"].get<std::string>(), std::string(8192, 'x'));  // the tail only
  // Still registered, but its input is a closed pipe now.
  auto gone = bridge_.error("lsp_send", Json{{"id", "fake"}, {"message", "x"}});
  ASSERT_TRUE(gone.is_object());
  EXPECT_EQ(gone["rudi"], "lsp.gone");
  EXPECT_NE(gone["message"].get<std::string>().find("Broken pipe"), std::string::npos) << gone;
}

// These calls go to the bridge directly, because start() expects success. The failed start of "x"
// must leave nothing registered, which the send right after it shows.
TEST_F(LspCommands, FailuresOfStartAndSend) {
  Json missing = bridge_.error("lsp_start", Json{{"id", "x"}, {"program", "/nonexistent/server"},
                                                 {"args", Json::array()}, {"cwd", nullptr}});
  ASSERT_TRUE(missing.is_object());
  EXPECT_EQ(missing["rudi"], "lsp.start");
  EXPECT_EQ(missing["detail"], "/nonexistent/server");
  Json never = bridge_.error("lsp_send", Json{{"id", "x"}, {"message", "{}"}});
  EXPECT_EQ(never["message"], "server not running");
  // Stopping an id that was never started is no error; the fixture's destructor relies on it.
  EXPECT_TRUE(bridge_.ok("lsp_stop", Json{{"id", "never"}}).is_null());
}

// The PATH must begin with the folder of the program, /usr/bin for kPython.
TEST_F(LspCommands, ProgramWithAFolderLeadsThePathAndAMissingCwdIsOurs) {
  dir_.write("server.py", kFakeServer);
  // The cwd given is the script itself, a file and not a folder. The server must start all the
  // same, in the folder the test runs in.
  start("env", kPython, {(dir_ / "server.py").string()}, (dir_ / "server.py").string());
  bridge_.ok("lsp_send", Json{{"id", "env"}, {"message", "path"}});
  bridge_.ok("lsp_send", Json{{"id", "env"}, {"message", "cwd"}});
  EXPECT_GE(messages_until("env", [](const std::vector<Json>& m) { return m.size() >= 2; }).size(), 2u)
      << "the server never told its PATH and folder";
  // Answers come in the order of the requests, as the fake server handles one message at a time:
  // PATH first, then the folder.
  auto got = messages("env");
  ASSERT_GE(got.size(), 2u);
  EXPECT_TRUE(got[0]["message"].get<std::string>().starts_with("/usr/bin:")) << got[0];
  EXPECT_EQ(got[1]["message"], fs::current_path().string());
}

// The first half covers replacement, the second a server that does not end when its input closes.
TEST_F(LspCommands, SameIdReplacesAndStopEndsAServerThatIgnoresItsInput) {
  dir_.write("server.py", kFakeServer);
  std::string script = (dir_ / "server.py").string();
  start("one", kPython, {script});
  // Starting an id again ends the server that held it. The fake server leaves its loop with code 0
  // once its input is at its end.
  start("one", kPython, {script});
  auto first = exit_of("one");
  ASSERT_TRUE(first);  // the replaced one ended at once
  bridge_.ok("lsp_send", Json{{"id", "one"}, {"message", "cwd"}});  // reaches the second
  EXPECT_FALSE(messages_until("one", [](const std::vector<Json>& m) { return !m.empty(); }).empty())
      << "the second server never answered";
  // The replaced server was never sent a message, so the single answer is the second one's.
  EXPECT_EQ(messages("one").size(), 1u);

  start("deaf", kPython, {script});
  bridge_.ok("lsp_send", Json{{"id", "deaf"}, {"message", "ignore"}});
  // The stop comes once the server has closed its input and ignores everything.
  EXPECT_FALSE(messages_until("deaf", [](const std::vector<Json>& m) { return !m.empty(); }).empty())
      << "the server never said it ignores its input";
  ASSERT_EQ(messages("deaf").size(), 1u);
  // The clock starts before the stop, so the time measured covers the whole grace period.
  auto stopped_at = Clock::now();
  bridge_.ok("lsp_stop", Json{{"id", "deaf"}});
  // The id is given up by the stop itself: a send fails at once, although the process may still be
  // running.
  EXPECT_EQ(bridge_.error("lsp_send", Json{{"id", "deaf"}, {"message", "x"}})["message"], "server not running");
  auto exit = exit_of("deaf");
  ASSERT_TRUE(exit);
  auto took = Clock::now() - stopped_at;
  // The lower bound shows that the server is given time to end by itself. The upper one is
  // generous for slow machines, yet far below the 600 seconds the server would sleep if nobody
  // ended it.
  EXPECT_GE(took, std::chrono::milliseconds(700));
  EXPECT_LT(took, std::chrono::seconds(60));
}

// The exit handler ends the servers while the app is destroyed; their readers report the end
// after it is gone, into nothing (under the address sanitizer a use of the freed app fails here).
TEST(LspReaders, ReportingAfterTheAppIsGoneTouchesNothingOfIt) {
  TempDir dir;
  dir.write("server.py", kFakeServer);
  auto bridge = std::make_unique<CommandBridge>();
  Json pid = bridge->ok("lsp_start", Json{{"id", "late"}, {"program", kPython},
                                           {"args", {(dir / "server.py").string()}}, {"cwd", nullptr}});
  ASSERT_TRUE(pid.is_number_unsigned()) << pid;
  bridge->ok("lsp_send", Json{{"id", "late"}, {"message", "cwd"}});
  // The answer proves that the server is up and its reader at work before the app is destroyed.
  ASSERT_EQ(bridge->events("lsp-message", 1).size(), 1u);
  bridge.reset();
  // The reader sees the end of the output, reaps the process and reports within moments.
  EXPECT_TRUE(testing_support::eventually([&] { return ::kill(pid.get<pid_t>(), 0) != 0; }))
      << "the ended server was never reaped";
  // The report follows the reaping, so the test stays alive a little longer to let it happen while
  // a wrong access would still be noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
}

// --- Real language servers -------------------------------------------------------------------

std::string file_uri(const fs::path& path) { return "file://" + path.string(); }

// The initialize handshake with the few capabilities these tests use.
Json initialize_params(const fs::path& root) {
  // With snippet support off, completions come as plain text and not as templates with
  // placeholders.
  return Json{{"processId", nullptr},
              {"rootUri", file_uri(root)},
              {"capabilities",
               {{"textDocument",
                 {{"publishDiagnostics", Json::object()},
                  {"completion", {{"completionItem", {{"snippetSupport", false}}}}},
                  {"definition", Json::object()}}}}},
              {"workspaceFolders", Json::array({{{"uri", file_uri(root)}, {"name", "p"}}})}};
}

TEST_F(LspCommands, Clangd) {
  ASSERT_TRUE(find_on_path("clangd")) << "clangd must be installed";
  std::string text =
      "int answer(int x) { return x * 2; }\n"
      "int main(void) {\n"
      "  int result = answer(21);\n"
      "  undefined_call();\n"
      "  return resu;\n"
      "}\n";
  dir_.write("proj/main.c", text);
  // clangd takes its flags from this file, one per line, so the project needs no compilation
  // database.
  dir_.write("proj/compile_flags.txt", "-std=c11\n");
  fs::path root = dir_ / "proj";
  start("clangd", "clangd", {"--log=error"}, root.string());
  auto init = request("clangd", 1, "initialize", initialize_params(root));
  ASSERT_TRUE(init) << "no answer to initialize";
  EXPECT_TRUE((*init)["result"]["capabilities"].contains("completionProvider"));
  notify("clangd", "initialized", Json::object());
  std::string uri = file_uri(root / "main.c");
  notify("clangd", "textDocument/didOpen",
         Json{{"textDocument", {{"uri", uri}, {"languageId", "c"}, {"version", 1}, {"text", text}}}});
  // Diagnostics may be published more than once for a file, at times with an empty list, so the
  // wait goes on until a list for this file has entries.
  auto diagnostics = wait_for("clangd", [&](const Json& m) {
    return m.value("method", "") == "textDocument/publishDiagnostics" && m["params"]["uri"] == uri &&
           !m["params"]["diagnostics"].empty();
  });
  ASSERT_TRUE(diagnostics) << "no diagnostics";
  bool undeclared = false;
  for (const auto& d : (*diagnostics)["params"]["diagnostics"])
    undeclared = undeclared || (d["range"]["start"]["line"] == 3 || d["range"]["start"]["line"] == 4);
  EXPECT_TRUE(undeclared) << *diagnostics;

  // "resu|" on line 5 completes to "result".
  auto completion = request("clangd", 2, "textDocument/completion",
                            Json{{"textDocument", {{"uri", uri}}}, {"position", {{"line", 4}, {"character", 13}}}});
  ASSERT_TRUE(completion);
  // The protocol allows two shapes for the result, a bare array or an object with the array under
  // "items".
  Json items = (*completion)["result"].is_array() ? (*completion)["result"] : (*completion)["result"]["items"];
  bool offered = false;
  // filterText is optional and the label stands in for it. A search within the text is used
  // because a label may hold more than the bare name, such as a signature.
  for (const auto& item : items) offered = offered || item.value("filterText", item.value("label", "")).find("result") != std::string::npos;
  EXPECT_TRUE(offered) << completion->dump().substr(0, 2000);

  // answer(21) on line 3 leads to line 1.
  auto definition = request("clangd", 3, "textDocument/definition",
                            Json{{"textDocument", {{"uri", uri}}}, {"position", {{"line", 2}, {"character", 16}}}});
  ASSERT_TRUE(definition);
  Json places = (*definition)["result"];
  ASSERT_TRUE(places.is_array() && !places.empty()) << *definition;
  // A server may answer with plain locations or with links; a link names the range of the symbol
  // itself in targetSelectionRange.
  Json range = places[0].contains("targetRange") ? places[0]["targetSelectionRange"] : places[0]["range"];
  EXPECT_EQ(range["start"]["line"], 0);

  auto shutdown = request("clangd", 4, "shutdown", nullptr);
  ASSERT_TRUE(shutdown);
  notify("clangd", "exit", nullptr);
  auto exit = exit_of("clangd");
  ASSERT_TRUE(exit);
  // Code 0 depends on the order: a server told to exit without a shutdown before it should end
  // with 1.
  EXPECT_EQ((*exit)["rudi"], 0);
}

// The same session as for clangd, with a server named by its full path.
TEST_F(LspCommands, Pylsp) {
  ASSERT_TRUE(fs::exists("/usr/bin/pylsp")) << "python3-pylsp must be installed";
  std::string text =
      "def answer(x):\n"
      "    return x * 2\n"
      "\n"
      "result_value = answer(21)\n"
      "print(undefined_name)\n"
      "result_\n";
  dir_.write("proj/main.py", text);
  fs::path root = dir_ / "proj";
  start("pylsp", "/usr/bin/pylsp", {}, root.string());
  auto init = request("pylsp", 1, "initialize", initialize_params(root));
  ASSERT_TRUE(init) << "no answer to initialize";
  notify("pylsp", "initialized", Json::object());
  std::string uri = file_uri(root / "main.py");
  notify("pylsp", "textDocument/didOpen",
         Json{{"textDocument", {{"uri", uri}, {"languageId", "python"}, {"version", 1}, {"text", text}}}});
  // Other diagnostics, for instance on style, may come first or alone, so the wait is for one that
  // names undefined_name.
  auto diagnostics = wait_for("pylsp", [&](const Json& m) {
    if (m.value("method", "") != "textDocument/publishDiagnostics") return false;
    for (const auto& d : m["params"]["diagnostics"])
      if (d["message"].get<std::string>().find("undefined_name") != std::string::npos) return true;
    return false;
  });
  ASSERT_TRUE(diagnostics) << "no diagnostic about the undefined name";

  // Character 7 is the end of "result_", just where the cursor would be after typing it.
  auto completion = request("pylsp", 2, "textDocument/completion",
                            Json{{"textDocument", {{"uri", uri}}}, {"position", {{"line", 5}, {"character", 7}}}});
  ASSERT_TRUE(completion);
  Json items = (*completion)["result"].is_array() ? (*completion)["result"] : (*completion)["result"]["items"];
  bool offered = false;
  for (const auto& item : items) offered = offered || item["label"] == "result_value";
  EXPECT_TRUE(offered) << completion->dump().substr(0, 2000);

  // "result_value = " is 15 characters long, so character 16 lies inside "answer".
  auto definition = request("pylsp", 3, "textDocument/definition",
                            Json{{"textDocument", {{"uri", uri}}}, {"position", {{"line", 3}, {"character", 16}}}});
  ASSERT_TRUE(definition);
  ASSERT_TRUE((*definition)["result"].is_array() && !(*definition)["result"].empty()) << *definition;
  EXPECT_EQ((*definition)["result"][0]["range"]["start"]["line"], 0);

  ASSERT_TRUE(request("pylsp", 4, "shutdown", nullptr));
  notify("pylsp", "exit", nullptr);
  auto exit = exit_of("pylsp");
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["rudi"], 0);
}

// --- Node discovery ---------------------------------------------------------------------------

TEST(NodeDiscovery, VersionProbesAndCandidates) {
  TempDir dir;
  struct Case {
    const char* script;
    std::optional<std::string> version;
  };
  // In the second case the line end is trimmed and both "v"s go, leaving "1.2". The third leaves
  // nothing after its "v", and the fourth prints a version but ends with 1, which discards it.
  const Case cases[] = {
      {"echo v20.1.0", "20.1.0"},
      {"printf 'vv1.2\\n'", "1.2"},
      {"echo v", std::nullopt},
      {"echo v9; exit 1", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path folder = dir / ("n" + std::to_string(n++));
    fs::create_directories(folder);
    // The stream is a temporary and closes at the end of the statement. That matters, as Linux
    // refuses to run a file that is still open for writing.
    std::ofstream(folder / "node") << "#!/bin/sh\n" << c.script << "\n";
    fs::permissions(folder / "node", fs::perms::owner_all);
    EXPECT_EQ(probe_node_version((folder / "node").string()), c.version) << c.script;
  }
  // Each existing file once, in PATH order.
  auto candidates = node_candidates({(dir / "n0").string(), (dir / "none").string(), (dir / "n0").string(),
                                     (dir / "n1").string()},
                                    std::nullopt);
  EXPECT_EQ(candidates, (std::vector<fs::path>{dir / "n0" / "node", dir / "n1" / "node"}));
  // A configured path is the only candidate; blanks around it are dropped.
  auto configured = find_node("  " + (dir / "n1" / "node").string() + " ");
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->version, "1.2");
  // A configured path that fails is not replaced by the node on the PATH, though this machine has
  // one.
  EXPECT_FALSE(find_node((dir / "missing").string()));
  // Blanks alone count as nothing configured, so the PATH is searched.
  auto found = find_node("   ");
  ASSERT_TRUE(found) << "node is on the PATH of these machines";
  EXPECT_FALSE(found->version.empty());
  // A probe that never ends is given up.
  std::ofstream(dir / "slow") << "#!/bin/sh\nsleep 600\n";
  fs::permissions(dir / "slow", fs::perms::owner_all);
  auto start = Clock::now();
  // The script would sleep for 600 seconds; with a limit of 300 milliseconds the probe has to
  // return long before that.
  EXPECT_FALSE(probe_node_version((dir / "slow").string(), std::chrono::milliseconds(300)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
}

}  // namespace
}  // namespace uvo
