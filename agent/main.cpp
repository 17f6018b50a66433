// The helper program the editor places on Linux servers: one request per run, on standard input
// and output (large/remote/helper.hpp).

#include <csignal>

#include "large/remote/helper.hpp"

int main() {
  // A client that goes away makes writes fail instead of killing the run mid-save.
  std::signal(SIGPIPE, SIG_IGN);
  return uvo::large::agent::run_helper(0, 1);
}
