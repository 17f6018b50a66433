#include "platform/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace uvo {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which need not be in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

IoError IoError::from_errno(int errnum) { return IoError(errnum, os_error_text(errnum)); }

IoError IoError::last() { return from_errno(errno); }

IoError IoError::with_text(std::string text) { return IoError(0, std::move(text)); }

}  // namespace uvo
