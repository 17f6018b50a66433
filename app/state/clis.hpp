#pragma once
// State object Clis: the running agent command-line tools by id, each with its child process
// and standard-input pipe under the record's own lock.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/child_process.hpp"

namespace uvo {

struct AgentTool {
  std::mutex mutex;
  JobChild child;
};

struct Clis {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<AgentTool>> tools;
};

}  // namespace uvo
