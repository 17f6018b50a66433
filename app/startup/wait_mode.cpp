#include "app/startup/wait_mode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/child_process.hpp"

namespace uvo {
namespace fs = std::filesystem;
namespace {

constexpr auto kPoll = std::chrono::milliseconds(250);

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p)
    if (!part.empty()) out.push_back(part.string());
  return out;
}

bool marker_exists(const fs::path& marker) {
  struct stat st {};
  return ::lstat(marker.c_str(), &st) == 0;
}

bool is_association_switch(const std::string& a) {
  return a == "--register-associations" || a == "--unregister-associations";
}

}  // namespace

fs::path temp_folder() {
  std::error_code ec;
  fs::path t = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : t;
}

bool wants_wait_mode(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--wait" || args[i] == "-w") return true;
  return false;
}

std::vector<std::string> wait_child_args(const std::vector<std::string>& args,
                                         const std::string& marker) {
  std::vector<std::string> out;
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] != "--wait" && args[i] != "-w") out.push_back(args[i]);
  out.push_back("--wait-token");
  out.push_back(marker);
  return out;
}

void run_wait_mode(const std::vector<std::string>& args) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  fs::path marker = temp_folder() / (std::string(kWaitMarkerPrefix) + std::to_string(::getpid()) +
                                     "-" + std::to_string(ns < 0 ? 0 : ns));
  // The temporary folder is shared: a name planted there in advance, or a link, is refused.
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool written = ::write(fd, "wait", 4) == 4;
  ::close(fd);
  if (!written) {
    ::unlink(marker.c_str());
    return;
  }

  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) {
    ::unlink(marker.c_str());
    return;
  }

  ProcessCommand command;
  command.program = self.string();
  command.args = wait_child_args(args, marker.string());
  auto child = spawn_detached(command);
  if (!child) {
    ::unlink(marker.c_str());
    std::exit(1);
  }

  // A child that only writes the file associations never opens an editor that could release
  // the marker: its own end is the release.
  bool switch_only = command.args.size() > 0 && is_association_switch(command.args[0]);
  for (;;) {
    if (!marker_exists(marker)) std::exit(0);
    int status = 0;
    pid_t done = ::waitpid(*child, &status, WNOHANG);
    if (done == *child) {
      bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      // A child that handed its arguments to a running editor ends with 0 and that editor
      // releases the marker; one that failed or crashed never will.
      if (switch_only || !ok) {
        ::unlink(marker.c_str());
        std::exit(ok ? 0 : 1);
      }
    }
    std::this_thread::sleep_for(kPoll);
  }
}

void release_wait_marker(const std::string& token, const fs::path& temp) {
  fs::path path(token);
  if (!path.has_parent_path() || !path.has_filename()) return;
  if (components(path.parent_path()) != components(temp)) return;
  std::string name = path.filename().string();
  if (name.compare(0, std::char_traits<char>::length(kWaitMarkerPrefix), kWaitMarkerPrefix) != 0)
    return;
  ::unlink(path.c_str());
}

}  // namespace uvo
