#pragma once
// State object Clis: the running agent command-line tools by id, each with its child process
// and standard-input pipe under the record's own lock. A write goes to the pipe at once when it
// has room; what it has no room for waits in the tool's input queue (bounded), written in order
// by one writer thread that ends once the queue is empty. Nothing blocks under `mutex`, so a
// tool that stops reading can still be stopped.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/child_process.hpp"
#include "platform/io_error.hpp"

namespace uvo {

struct AgentTool {
  std::mutex mutex;
  JobChild child;  // its input end does not block
  bool stopped = false;  // ended by a stop or a new start under its id: reports exit code 1

  std::deque<std::string> input;  // waiting for room in the pipe
  size_t input_bytes = 0;         // of `input` and of the piece being written
  bool writing = false;           // a writer thread runs
  bool close_when_written = false;  // the input was closed while some waited: closed after it
  std::optional<IoError> input_failed;  // the pipe refused a queued write: later writes fail so
};

struct Clis {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<AgentTool>> tools;
};

}  // namespace uvo
