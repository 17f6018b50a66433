/*
 * Runs the built program as a child process and talks to it over loopback HTTP. The constructor
 * forks, points the child's stdout at a pipe and takes the port and token from the first line
 * printed. post() uses both for one request per connection, read until the peer closes and then
 * parsed. stop() is where the child gets reaped; it resets pid_, which the destructor and alive()
 * check first.
 */
#include "tests/support/browser_program.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/build_paths.hpp"
#include "tests/support/proc_files.hpp"

namespace uvo::testing_support {
namespace fs = std::filesystem;

// Does not throw when no address line arrives: port_ stays 0 and token_ empty, so callers check
// ready() first.
BrowserProgram::BrowserProgram(const fs::path& home, const HeaderList& env) {
  std::string binary = program_path();
  for (const char* sub : {"config", "data", "cache", "run", "tmp"}) fs::create_directories(home / sub);
  fs::permissions(home / "run", fs::perms::owner_all);
  int out[2];
  // Both pipe ends close at exec, but the dup2 copy on descriptor 1 does not inherit the flag, so
  // the program keeps its stdout.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    ::setenv("TMPDIR", (home / "tmp").c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // Set after the folders above, so an entry in `env` can replace one of them.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    if (::chdir(home.c_str()) != 0) ::_exit(127);
    ::execl(binary.c_str(), binary.c_str(), "--browser", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The address line: http://127.0.0.1:PORT/#token=TOKEN
  std::string seen;
  char buf[512];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Polling in 100 ms slices lets the deadline be checked while the child is silent. If the child
  // exits early, read returns 0, because the parent has closed its own write end.
  while (std::chrono::steady_clock::now() < deadline && seen.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  // Kept open until the destructor: with the read end closed, a later print by the program would
  // raise SIGPIPE.
  out_ = out[0];
  auto port_at = seen.find("127.0.0.1:");
  auto token_at = seen.find("#token=");
  if (port_at == std::string::npos || token_at == std::string::npos) return;
  port_ = std::stoi(seen.substr(port_at + 10));
  token_ = seen.substr(token_at + 7);
  while (!token_.empty() && (token_.back() == '\n' || token_.back() == '\r')) token_.pop_back();
}

BrowserProgram::~BrowserProgram() {
  if (pid_ > 0 && !stop(SIGTERM, std::chrono::seconds(10))) stop(SIGKILL, std::chrono::seconds(10));
  if (out_ >= 0) ::close(out_);
}

std::optional<int> BrowserProgram::stop(int signal, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, signal);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the pid may be reused by the system, so it must not be signalled again.
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

bool BrowserProgram::alive() const {
  if (pid_ <= 0) return false;
  // Zeroed because si_pid staying 0 is the sign that the child has not ended.
  siginfo_t info{};
  // WNOWAIT: look without reaping, so stop() still sees the end.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

std::optional<uint64_t> BrowserProgram::peak_memory() const {
  std::istringstream status(proc_file_text("/proc/" + std::to_string(pid_) + "/status"));
  std::string line;
  // The kernel gives the value in kB: "VmHWM:    2048 kB" becomes 2048 * 1024 = 2097152 bytes.
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return std::nullopt;
}

int BrowserProgram::connect_socket() const {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_until_closed(int fd, std::chrono::milliseconds limit) {
  std::string all;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + limit;
  // When the limit passes, what has arrived so far is returned.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

HttpReply parse_http_reply(const std::string& all) {
  HttpReply reply;
  auto head_end = all.find("\r\n\r\n");
  if (all.size() < 12 || head_end == std::string::npos || !all.starts_with("HTTP/1.")) return reply;
  // In "HTTP/1.1 200 OK" the code starts at index 9, hence the minimum of 12 characters.
  reply.status = std::stoi(all.substr(9, 3));
  reply.body = all.substr(head_end + 4);
  return reply;
}

HttpReply BrowserProgram::post(const std::string& command, const std::string& body, bool raw,
                               const HeaderList& headers, bool with_token) const {
  int fd = connect_socket();
  if (fd < 0) return {};
  std::string req = "POST /__ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nContent-Type: " + (raw ? "application/octet-stream" : "application/json") +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
  if (with_token) req += "x-uvo-token: " + token_ + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n" + body;
  for (size_t sent = 0; sent < req.size();) {
    // send may take only part of the request, so the loop resumes at `sent`. MSG_NOSIGNAL turns a
    // closed peer into an error return; an answer sent before the close can still be read below.
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string all = read_until_closed(fd, std::chrono::seconds(30));
  ::close(fd);
  return parse_http_reply(all);
}

}  // namespace uvo::testing_support
