#pragma once
// What commands need of the shell's windows: whether a window exists, bringing it forward and
// creating a secondary one. The desktop shell implements it with real windows; browser mode
// with the tabs whose push sockets are attached.

#include <expected>
#include <string>

#include "shell/config.hpp"

namespace uvo {

class WindowManager {
 public:
  virtual ~WindowManager() = default;
  virtual bool has_window(const std::string& label) = 0;
  // Unminimize, show and focus, ignoring what fails.
  virtual void bring_forward(const std::string& label) = 0;
  // Creates the window hidden; the error text says why it could not. `opener` is the window
  // that asked (browser mode opens the new window as a tab of the opener's browser).
  virtual std::expected<void, std::string> create_window(const WindowConfig& config,
                                                         const std::string& opener) = 0;
};

}  // namespace uvo
