/*
 * A mutex guards the one held string on both write and read.
 */
#include "shell/clipboard.hpp"

namespace uvo {

std::optional<std::string> MemoryClipboard::write_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  text_ = text;
  return std::nullopt;
}

std::string MemoryClipboard::read_text() {
  std::lock_guard lock(mutex_);
  // Without a NUL, npos keeps the whole text.
  return text_.substr(0, text_.find('\0'));
}

}  // namespace uvo
