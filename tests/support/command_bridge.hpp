#pragma once
// For tests of commands: the real dispatcher over the real command table on an App, replies
// awaited, and what is pushed to the windows (events, channel messages) collected.

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "app/context.hpp"
#include "app/states.hpp"
#include "core/json/dump.hpp"
#include "core/json/parse.hpp"
#include "core/json/read.hpp"
#include "shell/app.hpp"
#include "shell/dispatcher.hpp"
#include "shell/events.hpp"
#include "shell/invocation.hpp"
#include "tests/support/waiting.hpp"

namespace uvo::testing_support {

class CommandBridge {
 public:
  explicit CommandBridge(AppConfig config = generated_context(), Runtime::Options runtime = {})
      : app_(std::move(config), std::move(runtime)) {
    register_states(app_.states());
    build_command_table(table_);
    dispatcher_.emplace(app_, table_);
    listen("main");
  }

  App& app() { return app_; }

  // A reply or message as the page reads it (bytes outside UTF-8 come back as they were).
  static Json parsed(const std::string& body) {
    auto value = parse_json(body);
    if (!value) throw std::runtime_error("not JSON: " + value.error().what);
    return std::move(*value);
  }

  // Collects what is pushed to another window too.
  void listen(const std::string& window) {
    auto sink = std::make_shared<Sink>();
    sinks_[window] = sink;
    app_.events().attach(window, sink);
  }

  Reply call(const std::string& command, Payload payload, Headers headers = {},
             const std::string& window = "main",
             std::chrono::milliseconds timeout = kHangLimit) {
    auto responder = std::make_shared<Capture>();
    auto reply = responder->promise.get_future();
    Invocation inv;
    inv.command = command;
    inv.payload = std::move(payload);
    inv.headers = std::move(headers);
    inv.window = window;
    inv.responder = responder;
    dispatcher_->route(std::move(inv));
    if (reply.wait_for(timeout) != std::future_status::ready)
      return Reply::bridge_text("no reply within the test's time");
    return reply.get();
  }

  Reply call(const std::string& command, const Json& args, const std::string& window = "main") {
    return call(command, Payload::json(dump_json(args)), {}, window);
  }

  // The JSON answer of a call that must succeed (a failure comes back as {"failed": body}).
  Json ok(const std::string& command, const Json& args, const std::string& window = "main") {
    Reply r = call(command, args, window);
    if (r.kind != Reply::Kind::Json) return Json{{"failed", r.body}};
    return parsed(r.body);
  }

  // The failure record of a call that must fail (null when it succeeded).
  Json error(const std::string& command, const Json& args, const std::string& window = "main") {
    Reply r = call(command, args, window);
    if (r.kind != Reply::Kind::Error) return nullptr;
    return parsed(r.body);
  }

  // The bodies of the events named `name` that reached `window`, once there are `count` of them
  // (or the time is up).
  std::vector<std::string> events(const std::string& name, size_t count,
                                  std::chrono::milliseconds timeout = kHangLimit,
                                  const std::string& window = "main") {
    return events_until(
        name, [count](const std::vector<std::string>& m) { return m.size() >= count; }, timeout, window);
  }

  // The bodies of the events named `name` that reached `window`, once `done` holds for them (or
  // the time is up). `done` sees the bodies grow by appends only.
  template <typename Done>
  std::vector<std::string> events_until(const std::string& name, Done done,
                                        std::chrono::milliseconds timeout = kHangLimit,
                                        const std::string& window = "main") {
    return collect<std::vector<std::string>>(
        window, timeout,
        [&](std::vector<std::string>& out, const Push& p) {
          if (p.kind == Push::Kind::Event && p.event == name) out.push_back(p.body);
        },
        done);
  }

  // The JSON messages of channel `id` so far, once there are `count` of them.
  std::vector<Json> channel(uint64_t id, size_t count,
                            std::chrono::milliseconds timeout = kHangLimit,
                            const std::string& window = "main") {
    return channel_until(
        id, [count](const std::vector<Json>& m) { return m.size() >= count; }, timeout, window);
  }

  // The JSON messages of channel `id` so far, once `done` holds for them (or the time is up).
  template <typename Done>
  std::vector<Json> channel_until(uint64_t id, Done done,
                                  std::chrono::milliseconds timeout = kHangLimit,
                                  const std::string& window = "main") {
    return collect<std::vector<Json>>(
        window, timeout,
        [id](std::vector<Json>& out, const Push& p) {
          if (p.kind == Push::Kind::ChannelJson && p.channel == id) out.push_back(parsed(p.body));
        },
        done);
  }

  // Every message of channel `id` so far, JSON ones parsed and binary ones read by `read`,
  // once `done` holds for them.
  template <typename Read, typename Done>
  std::vector<Json> channel_records_until(uint64_t id, Read read, Done done,
                                          std::chrono::milliseconds timeout = kHangLimit,
                                          const std::string& window = "main") {
    return collect<std::vector<Json>>(
        window, timeout,
        [id, &read](std::vector<Json>& out, const Push& p) {
          if (p.channel != id || p.kind == Push::Kind::Event) return;
          out.push_back(p.kind == Push::Kind::ChannelJson ? parsed(p.body) : read(p.body));
        },
        done);
  }

  // The bytes of channel `id`'s binary messages so far, joined, once `done` holds for them.
  template <typename Done>
  std::string channel_bytes_until(uint64_t id, Done done,
                                  std::chrono::milliseconds timeout = kHangLimit,
                                  const std::string& window = "main") {
    return collect<std::string>(
        window, timeout,
        [id](std::string& out, const Push& p) {
          if (p.kind == Push::Kind::ChannelBytes && p.channel == id) out += p.body;
        },
        done);
  }

 private:
  struct Capture : Responder {
    std::promise<Reply> promise;
    void send(Reply reply) override { promise.set_value(std::move(reply)); }
  };
  struct Sink : PushSink {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Push> pushes;
    void deliver(Push push) override {
      {
        std::lock_guard lock(mutex);
        pushes.push_back(std::move(push));
      }
      changed.notify_all();
    }
  };

  // What `take` gathers from the pushes to `window`, once `done` holds for it (or the time is up).
  // Each push is taken once, when it arrives: a channel's last record can hold hundreds of
  // thousands of rows, and parsing all of them again at every push made long tests quadratic.
  template <typename Out, typename Take, typename Done>
  Out collect(const std::string& window, std::chrono::milliseconds timeout, Take take, Done done) {
    Sink& sink = *sinks_.at(window);
    std::unique_lock lock(sink.mutex);
    Out out{};
    size_t seen = 0;
    auto gathered = [&]() -> const Out& {
      for (; seen < sink.pushes.size(); ++seen) take(out, sink.pushes[seen]);
      return out;
    };
    sink.changed.wait_for(lock, timeout, [&] { return done(gathered()); });
    gathered();
    return out;
  }

  App app_;
  CommandTable table_;
  std::optional<Dispatcher> dispatcher_;
  std::map<std::string, std::shared_ptr<Sink>> sinks_;
};

}  // namespace uvo::testing_support
