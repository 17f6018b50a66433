/*
 * Starts a language server with three pipes and ties its life to a RunningServer. Bodies go out
 * through a FrameWriter; two detached threads bring back the output and the error text. The output
 * thread delivers messages in order, then reports the exit last, once the output has ended. Child
 * access is shared under the process mutex, while a separate mutex guards the input.
 */
#include "core/lsp/server.hpp"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "platform/utf8.hpp"

namespace uvo {

std::optional<int32_t> reported_exit_code(const ExitStatus& status) {
  // The shell's convention: signal 9 is reported as 137.
  if (status.signal != 0) return 128 + status.signal;
  return static_cast<int32_t>(status.code);
}

void lsp_stdout_reader(int fd, std::shared_ptr<ServerProcess> process,
                       std::shared_ptr<StderrTail> tail, LspCallbacks callbacks) {
  {
    PipeReader reader(fd);
    for (;;) {
      auto body = read_frame(reader);
      if (!body) break;
      if (callbacks.message) callbacks.message(std::move(*body));
    }
  }
  // The output has ended; the process normally follows within moments.
  std::optional<int32_t> code;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    std::optional<ExitStatus> status;
    {
      // Held for a single poll, not the whole wait, so end() can terminate the child meanwhile. If
      // the child outlasts the deadline, the code stays absent.
      std::lock_guard lock(process->mutex);
      status = process->child.try_wait();
    }
    if (status) {
      code = reported_exit_code(*status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The server's last words (a crash message, say) may still be in the pipe the other thread reads.
  std::string text = utf8_lossy(tail->bytes_once_ended(std::chrono::seconds(2)));
  if (callbacks.exit) callbacks.exit(code, std::move(text));
  ::close(fd);
}

RunningServer::RunningServer(std::shared_ptr<ServerProcess> process, int stdin_fd)
    : process_(std::move(process)) {
  // Without a pipe input_ stays null and send() answers Closed.
  if (stdin_fd >= 0) input_ = std::make_unique<FrameWriter>(stdin_fd);
  std::lock_guard lock(process_->mutex);
  pid_ = static_cast<uint32_t>(process_->child.pid());
}

RunningServer::~RunningServer() { end(); }

std::expected<void, FrameWriter::SendError> RunningServer::send(std::string_view body) {
  std::lock_guard lock(input_mutex_);
  if (!input_) return std::unexpected(FrameWriter::SendError{FrameWriter::Refusal::Closed, {}});
  return input_->send(lsp_frame(body));
}

void RunningServer::close_input() {
  std::unique_ptr<FrameWriter> input;
  {
    std::lock_guard lock(input_mutex_);
    // Moved out under the lock but destroyed after it, so joining the writer's thread does not
    // hold up senders; they see Closed at once.
    input = std::move(input_);
  }
  // Destroying the writer closes the pipe and joins its thread.
}

void RunningServer::end() {
  // The destructor may follow an explicit end(); this step then finds input_ already null.
  close_input();
  std::lock_guard lock(process_->mutex);
  process_->child.terminate();
}

std::expected<std::shared_ptr<RunningServer>, std::string> start_language_server(
    const ProcessCommand& given, LspCallbacks callbacks) {
  ProcessCommand command = given;
  command.stdin_mode = command.stdout_mode = command.stderr_mode = Stdio::Pipe;
  command.stderr_to_stdout = false;
  auto child = spawn_in_job(command);
  if (!child) return std::unexpected(child.error().text());
  int in = child->take_stdin();
  int out = child->take_stdout();
  int err = child->take_stderr();
  auto process = std::make_shared<ServerProcess>();
  process->child = std::move(*child);
  if (out < 0) {
    if (in >= 0) ::close(in);
    if (err >= 0) ::close(err);
    process->child.terminate();
    return std::unexpected(std::string("no stdout"));
  }
  auto tail = std::make_shared<StderrTail>();
  // No thread will collect errors, so the tail is ended here; otherwise the exit report would wait
  // out its full two seconds.
  if (err < 0) tail->finish();
  auto server = std::make_shared<RunningServer>(process, in);
  try {
    if (err >= 0)
      std::thread([tail, err] {
        pthread_setname_np(pthread_self(), "lsp-stderr");
        collect_stderr(err, *tail);
      }).detach();
    // The threads own the process and tail but not the RunningServer, so dropping the last outside
    // reference still runs its destructor and ends the child.
    std::thread([out, process, tail, callbacks = std::move(callbacks)]() mutable {
      pthread_setname_np(pthread_self(), "lsp-stdout");
      lsp_stdout_reader(out, std::move(process), std::move(tail), std::move(callbacks));
    }).detach();
  } catch (const std::system_error& e) {
    ::close(out);
    // Returning releases `server`, whose destructor closes the input and terminates the child.
    return std::unexpected(std::string(e.what()));
  }
  return server;
}

}  // namespace uvo
