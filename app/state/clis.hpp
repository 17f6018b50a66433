#pragma once
// State object Clis: the running agent command-line tools by id, each with its child process
// and standard-input pipe under the record's own lock. Writes to a tool's input are serialised
// by `write_mutex` and never hold `mutex`, so a tool that stops reading can still be stopped.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/child_process.hpp"

namespace uvo {

struct AgentTool {
  std::mutex mutex;
  JobChild child;
  bool stopped = false;  // ended by a stop or a new start under its id: reports exit code 1
  std::mutex write_mutex;
};

struct Clis {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<AgentTool>> tools;
};

}  // namespace uvo
