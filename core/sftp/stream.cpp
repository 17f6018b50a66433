#include "core/sftp/stream.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <libssh/callbacks.h>

#include "core/ssh/session_channel.hpp"

namespace uvo::sftp {
namespace {

const std::string kClosed = "the SFTP channel was closed";
const std::string kTimeout = "Timeout";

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

// What comes in on the channel, taken as libssh decrypts it, by whichever thread that is (the
// session task, mostly): the server's end of the channel (its EOF or CLOSE) noted at once, and
// the data moved into a buffer of the stream's own. A reader takes its bytes under this buffer's
// lock alone: it neither waits on the connection's lock while the session task decrypts nor reads
// the socket itself, so the decryption and the use of the data run side by side on two threads.
// libssh's own view of the end waits until the channel's buffered bytes are read: an answer that
// no request waits for (a read ahead of a file's end) would keep a channel whose program was
// killed looking open until some later request read it.
struct ChannelEnd {
  // Bytes held here at most; what does not fit stays in libssh's buffer, where it counts against
  // the channel's window, so a reader that falls behind stops the server in the end.
  static constexpr size_t kHeld = 8u << 20;

  ssh_channel_callbacks_struct callbacks{};
  std::atomic<bool> ended{false};
  std::mutex mutex;
  std::condition_variable arrived;
  // Under `mutex`: the bytes held, from `at` to `end`, and how many more libssh keeps in its own
  // buffer (offered while this one was full; a reader takes them from libssh directly).
  std::vector<char> held;
  size_t at = 0, end = 0;
  size_t left_in_channel = 0;
  // The bytes a waiting reader needs before it is woken; 0 while none waits.
  size_t wanted = 0;

  ChannelEnd() {
    callbacks.userdata = this;
    callbacks.channel_data_function = [](ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                                         void* self) -> int {
      // The SFTP program's error output is not part of the stream.
      if (is_stderr) return int(len);
      return static_cast<ChannelEnd*>(self)->take(static_cast<const char*>(data), len);
    };
    callbacks.channel_eof_function = [](ssh_session, ssh_channel, void* self) {
      static_cast<ChannelEnd*>(self)->mark_ended();
    };
    callbacks.channel_close_function = [](ssh_session, ssh_channel, void* self) {
      static_cast<ChannelEnd*>(self)->mark_ended();
    };
    ssh_callbacks_init(&callbacks);
  }

  // libssh offers all it buffers for the channel, the bytes it kept from earlier offers first;
  // answers how many of them are taken.
  int take(const char* data, uint32_t len) {
    bool wake;
    size_t n;
    {
      std::lock_guard lock(mutex);
      if (at == end) at = end = 0;
      if (kHeld - end < len && at > 0) {
        std::memmove(held.data(), held.data() + at, end - at);
        end -= at;
        at = 0;
      }
      n = std::min<size_t>(len, kHeld - end);
      if (held.size() < end + n) held.resize(std::min(kHeld, std::max(end + n, 2 * held.size())));
      std::memcpy(held.data() + end, data, n);
      end += n;
      left_in_channel = len - n;
      wake = wanted > 0 && (end - at >= wanted || left_in_channel > 0);
    }
    if (wake) arrived.notify_one();
    return int(n);
  }

  void mark_ended() {
    {
      std::lock_guard lock(mutex);
      ended.store(true);
    }
    arrived.notify_all();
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
    return read_at_least(buf, cap, 1, until);
  }

