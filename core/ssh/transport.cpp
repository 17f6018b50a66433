#include "core/ssh/transport.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include "core/ssh/login.hpp"
#include "core/text/base64.hpp"
#include "platform/io_error.hpp"

namespace uvo {
namespace {

using Clock = std::chrono::steady_clock;

// The algorithm lists offered, in preference order, as far as libssh 0.10 implements them.
constexpr const char* kKex =
    "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
    "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256";
constexpr const char* kMacs =
    "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
constexpr const char* kDefaultHostKeys[] = {"ssh-ed25519",  "ecdsa-sha2-nistp256",
                                            "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
                                            "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};

}  // namespace

bool processor_has_aes() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__)
  const unsigned long caps = getauxval(AT_HWCAP);
  return (caps & HWCAP_AES) && (caps & HWCAP_PMULL);
#else
  return false;
#endif
}

std::string session_cipher_order(bool hardware_aes) {
  // With the processor's AES and carry-less multiply, AES-GCM costs both ends a fraction of
  // ChaCha20-Poly1305 (OpenSSH's server computes Poly1305 in plain C): a loopback sshd and its
  // sftp-server took about two thirds of the processor time for a 512 MiB upload. Without them
  // AES runs in software, slower and open to timing attacks, and ChaCha20-Poly1305 comes first.
  const char* gcm = "aes256-gcm@openssh.com,aes128-gcm@openssh.com";
  const char* chacha = "chacha20-poly1305@openssh.com";
  const char* ctr = "aes256-ctr,aes192-ctr,aes128-ctr";
  const std::string first = hardware_aes ? gcm : chacha, second = hardware_aes ? chacha : gcm;
  return first + "," + second + "," + ctr;
}

namespace {

int millis_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : int(left);
}

struct Candidates {
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
};

// The system resolver on a thread of its own, waited for until the deadline (a lookup that
// hangs is left behind, never joined).
std::expected<Candidates, SshError> resolve(const std::string& host, uint16_t port,
                                            Clock::time_point deadline) {
  Candidates c;
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    sockaddr_storage s{};
    std::memcpy(&s, &v4, sizeof v4);
    c.addrs.push_back(s);
    c.lens.push_back(sizeof v4);
    return c;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    sockaddr_storage s{};
    std::memcpy(&s, &v6, sizeof v6);
    c.addrs.push_back(s);
    c.lens.push_back(sizeof v6);
    return c;
  }
  auto result = std::make_shared<std::promise<std::expected<Candidates, SshError>>>();
  auto future = result->get_future();
  std::thread([result, host, port] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
      std::string why = rc == EAI_SYSTEM ? os_error_text(errno) : ::gai_strerror(rc);
      result->set_value(std::unexpected(SshError::connect(why)));
      return;
    }
    Candidates out;
    for (addrinfo* a = list; a; a = a->ai_next) {
      sockaddr_storage s{};
      std::memcpy(&s, a->ai_addr, a->ai_addrlen);
      out.addrs.push_back(s);
      out.lens.push_back(socklen_t(a->ai_addrlen));
    }
    ::freeaddrinfo(list);
    result->set_value(std::move(out));
  }).detach();
  if (future.wait_until(deadline) != std::future_status::ready)
    return std::unexpected(SshError::connect("timed out"));
  return future.get();
}

std::expected<int, SshError> tcp_connect(const std::string& host, uint16_t port,
                                         Clock::time_point deadline) {
  auto cands = resolve(host, port, deadline);
  if (!cands) return std::unexpected(cands.error());
  if (cands->addrs.empty()) return std::unexpected(SshError::connect("could not resolve to any address"));
  std::string last_error;
  for (size_t i = 0; i < cands->addrs.size(); ++i) {
    int fd = ::socket(cands->addrs[i].ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last_error = os_error_text(errno);
      continue;
    }
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&cands->addrs[i]), cands->lens[i]);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int pr = ::poll(&p, 1, millis_left(deadline));
      if (pr == 0) {
        ::close(fd);
        return std::unexpected(SshError::connect("timed out"));
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc == 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    last_error = os_error_text(errno);
    ::close(fd);
    if (Clock::now() >= deadline) return std::unexpected(SshError::connect("timed out"));
  }
  return std::unexpected(SshError::connect(last_error));
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

// Whether the peer has closed the stream (a read would see its end); nothing is consumed.
bool peer_closed(int fd) {
  if (fd < 0) return true;
  // POLLRDHUP: the peer shut its side even when its last packet (a disconnect message) still
  // waits unread, which a peek alone would take for a live stream.
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) return true;
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0;
}

}  // namespace

bool is_alive(const ClientSession& client) {
  return client.alive && client.alive->load() && client.handle && !client.handle->queue_closed();
}

void ssh_close_session(SshConnection& handle) { handle.disconnect(); }

