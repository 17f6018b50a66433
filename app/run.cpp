#include "app/run.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "app/associations/associations.hpp"
#include "app/command_table.hpp"
#include "app/context.hpp"
#include "app/startup/open_args.hpp"
#include "app/startup/setup.hpp"
#include "app/startup/wait_mode.hpp"
#include "app/startup/windows.hpp"
#include "app/state/watching.hpp"
#include "app/states.hpp"
#include "app/tray/icon.hpp"
#include "app/tree/watch.hpp"
#include "platform/paths.hpp"
#include "platform/single_instance.hpp"
#include "platform/system.hpp"
#include "platform/child_process.hpp"
#include "shell/app.hpp"
#include "shell/assets/asset_table.hpp"
#include "shell/browser/browser_server.hpp"
#include "shell/browser/browser_windows.hpp"
#include "shell/desktop/desktop_shell.hpp"
#include "shell/dispatcher.hpp"
#include "shell/plugins/browser_host.hpp"
#include "shell/plugins/router.hpp"

namespace uvo {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;
constexpr int kStartFailure = 101;

struct ContextJob {
  std::optional<AppConfig> config;
  std::string failure;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->config = generated_context();
  } catch (const std::exception& e) {
    job->failure = e.what();
  }
  return nullptr;
}

// The context is built on a thread of its own with a large stack and joined at once.
std::optional<AppConfig> build_context_on_big_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "failed to spawn a thread with an 8 MiB stack: %s (os error %d)\n",
                 std::strerror(rc), rc);
    std::exit(kStartFailure);
  }
  pthread_join(thread, nullptr);
  if (!job.config) {
    std::fprintf(stderr, "the application context failed during creation%s%s\n",
                 job.failure.empty() ? "" : ": ", job.failure.c_str());
    std::exit(kStartFailure);
  }
  return std::move(job.config);
}

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* value = std::getenv(name); value && *value) return true;
  return false;
}

struct ShellOptions {
  bool browser = false;
  uint16_t port = 0;
};

constexpr const char* kUsage =
    "Usage: uvo-rudi [options] [path[:line[:column]] ...]\n"
    "\n"
    "Opens the files and folders named in the editor (in its running window when one is open).\n"
    "\n"
    "Options:\n"
    "  -w, --wait                   wait until the files opened are closed\n"
    "  -d, --diff LEFT RIGHT        compare two files or two folders\n"
    "  --search TEXT                find TEXT in the file opened\n"
    "  --browser                    serve the editor to a web browser on 127.0.0.1\n"
    "  --port PORT                  the port of --browser (default: a free one)\n"
    "  --register-associations      make the editor the opener of the file types of its settings\n"
    "  --unregister-associations    remove those associations\n"
    "  -h, --help                   show this help and end\n";

// Before "--" only: after it every word is a path, also one named like a switch.
bool wants_help(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size() && args[i] != "--"; ++i)
    if (args[i] == "--help" || args[i] == "-h") return true;
  return false;
}

ShellOptions read_shell_options(const std::vector<std::string>& args) {
  ShellOptions options;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--browser") options.browser = true;
    if (args[i] == "--port" && i + 1 < args.size()) {
      char* end = nullptr;
      unsigned long port = std::strtoul(args[i + 1].c_str(), &end, 10);
      if (end && *end == '\0' && port <= 65535) options.port = static_cast<uint16_t>(port);
    }
  }
  // Without a display the page is served to a browser.
  if (!has_display()) options.browser = true;
  return options;
}

// UVO_TEST_PROBES=1: the browser tests' channel stream (see PluginRouter::Options).
bool test_probes() {
  const char* probes = std::getenv("UVO_TEST_PROBES");
  return probes && std::string_view(probes) == "1";
}

