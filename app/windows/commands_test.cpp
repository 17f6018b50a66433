/*
 * Drives the window commands through a real dispatcher, with a threaded main loop and a window
 * manager that records what it is asked. A call routes JSON in, the command posts to the loop
 * thread, and the reply comes back through a promise the test waits on. That wait also orders the
 * threads: the recorded vectors are read only after the loop has finished with them.
 */
#include "app/windows/commands.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <set>
#include <thread>

#include "app/command_table.hpp"
#include "core/json/read.hpp"
#include "shell/app.hpp"

namespace uvo {
namespace {

// A main loop on a thread of its own, standing in for the shell's.
class ThreadLoop : public MainLoop {
 public:
  ThreadLoop() : thread_([this] { run(); }) {}
  // Joining after quit lets the tasks already queued run first, since run leaves only once the
  // queue is empty.
  ~ThreadLoop() override {
    quit(0);
    thread_.join();
  }
  void post(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    wake_.notify_one();
  }
  void quit(int) override {
    std::lock_guard lock(mutex_);
    stop_ = true;
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // The predicate covers a post or quit that came before the wait began, as well as spurious
      // wakeups.
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // The task runs unlocked so that it can post or quit itself without deadlocking on the
      // mutex.
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  // Declared last: members are built in order, so the mutex, queue and flag exist before run
  // starts using them.
  std::thread thread_;
};

class RecordedWindows : public WindowManager {
 public:
  bool has_window(const std::string& label) override { return labels.contains(label); }
  std::optional<bool> is_visible(const std::string& label) override { return labels.contains(label); }
  std::optional<bool> is_minimized(const std::string&) override { return false; }
  bool show(const std::string&) override { return true; }
  bool hide(const std::string&) override { return true; }
  bool unminimize(const std::string&) override { return true; }
  // The only place that fills forward, so a window brought forward shows up here by its label.
  bool set_focus(const std::string& label) override {
    forward.push_back(label);
    return true;
  }
  bool close(const std::string&) override { return true; }
  void set_webview_visible(const std::string&, bool) override {}
  std::expected<void, std::string> create_window(const WindowConfig& c, const std::string& opener) override {
    // The label that key "broken" turns into; it fails before anything is recorded, as a display
    // error would.
    if (c.label == "w-broken") return std::unexpected("no display");
    labels.insert(c.label);
    created.push_back(c);
    openers.push_back(opener);
    return {};
  }
  std::set<std::string> labels{"main"};
  std::vector<std::string> forward, openers;
  std::vector<WindowConfig> created;
};

// Takes exactly one reply, because a second set_value on the same promise would throw.
class Responder1 : public Responder {
 public:
  void send(Reply r) override { p.set_value(std::move(r)); }
  std::promise<Reply> p;
};

class WindowCommands : public testing::Test {
 protected:
  WindowCommands() {
    AppConfig config;
    config.main_window.width = 1280;
    config.main_window.background_rgba = 0x1e1f22ff;
    app = std::make_unique<App>(config);
    app->set_main_loop(&loop);
    app->set_window_manager(&windows);
    declare_commands(table);
    bind_window_commands(table);
    dispatcher = std::make_unique<Dispatcher>(*app, table);
  }
  // Blocks until the reply arrives, whichever thread sends it; window plays the calling window's
  // label.
  Reply call(const std::string& name, std::string json, const std::string& window = "main") {
    auto r = std::make_shared<Responder1>();
    auto f = r->p.get_future();
    Invocation inv{name, Payload::json(std::move(json)), {}, window, r};
    dispatcher->route(std::move(inv));
    return f.get();
  }
  // Members are destroyed in reverse order, so the dispatcher goes before the table and app it was
  // built with, and the loop and windows outlast the app that was given their addresses.
  ThreadLoop loop;
  RecordedWindows windows;
  std::unique_ptr<App> app;
  CommandTable table;
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(WindowCommands, KeysAreChecked) {
  // One key per rule: empty, one character over the limit of 60, a slash, and a non-ASCII letter.
  for (std::string key : {std::string(), std::string(61, 'a'), std::string("p-1a/2"), std::string("p-\xc3\xa9")}) {
    Reply r = call("window_open", Json{{"key", key}, {"title", "T"}}.dump());
    Json expected{{"rudi", "window"}, {"message", "bad window key " + key}, {"detail", nullptr}};
    EXPECT_EQ(r.body, expected.dump());
  }
  EXPECT_TRUE(windows.created.empty());
  // Exactly 60 characters still pass; a command without a result answers null.
  EXPECT_EQ(call("window_open", Json{{"key", std::string(60, 'k')}, {"title", "T"}}.dump()).body, "null");
}

TEST_F(WindowCommands, OpensOnceThenBringsForward) {
  EXPECT_EQ(call("window_open", R"({"key":"p-1a2b","title":"A — Uvo Rudi"})", "main").body, "null");
  // The same key again only raises the window, so title B is never used and created keeps one
  // entry.
  EXPECT_EQ(call("window_open", R"({"key":"p-1a2b","title":"B"})", "main").body, "null");
  // The main label is present from the start, so this raises it even though another window asks.
  EXPECT_EQ(call("window_open", R"({"key":"main","title":"M"})", "w-p-1a2b").body, "null");
  ASSERT_EQ(windows.created.size(), 1u);
  EXPECT_EQ(windows.created[0].label, "w-p-1a2b");
  EXPECT_EQ(windows.created[0].title, "A — Uvo Rudi");
  EXPECT_EQ(windows.created[0].width, 1280);
  EXPECT_EQ(windows.openers, std::vector<std::string>{"main"});
  EXPECT_EQ(windows.forward, (std::vector<std::string>{"w-p-1a2b", "main"}));
  // A creation error travels from the loop through the promise into the reply's message.
  EXPECT_EQ(call("window_open", R"({"key":"broken","title":"x"})").body,
            R"({"rudi":"window","message":"no display","detail":null})");
}

TEST_F(WindowCommands, KeyOfTheCallingWindow) {
  EXPECT_EQ(call("window_key", "{}", "w-p-1a2b").body, R"("p-1a2b")");
  EXPECT_EQ(call("window_key", "{}", "main").body, R"("main")");
}

}  // namespace
}  // namespace uvo
