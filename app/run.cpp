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
#include "shell/browser/browser_server.hpp"
#include "shell/browser/browser_windows.hpp"
#include "shell/dispatcher.hpp"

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
  // Without a desktop shell in this build every start serves the page to a browser.
  options.browser = true;
  return options;
}

[[noreturn]] void start_failed(const std::string& why) {
  std::fprintf(stderr, "failed to start Uvo Rudi: %s\n", why.c_str());
  std::exit(kStartFailure);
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

  BrowserServer server(app, dispatcher, nullptr, BrowserServer::Options{options.port, {}});
  BrowserWindows windows(app.events());
  app.set_window_manager(&windows);
  if (auto listening = server.listen(); !listening) start_failed(listening.error());
  std::printf("%s\n", server.address().c_str());
  std::fflush(stdout);
  return server.run();
}

}  // namespace uvo
