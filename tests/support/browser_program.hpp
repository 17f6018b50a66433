#pragma once
// The real program in browser mode, for tests that talk to it as the page does: started with
// its HOME and XDG folders inside a test folder, its address read from what it prints, ended
// with SIGTERM (then SIGKILL) when the test is done.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace uvo::testing_support {

struct HttpReply {
  int status = 0;  // 0: no complete answer (refused, closed, timed out)
  std::string body;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class BrowserProgram {
 public:
  // `env`: more variables for the program (e.g. its time limits).
  explicit BrowserProgram(const std::filesystem::path& home, const HeaderList& env = {});
  ~BrowserProgram();
  BrowserProgram(const BrowserProgram&) = delete;
  BrowserProgram& operator=(const BrowserProgram&) = delete;

  bool ready() const { return port_ > 0 && !token_.empty(); }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  pid_t pid() const { return pid_; }

  // One call on a fresh connection ("Connection: close"), the token sent unless `with_token` is false.
  HttpReply post(const std::string& command, const std::string& body, bool raw,
                 const HeaderList& headers = {}, bool with_token = true) const;
  // A connected socket to the program (the caller closes it); -1 when it cannot connect.
  int connect_socket() const;
  // Whether the program is still running.
  bool alive() const;
  // Sends the signal and waits for the program to end; its exit status as waitpid gives it.
  std::optional<int> stop(int signal, std::chrono::milliseconds limit);
  // The program's peak resident memory (VmHWM) in bytes.
  std::optional<uint64_t> peak_memory() const;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string token_;
};

// Reads everything the socket sends until it closes or `limit` passes.
std::string read_until_closed(int fd, std::chrono::milliseconds limit);
// The status and body of an HTTP/1.1 answer in `all` (status 0 when there is none).
HttpReply parse_http_reply(const std::string& all);

}  // namespace uvo::testing_support