  SshResult<size_t> read_at_least(char* buf, size_t cap, size_t at_least, Clock::time_point until) override {
    const size_t needed = std::clamp<size_t>(std::min(at_least, cap), 1, ChannelEnd::kHeld);
    bool quiet = false;
    while (true) {
      size_t in_channel = 0;
      size_t given = 0;
      {
        std::lock_guard lock(end_->mutex);
        const size_t held = end_->end - end_->at;
        // Fewer than needed are handed over too once nothing more will come.
        if (held >= needed || (held > 0 && (end_->left_in_channel > 0 || end_->ended.load()))) {
          given = std::min(cap, end_->end - end_->at);
          std::memcpy(buf, end_->held.data() + end_->at, given);
          end_->at += given;
        }
        in_channel = end_->left_in_channel;
      }
      if (given > 0) {
        widen_window(given);
        return given;
      }
      if (in_channel > 0) {
        // What libssh kept while the buffer here was full, taken from it directly, which opens
        // the window again; no more than it holds is asked, so the call never reads the socket.
        bool gone = false;
        int n = conn_->run([&](ssh_session) {
          if (!channel_ || conn_->channels_gone()) {
            gone = true;
            return 0;
          }
          const int r = ssh_channel_read_timeout(channel_, buf, uint32_t(std::min({cap, in_channel, size_t(1) << 30})), 0, 0);
          // Counted off under the connection's lock, as the data callback counts what it leaves
          // (it runs under that lock too): a count taken off after an offer made meanwhile would
          // say fewer bytes wait in libssh than do, and those would wait there until more came.
          if (r > 0) {
            std::lock_guard lock(end_->mutex);
            end_->left_in_channel -= std::min(end_->left_in_channel, size_t(r));
          }
          return r;
        });
        if (n == SSH_AGAIN) n = 0;
        if (n < 0 || gone) return std::unexpected(SshError::sftp(kClosed));
        if (n > 0) return size_t(n);
        continue;
      }
      if (end_->ended.load() || conn_->queue_closed()) {
        std::lock_guard lock(end_->mutex);
        if (end_->at != end_->end) continue;
        return std::unexpected(SshError::sftp(kClosed));
      }
      // The channel's state under the connection's lock only after a wait that brought nothing:
      // the session task holds that lock while it decrypts, and the callbacks note the usual ends.
      if (quiet) {
        const bool gone = conn_->run([&](ssh_session) {
          return !channel_ || conn_->channels_gone() || ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_);
        });
        if (gone) return std::unexpected(SshError::sftp(kClosed));
      }
      const auto now = Clock::now();
      if (now >= until) return size_t(0);
      // The session task reads the socket and fills the buffer; the end of the connection is
      // looked at again at least every 50 ms.
      std::unique_lock lock(end_->mutex);
      if (end_->end - end_->at >= needed || end_->left_in_channel > 0 || end_->ended.load()) continue;
      end_->wanted = needed;
      const size_t before = end_->end - end_->at;
      end_->arrived.wait_until(lock, std::min(until, now + std::chrono::milliseconds(50)));
      end_->wanted = 0;
      quiet = end_->end - end_->at == before;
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

  // The window the server may fill before the session task has taken its bytes in, widened
  // again as this reader takes them. libssh keeps its own near 1.3 MB, topped up only once half
  // of it is used: about a millisecond of a fast download, so on busy cores the server stopped
  // each time the session task waited for a processor (a 1 GiB download on two cores took a
  // quarter longer). Four MiB covers the READs a download keeps in flight; a reader that stops
  // taking bytes stops widening it, and what the server sends is bounded as before.
  static constexpr uint32_t kWindow = 4u << 20;
  static constexpr size_t kWidenEvery = 1u << 20;
  // libssh widens the window only for a read that asks for more than it holds and the window
  // allows: a read of the error stream, whose bytes the data callback takes as they come, so
  // it finds none; the buffer is as large as the read all the same.
  void widen_window(size_t taken) {
    taken_since_widened_ += taken;
    if (taken_since_widened_ < kWidenEvery) return;
    taken_since_widened_ = 0;
    if (!spill_) spill_.reset(new char[kWindow]);
    conn_->run([&](ssh_session) {
      if (channel_ && !conn_->channels_gone() && ssh_channel_is_open(channel_))
        (void)ssh_channel_read_timeout(channel_, spill_.get(), kWindow, 1, 0);
    });
  }
  // A session that reads little (a listing) never widens it.
  size_t taken_since_widened_ = 0;
  std::unique_ptr<char[]> spill_;  // never written while the callback takes the error stream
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