// UVO_BROWSER_IDLE_MS: how long the browser server keeps a connection without a request (tests).
std::optional<std::chrono::milliseconds> idle_limit_override() {
  const char* text = std::getenv("UVO_BROWSER_IDLE_MS");
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  unsigned long ms = std::strtoul(text, &end, 10);
  if (!end || *end != '\0' || ms == 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

[[noreturn]] void start_failed(const std::string& why) {
  std::fprintf(stderr, "failed to start Uvo Rudi: %s\n", why.c_str());
  std::exit(kStartFailure);
}

// What a later start tells the running editor's ones, for the later start to print.
constexpr std::string_view kRunsDesktop = "desktop";
constexpr std::string_view kRunsBrowser = "browser ";

// A later start ends at once: it says where its request went, and a browser-mode editor's
// address on stdout, where a browser-mode start prints its own.
void tell_where_it_went(const std::string& running, bool browser_asked) {
  if (running.starts_with(kRunsBrowser)) {
    std::fprintf(stderr, "Uvo Rudi is already running in browser mode; the request went to it. Its address:\n");
    std::printf("%s\n", running.substr(kRunsBrowser.size()).c_str());
  } else if (running == kRunsDesktop) {
    std::fprintf(stderr, "Uvo Rudi is already running in a desktop window; the request went to that window.\n");
    if (browser_asked)
      std::fprintf(stderr,
                   "Browser mode does not start beside it: close that window first, or start with another "
                   "configuration folder (XDG_CONFIG_HOME), which is another editor.\n");
  } else {
    std::fprintf(stderr, "Uvo Rudi is already running; the request went to it.\n");
  }
  std::fflush(nullptr);
}

// The single-instance guard: a later start hands its arguments to the running editor and ends.
std::unique_ptr<InstanceGuard> guard_single_instance(const AppConfig& config,
                                                     const std::vector<std::string>& args) {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  // One instance per data folder: editors with separate settings never absorb each other.
  auto data = app_data_dir();
  std::string key = data ? data->string() : std::string();
  auto guard = InstanceGuard::acquire(config.identifier, key, SecondStart{args, cwd});
  if (guard->role() == InstanceGuard::Role::Forwarded) {
    tell_where_it_went(guard->running(), read_shell_options(args).browser);
    std::exit(0);
  }
  if (guard->role() == InstanceGuard::Role::Alone)
    std::fprintf(stderr, "uvo-rudi: running without the single-instance guard: %s\n",
                 guard->problem().c_str());
  return guard;
}

// Later starts reach the main loop from the guard's thread.
void listen_for_later_starts(App& app, InstanceGuard& guard) {
  guard.listen([&app](SecondStart start) {
    for (int i = 0; i < 500 && !app.main_loop(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (MainLoop* loop = app.main_loop())
      loop->post([&app, start = std::move(start)] { on_second_instance(app, start); });
  });
}

// Window events go to the start-up handlers; a destroyed window's folder watcher goes with it.
void install_window_handlers(App& app) {
  app.set_window_event_handler([&app](const WindowEvent& event) { on_window_event(app, event); });
  add_window_closed_hook([](App& a, const std::string& label) { drop_window_watcher(a.state<Watching>(), label); });
}

// Work a command began may still run: a save to end, a git read, an answer on its way. It calls
// into the App, the command table, the dispatcher and the window manager, which the returns from
// here destroy, so it ends first. Bounded: a command waiting on a hung server cannot hold the end.
constexpr auto kCommandsEndWait = std::chrono::seconds(10);

// The set-up threads and the running commands use the App, which the return from here destroys.
// One stuck past the wait (a sync cycle on a hung network folder) would use it after that: the
// process ends at once (the keeper ends the children).
void end_background(App& app, int code) {
  if (!stop_background_threads(app)) {
    std::fprintf(stderr, "uvo-rudi: a background task did not stop in time; ending at once\n");
  } else if (!app.runtime().wait_idle(kCommandsEndWait)) {
    std::fprintf(stderr, "uvo-rudi: %zu commands still ran %lld s after the end began; ending at once\n",
                 app.runtime().blocking_running(), static_cast<long long>(kCommandsEndWait.count()));
  } else {
    return;
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

void run_setup(App& app, const std::vector<std::string>& args) {
  OpenArgs own = parse_open_args({args.begin() + (args.empty() ? 0 : 1), args.end()}, {});
  if (own.wait_token) remember_wait_token(*own.wait_token);
  if (auto ok = setup_application(app); !ok) {
    std::fprintf(stderr, "Failed to setup app: %s\n", ok.error().c_str());
    std::exit(kStartFailure);
  }
}

int run_desktop(App& app, Dispatcher& dispatcher, const AssetSource* assets,
                const std::vector<std::string>& args, InstanceGuard& guard) {
  guard.set_description(std::string(kRunsDesktop));
  if (auto opened = DesktopShell::open_display(); !opened) start_failed(opened.error());
  DesktopShell::Options desktop_options;
  desktop_options.args = args;
  // Tests read the page's console and the window's snapshots from here.
  if (const char* probe = std::getenv("UVO_DESKTOP_PROBE"); probe && *probe)
    desktop_options.probe_dir = probe;
  DesktopShell shell(app, dispatcher, assets, std::move(desktop_options));
  // Only the desktop has a tray; browser mode installs no factory, so no icon exists there. Whether
  // a tray watcher runs is followed from the main loop, which then never waits to know it.
  set_tray_factory(&desktop_tray_icon);
  StatusNotifier::follow_watcher();
  PluginRouter plugins(app, shell.host(), {.probes = test_probes()});
  dispatcher.set_plugin_router([&plugins](Invocation& invocation) { return plugins.route(invocation); });
  if (auto opened = shell.open_main_window(); !opened) start_failed(opened.error());
  // The configuration's window exists now; set-up runs before the loop delivers any command.
  run_setup(app, args);
  int code = shell.run();
  on_run_event(app, RunEvent::Exit);
  end_background(app, code);
  return code;
}

int run_browser(App& app, Dispatcher& dispatcher, const AssetSource* assets,
                const std::vector<std::string>& args, uint16_t port, InstanceGuard& guard) {
  BrowserShellHost host;
  PluginRouter plugins(app, host, {.probes = test_probes()});
  dispatcher.set_plugin_router([&plugins](Invocation& invocation) { return plugins.route(invocation); });
  BrowserServer::Options server_options{.port = port, .quit_on_signals = true};
  if (auto idle = idle_limit_override()) server_options.idle_limit = *idle;
  BrowserServer server(app, dispatcher, assets, std::move(server_options));
  BrowserWindows windows(app.events());
  app.set_window_manager(&windows);
  if (auto listening = server.listen(); !listening) start_failed(listening.error());
  std::printf("%s\n", server.address().c_str());
  std::fflush(stdout);
  guard.set_description(std::string(kRunsBrowser) + server.address());
  // No command is delivered before the loop runs, so set-up here precedes them all.
  run_setup(app, args);
  int code = server.run();
  on_run_event(app, RunEvent::Exit);
  end_background(app, code);
  app.set_window_manager(nullptr);
  return code;
}

}  // namespace

int run_application(int argc, char** argv) {
  // A closed socket must surface as an error on write, not end the process.
  signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();
  std::vector<std::string> args(argv, argv + argc);
  if (wants_help(args)) {
    std::fputs(kUsage, stdout);
    std::fflush(stdout);
    return 0;
  }
  if (wants_wait_mode(args)) run_wait_mode(args);

  std::optional<AppConfig> config = build_context_on_big_stack();
  // The association switches only write or remove files and end: no instance guard, no window.
  if (is_association_switch_line(args)) std::exit(run_association_switch(args, config->product_name));
  std::unique_ptr<InstanceGuard> guard = guard_single_instance(*config, args);
  // Before any thread of the runtime exists: the keeper is forked from a single-threaded process.
  start_process_keeper();
  ShellOptions options = read_shell_options(args);
  // The web engine's environment switches, while no other thread runs.
  if (!options.browser) DesktopShell::set_engine_switches();

  App app(std::move(*config));
  register_states(app.states());

  CommandTable table;
  build_command_table(table);
  Dispatcher dispatcher(app, table);
  listen_for_later_starts(app, *guard);
  install_window_handlers(app);

  AssetTable assets(embedded_ui_assets());
  int code = options.browser ? run_browser(app, dispatcher, &assets, args, options.port, *guard)
                             : run_desktop(app, dispatcher, &assets, args, *guard);
  guard.reset();  // its thread calls into app
  return code;
}

}  // namespace uvo
