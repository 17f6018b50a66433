#pragma once
// Reading the files under /proc of another process, which may end while it is read: the read then
// fails with ESRCH, which a stream would throw from its buffer. Whatever was read counts.
#include <fcntl.h>
#include <unistd.h>

#include <string>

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

}  // namespace uvo::testing_support
