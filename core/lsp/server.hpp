#pragma once
// One running language server: its process (shared with the thread that reads its output), the
// writer of its standard input and the tail of its standard error. Messages and the news of its
// end leave through the callbacks, from the "lsp-stdout" thread, the exit always last.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/lsp/framing.hpp"
#include "core/lsp/writer.hpp"
#include "platform/child_process.hpp"

namespace uvo {

struct ServerProcess {
  std::mutex mutex;
  JobChild child;
};

struct LspCallbacks {
  std::function<void(std::string body)> message;
  // The exit code (null when unknown, or when the process still ran 2 s after its output
  // ended) and the tail of standard error as text.
  std::function<void(std::optional<int32_t> code, std::string stderr_text)> exit;
};

// The code an "lsp-exit" reports: the exit code, or 128 plus the signal that ended it.
std::optional<int32_t> reported_exit_code(const ExitStatus& status);

// The body of the "lsp-stdout" thread: one message per frame, then the exit. Closes `fd`.
void lsp_stdout_reader(int fd, std::shared_ptr<ServerProcess> process,
                       std::shared_ptr<StderrTail> tail, LspCallbacks callbacks);

class RunningServer {
 public:
  RunningServer(std::shared_ptr<ServerProcess> process, int stdin_fd);
  ~RunningServer();  // ends the server (end())

  uint32_t pid() const { return pid_; }
  // Hands one message to the server's input; never blocks.
  std::expected<void, FrameWriter::SendError> send(std::string_view body);
  // Closes the input: the server reads the end of it.
  void close_input();
  // Closes the input, then ends the process group and waits for the process. Once only.
  void end();

 private:
  std::shared_ptr<ServerProcess> process_;
  std::mutex input_mutex_;
  std::unique_ptr<FrameWriter> input_;
  uint32_t pid_ = 0;
};

// Starts the program with all three streams piped and its reader threads running. The error
// is the text to report ("no stdout", or the system's).
std::expected<std::shared_ptr<RunningServer>, std::string> start_language_server(
    const ProcessCommand& command, LspCallbacks callbacks);

}  // namespace uvo
