/*
 * Routes pushes from back-end threads to the sink attached for each window label. The sinks, the
 * subscriptions and their mutex sit in one shared block, which channels and weak emitters
 * reference weakly, so a send after the hub is destroyed does nothing. Delivery runs under that
 * mutex, so a sink's deliver() must not call back into the hub.
 */
#include "shell/events.hpp"

namespace uvo {

void EventHub::attach(const std::string& window, std::shared_ptr<PushSink> sink) {
  {
    std::lock_guard lock(sinks_->mutex);
    sinks_->by_window[window] = std::move(sink);
  }
  // Notified after the lock's scope closes, so a woken waiter can take the mutex at once.
  sinks_->changed.notify_all();
}

void EventHub::detach(const std::string& window, const PushSink* sink) {
  std::lock_guard lock(sinks_->mutex);
  auto& by_window = sinks_->by_window;
  auto it = by_window.find(window);
  // A late detach from a replaced sink finds a different pointer here and leaves the newer sink
  // and the label's subscriptions alone.
  if (it != by_window.end() && it->second.get() == sink) {
    by_window.erase(it);
    sinks_->listening.erase(window);
  }
}

void EventHub::listened(const std::string& window, const std::string& event) {
  {
    std::lock_guard lock(sinks_->mutex);
    sinks_->listening[window].insert(event);
  }
  sinks_->changed.notify_all();
}

bool EventHub::wait_listening(const std::string& window, const std::string& event,
                              std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(sinks_->mutex);
  // The predicate is tested before the first wait, so a subscription made earlier returns true at
  // once. Both maps are checked because listened() also records labels that have no sink.
  return sinks_->changed.wait_until(lock, deadline, [&] {
    auto it = sinks_->listening.find(window);
    return sinks_->by_window.contains(window) && it != sinks_->listening.end() && it->second.contains(event);
  });
}

void EventHub::emit(const EventTarget& target, std::string_view event, std::string json_payload) {
  sinks_->emit(target, event, std::move(json_payload));
}

void EventHub::Sinks::emit(const EventTarget& target, std::string_view event,
                           std::string json_payload) {
  std::lock_guard lock(mutex);
  // Copies the payload on each call, since a broadcast hands every sink a Push of its own.
  auto make = [&] { return Push{Push::Kind::Event, std::string(event), 0, 0, json_payload}; };
  if (target.window) {
    if (auto it = by_window.find(*target.window); it != by_window.end()) it->second->deliver(make());
    return;
  }
  for (auto& [label, sink] : by_window) sink->deliver(make());
}

EventHub::Emitter EventHub::weak_emitter() const {
  std::weak_ptr<Sinks> weak = sinks_;
  return [weak](const EventTarget& target, std::string_view event, std::string json_payload) {
    // The locked pointer keeps the shared block alive until this emit returns, even if the hub is
    // destroyed meanwhile.
    if (auto sinks = weak.lock()) sinks->emit(target, event, std::move(json_payload));
  };
}

void EventHub::send_channel(const std::string& window, uint64_t channel, uint64_t seq, bool bytes,
                            std::string body) {
  sinks_->send_channel(window, channel, seq, bytes, std::move(body));
}

void EventHub::Sinks::send_channel(const std::string& window, uint64_t channel, uint64_t seq,
                                   bool bytes, std::string body) {
  std::lock_guard lock(mutex);
  auto it = by_window.find(window);
  if (it == by_window.end()) return;
  it->second->deliver(Push{bytes ? Push::Kind::ChannelBytes : Push::Kind::ChannelJson, {}, channel,
                           seq, std::move(body)});
}

std::vector<std::string> EventHub::windows() const {
  std::lock_guard lock(sinks_->mutex);
  std::vector<std::string> out;
  for (auto& [label, sink] : sinks_->by_window)
    if (sink->connected()) out.push_back(label);
  return out;
}

std::vector<std::string> EventHub::windows_listening(const std::string& event) const {
  std::lock_guard lock(sinks_->mutex);
  std::vector<std::string> out;
  for (auto& [label, sink] : sinks_->by_window) {
    auto it = sinks_->listening.find(label);
    if (sink->connected() && it != sinks_->listening.end() && it->second.contains(event)) out.push_back(label);
  }
  return out;
}

Channel::Channel(EventHub* hub, std::string window, uint64_t id)
    : id_(id), state_(std::make_shared<State>()) {
  // With a null hub the weak pointer stays empty: the channel still tests true, but its sends do
  // nothing.
  if (hub) state_->hub = hub->sinks_;
  state_->window = std::move(window);
}

void Channel::send(bool bytes, std::string body) const {
  if (!state_) return;
  std::shared_ptr<EventHub::Sinks> hub = state_->hub.lock();
  if (!hub) return;
  std::lock_guard lock(state_->mutex);
  // The channel's mutex is taken before the hub's. A number is used up even when the window has no
  // sink: if message 3 is dropped, the next one delivered carries 4.
  hub->send_channel(state_->window, id_, state_->next_seq++, bytes, std::move(body));
}

void Channel::send_json(std::string json_text) const { send(false, std::move(json_text)); }
void Channel::send_bytes(std::string bytes) const { send(true, std::move(bytes)); }

}  // namespace uvo
