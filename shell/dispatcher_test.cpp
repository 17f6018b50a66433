/*
 * Drives the dispatcher with hand-made invocations and checks the reply, how often it was sent and
 * on which thread. Handlers are bound to names in a command table, a call goes in through route,
 * and a capturing responder hands the reply back through a future. Tests that depend on pool size
 * or on blocked handlers build their own app and table; the others share a fixture. Blocked
 * handlers are held by a shared future, so the order of events is set by the test and not by
 * timing.
 */
#include "shell/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "shell/command.hpp"
#include "tests/support/waiting.hpp"

namespace uvo {
namespace {

// Captures the single answer of an invocation.
class CapturingResponder : public Responder {
 public:
  // The count and the thread are stored before the promise is fulfilled, so a test that has waited
  // on the future can read `thread`, a plain field, without a lock. A second answer raises the
  // count to 2 and then throws from set_value, since a promise takes one value.
  void send(Reply reply) override {
    ++count;
    thread = std::this_thread::get_id();
    promise.set_value(std::move(reply));
  }
  std::promise<Reply> promise;
  std::atomic<int> count{0};
  std::thread::id thread;
};

// One call's responder with the future of its reply. `responder` must stay declared before
// `future`, because members are initialized in that order and the future is taken from the
// responder's promise.
struct Call {
  std::shared_ptr<CapturingResponder> responder = std::make_shared<CapturingResponder>();
  std::future<Reply> future = responder->promise.get_future();
};

Invocation make(std::string name, Payload payload, std::shared_ptr<Responder> r) {
  Invocation inv;
  inv.command = std::move(name);
  inv.payload = std::move(payload);
  inv.window = "main";
  inv.responder = std::move(r);
  return inv;
}

struct Counter {
  std::atomic<int> runs{0};
};

// Counts handler runs across the whole process, not per test. A test has to reset it or compare
// with a value taken beforehand.
std::atomic<int> g_dispatched_runs{0};

std::string echo_text(std::string path) {
  ++g_dispatched_runs;
  return path;
}
// Echoes its arguments, so a test sees how each was converted. A missing `n` and an explicit null
// both arrive as an empty optional and come back as null.
Json typed(std::string s, std::optional<uint32_t> n, bool flag, std::vector<std::string> list) {
  ++g_dispatched_runs;
  return Json{{"s", s}, {"n", n ? Json(*n) : Json(nullptr)}, {"flag", flag}, {"list", list}};
}
// With no arguments to take, the payload is not looked at: raw bytes and text that is not JSON
// both give 7.
int no_args() {
  ++g_dispatched_runs;
  return 7;
}
// A failure returned as a Result reaches the page as an object with its parts as fields, unlike
// the bridge's own errors, which are plain JSON strings.
Result<int> failing(std::string) { return fail("fs.exists", "already there", std::string("a.txt")); }
// Neither parameter is named when the command is bound: the window comes from the invocation and
// the counter from the app's managed states.
std::string window_label(CallingWindow w, Counter& counter) {
  ++counter.runs;
  return w.label;
}
// Returns `raw_form` along with the text, so a test can tell a raw body from the same text sent as
// a JSON field.
Result<Json> raw_save(RawText<"x-meta"> raw) {
  if (raw.text_missing) return fail("io", "missing text");
  return Json{{"text", raw.text},
              {"meta", raw.header ? Json(*raw.header) : Json(nullptr)},
              {"raw", raw.raw_form}};
}
// The length is given because the first byte is zero; built from the bare literal, the string
// would be empty.
Binary binary() { return Binary{std::string("\x00\x01\xff", 3)}; }
// `at` throws when "x" is absent, which makes {"doc":{}} a call whose argument is accepted but
// whose handler fails.
int throwing(Json doc) { return doc.at("x").get<int>(); }

class DispatcherTest : public testing::Test {
 protected:
  DispatcherTest() : app(AppConfig{}) {
    app.states().manage<Counter>("Counter");
    // "declared_only" gets no handler below, so the table knows the name but find returns null for
    // it.
    for (auto [name, kind] : std::initializer_list<std::pair<const char*, CommandKind>>{
             {"echo_text", CommandKind::Sync},      {"typed_args", CommandKind::Sync},
             {"no_args_cmd", CommandKind::Sync},    {"failing_cmd", CommandKind::Sync},
             {"window_label", CommandKind::Sync},   {"text_save", CommandKind::Sync},
             {"binary_cmd", CommandKind::Sync},     {"async_echo", CommandKind::Async},
             {"declared_only", CommandKind::Sync}, {"throwing_cmd", CommandKind::Async},
             {"typed_paths", CommandKind::Sync},   {"inline_echo", CommandKind::Inline}}) {
      table.declare(name, kind);
    }
    // The last argument marks the command as having a small payload, which holds it to
    // kSmallPayloadLimit.
    table.declare("small_echo", CommandKind::Sync, true);
    table.bind("small_echo", command(&echo_text, "path"));
    table.bind("echo_text", command(&echo_text, "path"));
    table.bind("typed_args", command(&typed, "s", "n", "flag", "list"));
    // Same function as "typed_args", but its list is taken from the key "paths". The same list
    // with a NUL byte in it is accepted under "list" and refused under "paths".
    table.bind("typed_paths", command(&typed, "s", "n", "flag", "paths"));
    table.bind("no_args_cmd", command(&no_args));
    table.bind("failing_cmd", command(&failing, "path"));
    table.bind("window_label", command(&window_label));
    table.bind("text_save", command(&raw_save));
    table.bind("binary_cmd", command(&binary));
    table.bind("async_echo", command(&echo_text, "path"));
    table.bind("throwing_cmd", command(&throwing, "doc"));
    table.bind("inline_echo", command(&echo_text, "path"));
  }

