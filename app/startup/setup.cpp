#include "app/startup/setup.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/startup/open_args.hpp"
#include "app/startup/windows.hpp"
#include "app/state/sessions.hpp"
#include "app/state/sync.hpp"
#include "app/sync/cycle.hpp"
#include "core/fs/app_folders.hpp"
#include "core/json/dump.hpp"
#include "large/index_cache.hpp"
#include "platform/paths.hpp"

namespace uvo {
namespace {

constexpr auto kStartupCheck = std::chrono::seconds(5);
// How long the end of the program waits for a sync cycle that is running to finish.
constexpr auto kStopWait = std::chrono::seconds(20);

// The threads set-up starts use the App, which ends with the program: they are stopped and
// waited for before that.
struct Background {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  int running = 0;
};

Background& background() {
  static Background b;
  return b;
}

template <class F>
void start_background(F body) {
  {
    std::lock_guard lock(background().mutex);
    ++background().running;
  }
  std::thread([body = std::move(body)] {
    body();
    Background& b = background();
    std::lock_guard lock(b.mutex);
    --b.running;
    b.changed.notify_all();
  }).detach();
}

// The fallback for a page that never showed its window: after 5 s the hidden main window is
// shown (not focused, not restored).
void startup_window_check(App& app) {
  {
    Background& b = background();
    std::unique_lock lock(b.mutex);
    if (b.changed.wait_for(lock, kStartupCheck, [&b] { return b.stopping; })) return;
  }
  MainLoop* loop = app.main_loop();
  if (!loop) return;
  loop->post([&app] {
    WindowManager* windows = app.window_manager();
    if (!windows || !windows->has_window("main")) return;
    auto visible = windows->is_visible("main");
    if (!visible || *visible) return;
    windows->show("main");
  });
}

}  // namespace

std::expected<void, std::string> setup_application(App& app) {
  start_background([&app] { startup_window_check(app); });
  // Settings sync runs on a thread of its own until the program ends.
  start_background([&app] { sync::sync_thread_main(app); });
  auto stored = store_app_folders();
  if (Sessions* sessions = app.states().try_get<Sessions>()) {
    if (auto root = app_folder(AppFolder::LargeSessions)) sessions->set_session_root(*root);
  }
  use_line_index_cache();
  return stored;
}

bool stop_background_threads(App& app) {
  Background& b = background();
  {
    std::lock_guard lock(b.mutex);
    b.stopping = true;
  }
  b.changed.notify_all();
  if (Sync* sync = app.states().try_get<Sync>()) sync::request_sync_stop(*sync);
  std::unique_lock lock(b.mutex);
  return b.changed.wait_for(lock, kStopWait, [&b] { return b.running == 0; });
}

void use_line_index_cache() {
  if (auto cache = app_folder(AppFolder::LineIndexCache)) large::set_index_cache_folder(*cache);
}

std::expected<void, std::string> store_app_folders() {
  auto data = app_data_dir();
  if (!data) return std::unexpected(data.error().text());
  std::filesystem::path session = *data / "Session";
  store_app_folder(AppFolder::LargeSessions, session / "large");
  store_app_folder(AppFolder::Session, session);
  store_app_folder(AppFolder::LineIndexCache, *data / "Cache" / "LineIndex");
  store_app_folder(AppFolder::History, *data / "History");
  return {};
}

void on_second_instance(App& app, const SecondStart& start) {
  std::vector<std::string> args;
  if (start.args.size() > 1) args.assign(start.args.begin() + 1, start.args.end());
  OpenArgs parsed = parse_open_args(without_shell_options(args), start.cwd);
  if (parsed.wait_token) remember_wait_token(*parsed.wait_token);
  std::string target = focused_window_label(app);
  app.events().emit(EventTarget::to(target), "open-args", dump_json(Json(parsed)));
  if (WindowManager* windows = app.window_manager(); windows && windows->has_window(target)) {
    windows->unminimize(target);
    windows->show(target);
    windows->set_focus(target);
  }
}

}  // namespace uvo
