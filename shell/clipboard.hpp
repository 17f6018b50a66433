#pragma once
// The system clipboard's text as the shell provides it: the desktop shell sets GTK's clipboard
// on the App; without one (browser mode, tests) an in-process holder stands in, so a copy made
// through the back end can be read back by the same process.

#include <mutex>
#include <optional>
#include <string>

namespace uvo {

class TextClipboard {
 public:
  virtual ~TextClipboard() = default;
  // Absent on success, else the failure's text.
  virtual std::optional<std::string> write_text(const std::string& text) = 0;
  // The text up to its first NUL; "" when the clipboard is busy, empty or holds no text.
  virtual std::string read_text() = 0;
};

// The in-process holder: keeps the last text written.
class MemoryClipboard final : public TextClipboard {
 public:
  std::optional<std::string> write_text(const std::string& text) override;
  std::string read_text() override;

 private:
  std::mutex mutex_;
  std::string text_;
};

}  // namespace uvo
