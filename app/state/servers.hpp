#pragma once
// State object Servers: the running language servers by id. Each record's process runs bound
// to the editor; the exit handler takes them all out and stops each.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/child_process.hpp"

namespace uvo {

struct LanguageServer {
  std::mutex mutex;
  JobChild child;
};

struct Servers {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<LanguageServer>> servers;
};

}  // namespace uvo
