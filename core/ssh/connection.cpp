#include "core/ssh/connection.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>
#include <vector>

// Exported by libssh 0.10 but missing from its public header: sends "keepalive@openssh.com"
// asking for a reply. In non-blocking mode it returns at once; while a request is still
// unanswered, a call only looks for the answer.
extern "C" int ssh_send_keepalive(ssh_session session);

namespace uvo {

struct SshConnection::Forward {
  ssh_channel channel = nullptr;
  int fd = -1;                // our end of the socket pair
  std::string to_channel;     // read from the socket, not yet written to the channel
  std::string to_socket;      // read from the channel, not yet written to the socket
  bool socket_eof = false;
  bool done = false;
};

namespace {

constexpr auto kPass = std::chrono::milliseconds(100);
// At most 256 KiB read per pass, so the lock is not held long.
constexpr int kDrainPolls = 64;

}  // namespace

SshConnection::SshConnection(ssh_session session, std::optional<std::chrono::milliseconds> keepalive,
                             std::shared_ptr<std::atomic<bool>> alive)
    : session_(session), keepalive_(keepalive), alive_(std::move(alive)) {
  ssh_set_blocking(session_, 1);
  ssh_set_counters(session_, &sent_, &received_);
  event_ = ssh_event_new();
  if (event_) ssh_event_add_session(event_, session_);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { task(); });
}

SshConnection::~SshConnection() {
  stop_ = true;
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(strand_);
  for (Forward& f : forwards_) {
    if (f.channel && !channels_gone_) ssh_channel_free(f.channel);
    if (f.fd >= 0) ::close(f.fd);
  }
  forwards_.clear();
  if (event_) {
    ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
  }
  ssh_free(session_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void SshConnection::forwards_close_sockets() {
  // under strand_, after libssh freed the channels: the streams through them end here
  for (Forward& f : forwards_) {
    if (f.fd >= 0) {
      ::shutdown(f.fd, SHUT_RDWR);
      ::close(f.fd);
    }
  }
  forwards_.clear();
}

void SshConnection::end(std::string reason) {
  // under strand_
  if (end_reason_.empty()) end_reason_ = std::move(reason);
  alive_->store(false);
  ended_ = true;
}

std::string SshConnection::end_reason() const {
  std::lock_guard lock(strand_);
  return end_reason_;
}

void SshConnection::disconnect() {
  {
    std::lock_guard lock(strand_);
    if (!ended_.load() && ssh_is_connected(session_)) {
      ssh_disconnect(session_);
      channels_gone_ = true;
      forwards_close_sockets();
    }
    end("disconnected");
  }
  wake_task();
}

uint64_t SshConnection::activity_mark() {
  std::lock_guard lock(activity_mutex_);
  return passes_;
}

void SshConnection::note_pass() {
  {
    std::lock_guard lock(activity_mutex_);
    ++passes_;
  }
  activity_.notify_all();
}

void SshConnection::wait_activity_since(uint64_t mark, std::chrono::milliseconds limit) {
  std::unique_lock lock(activity_mutex_);
  activity_.wait_for(lock, limit, [&] { return passes_ != mark || ended_.load(); });
}

void SshConnection::nudge_waiters() {
  {
    std::lock_guard lock(activity_mutex_);
    ++passes_;
  }
  activity_.notify_all();
}

void SshConnection::wake_task() {
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)::write(wake_fd_, &one, sizeof one);
}

SshResult<int> SshConnection::open_forward(const std::string& host, uint16_t port) {
  std::lock_guard lock(strand_);
  if (ended_.load() || channels_gone_)
    return std::unexpected(SshError::connect("the jump host's connection has ended"));
  ssh_channel ch = ssh_channel_new(session_);
  if (!ch) return std::unexpected(SshError::connect(ssh_get_error(session_)));
  if (ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 0) != SSH_OK) {
    std::string why = ssh_get_error(session_);
    ssh_channel_free(ch);
    return std::unexpected(SshError::connect(why));
  }
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    std::string why = std::strerror(errno);
    ssh_channel_close(ch);
    ssh_channel_free(ch);
    return std::unexpected(SshError::connect(why));
  }
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  Forward f;
  f.channel = ch;
  f.fd = fds[1];
  forwards_.push_back(std::move(f));
  wake_task();
  return fds[0];
}

