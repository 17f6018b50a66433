#include "shell/dispatcher.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <string>

#include "core/text/excerpt.hpp"
#include "platform/system.hpp"
#include "shell/app.hpp"
#include "shell/parsed_payload.hpp"

namespace uvo {
namespace {

[[noreturn]] void table_fault(const char* what, std::string_view name) {
  std::fprintf(stderr, "command table: %s: %.*s\n", what, static_cast<int>(name.size()), name.data());
  std::abort();
}

// Runs a command; one that throws answers its call with the bridge's text ("command X failed:
// ..."), so the page never waits for an answer and the thread goes on serving.
template <class Run>
void answering_throws(Invocation& invocation, Run&& run) {
  auto failed = [&](std::string_view what) {
    invocation.answer(Reply::bridge_text("command " + excerpt(invocation.command) + " failed: " + std::string(what)));
  };
  try {
    run();
  } catch (const std::exception& e) {
    failed(e.what());
  } catch (...) {
    failed("an unknown exception");
  }
}

void run_handler(const CommandTable::Entry& entry, App& app, Invocation& invocation) {
  answering_throws(invocation, [&] { entry.handler(app, invocation); });
}

// The commands whose raw body is a whole text (their metadata rides in a header).
bool takes_raw_text(std::string_view command) {
  return command == "text_save" || command == "ssh_text_save" || command == "buffer_snapshot" ||
         command == "undo_write";
}

// An event's emission from the page: the one call of the shell's own whose payload, which the
// page chooses, may be large.
bool is_event_emit(std::string_view command) {
  return command == "plugin:event|emit" || command == "plugin:event|emit_to";
}

}  // namespace

// The calls of one ordered command not yet run; `running` while a job of the pool drains them.
struct Dispatcher::Lane {
  std::mutex mutex;
  std::deque<std::function<void()>> waiting;
  bool running = false;
};

void CommandTable::declare(std::string_view name, CommandKind kind, bool small_payload) {
  if (name.empty() || name.size() > kMaxName) table_fault("bad name length", name);
  if (lookup(name)) table_fault("declared twice", name);
  by_length_[name.size()].push_back(Entry{std::string(name), kind, nullptr, small_payload});
}

void CommandTable::bind(std::string_view name, CommandHandler handler) {
  Entry* e = lookup(name);
  if (!e) table_fault("not declared", name);
  if (e->handler) table_fault("bound twice", name);
  e->handler = std::move(handler);
}

CommandTable::Entry* CommandTable::lookup(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return nullptr;
  for (auto& e : by_length_[name.size()])
    if (e.name == name) return &e;
  return nullptr;
}

const CommandTable::Entry* CommandTable::declared(std::string_view name) const {
  return const_cast<CommandTable*>(this)->lookup(name);
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  const Entry* e = declared(name);
  return e && e->handler ? e : nullptr;
}

size_t CommandTable::size() const {
  size_t n = 0;
  for (const auto& bucket : by_length_) n += bucket.size();
  return n;
}

std::vector<const CommandTable::Entry*> CommandTable::entries() const {
  std::vector<const Entry*> out;
  for (const auto& bucket : by_length_)
    for (const auto& e : bucket) out.push_back(&e);
  return out;
}

Reply Dispatcher::too_large(std::string_view command, uint64_t bytes, bool more) {
  return Reply::bridge_text("command " + excerpt(command) + " failed: a payload of " + (more ? "more than " : "") +
                            std::to_string(bytes) + " bytes is larger than its arguments can be");
}

uint64_t Dispatcher::payload_limit(std::string_view command, bool raw) const {
  if (command.starts_with("plugin:")) return is_event_emit(command) ? kMaxJsonPayload : kSmallPayloadLimit;
  const CommandTable::Entry* entry = table_.find(command);
  if (!entry || entry->small_payload) return kSmallPayloadLimit;
  return raw && takes_raw_text(command) ? kMaxRawText : kMaxJsonPayload;
}

bool Dispatcher::refused_for_size(Invocation& invocation, size_t limit) {
  if (invocation.payload.bytes.size() <= limit) return false;
  invocation.answer(too_large(invocation.command, invocation.payload.bytes.size()));
  return true;
}

void Dispatcher::run_in_order(std::string_view lane_name, std::function<void()> job) {
  std::shared_ptr<Lane> lane;
  {
    std::lock_guard lock(lanes_mutex_);
    auto it = lanes_.find(lane_name);
    if (it == lanes_.end()) it = lanes_.emplace(std::string(lane_name), std::make_shared<Lane>()).first;
    lane = it->second;
  }
  {
    std::lock_guard lock(lane->mutex);
    lane->waiting.push_back(std::move(job));
    if (lane->running) return;
    lane->running = true;
  }
  // One job runs the calls as they queue up and ends when none is left: an idle command holds
  // no thread.
  app_.runtime().spawn_blocking([lane] {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(lane->mutex);
        if (lane->waiting.empty()) {
          lane->running = false;
          return;
        }
        next = std::move(lane->waiting.front());
        lane->waiting.pop_front();
      }
      next();
    }
  });
}

