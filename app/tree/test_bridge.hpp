#pragma once
// For tests of the tree and file commands: the real dispatcher over the real command table,
// calls answered synchronously, and the pushes that reach one window.

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "app/context.hpp"
#include "app/states.hpp"
#include "core/json/read.hpp"
#include "shell/app.hpp"
#include "shell/dispatcher.hpp"
#include "shell/events.hpp"
#include "shell/invocation.hpp"

namespace uvo::testing_bridge {

class PromiseResponder : public Responder {
 public:
  void send(Reply reply) override { promise_.set_value(std::move(reply)); }
  std::future<Reply> future() { return promise_.get_future(); }

 private:
  std::promise<Reply> promise_;
};

class EventRecorder : public PushSink {
 public:
  void deliver(Push push) override {
    std::lock_guard lock(mutex_);
    pushes_.push_back(std::move(push));
    cv_.notify_all();
  }
  // The events named `name` so far, after waiting until there are at least `count` (or timeout).
  std::vector<std::string> wait(const std::string& name, size_t count,
                                std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    auto matching = [&] {
      std::vector<std::string> out;
      for (const auto& p : pushes_)
        if (p.kind == Push::Kind::Event && p.event == name) out.push_back(p.body);
      return out;
    };
    cv_.wait_for(lock, timeout, [&] { return matching().size() >= count; });
    return matching();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Push> pushes_;
};

struct Bridge {
  App app{generated_context()};
  CommandTable table;
  std::unique_ptr<Dispatcher> dispatcher;

  Bridge() {
    register_states(app.states());
    build_command_table(table);
    dispatcher = std::make_unique<Dispatcher>(app, table);
  }

  Reply call(const std::string& command, const Json& payload, const std::string& window = "main") {
    auto responder = std::make_shared<PromiseResponder>();
    auto future = responder->future();
    Invocation inv;
    inv.command = command;
    inv.payload = Payload::json(payload.dump());
    inv.window = window;
    inv.responder = responder;
    dispatcher->route(std::move(inv));
    return future.get();
  }

  // The JSON answer of a call that must succeed (a failure is returned as {"failed": body}).
  Json ok(const std::string& command, const Json& payload, const std::string& window = "main") {
    Reply r = call(command, payload, window);
    if (r.kind != Reply::Kind::Json) return Json{{"failed", r.body}};
    return Json::parse(r.body);
  }
  // The error body of a call that must fail (null when it succeeded).
  Json error(const std::string& command, const Json& payload) {
    Reply r = call(command, payload);
    if (r.kind != Reply::Kind::Error) return nullptr;
    return Json::parse(r.body);
  }
};

inline std::filesystem::path make_temp_dir(const char* tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).native();
  if (!mkdtemp(tmpl.data())) abort();
  return std::filesystem::path(tmpl);
}

}  // namespace uvo::testing_bridge