void SshConnection::pump(Forward& f) {
  char buf[32768];
  // socket -> channel
  while (!f.socket_eof && f.to_channel.size() < sizeof buf * 4) {
    ssize_t n = ::recv(f.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      f.to_channel.append(buf, size_t(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) f.socket_eof = true;
    break;
  }
  while (!f.to_channel.empty() && ssh_channel_is_open(f.channel)) {
    uint32_t window = ssh_channel_window_size(f.channel);
    if (window == 0) break;
    size_t n = std::min<size_t>({f.to_channel.size(), window, sizeof buf});
    int w = ssh_channel_write(f.channel, f.to_channel.data(), uint32_t(n));
    if (w <= 0) {
      f.done = true;
      break;
    }
    f.to_channel.erase(0, size_t(w));
  }
  if (f.socket_eof && f.to_channel.empty() && !f.done) {
    f.done = true;  // the stream's user closed it
  }
  // channel -> socket
  while (!f.done && f.to_socket.size() < sizeof buf * 4) {
    int n = ssh_channel_read_nonblocking(f.channel, buf, sizeof buf, 0);
    if (n > 0) {
      f.to_socket.append(buf, size_t(n));
      continue;
    }
    if (n < 0 || ssh_channel_is_eof(f.channel) || ssh_channel_is_closed(f.channel)) {
      if (f.to_socket.empty()) f.done = true;
    }
    break;
  }
  while (!f.to_socket.empty()) {
    ssize_t n = ::send(f.fd, f.to_socket.data(), f.to_socket.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      f.to_socket.erase(0, size_t(n));
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) f.done = true;
    break;
  }
}

void SshConnection::task() {
  using clock = std::chrono::steady_clock;
  auto next_keepalive = keepalive_ ? clock::now() + *keepalive_ : clock::time_point::max();
  int misses = 0;
  uint64_t seen_packets = 0;
  std::vector<pollfd> fds;
  while (!stop_.load()) {
    fds.clear();
    int session_fd;
    let_callers_in();
    {
      std::lock_guard lock(strand_);
      session_fd = ssh_get_fd(session_);
      fds.push_back({wake_fd_, POLLIN, 0});
      // libssh sends only while a poll of its own finds the socket writable: what it still holds
      // (a window adjust, a write) is flushed now, or the wait below also watches for room.
      short session_events = POLLIN;
      if (session_fd >= 0 && !ended_.load() && !channels_gone_ && ssh_blocking_flush(session_, 0) == SSH_AGAIN)
        session_events |= POLLOUT;
      if (session_fd >= 0) fds.push_back({session_fd, session_events, 0});
      for (Forward& f : forwards_) {
        short ev = 0;
        if (!f.socket_eof && f.to_channel.empty()) ev |= POLLIN;
        if (!f.to_socket.empty()) ev |= POLLOUT;
        fds.push_back({f.fd, ev, 0});
      }
    }
    auto wait = kPass;
    if (keepalive_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_keepalive - clock::now());
      if (left < wait) wait = std::max(left, std::chrono::milliseconds(0));
    }
    ::poll(fds.data(), fds.size(), int(wait.count()));
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      (void)::read(wake_fd_, &v, sizeof v);
    }
    if (stop_.load()) break;
    let_callers_in();
    {
      std::lock_guard lock(strand_);
      if (ended_.load()) break;
      // libssh takes 4 KiB from the socket per poll: a pass goes on while more has arrived, so it
      // moves a run of packets to the channels rather than a piece of one, unless a caller waits
      // for the lock.
      if (event_)
        for (int i = 0; i < kDrainPolls && callers_waiting_.load(std::memory_order_relaxed) == 0 &&
                        ssh_event_dopoll(event_, 0) == SSH_OK;
             ++i) {
        }
      for (auto it = forwards_.begin(); it != forwards_.end();) {
        pump(*it);
        if (it->done) {
          if (ssh_channel_is_open(it->channel)) {
            ssh_channel_send_eof(it->channel);
            ssh_channel_close(it->channel);
          }
          ssh_channel_free(it->channel);
          ::shutdown(it->fd, SHUT_RDWR);
          ::close(it->fd);
          it = forwards_.erase(it);
        } else {
          ++it;
        }
      }
      if (keepalive_ && clock::now() >= next_keepalive) {
        if (received_.in_packets != seen_packets) misses = 0;
        seen_packets = received_.in_packets;
        if (misses + 1 > kKeepaliveMisses) {
          ssh_silent_disconnect(session_);
          channels_gone_ = true;
          forwards_close_sockets();
          end("Keepalive timeout");
        } else {
          ++misses;
          ssh_set_blocking(session_, 0);
          // A call that only settled the previous request's answer is followed by one that sends.
          if (ssh_send_keepalive(session_) != SSH_AGAIN) ssh_send_keepalive(session_);
          ssh_set_blocking(session_, 1);
          seen_packets = received_.in_packets;
        }
        next_keepalive = clock::now() + *keepalive_;
      }
      if (!ended_.load() && (!ssh_is_connected(session_) ||
                             (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR))))
        end("the connection was closed");
    }
    note_pass();
    if (ended_.load()) break;
  }
  {
    std::lock_guard lock(strand_);
    end("the connection was closed");
    for (Forward& f : forwards_)
      if (f.fd >= 0) ::shutdown(f.fd, SHUT_RDWR);
  }
  note_pass();
}

}  // namespace uvo
