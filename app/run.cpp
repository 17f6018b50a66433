#include "app/run.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "app/context.hpp"
#include "app/states.hpp"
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

[[noreturn]] void start_failed(const std::string& why) {
  std::fprintf(stderr, "failed to start Uvo Rudi: %s\n", why.c_str());
  std::exit(kStartFailure);
}

int run_desktop(App& app, Dispatcher& dispatcher, const AssetSource* assets,
                const std::vector<std::string>& args) {
  if (auto opened = DesktopShell::open_display(); !opened) start_failed(opened.error());
  DesktopShell::Options desktop_options;
  desktop_options.args = args;
  // Tests read the page's console and the window's snapshots from here.
  if (const char* probe = std::getenv("UVO_DESKTOP_PROBE"); probe && *probe)
    desktop_options.probe_dir = probe;
  DesktopShell shell(app, dispatcher, assets, std::move(desktop_options));
  PluginRouter plugins(app, shell.host(), {.probes = test_probes()});
  dispatcher.set_plugin_router([&plugins](Invocation& invocation) { return plugins.route(invocation); });
  if (auto opened = shell.open_main_window(); !opened) start_failed(opened.error());
  return shell.run();
}

int run_browser(App& app, Dispatcher& dispatcher, const AssetSource* assets, uint16_t port) {
  BrowserShellHost host;
  PluginRouter plugins(app, host, {.probes = test_probes()});
  dispatcher.set_plugin_router([&plugins](Invocation& invocation) { return plugins.route(invocation); });
  BrowserServer server(app, dispatcher, assets, BrowserServer::Options{port, {}});
  BrowserWindows windows(app.events());
  app.set_window_manager(&windows);
  if (auto listening = server.listen(); !listening) start_failed(listening.error());
  std::printf("%s\n", server.address().c_str());
  std::fflush(stdout);
  int code = server.run();
  app.set_window_manager(nullptr);
  return code;
}

}  // namespace

int run_application(int argc, char** argv) {
  // A closed socket must surface as an error on write, not end the process.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);

  std::optional<AppConfig> config = build_context_on_big_stack();
  ShellOptions options = read_shell_options(args);

  App app(std::move(*config));
  register_states(app.states());

  CommandTable table;
  build_command_table(table);
  Dispatcher dispatcher(app, table);

  AssetTable assets(embedded_ui_assets());
  if (!options.browser) return run_desktop(app, dispatcher, &assets, args);
  return run_browser(app, dispatcher, &assets, options.port);
}

}  // namespace uvo
