#pragma once
// Reading the files under /proc of another process, which may end while it is read: the read then
// fails with ESRCH, which a stream would throw from its buffer. Whatever was read counts.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace uvo::testing_support {

inline std::string proc_file_text(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// The state letter ('Z' for one that ended and was not yet waited for) and the parent of a process,
// from its stat line; a state of 0 when it is gone.
struct ProcessStat {
  char state = 0;
  pid_t parent = 0;
};

inline ProcessStat process_stat(pid_t pid) {
  ProcessStat out;
  const std::string text = proc_file_text("/proc/" + std::to_string(pid) + "/stat");
  // "pid (name) state ppid ...": the name may hold blanks and parentheses, so the fields are read
  // after its last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream rest(text.substr(close + 1));
  if (!(rest >> out.state >> out.parent)) return {};
  return out;
}

// The processes whose parent is `parent` now.
inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const pid_t pid = pid_t(std::stoi(name));
    if (process_stat(pid).parent == parent) out.push_back(pid);
  }
  return out;
}

}  // namespace uvo::testing_support
