/*
 * Keeps one editor per key by means of a file lock, and passes later starts to the lock's holder
 * over a Unix socket. acquire() decides the role: the process that gets the lock binds the socket,
 * while one that does not connects, sends its encoded start and waits for an acknowledgement. In
 * the first process listen() starts a thread that runs accept_loop(), which decodes each message,
 * answers with "1" and the description, and then calls the callback. The destructor stops that
 * thread before it closes the descriptors the thread uses.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/io_error.hpp"

namespace uvo {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kMagic = "UVO1";
constexpr size_t kMaxMessage = 1 << 20;
constexpr auto kConnectPatience = std::chrono::seconds(5);
constexpr int kAckWaitMs = 10000;
constexpr size_t kMaxDescription = 4096;

// Least significant byte first: 258 becomes 02 01 00 00.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// On success the four bytes are also removed from the front of `in`, so successive calls walk
// through the message. The cast to unsigned char keeps a byte such as 0xff from being
// sign-extended over the higher bits.
bool get_u32(std::string_view& in, uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

// If the text is shorter than its length says, the length has already been consumed, so a caller
// has to give up at the first false.
bool get_text(std::string_view& in, std::string& out) {
  uint32_t len;
  if (!get_u32(in, len) || in.size() < len) return false;
  out.assign(in.substr(0, len));
  in.remove_prefix(len);
  return true;
}

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // The terminating zero must fit as well, so a path exactly as long as sun_path is refused.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone away into an error return; otherwise SIGPIPE could
    // end the process. send may also take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  // Also true when the peer has hung up or the socket has an error; the read that follows tells
  // these apart.
  return r > 0;
}

fs::path default_folder(const std::string& name) {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/')
    return fs::path(run) / name;
  // The user id keeps the folders of different users apart in the shared /tmp.
  return fs::path("/tmp") / (name + "-" + std::to_string(::getuid()));
}

}  // namespace

std::expected<void, std::string> ensure_private_folder(const fs::path& folder) {
  // Creating comes before examining, so two starts at the same moment both get through: one makes
  // the folder, the other sees EEXIST and checks it.
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return std::unexpected(folder.string() + ": " + os_error_text(errno));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return std::unexpected(folder.string() + ": " + os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(folder.string() + " is not a folder");
  if (st.st_uid != ::getuid()) return std::unexpected(folder.string() + " belongs to another user");
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    return std::unexpected(folder.string() + ": " + os_error_text(errno));
  return {};
}

// One argument "a" with the folder "/c" takes 19 bytes: the 4-byte mark, the count 1, the length 1
// with "a", and the length 2 with "/c".
std::string InstanceGuard::encode(const SecondStart& start) {
  std::string out(kMagic);
  put_u32(out, static_cast<uint32_t>(start.args.size()));
  for (const auto& a : start.args) {
    put_u32(out, static_cast<uint32_t>(a.size()));
    out += a;
  }
  put_u32(out, static_cast<uint32_t>(start.cwd.size()));
  out += start.cwd;
  return out;
}

std::optional<SecondStart> InstanceGuard::decode(std::string_view in) {
  if (in.size() > kMaxMessage || in.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  in.remove_prefix(kMagic.size());
  uint32_t count;
  // Each argument needs at least its 4 length bytes, so 40 remaining bytes allow a count of 10 at
  // most. Without this bound a few bytes could make the resize below ask for billions of strings.
  if (!get_u32(in, count) || count > in.size() / 4) return std::nullopt;
  SecondStart start;
  start.args.resize(count);
  for (auto& a : start.args)
    if (!get_text(in, a)) return std::nullopt;
  // The message must end exactly after the folder; left-over bytes make it invalid.
  if (!get_text(in, start.cwd) || !in.empty()) return std::nullopt;
  return start;
}

// Never returns null. The role starts as Alone, and the returns that leave it so set problem_
// first.
std::unique_ptr<InstanceGuard> InstanceGuard::acquire(const std::string& name,
                                                      const std::string& key,
                                                      const SecondStart& self, fs::path folder) {
  std::unique_ptr<InstanceGuard> guard(new InstanceGuard());
  if (folder.empty()) folder = default_folder(name);
  if (auto ok = ensure_private_folder(folder); !ok) {
    guard->problem_ = ok.error();
    return guard;
  }
  uint64_t hash = 1469598103934665603ull;  // FNV-1a: stable across builds
  for (unsigned char c : key) hash = (hash ^ c) * 1099511628211ull;
  char stem[32];
  // The name has the same length for every key, so a long key cannot push the socket path over its
  // limit.
  std::snprintf(stem, sizeof stem, "instance-%016llx", static_cast<unsigned long long>(hash));
  guard->socket_path_ = folder / (std::string(stem) + ".sock");
  sockaddr_un addr;
  if (!fill_address(guard->socket_path_, addr)) {
    guard->problem_ = "the socket path is too long: " + guard->socket_path_.string();
    return guard;
  }
  fs::path lock_path = folder / (std::string(stem) + ".lock");
  // The lock file stays on disk after the editor ends. It is the lock that marks a running editor,
  // and the kernel drops it when the process dies.
  guard->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (guard->lock_fd_ < 0) {
    guard->problem_ = lock_path.string() + ": " + os_error_text(errno);
    return guard;
  }

  if (::flock(guard->lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    // The first start: a socket left by an editor that died is replaced.
    ::unlink(guard->socket_path_.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 16) != 0) {
      // The text is built before close, which could change errno.
      guard->problem_ = guard->socket_path_.string() + ": " + os_error_text(errno);
      if (fd >= 0) ::close(fd);
      return guard;
    }
    guard->listen_fd_ = fd;
    guard->role_ = Role::Primary;
    return guard;
  }

  // Another editor holds the lock: hand the arguments over. It may still be setting up its
  // socket, so a refused or missing socket is tried again for a while.
  auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      char ack = 0;
      // Shutting down the sending side marks the end of the message. The listener reads until
      // then, so without it the acknowledgement would not come.
      bool ok = write_all(fd, encode(self)) && ::shutdown(fd, SHUT_WR) == 0 &&
                wait_readable(fd, kAckWaitMs) && ::read(fd, &ack, 1) == 1 && ack == '1';
      // The acknowledgement may go on with the running editor's description, up to its end.
      std::string told;
      // Only the "1" decides the role. A description that breaks off or stays away leaves `told`
      // shorter, and the start still counts as forwarded.
      while (ok && told.size() < kMaxDescription && wait_readable(fd, kAckWaitMs)) {
        char buf[512];
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxDescription - told.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        told.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
      if (ok) {
        guard->role_ = Role::Forwarded;
        guard->running_ = std::move(told);
      } else {
        guard->problem_ = "the running editor did not take the arguments";
      }
      return guard;
    }
    int err = errno;
    ::close(fd);
    // ENOENT means the socket file is not there yet, and ECONNREFUSED that nobody is listening on
    // it. Other errors would not pass by waiting.
    if ((err != ENOENT && err != ECONNREFUSED) || std::chrono::steady_clock::now() > deadline) {
      guard->problem_ = "cannot reach the running editor: " + os_error_text(err);
      return guard;
    }
    ::usleep(50 * 1000);
  }
  // Reached only through the break above, when no socket could be created.
  guard->problem_ = "cannot reach the running editor: " + os_error_text(errno);
  return guard;
}

void InstanceGuard::listen(std::function<void(SecondStart)> on_start) {
  if (role_ != Role::Primary || thread_.joinable()) return;
  // The pipe and the callback are in place before the thread starts, since accept_loop() reads
  // both without a lock.
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  on_start_ = std::move(on_start);
  thread_ = std::thread([this] { accept_loop(); });
}

void InstanceGuard::set_description(std::string text) {
  // Cut to the amount a later start reads at most.
  if (text.size() > kMaxDescription) text.resize(kMaxDescription);
  std::lock_guard lock(description_mutex_);
  description_ = std::move(text);
}

void InstanceGuard::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The wake pipe is looked at before the socket, so a waiting connection does not delay the
    // shutdown.
    if (r < 0 || (p[1].revents & (POLLIN | POLLHUP))) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    // A peer that sends nothing must not hold up the next start for long.
    std::string message;
    // One deadline covers the whole message, so a peer sending a byte now and then gains no extra
    // time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool complete = false;
    // A message that passes the limit ends the loop with `complete` still false, and it is dropped
    // without an acknowledgement.
    while (message.size() <= kMaxMessage) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0 || !wait_readable(fd, static_cast<int>(left))) break;
      char buf[8192];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        complete = true;
        break;
      }
      message.append(buf, static_cast<size_t>(n));
    }
    std::optional<SecondStart> start = complete ? decode(message) : std::nullopt;
    if (start) {
      std::string ack = "1";
      {
        // Held just for the copy, so a slow peer does not block set_description().
        std::lock_guard lock(description_mutex_);
        ack += description_;
      }
      write_all(fd, ack);
    }
    ::close(fd);
    // Called after the acknowledgement, so the later process need not wait for the callback. The
    // next connection does, as it is served on this same thread.
    if (start && on_start_) on_start_(std::move(*start));
  }
}

InstanceGuard::~InstanceGuard() {
  if (thread_.joinable()) {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  // The lock goes last. If it were released before the unlink, a new first editor could bind its
  // socket in between and have it removed here.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace uvo
