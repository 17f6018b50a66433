/*
 * Opens a pseudo-terminal pair, sets its input mode and size, and hands back the open master with
 * the slave's path. The slave is opened only long enough to change its settings. Sizing goes
 * through resize_pty, which also serves later size changes on the same master.
 */
#include "platform/pty.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace uvo {

std::expected<PtyPair, IoError> open_pty(uint16_t cols, uint16_t rows) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return std::unexpected(IoError::last());
  auto failed = [&] {
    // The error is taken before close, which may overwrite errno.
    IoError error = IoError::last();
    ::close(master);
    return std::unexpected(error);
  };
  // The slave cannot be opened until the master has granted and unlocked it.
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) return failed();
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) return failed();
  // The line discipline's defaults, plus UTF-8 so that erase removes whole characters.
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return failed();
  termios attrs{};
  if (::tcgetattr(slave, &attrs) == 0) {
    attrs.c_iflag |= IUTF8;
    ::tcsetattr(slave, TCSANOW, &attrs);
  }
  ::close(slave);
  if (auto sized = resize_pty(master, cols, rows); !sized) {
    ::close(master);
    return std::unexpected(sized.error());
  }
  return PtyPair{master, name};
}

std::expected<void, IoError> resize_pty(int master, uint16_t cols, uint16_t rows) {
  winsize size{};
  size.ws_col = cols;
  size.ws_row = rows;
  if (::ioctl(master, TIOCSWINSZ, &size) != 0) return std::unexpected(IoError::last());
  return {};
}

}  // namespace uvo
