#include "app/startup/setup.hpp"

#include <chrono>
#include <thread>

#include "app/startup/open_args.hpp"
#include "app/startup/windows.hpp"
#include "app/state/sessions.hpp"
#include "app/sync/cycle.hpp"
#include "core/fs/app_folders.hpp"
#include "core/json/dump.hpp"
#include "large/index_cache.hpp"
#include "platform/paths.hpp"

namespace uvo {
namespace {

constexpr auto kStartupCheck = std::chrono::seconds(5);

// The fallback for a page that never showed its window: after 5 s the hidden main window is
// shown (not focused, not restored).
void startup_window_check(App& app) {
  std::this_thread::sleep_for(kStartupCheck);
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
  // The App lives as long as the process, which the detached check may outlive by nothing.
  std::thread([&app] { startup_window_check(app); }).detach();
  // Settings sync runs on a thread of its own for the life of the process.
  std::thread([&app] { sync::sync_thread_main(app); }).detach();
  auto stored = store_app_folders();
  if (Sessions* sessions = app.states().try_get<Sessions>()) {
    if (auto root = app_folder(AppFolder::LargeSessions)) sessions->set_session_root(*root);
  }
  use_line_index_cache();
  return stored;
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
