#pragma once
// GTK's CLIPBOARD selection as the App's TextClipboard. Commands call it from worker threads;
// every GTK call is made on the main loop and the caller waits for its answer (at most 5 s).

#include "shell/clipboard.hpp"

namespace uvo {

class GtkTextClipboard final : public TextClipboard {
 public:
  std::optional<std::string> write_text(const std::string& text) override;
  std::string read_text() override;
};

}  // namespace uvo
