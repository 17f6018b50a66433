#include "core/sftp/stream.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <libssh/callbacks.h>

#include "core/ssh/session_channel.hpp"

namespace uvo::sftp {
namespace {

const std::string kClosed = "the SFTP channel was closed";
const std::string kTimeout = "Timeout";
// Up to 256 KiB taken from the socket under one hold of the connection's lock.
constexpr int kDrainCalls = 64;

class FdStream final : public Stream {
 public:
  FdStream(int in, int out) : in_(in), out_(out) {}
  ~FdStream() override { close(); }

  SshResult<void> write(std::string_view bytes, Clock::time_point until) override {
    while (!bytes.empty()) {
      if (out_ < 0) return std::unexpected(SshError::sftp(kClosed));
      ssize_t n = ::write(out_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A peer that reads nothing must not hold the writer (and every request behind it).
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return std::unexpected(SshError::sftp(kTimeout));
        pollfd p{out_, POLLOUT, 0};
        ::poll(&p, 1, int(std::min<long long>(left, 1000)));
        continue;
      }
      if (n <= 0) return std::unexpected(SshError::sftp(n < 0 ? std::strerror(errno) : kClosed));
      bytes.remove_prefix(size_t(n));
    }
    return {};
  }

  SshResult<size_t> read(char* buf, size_t cap, Clock::time_point until) override {
    while (true) {
      if (in_ < 0) return std::unexpected(SshError::sftp(kClosed));
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{in_, POLLIN, 0};
      int r = ::poll(&p, 1, int(std::clamp<long long>(left, 0, 1000)));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        if (Clock::now() >= until) return size_t(0);
        continue;
      }
      ssize_t n = ::read(in_, buf, cap);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return std::unexpected(SshError::sftp(n < 0 ? std::strerror(errno) : kClosed));
      return size_t(n);
    }
  }

  void close() override {
    if (out_ >= 0 && out_ != in_) ::close(out_);
    if (in_ >= 0) ::close(in_);
    in_ = out_ = -1;
  }

 private:
  int in_, out_;
};

// Notes the server's end of the channel (its EOF or CLOSE) as the message comes in, whoever takes
// it off the socket. libssh's own view of it waits until the channel's buffered bytes are read:
// an answer that no request waits for (a read ahead of a file's end) would keep a channel whose
// program was killed looking open until some later request read it.
struct ChannelEnd {
  ssh_channel_callbacks_struct callbacks{};
  std::atomic<bool> ended{false};

  ChannelEnd() {
    callbacks.userdata = this;
    callbacks.channel_eof_function = [](ssh_session, ssh_channel, void* self) {
      static_cast<ChannelEnd*>(self)->ended.store(true);
    };
    callbacks.channel_close_function = [](ssh_session, ssh_channel, void* self) {
      static_cast<ChannelEnd*>(self)->ended.store(true);
    };
    ssh_callbacks_init(&callbacks);
  }
};

class ChannelStream final : public Stream {
 public:
  ChannelStream(std::shared_ptr<SshConnection> connection, ssh_channel channel, std::unique_ptr<ChannelEnd> end)
      : conn_(std::move(connection)), channel_(channel), end_(std::move(end)) {}
  ~ChannelStream() override { close(); }

  SshResult<void> write(std::string_view bytes, Clock::time_point until) override {
    while (!bytes.empty()) {
      std::string failure;
      const uint64_t mark = conn_->activity_mark();
      // Only as much as the server's window takes, so no call blocks under the session lock.
      int wrote = conn_->run([&](ssh_session s) -> int {
        if (!channel_ || conn_->channels_gone() || !ssh_channel_is_open(channel_)) {
          failure = kClosed;
          return -1;
        }
        uint32_t window = ssh_channel_window_size(channel_);
        if (window == 0) return 0;
        uint32_t n = uint32_t(std::min<size_t>({bytes.size(), window, 1u << 20}));
        int w = ssh_channel_write(channel_, bytes.data(), n);
        if (w < 0) failure = ssh_get_error(s);
        return w;
      });
      if (wrote < 0) return std::unexpected(SshError::sftp(failure));
      if (wrote == 0) {
        // The window stays shut while the server takes nothing: without a bound every request
        // behind this one would wait for ever.
        if (conn_->queue_closed()) return std::unexpected(SshError::sftp(kClosed));
        if (Clock::now() >= until) return std::unexpected(SshError::sftp(kTimeout));
        conn_->wait_activity_since(mark, std::chrono::milliseconds(20));
        continue;
      }
      bytes.remove_prefix(size_t(wrote));
    }
    return {};
  }

