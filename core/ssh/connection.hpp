#pragma once
// One SSH connection after its handshake: the libssh session, the lock every libssh call on it
// takes (libssh is not thread-safe per session), and its session task, a thread that reads the
// server's messages, sends the keepalives, pumps the jump channels opened through it and notices
// the end of the connection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <libssh/libssh.h>

#include "core/ssh/ssh_error.hpp"

namespace uvo {

// Unanswered keepalives tolerated; the next interval without an answer ends the session.
inline constexpr int kKeepaliveMisses = 3;

class SshConnection {
 public:
  // Takes the session (connected, host key accepted). `alive` is cleared when the task ends.
  SshConnection(ssh_session session, std::optional<std::chrono::milliseconds> keepalive,
                std::shared_ptr<std::atomic<bool>> alive);
  ~SshConnection();
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;

  // Runs `fn(session)` under the lock. Keep it short: the session task waits meanwhile. A call
  // that takes packets off the socket counts as a pass: what it took may be another channel's,
  // whose reader waits for a pass to look again.
  template <class F>
  auto run(F&& fn) {
    struct Look {
      SshConnection& c;
      std::unique_lock<std::mutex> lock;
      uint64_t before;
      ~Look() {
        const bool took = c.received_.in_packets != before;
        lock.unlock();
        if (took) c.note_pass();
      }
    } look{*this, lock_counted(), 0};
    look.before = received_.in_packets;
    return fn(session_);
  }

  // The session task no longer takes requests: the connection has ended.
  bool queue_closed() const { return ended_.load(); }

  // Sends the disconnect (by application) and ends the task; nothing when already ended.
  void disconnect();

  // The number of passes so far; with it, a waiter that looked for data and found none waits
  // only when no pass has come since it looked (a pass in between is not missed). A pass is
  // one of the task's rounds over incoming data, or any run() that took packets in.
  uint64_t activity_mark();
  void wait_activity_since(uint64_t mark, std::chrono::milliseconds limit);
  // Wakes the waiters as a pass would: a thread that waits for data and also serves a queue of
  // its own (a shell's input) is woken when something is queued.
  void nudge_waiters();
  // Has the session task look again now: it sends what libssh still holds once the socket has room.
  void wake_task();

  // A direct-tcpip channel to host:port through this connection, pumped by the session task to
  // a local socket; the other end of that socket (owned by the caller) carries the stream.
  SshResult<int> open_forward(const std::string& host, uint16_t port);

  // libssh frees every channel of a session it disconnects: after that, channel pointers held
  // anywhere are dangling. Read under the lock (inside run()) before touching a channel.
  bool channels_gone() const { return channels_gone_; }
  // Bytes and packets libssh has taken off the socket so far. Read under the lock (inside run()).
  uint64_t bytes_received() const { return received_.in_bytes; }
  uint64_t packets_received() const { return received_.in_packets; }

  // Reasons the session task ended the connection itself ("Keepalive timeout").
  std::string end_reason() const;

 private:
  struct Forward;
  // The lock, taken by a caller that the session task lets in between two of its reads.
  std::unique_lock<std::mutex> lock_counted() {
    ++callers_waiting_;
    std::unique_lock lock(strand_);
    --callers_waiting_;
    callers_waiting_.notify_all();
    return lock;
  }
  // Before the session task takes the lock: a caller queued for it has it first. Taking it back
  // at once (the socket still readable, the woken caller not yet running) made the task spin, each
  // pass seeing the caller queued and reading nothing, until the caller ran: on two busy cores that
  // was most of the passes of a download, and twice its time.
  void let_callers_in() {
    if (const int n = callers_waiting_.load()) callers_waiting_.wait(n);
  }
  void note_pass();
  void task();
  void pump(Forward& f);
  void end(std::string reason);
  void forwards_close_sockets();

  ssh_session session_;
  ssh_event event_ = nullptr;
  mutable std::mutex strand_;
  // Callers of run() waiting for the lock: the session task's pass over incoming data gives way
  // to them, so a request to send waits for one read of the socket, not a whole pass.
  std::atomic<int> callers_waiting_{0};
  std::optional<std::chrono::milliseconds> keepalive_;
  std::shared_ptr<std::atomic<bool>> alive_;
  ssh_counter_struct received_{};
  ssh_counter_struct sent_{};
  std::list<Forward> forwards_;  // under strand_
  std::string end_reason_;       // under strand_
  bool channels_gone_ = false;   // under strand_
  std::atomic<bool> ended_{false};
  std::atomic<bool> stop_{false};
  int wake_fd_ = -1;
  std::mutex activity_mutex_;
  std::condition_variable activity_;
  uint64_t passes_ = 0;  // under activity_mutex_
  std::thread thread_;
};

}  // namespace uvo
