#pragma once
// The command dispatcher: routes each invocation by its exact name to the command's handler.
// Synchronous commands run on the calling (main-loop) thread and answer before the dispatcher
// returns (one with a large JSON payload answers later: its payload is parsed off the loop first);
// asynchronous and ordered ones run as jobs of the runtime and answer when they end.
//
// The table of names and kinds is fixed at start-up: every name is declared with its kind, then
// feature modules bind handlers to the names they implement. A declared name without a handler
// is not routed (its feature is not built), so the bridge answers it as unknown.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/invocation.hpp"

namespace uvo {

class App;

// Sync: on the main loop. Async: on the runtime's command pool. Own: on a thread of its own, for
// a command that may last as long as a stream or a peer that does not read (a pool thread held
// that long is one fewer for every other command). Inline: on the transport's own thread when
// its payload is small, else as Async; for commands that never block and sit on a keystroke's
// path (a key written to a terminal, an acknowledgement of its output), where a hop to another
// thread is most of their cost. Ordered: on the command pool, one call of the command at a time
// and in the order the calls came; for commands that pass on or write a large payload whole (a
// file's text, a log, a message to a peer), which the main loop must not carry, and whose calls
// must land in the order sent.
enum class CommandKind { Sync, Async, Own, Inline, Ordered };

using CommandHandler = std::function<void(App&, Invocation&)>;

class CommandTable {
 public:
  static constexpr size_t kMaxName = 27;

  struct Entry {
    std::string name;
    CommandKind kind;
    CommandHandler handler;
    // Arguments that never need more than kSmallPayloadLimit bytes (ids, names, paths, numbers,
    // short lists): a larger payload is refused before anything else is done with it.
    bool small_payload = false;
  };

  // Declaring a name twice or outside 1..kMaxName bytes is a programming error (aborts).
  void declare(std::string_view name, CommandKind kind, bool small_payload = false);
  // Binding an undeclared name, or a name twice, is a programming error (aborts).
  void bind(std::string_view name, CommandHandler handler);

  // Exact byte-for-byte match among the names of the same length; null when absent or unbound.
  const Entry* find(std::string_view name) const;

  const Entry* declared(std::string_view name) const;
  size_t size() const;
  std::vector<const Entry*> entries() const;

 private:
  Entry* lookup(std::string_view name);
  std::array<std::vector<Entry>, kMaxName + 1> by_length_;
};

class Dispatcher {
 public:
  // A synchronous command's JSON payload above this size is parsed off the main loop first.
  static constexpr size_t kMainLoopParseLimit = 64 * 1024;
  // The payload of a command with small arguments, at most.
  static constexpr size_t kSmallPayloadLimit = size_t{1} << 20;
  // Any other JSON payload at most, and a text sent whole as a raw body.
  static constexpr uint64_t kMaxJsonPayload = uint64_t{512} << 20;
  static constexpr uint64_t kMaxRawText = uint64_t{2} << 30;

  Dispatcher(App& app, const CommandTable& table) : app_(app), table_(table) {}

  // True: the command exists and now owns the invocation. False: no such command; the
  // invocation is left as it was for the bridge to answer.
  bool ipc_dispatch(Invocation& invocation);

  // What a transport calls: names beginning with "plugin:" go to the plugin router (when one is
  // set); others are dispatched; an unknown name is answered with the bridge's text.
  void route(Invocation invocation);

  // The shell's plugin commands; the router answers the invocation and returns true, or returns
  // false to have it answered as unknown.
  void set_plugin_router(std::function<bool(Invocation&)> router) { plugin_router_ = std::move(router); }

  // The largest body a transport reads for a call of `command` (`raw`: typed as bytes); a
  // transport judges the announced length, and the running total of one that comes in chunks,
  // against it before it holds the body. Names without a command take small arguments only.
  uint64_t payload_limit(std::string_view command, bool raw) const;
  // The bridge's refusal of a payload of `bytes` bytes over that limit; `more` when only that
  // much has arrived of a body of unknown length.
  static Reply too_large(std::string_view command, uint64_t bytes, bool more = false);

 private:
  struct Lane;

  void release_memory_after(Invocation& invocation);

  App& app_;
  const CommandTable& table_;
  std::function<bool(Invocation&)> plugin_router_;
  std::mutex lanes_mutex_;
  std::map<std::string, std::shared_ptr<Lane>, std::less<>> lanes_;

  // Answers a payload of more than `limit` bytes with the bridge's refusal; true when it did.
  bool refused_for_size(Invocation& invocation, size_t limit);
  // Runs `run` on the caller's thread (the main loop), after parsing a large JSON payload on
  // the blocking pool first.
  void run_on_main_loop(Invocation& invocation, std::function<void(Invocation&)> run);
  void route_plugin(Invocation& invocation);
  // Queues `job` behind the earlier ones of its lane (a command's name), on the command pool.
  void run_in_order(std::string_view lane_name, std::function<void()> job);
};

}  // namespace uvo