void Dispatcher::run_on_main_loop(Invocation& invocation, std::function<void(Invocation&)> run) {
  MainLoop* loop = app_.main_loop();
  if (invocation.payload.kind == Payload::Kind::Raw || invocation.payload.parsed ||
      invocation.payload.bytes.size() <= kMainLoopParseLimit || !loop)
    return run(invocation);
  // A large payload is parsed on the blocking pool; the command then runs on the main loop.
  auto owned = std::make_shared<Invocation>(std::move(invocation));
  app_.runtime().spawn_blocking([this, owned, run = std::move(run)]() mutable {
    owned->payload.parsed = parse_payload(owned->payload);
    if (MainLoop* main = app_.main_loop()) main->post([owned, run = std::move(run)] { run(*owned); });
  });
}

bool Dispatcher::ipc_dispatch(Invocation& invocation) {
  const CommandTable::Entry* entry = table_.find(invocation.command);
  if (!entry) return false;
  // Judged by size first: the main loop never parses, copies or quotes what the command's
  // arguments can never need.
  if (entry->small_payload && refused_for_size(invocation, kSmallPayloadLimit)) return true;
  if (entry->kind == CommandKind::Sync) {
    run_on_main_loop(invocation, [this, entry](Invocation& inv) { run_handler(*entry, app_, inv); });
    return true;
  }
  if (entry->kind == CommandKind::Inline && invocation.payload.bytes.size() <= kMainLoopParseLimit) {
    run_handler(*entry, app_, invocation);
    return true;
  }
  auto owned = std::make_shared<Invocation>(std::move(invocation));
  if (entry->kind == CommandKind::Ordered) {
    run_in_order(entry->name, [&app = app_, entry, owned] { run_handler(*entry, app, *owned); });
    return true;
  }
  if (entry->kind == CommandKind::Own) {
    if (!app_.runtime().spawn_thread([&app = app_, entry, owned] { run_handler(*entry, app, *owned); }))
      owned->answer(Reply::bridge_text("command " + excerpt(owned->command) + " failed: no thread to run it"));
    return true;
  }
  app_.runtime().spawn_blocking([this, entry, owned] { run_handler(*entry, app_, *owned); });
  return true;
}

// The shell's own commands, which run on the main loop with the same gate as a synchronous
// command's; an event's emission, whose payload may be large, goes as an ordered command (the
// events of both kinds of emission keep their order).
void Dispatcher::route_plugin(Invocation& invocation) {
  if (!plugin_router_) return invocation.answer(Reply::bridge_text("Command " + excerpt(invocation.command) + " not found"));
  auto route = [this](Invocation& inv) {
    answering_throws(inv, [&] {
      if (!plugin_router_(inv)) inv.answer(Reply::bridge_text("Command " + excerpt(inv.command) + " not found"));
    });
  };
  if (is_event_emit(invocation.command)) {
    auto owned = std::make_shared<Invocation>(std::move(invocation));
    return run_in_order("plugin:event|emit", [route, owned] { route(*owned); });
  }
  if (refused_for_size(invocation, kSmallPayloadLimit)) return;
  run_on_main_loop(invocation, route);
}

// Once a command is done with a body this large, the allocator's free memory goes back to the
// system (on the blocking pool; one release waits at a time, and it covers all bodies before it).
constexpr size_t kReleaseAfterBytes = size_t{8} << 20;

void Dispatcher::release_memory_after(Invocation& invocation) {
  static std::atomic<bool> queued{false};
  Runtime* runtime = &app_.runtime();
  invocation.on_end = std::shared_ptr<const void>(nullptr, [runtime](const void*) {
    if (queued.exchange(true)) return;
    runtime->spawn_blocking([] {
      queued = false;
      release_free_memory();
    });
  });
}

void Dispatcher::route(Invocation invocation) {
  if (invocation.payload.bytes.size() >= kReleaseAfterBytes) release_memory_after(invocation);
  if (invocation.command.starts_with("plugin:")) return route_plugin(invocation);
  if (!ipc_dispatch(invocation))
    invocation.answer(Reply::bridge_text("Command " + excerpt(invocation.command) + " not found"));
}

}  // namespace uvo
