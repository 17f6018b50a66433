#pragma once
// A private session bus with a real gnome-keyring whose login keyring is unlocked, for tests of
// what the program keeps in the credential store. The daemons end with the object.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/child_process.hpp"
#include "tests/support/waiting.hpp"

namespace uvo::testing_support {

namespace keyring_detail {
inline std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') break;
    line += c;
  }
  return line;
}

}  // namespace keyring_detail

class PrivateKeyring {
 public:
  bool start(const std::filesystem::path& home) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    ProcessCommand bus;
    bus.program = "dbus-daemon";
    bus.args = {"--session", "--nofork", "--nopidfile", "--print-address=1"};
    bus.stdout_mode = Stdio::Pipe;
    auto b = spawn_in_job(bus);
    if (!b) return false;
    bus_ = std::move(*b);
    std::string address = keyring_detail::read_line(bus_.stdout_fd(), std::chrono::seconds(60));
    if (address.empty()) return false;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    ProcessCommand keyring;
    keyring.program = "gnome-keyring-daemon";
    keyring.args = {"--foreground", "--unlock", "--components=secrets"};
    keyring.stdin_mode = Stdio::Pipe;
    keyring.stdout_mode = Stdio::Null;
    keyring.stderr_mode = Stdio::Null;
    auto k = spawn_in_job(keyring);
    if (!k) return false;
    keyring_ = std::move(*k);
    if (::write(keyring_.stdin_fd(), "test-password", 13) != 13) return false;
    keyring_.close_stdin();
    // The daemon takes its bus name shortly after start; a loaded machine may take far longer.
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      ProcessCommand probe;
      probe.program = "dbus-send";
      probe.args = {"--session",
                    "--print-reply",
                    "--dest=org.freedesktop.DBus",
                    "/",
                    "org.freedesktop.DBus.NameHasOwner",
                    "string:org.freedesktop.secrets"};
      probe.stdout_mode = Stdio::Pipe;
      probe.stderr_mode = Stdio::Null;
      auto p = spawn_in_job(probe);
      if (!p) return false;
      std::string out;
      char buf[512];
      ssize_t n;
      while ((n = ::read(p->stdout_fd(), buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
      p->wait();
      if (out.find("boolean true") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The keyring daemon: a test stops it (SIGSTOP) to hold every call to it unanswered.
  pid_t keyring_pid() const { return keyring_.pid(); }

 private:
  JobChild bus_, keyring_;
};

}  // namespace uvo::testing_support
