#pragma once
// Test support: the real command table and dispatcher on an App, with the replies and the
// channel messages of window "main" collected.

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "app/states.hpp"
#include "core/json/read.hpp"
#include "shell/app.hpp"
#include "shell/dispatcher.hpp"
#include "shell/events.hpp"

namespace uvo::compare_bridge {

class Bridge {
 public:
  Bridge() : app_(AppConfig{}) {
    register_states(app_.states());
    build_command_table(table_);
    dispatcher_.emplace(app_, table_);
    sink_ = std::make_shared<Sink>();
    app_.events().attach("main", sink_);
  }

  // Calls a command from window "main" and waits for its reply.
  Reply call(const std::string& name, const Json& args) {
    auto responder = std::make_shared<Capture>();
    auto reply = responder->promise.get_future();
    Invocation inv;
    inv.command = name;
    inv.payload = Payload::json(args.dump());
    inv.window = "main";
    inv.responder = responder;
    dispatcher_->route(std::move(inv));
    if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return Reply::bridge_text("no reply");
    return reply.get();
  }

  // The JSON messages sent on a channel so far, waiting until at least `count` arrived.
  std::vector<Json> channel(uint64_t id, size_t count,
                            std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    std::unique_lock lock(sink_->mutex);
    sink_->changed.wait_for(lock, wait, [&] { return sink_->count(id) >= count; });
    std::vector<Json> out;
    for (const Push& p : sink_->pushes)
      if (p.kind == Push::Kind::ChannelJson && p.channel == id) out.push_back(Json::parse(p.body));
    return out;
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
    size_t count(uint64_t id) const {
      size_t n = 0;
      for (const Push& p : pushes) n += p.channel == id ? 1 : 0;
      return n;
    }
  };

  App app_;
  CommandTable table_;
  std::optional<Dispatcher> dispatcher_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace uvo::compare_bridge
