#pragma once
// State object Servers: the running language servers by the id the front end chose. Each
// server's process runs bound to the editor; the exit handler takes them all out and ends each.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/lsp/server.hpp"

namespace uvo {

struct Servers {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<RunningServer>> servers;

  // Every entry, taken out at once (the map is left empty).
  std::map<std::string, std::shared_ptr<RunningServer>> take_all() {
    std::lock_guard lock(mutex);
    return std::exchange(servers, {});
  }
};

}  // namespace uvo