std::vector<std::string> host_key_algorithm_order(const std::vector<std::string>& recorded_blobs) {
  std::vector<std::string> recorded;
  for (const auto& b : recorded_blobs)
    if (auto a = key_blob_algorithm(b)) recorded.push_back(*a);
  // A recorded RSA key ("ssh-rsa") is signed with any of the three RSA algorithms, and servers
  // since OpenSSH 8.8 refuse the SHA-1 one: all three come first, the SHA-2 ones leading.
  auto known = [&](std::string_view name) {
    std::string_view key = name.starts_with("rsa-sha2-") ? "ssh-rsa" : name;
    return std::find(recorded.begin(), recorded.end(), key) != recorded.end();
  };
  std::vector<std::string> first, rest;
  for (const char* name : kDefaultHostKeys) (known(name) ? first : rest).push_back(name);
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

SshResult<void> check_server_key(const std::string& host, uint16_t port, const std::string& blob,
                                 const KnownHostsFiles& files, SshPrompter& prompter) {
  HostKeyInfo info = host_key_info(blob);
  KnownHostKeys recorded = known_host_keys(files, host, port);
  for (const auto& b : recorded.blobs)
    if (b == blob) return {};
  // A recorded key that differs, or a file that may list the host but could not be read: the
  // user is not asked to trust a key that may be an impostor's.
  if (!recorded.blobs.empty() || recorded.doubtful)
    return std::unexpected(SshError::host_key_changed(info.algorithm, info.fingerprint));
  switch (prompter.ask_host_key(host, port, info)) {
    case HostKeyDecision::Remember:
      (void)learn_host_key(host, port, blob, files.app);
      return {};
    case HostKeyDecision::Once:
      return {};
    case HostKeyDecision::Reject:
      break;
  }
  return std::unexpected(SshError::host_key_rejected());
}

SshResult<OpenedTransport> open_ssh_transport(const std::shared_ptr<SshPrompter>& prompter,
                                              std::shared_ptr<ClientSession> jump,
                                              const ConnectRequest& request,
                                              const KnownHostsFiles& known_hosts) {
  const auto deadline = Clock::now() + request.reach_limit;
  KnownHostKeys recorded = known_host_keys(known_hosts, request.host, request.port);

  // Reaching the server.
  int fd = -1;
  if (jump) {
    if (!is_alive(*jump)) return std::unexpected(SshError::connect("the jump host's connection has ended"));
    auto opened = jump->handle->open_forward(request.host, request.port);
    if (!opened) return std::unexpected(opened.error());
    fd = *opened;
  } else {
    auto opened = tcp_connect(request.host, request.port, deadline);
    if (!opened) return std::unexpected(opened.error());
    fd = *opened;
  }

  ssh_session s = ssh_new();
  if (!s) {
    ::close(fd);
    return std::unexpected(SshError::protocol("could not create a session"));
  }
  auto fail_with = [&](SshError e) -> SshResult<OpenedTransport> {
    ssh_free(s);  // closes the stream as well
    return std::unexpected(std::move(e));
  };
  int no = 0;
  // libssh takes seconds and microseconds.
  long timeout = long(request.reach_limit.count() / 1000);
  long timeout_usec = long(request.reach_limit.count() % 1000) * 1000;
  unsigned int port = request.port;
  uint64_t rekey_bytes = 1ull << 30;
  uint32_t rekey_seconds = 3600;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, request.host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, request.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_FD, &fd);
  // Banner and key exchange are bounded like reaching the server; the host-key question comes
  // after the exchange, so the user's decision is not.
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &timeout_usec);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, kKex);
  static const std::string ciphers = session_cipher_order(processor_has_aes());
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, ciphers.c_str());
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, ciphers.c_str());
  ssh_options_set(s, SSH_OPTIONS_HMAC_C_S, kMacs);
  ssh_options_set(s, SSH_OPTIONS_HMAC_S_C, kMacs);
  ssh_options_set(s, SSH_OPTIONS_COMPRESSION, "none,zlib@openssh.com");
  ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &rekey_bytes);
  ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &rekey_seconds);
  std::string hostkeys = join(host_key_algorithm_order(recorded.blobs));
  ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, hostkeys.c_str());
  ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES,
                  "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
                  "rsa-sha2-512,rsa-sha2-256,ssh-rsa");

  if (ssh_connect(s) != SSH_OK) return fail_with(transport_error(s));

  // The host key.
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK || !key) return fail_with(transport_error(s));
  char* b64 = nullptr;
  int exported = ssh_pki_export_pubkey_base64(key, &b64);
  ssh_key_free(key);
  std::optional<std::string> decoded;
  if (exported == SSH_OK && b64) decoded = base64_decode(b64);
  ssh_string_free_char(b64);
  if (!decoded) return fail_with(SshError::protocol("the server key cannot be read"));
  const std::string blob = std::move(*decoded);
  prompter->set_attempt_alive([fd] { return !peer_closed(fd); });
  if (auto checked = check_server_key(request.host, request.port, blob, known_hosts, *prompter); !checked)
    return fail_with(checked.error());

  // The login.
  auto outcome = login(s, request, *prompter);
  prompter->set_attempt_alive({});
  if (!outcome) return fail_with(outcome.error());

  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto client = std::make_shared<ClientSession>();
  client->jump = std::move(jump);
  client->handle = std::make_shared<SshConnection>(s, request.keepalive, alive);
  client->host_key = host_key_info(blob);
  client->alive = alive;
  return OpenedTransport{std::move(client), std::move(*outcome)};
}

}  // namespace uvo