  // Sends one call through route and waits for its reply, so synchronous and pooled commands are
  // tested alike. The wait is bounded to report a call that is not answered, and the count is
  // checked once the reply is in.
  Reply call(const std::string& name, Payload payload, Headers headers = {}) {
    Call c;
    Invocation inv = make(name, std::move(payload), c.responder);
    inv.headers = std::move(headers);
    dispatcher.route(std::move(inv));
    EXPECT_EQ(c.future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    Reply r = c.future.get();
    EXPECT_EQ(c.responder->count, 1);
    return r;
  }

  App app;
  CommandTable table;
  // Holds references to `app` and `table`, so it is declared after them: it is built last and
  // destroyed first.
  Dispatcher dispatcher{app, table};
};

TEST_F(DispatcherTest, TakesArgumentsWithTheBridgeTexts) {
  struct Case {
    const char* command;
    Payload payload;
    Reply::Kind kind;
    std::string body;
  };
  const std::string bad = "invalid args `";
  // Bodies are compared as the exact JSON text sent to the page, so a quote inside a message
  // appears escaped. In the case with the long flag, 99 letters and one two-byte letter make up
  // the 100 characters quoted, which shows that the cut counts characters and not bytes.
  Case cases[] = {
      {"echo_text", Payload::json(R"({"path":"a"})"), Reply::Kind::Json, R"("a")"},
      {"echo_text", Payload::json(R"({})"), Reply::Kind::Error,
       R"("invalid args `path` for command `echo_text`: command echo_text missing required key path")"},
      {"echo_text", Payload::json(R"({"path":null})"), Reply::Kind::Error,
       R"("invalid args `path` for command `echo_text`: invalid type: null, expected a string")"},
      {"echo_text", Payload::json(R"({"path":5})"), Reply::Kind::Error,
       R"("invalid args `path` for command `echo_text`: invalid type: integer `5`, expected a string")"},
      {"echo_text", Payload::json(R"([1,2])"), Reply::Kind::Error,
       R"("invalid args `path` for command `echo_text`: command echo_text missing required key path")"},
      {"echo_text", Payload::raw("bytes"), Reply::Kind::Error,
       R"("invalid args `path` for command `echo_text`: command echo_text expected a value for key path but the IPC call used a bytes payload")"},
      {"typed_args", Payload::json(R"({"s":"x","n":null,"flag":true,"list":["a"]})"), Reply::Kind::Json,
       R"({"s":"x","n":null,"flag":true,"list":["a"]})"},
      {"typed_args", Payload::json(R"({"s":"x","flag":false,"list":[]})"), Reply::Kind::Json,
       R"({"s":"x","n":null,"flag":false,"list":[]})"},
      {"typed_args", Payload::json(R"({"s":"x","n":-1,"flag":true,"list":[]})"), Reply::Kind::Error,
       R"("invalid args `n` for command `typed_args`: invalid value: integer `-1`, expected u32")"},
      {"typed_args", Payload::json(R"({"s":"x","n":1.5,"flag":true,"list":[]})"), Reply::Kind::Error,
       R"("invalid args `n` for command `typed_args`: invalid type: floating point `1.5`, expected u32")"},
      {"typed_args", Payload::json(R"({"s":"x","flag":"yes","list":[]})"), Reply::Kind::Error,
       R"("invalid args `flag` for command `typed_args`: invalid type: string \"yes\", expected a boolean")"},
      // Outside input is quoted by its first 100 characters only.
      {"typed_args", Payload::json(R"({"s":"x","flag":")" + std::string(99, 'y') + "\u00e9" + std::string(5'000'000, 'z') + R"(","list":[]})"),
       Reply::Kind::Error,
       R"("invalid args `flag` for command `typed_args`: invalid type: string \")" + std::string(99, 'y') +
           "\u00e9\u2026\\\", expected a boolean\""},
      {"typed_args", Payload::json(R"({"s":"x","flag":true,"list":{}})"), Reply::Kind::Error,
       R"("invalid args `list` for command `typed_args`: invalid type: map, expected a sequence")"},
      // The first failing argument, in declared order, is the one reported.
      {"typed_args", Payload::json(R"({"flag":1})"), Reply::Kind::Error,
       R"("invalid args `s` for command `typed_args`: command typed_args missing required key s")"},
      // Input the JSON reader cannot hold fails the argument, never the process.
      {"echo_text", Payload::json(R"({"path":"a","n":[1e400]})"), Reply::Kind::Error,
       R"("invalid args `path` for command `echo_text`: [json.exception.out_of_range.406] number overflow parsing '1e400'")"},
      {"echo_text", Payload::json("{\"a\":" + std::string(100000, '[') + "]}"), Reply::Kind::Error,
       R"("invalid args `path` for command `echo_text`: parse error: nesting deeper than 512 levels")"},
      // A path with a NUL byte would name another file at the system call; other text may hold one.
      {"echo_text", Payload::json(R"({"path":"/p/victim.txt\u0000.png"})"), Reply::Kind::Error,
       R"("invalid args `path` for command `echo_text`: a path cannot contain a NUL byte")"},
      {"typed_paths", Payload::json(R"({"s":"x","flag":true,"paths":["/a","/b\u0000"]})"), Reply::Kind::Error,
       R"("invalid args `paths` for command `typed_paths`: a path cannot contain a NUL byte")"},
      {"typed_args", Payload::json(R"({"s":"a\u0000b","flag":true,"list":["\u0000"]})"), Reply::Kind::Json,
       R"({"s":"a\u0000b","n":null,"flag":true,"list":["\u0000"]})"},
      {"throwing_cmd", Payload::json(R"({"doc":{}})"), Reply::Kind::Error,
       R"("command throwing_cmd failed: [json.exception.out_of_range.403] key 'x' not found")"},
      {"no_args_cmd", Payload::raw("anything"), Reply::Kind::Json, "7"},
      {"no_args_cmd", Payload::json("not json at all"), Reply::Kind::Json, "7"},
      {"failing_cmd", Payload::json(R"({"path":"a"})"), Reply::Kind::Error,
       R"({"rudi":"fs.exists","message":"already there","detail":"a.txt"})"},
      {"binary_cmd", Payload::json("{}"), Reply::Kind::Bytes, std::string("\x00\x01\xff", 3)},
      {"text_save", Payload::json(R"({"text":"hi","x-meta":"%7B%7D"})"), Reply::Kind::Json,
       R"({"text":"hi","meta":"%7B%7D","raw":false})"},
      {"text_save", Payload::json(R"({"text":5,"x-meta":"m"})"), Reply::Kind::Error,
       R"({"rudi":"io","message":"missing text","detail":null})"},
      {"text_save", Payload::json(R"([])"), Reply::Kind::Error,
       R"({"rudi":"io","message":"missing text","detail":null})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload.bytes);
    Reply r = call(c.command, c.payload);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(DispatcherTest, FailedArgumentsRunNothing) {
  g_dispatched_runs = 0;
  call("echo_text", Payload::json("{}"));
  // `s` is present and `n` may be missing, so it is the absent `flag` that stops this call before
  // the handler runs.
  call("typed_args", Payload::json(R"({"s":"x"})"));
  EXPECT_EQ(g_dispatched_runs, 0);
  // An empty path is still a string: the handler runs, which shows that the counter does move when
  // arguments are accepted.
  call("echo_text", Payload::json(R"({"path":""})"));
  EXPECT_EQ(g_dispatched_runs, 1);
}

TEST_F(DispatcherTest, RawBodyCommandTakesBodyAndHeader) {
  Headers headers;
  // Added as "X-Meta" and asked for as "x-meta", so the lookup must ignore case. The value reaches
  // the handler still percent-encoded.
  headers.add("X-Meta", "%7B%22path%22%3A%22a%22%7D");
  Reply r = call("text_save", Payload::raw("line 1\nline 2"), headers);
  EXPECT_EQ(r.kind, Reply::Kind::Json);
  EXPECT_EQ(r.body, R"({"text":"line 1\nline 2","meta":"%7B%22path%22%3A%22a%22%7D","raw":true})");
}

TEST_F(DispatcherTest, ContextArgumentsComeFromTheCall) {
  Call c;
  Invocation inv = make("window_label", Payload::json("{}"), c.responder);
  // Replaces the "main" that make sets, so the label in the reply can only have come from this
  // call.
  inv.window = "w-17";
  dispatcher.route(std::move(inv));
  EXPECT_EQ(c.future.get().body, R"("w-17")");
  EXPECT_EQ(app.state<Counter>().runs, 1);
}

TEST_F(DispatcherTest, UnknownNamesAreAnsweredByTheBridge) {
  // Near misses of "echo_text" come first, some of the same length and so in the same bucket. 26
  // letters fit the table but are not declared; 28 exceed kMaxName, so lookup must turn them away
  // before it uses the length as an index.
  const std::string names[] = {"",
                               "TEXT_ECHO",
                               "echo_text ",
                               "echo-text",
                               "echo_",
                               std::string(26, 'a'),
                               std::string(28, 'a'),
                               "declared_only",
                               "plugin:window|show"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // The probe has no responder: ipc_dispatch has to return false without trying to answer.
    Invocation probe = make(name, Payload::json("{}"), nullptr);
    // Names with this prefix go from route to route_plugin instead. No router is set here, so they
    // end in the same "not found" text.
    if (!name.starts_with("plugin:")) {
      EXPECT_FALSE(dispatcher.ipc_dispatch(probe));
    }
    Reply r = call(name, Payload::json("{}"));
    EXPECT_EQ(r.kind, Reply::Kind::Error);
    EXPECT_EQ(r.body, "\"Command " + name + " not found\"");
  }
}

TEST_F(DispatcherTest, SyncAnswersBeforeReturningAsyncAnswersFromTheRuntime) {
  Call sync_call;
  dispatcher.route(make("echo_text", Payload::json(R"({"path":"s"})"), sync_call.responder));
  // A wait of zero seconds only looks: the reply has to be there already when route returns.
  ASSERT_EQ(sync_call.future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(sync_call.responder->thread, std::this_thread::get_id());

  // Two asynchronous calls of one command run side by side, each with its own answer.
  Call a, b;
  dispatcher.route(make("async_echo", Payload::json(R"({"path":"a"})"), a.responder));
  dispatcher.route(make("async_echo", Payload::json(R"({"path":"b"})"), b.responder));
  EXPECT_EQ(a.future.get().body, R"("a")");
  EXPECT_EQ(b.future.get().body, R"("b")");
  EXPECT_NE(a.responder->thread, std::this_thread::get_id());
}

TEST_F(DispatcherTest, AnInlineCommandRunsOnTheCallersThreadUnlessItsPayloadIsLarge) {
  // A key for a terminal: answered on the transport's thread before the dispatcher returns.
  Call small;
  dispatcher.route(make("inline_echo", Payload::json(R"({"path":"k"})"), small.responder));
  ASSERT_EQ(small.future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(small.future.get().body, R"("k")");
  EXPECT_EQ(small.responder->thread, std::this_thread::get_id());
  // A large paste is parsed and run on the command pool, never on the caller's thread.
  std::string text(Dispatcher::kMainLoopParseLimit + 10, 'p');
  Call large;
  // The text alone is over kMainLoopParseLimit, so ipc_dispatch passes over its inline branch and
  // hands the call to the blocking pool.
  dispatcher.route(make("inline_echo", Payload::json(R"({"path":")" + text + R"("})"), large.responder));
  ASSERT_EQ(large.future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(large.future.get().body, '"' + text + '"');
  EXPECT_NE(large.responder->thread, std::this_thread::get_id());
}

TEST(DispatcherOwnThreads, ACommandThatLastsTakesNoThreadOfTheCommandPool) {
  // With a single pool thread, one long command run on the pool would be enough to hold up the
  // echo below.
  App app(AppConfig{}, Runtime::Options{.max_blocking = 1});
  CommandTable table;
  table.declare("own_wait", CommandKind::Own);
  table.declare("async_echo", CommandKind::Async);
  std::promise<void> release;
  // Shared, because the handler is called twice and both calls wait for the same release.
  std::shared_future<void> released = release.get_future().share();
  table.bind("own_wait", [released](App&, Invocation& inv) {
    released.wait();
    inv.answer(Reply::json("\"done\""));
  });
  table.bind("async_echo", command(&echo_text, "path"));
  Dispatcher dispatcher(app, table);
  // Two streams that last, more than the pool's one thread, and a command alongside.
  Call first, second, echo;
  dispatcher.route(make("own_wait", Payload::json("{}"), first.responder));
  dispatcher.route(make("own_wait", Payload::json("{}"), second.responder));
  dispatcher.route(make("async_echo", Payload::json(R"({"path":"a"})"), echo.responder));
  // The result is stored and the held calls are released before it is asserted, so a failure does
  // not leave the test while they are still blocked.
  bool answered = echo.future.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(answered) << "a command waited for a long one's thread";
  EXPECT_EQ(echo.future.get().body, R"("a")");
  EXPECT_EQ(first.future.get().body, R"("done")");
  EXPECT_EQ(second.future.get().body, R"("done")");
}

TEST(DispatcherThrows, ACommandThatThrowsIsAnsweredWithAnErrorAndThePoolServesOn) {
  // The pool's one thread runs every asynchronous command below, the last after all the others.
  App app(AppConfig{}, Runtime::Options{.max_blocking = 1});
  CommandTable table;
  struct Case {
    const char* name;
    CommandKind kind;
    // What the handler throws. One case throws an int, which is no std::exception and so takes the
    // catch-all branch with its fixed text.
    std::function<void()> fault;
    const char* answer;
  };
  const Case cases[] = {
      {"async_std", CommandKind::Async, [] { throw std::runtime_error("disk on fire"); },
       R"("command async_std failed: disk on fire")"},
      {"async_other", CommandKind::Async, [] { throw 7; },
       R"("command async_other failed: an unknown exception")"},
      {"async_alloc", CommandKind::Async, [] { throw std::bad_alloc(); },
       R"("command async_alloc failed: std::bad_alloc")"},
      {"own_std", CommandKind::Own, [] { throw std::logic_error("no such state"); },
       R"("command own_std failed: no such state")"},
      {"sync_std", CommandKind::Sync, [] { throw std::out_of_range("map::at"); },
       R"("command sync_std failed: map::at")"},
      {"inline_std", CommandKind::Inline, [] { throw std::runtime_error("pty gone"); },
       R"("command inline_std failed: pty gone")"},
  };
  for (const Case& c : cases) {
    table.declare(c.name, c.kind);
    // The handler never answers by itself, so each reply seen below was made by answering_throws.
    table.bind(c.name, [fault = c.fault](App&, Invocation&) { fault(); });
  }
  table.declare("async_echo", CommandKind::Async);
  table.bind("async_echo", command(&echo_text, "path"));
  Dispatcher dispatcher(app, table);
  std::vector<Call> calls(std::size(cases));
  // The synchronous and inline cases throw on this very thread, inside route. Were the exception
  // not caught there, it would end the loop and the test.
  for (size_t i = 0; i < std::size(cases); ++i)
    dispatcher.route(make(cases[i].name, Payload::json("{}"), calls[i].responder));
  Call echo;
  dispatcher.route(make("async_echo", Payload::json(R"({"path":"a"})"), echo.responder));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(calls[i].future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    Reply reply = calls[i].future.get();
    EXPECT_EQ(reply.kind, Reply::Kind::Error);
    EXPECT_EQ(reply.body, cases[i].answer);
  }
  ASSERT_EQ(echo.future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(echo.future.get().body, R"("a")");
  // Three of the cases threw on the pool, and its single thread is still the one in use.
  EXPECT_EQ(app.runtime().blocking_threads(), 1u);
}

TEST(DispatcherOrdered, ACommandsCallsRunOneAtATimeInOrderAndHoldNoOtherCommand) {
  App app(AppConfig{});
  CommandTable table;
  table.declare("append", CommandKind::Ordered);
  table.declare("other", CommandKind::Ordered);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::vector<std::string> seen;
  // `inside` is the number of "append" handlers running at the moment and `most` the highest
  // number seen. It stays at 1 if no two calls overlap.
  std::atomic<int> inside{0}, most{0};
  table.bind("append", [&](App&, Invocation& inv) {
    int now = ++inside;
    most = std::max(most.load(), now);
    // The first call is held in its work (bounded, so that a call run on this thread fails the test).
    if (inv.payload.bytes == "0") released.wait_for(std::chrono::seconds(10));
    {
      std::lock_guard lock(mutex);
      seen.push_back(inv.payload.bytes);
    }
    --inside;
    inv.answer(Reply::json("null"));
  });
  table.bind("other", [](App&, Invocation& inv) { inv.answer(Reply::json("\"other\"")); });
  Dispatcher dispatcher(app, table);
  // Twenty calls, while the first is held: it starts the lane's job, and the later ones find the
  // lane running and only join its queue.
  std::vector<Call> calls(20);
  std::vector<std::string> sent;
  for (size_t i = 0; i < calls.size(); ++i) {
    sent.push_back(std::to_string(i));
    dispatcher.route(make("append", Payload::json(sent.back()), calls[i].responder));
  }
  Call other;
  // Lanes are keyed by command name, so this call gets a lane and a pool job of its own and need
  // not wait for "append".
  dispatcher.route(make("other", Payload::json("{}"), other.responder));
  bool answered = other.future.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(answered) << "another command waited for a held one";
  // Each handler records its payload before it answers, so once all replies are in, `seen` is
  // complete and can be read without the mutex.
  for (auto& c : calls) ASSERT_EQ(c.future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(seen, sent);
  EXPECT_EQ(most, 1);
  EXPECT_NE(calls[0].responder->thread, std::this_thread::get_id());
}

TEST(CommandTableTest, DeclaredNamesAreBucketedByLength) {
  CommandTable table;
  table.declare("fs_copy", CommandKind::Async);
  // Seven bytes like "fs_copy", so both names share a bucket and the comparison of the names has
  // to tell them apart.
  table.declare("fs_move", CommandKind::Sync);
  EXPECT_NE(table.declared("fs_copy"), nullptr);
  // A prefix is no match: six bytes lead to another bucket, which is empty here.
  EXPECT_EQ(table.declared("fs_cop"), nullptr);
  // Declared but not bound: not routed.
  EXPECT_EQ(table.find("fs_copy"), nullptr);
  table.bind("fs_copy", [](App&, Invocation&) {});
  EXPECT_NE(table.find("fs_copy"), nullptr);
  // Counts declared names whether bound or not; "fs_move" has no handler and is included.
  EXPECT_EQ(table.size(), 2u);
}

// A main loop whose posted work the test runs on its own thread.
class QueueLoop : public MainLoop {
 public:
  // Called from a pool thread while the test waits in next, so the queue is changed under the
  // mutex. The notice goes out after the lock is released, so the woken thread does not run
  // straight into it.
  void post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(fn));
    }
    posted.notify_all();
  }
  void quit(int) override {}
  // The oldest work posted and not yet taken, once there is some (nothing if none comes).
  std::function<void()> next() {
    std::unique_lock lock(mutex);
    // The condition is checked before sleeping, so work posted before this call is found too. On a
    // timeout the returned function is empty, which the caller can test.
    if (!posted.wait_for(lock, testing_support::kHangLimit, [&] { return !queue.empty(); })) return nullptr;
    auto fn = std::move(queue.front());
    queue.erase(queue.begin());
    return fn;
  }
  std::mutex mutex;
  std::condition_variable posted;
  std::vector<std::function<void()>> queue;
};

TEST_F(DispatcherTest, ALargePayloadOfASynchronousCommandIsParsedOffTheMainLoop) {
  QueueLoop loop;
  // Without a main loop, run_on_main_loop runs even a large payload at once on the caller's
  // thread, so the test needs one to be set.
  app.set_main_loop(&loop);
  // The key, quotes and braces add 11 bytes to the text: 65536 + 11 = 65547, just over the limit.
  std::string big = R"({"path":")" + std::string(Dispatcher::kMainLoopParseLimit, 'x') + R"("})";
  Call c;
  dispatcher.route(make("echo_text", Payload::json(big), c.responder));
  EXPECT_EQ(c.responder->count, 0);  // not parsed here, so not answered yet
  // The parsed call comes back to the main loop to run.
  std::function<void()> posted = loop.next();
  ASSERT_TRUE(posted) << "the parsed call never came back to the main loop";
  // Running the posted work here makes this thread the main loop, which is why the reply's thread
  // is compared with this one below.
  posted();
  ASSERT_EQ(c.future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(c.responder->thread, std::this_thread::get_id());
  EXPECT_EQ(c.future.get().body, "\"" + std::string(Dispatcher::kMainLoopParseLimit, 'x') + "\"");
  // A small one still answers before route returns.
  EXPECT_EQ(call("echo_text", Payload::json(R"({"path":"a"})")).body, R"("a")");
  // `loop` is local to this test while `app` belongs to the fixture and outlives it, so the
  // pointer is taken back before the loop is gone.
  app.set_main_loop(nullptr);
}

TEST_F(DispatcherTest, APayloadLargerThanTheArgumentsCanBeIsRefusedUnread) {
  // Taken as a baseline, since other tests raise the same counter.
  int runs = g_dispatched_runs;
  // The JSON around the text takes 11 bytes, so this payload is exactly 1048576 bytes long and
  // shows that the limit itself is still accepted.
  std::string limit_payload = R"({"path":")" + std::string(Dispatcher::kSmallPayloadLimit - 11, 'x') + R"("})";
  ASSERT_EQ(limit_payload.size(), Dispatcher::kSmallPayloadLimit);
  EXPECT_EQ(call("small_echo", Payload::json(limit_payload)).kind, Reply::Kind::Json);
  // A trailing space leaves the JSON valid, so the one byte over the limit is the only ground for
  // refusing it.
  Reply refused = call("small_echo", Payload::json(limit_payload + " "));
  EXPECT_EQ(refused.kind, Reply::Kind::Error);
  EXPECT_EQ(refused.body, R"("command small_echo failed: a payload of 1048577 bytes is larger than its arguments can be")");
  // Only the first call reached the handler; the refused one was answered before its arguments
  // were taken.
  EXPECT_EQ(g_dispatched_runs, runs + 1);
  // Commands not held to small arguments take it.
  EXPECT_EQ(call("echo_text", Payload::json(limit_payload + " ")).kind, Reply::Kind::Json);
}

TEST_F(DispatcherTest, AReaderErrorQuotesTheStartOfTheTokenOnly) {
  // The text has no closing quote, so the reader's last token is the whole of the three million
  // characters.
  Reply r = call("async_echo", Payload::json(R"({"path":")" + std::string(3'000'000, 'x')));
  EXPECT_EQ(r.kind, Reply::Kind::Error);
  EXPECT_LT(r.body.size(), 400u) << r.body.substr(0, 400);
  // The token's opening quote counts towards the 100 characters, leaving room for 99 letters
  // before the ellipsis. The quote is preceded by a backslash because the body is a JSON string.
  EXPECT_TRUE(r.body.ends_with("missing closing quote; last read: '\\\"" + std::string(99, 'x') + "\u2026'\"")) << r.body.substr(0, 400);
}

}  // namespace
}  // namespace uvo
