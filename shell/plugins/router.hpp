#pragma once
// The shell's plugin commands ("plugin:<plugin>|<command>"): checked against the capability,
// then served here ("app", "event", "path") or handed to the ShellHost of the transport that
// owns the windows (window, dialog, process, window-state and the rest).

#include <string_view>

#include "shell/invocation.hpp"
#include "shell/plugins/host.hpp"

namespace uvo {

class App;

class PluginRouter {
 public:
  struct Options {
    // Test harnesses only: also serve "plugin:probe|stream", which streams on a channel.
    bool probes = false;
  };

  PluginRouter(App& app, ShellHost& host, Options options);

  // Answers every invocation whose name begins with "plugin:"; false for any other name.
  bool route(Invocation& invocation);

 private:
  void serve_event(Invocation& invocation, std::string_view command);
  void serve_path(Invocation& invocation, std::string_view command);
  void serve_app(Invocation& invocation, std::string_view command);
  void serve_probe(Invocation& invocation, std::string_view command);

  App& app_;
  ShellHost& host_;
  Options options_;
};

}  // namespace uvo
