/*
 * Builds the application handle around its configuration and a runtime it owns, and ends the
 * process when a state that was never registered is asked for.
 */
#include "shell/app.hpp"

#include <cstdio>
#include <cstdlib>

namespace uvo {

App::App(AppConfig config, Runtime::Options runtime_options)
    : config_(std::move(config)), runtime_(std::make_unique<Runtime>(runtime_options)) {}

App::~App() = default;

void App::state_missing(const char* type) {
  std::fprintf(stderr, "state %s was never registered\n", type);
  std::abort();
}

}  // namespace uvo
