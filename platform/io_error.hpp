#pragma once
// The failure of an operating-system call or of a file operation, as deeper layers report it.
// Its text is what the bridge shows: the system's description followed by " (os error N)", or
// a text of its own for failures the system did not report (an empty path made absolute ...).

#include <string>
#include <string_view>

namespace uvo {

class IoError {
 public:
  // From an errno value reported by a failed system call.
  static IoError from_errno(int errnum);
  // From the errno of the last failed call on this thread.
  static IoError last();
  // A failure that carries its own text and no system number.
  static IoError with_text(std::string text);

  int os_code() const { return os_code_; }  // 0 when not reported by the system
  const std::string& text() const { return text_; }

 private:
  IoError(int code, std::string text) : os_code_(code), text_(std::move(text)) {}
  int os_code_;
  std::string text_;
};

// The system's description of an errno value with " (os error N)" appended.
std::string os_error_text(int errnum);

}  // namespace uvo