  SshResult<size_t> read(char* buf, size_t cap, Clock::time_point until) override {
    while (true) {
      bool ended = false;
      // Taken before looking: a pass of the session task that brings the answer while this
      // thread looks must not leave it waiting for the next one.
      const uint64_t mark = conn_->activity_mark();
      int n = conn_->run([&](ssh_session) {
        if (!channel_ || conn_->channels_gone()) {
          ended = true;
          return 0;
        }
        // Without waiting; asking for the whole buffer lets libssh open the window that far, so
        // the server keeps a run of pipelined READ answers coming. libssh takes 4 KiB from the
        // socket per call: while more has arrived it is taken now, not after a thread switch.
        // The session task reads the socket too: its decryption runs beside this thread's work.
        // What has arrived is taken in one hold, up to the buffer: fewer returns to the client
        // and fewer rounds of the lock per byte.
        const size_t want = std::min<size_t>(cap, 8u << 20);
        size_t got = 0;
        int r = 0;
        for (int i = 0; i < kDrainCalls && got < want; ++i) {
          const uint64_t taken = conn_->bytes_received();
          r = ssh_channel_read_timeout(channel_, buf + got, uint32_t(want - got), 0, 0);
          if (r == SSH_AGAIN) r = 0;
          if (r < 0) break;
          got += size_t(r);
          if (r > 0) continue;
          // Nothing whole yet: libssh looked at the socket itself, so the next call is worth
          // making only when this one took bytes from it (a poll of our own for each 4 KiB
          // cost as much again as libssh's).
          if (conn_->bytes_received() == taken) break;
        }
        if (got > 0) return int(got);
        if (r == 0 && (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_))) ended = true;
        return r;
      });
      if (n > 0) return size_t(n);
      if (n < 0 || ended || conn_->queue_closed()) return std::unexpected(SshError::sftp(kClosed));
      auto now = Clock::now();
      if (now >= until) return size_t(0);
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
      conn_->wait_activity_since(mark, std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(50)));
    }
  }

  bool ended() override {
    if (end_->ended.load() || conn_->queue_closed()) return true;
    return conn_->run([&](ssh_session) {
      return !channel_ || conn_->channels_gone() || ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_);
    });
  }

  void close() override {
    conn_->run([&](ssh_session) {
      if (!channel_) return;
      if (!conn_->channels_gone()) {
        ssh_remove_channel_callbacks(channel_, &end_->callbacks);
        if (ssh_channel_is_open(channel_)) ssh_channel_close(channel_);
        ssh_channel_free(channel_);
      }
      channel_ = nullptr;
    });
  }

 private:
  std::shared_ptr<SshConnection> conn_;
  ssh_channel channel_;  // under the connection's lock
  std::unique_ptr<ChannelEnd> end_;  // outlives the channel's use of its callbacks
};

}  // namespace

std::unique_ptr<Stream> fd_stream(int in, int out) {
  // Writes that cannot go on wait in poll(), bounded; a blocking write could wait for ever.
  if (out >= 0) ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
  return std::make_unique<FdStream>(in, out);
}

SshResult<std::unique_ptr<Stream>> open_channel_stream(std::shared_ptr<SshConnection> connection) {
  auto end = std::make_unique<ChannelEnd>();
  ChannelStart start = ChannelStart::subsystem("sftp");
  start.callbacks = &end->callbacks;
  auto channel = open_session_channel(*connection, start);
  if (!channel) {
    // A server without the subsystem is an SFTP failure, not a broken connection.
    if (channel.error().refused)
      return std::unexpected(SshError::sftp("the server has no SFTP subsystem: " + channel.error().error.text));
    return std::unexpected(std::move(channel.error().error));
  }
  return std::unique_ptr<Stream>(std::make_unique<ChannelStream>(std::move(connection), *channel, std::move(end)));
}

}  // namespace uvo::sftp
