#pragma once
// Pushes from the back end to windows: named events with a target (one window or all), and the
// messages of channels that the front end opened and passed to a command. Each window's pushes
// leave in the order they were made; channel messages carry their sequence number.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace uvo {

struct Push {
  enum class Kind { Event, ChannelJson, ChannelBytes };
  Kind kind;
  std::string event;     // Event: the event's name
  uint64_t channel = 0;  // Channel*: the channel's id
  uint64_t seq = 0;      // Channel*: 0, 1, 2 ... per channel
  std::string body;      // Event, ChannelJson: JSON text; ChannelBytes: the bytes
};

// A transport's delivery to one window. deliver() is called with the hub's window lock held, in
// push order; it must not block (queue and return).
class PushSink {
 public:
  virtual ~PushSink() = default;
  virtual void deliver(Push push) = 0;
  // Whether the window's page is connected now. A sink that keeps pushes for a page that may
  // come back (a dropped stream) stays attached while it is not. Called with the hub's lock held.
  virtual bool connected() const { return true; }
};

struct EventTarget {
  std::optional<std::string> window;  // absent: every window
  static EventTarget all() { return {}; }
  static EventTarget to(std::string label) { return {std::move(label)}; }
};

class EventHub {
 public:
  // A window's transport connected (a later attach for the same label replaces the earlier).
  void attach(const std::string& window, std::shared_ptr<PushSink> sink);
  // Only detaches when `sink` is still the window's current sink.
  void detach(const std::string& window, const PushSink* sink);

  // Delivered to the target's windows that are attached now; windows not attached miss it.
  void emit(const EventTarget& target, std::string_view event, std::string json_payload);

  void send_channel(const std::string& window, uint64_t channel, uint64_t seq, bool bytes,
                    std::string body);

  // The windows whose page is connected.
  std::vector<std::string> windows() const;
  // Of those, the ones whose page subscribed to `event`.
  std::vector<std::string> windows_listening(const std::string& event) const;

  // A page of `window` subscribed to `event`. A window's subscriptions are kept until it detaches.
  void listened(const std::string& window, const std::string& event);
  // Waits until `window` is attached and its page subscribed to `event`: an event sent to a window
  // whose page is still starting would be missed. False when the deadline came first.
  bool wait_listening(const std::string& window, const std::string& event,
                      std::chrono::steady_clock::time_point deadline) const;

  // An emit for threads that may outlive the hub (a language server's reader reporting its end
  // while the app is destroyed): once the hub is gone, what it emits is dropped.
  using Emitter = std::function<void(const EventTarget&, std::string_view, std::string)>;
  Emitter weak_emitter() const;

 private:
  friend class Channel;
  struct Sinks {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<PushSink>> by_window;
    std::map<std::string, std::set<std::string>> listening;
    std::condition_variable changed;
    void emit(const EventTarget& target, std::string_view event, std::string json_payload);
    void send_channel(const std::string& window, uint64_t channel, uint64_t seq, bool bytes,
                      std::string body);
  };
  // Shared so that channels held by threads that outlive the hub (a terminal's output sender
  // finishing after the app is gone) find it gone instead of touching freed memory.
  std::shared_ptr<Sinks> sinks_ = std::make_shared<Sinks>();
};

// A channel that the front end opened and passed as a command argument. Copies share one
// sequence counter; messages of one channel reach the page in send order.
class Channel {
 public:
  Channel() = default;
  Channel(EventHub* hub, std::string window, uint64_t id);

  uint64_t id() const { return id_; }
  const std::string& window() const { return state_->window; }
  explicit operator bool() const { return static_cast<bool>(state_); }

  void send_json(std::string json_text) const;
  void send_bytes(std::string bytes) const;

 private:
  struct State {
    std::weak_ptr<EventHub::Sinks> hub;
    std::string window;
    std::mutex mutex;  // taken around numbering and delivery, so numbers leave in order
    uint64_t next_seq = 0;
  };
  void send(bool bytes, std::string body) const;
  uint64_t id_ = 0;
  std::shared_ptr<State> state_;
};

}  // namespace uvo
