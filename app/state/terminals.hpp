#pragma once
// State object Terminals: the open terminals by id with the owning window of each. Local and
// SSH terminals share the one id space; the lock is held only to search, insert or remove.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/terminal/local_terminal.hpp"
#include "core/terminal/ssh_shell.hpp"

namespace uvo {

using TerminalHandle = std::variant<std::shared_ptr<LocalTerminal>, std::shared_ptr<SshTerminal>>;

// Ends the terminal: a local one is killed, an SSH one closed.
inline void end_terminal(const TerminalHandle& handle) {
  if (auto* local = std::get_if<std::shared_ptr<LocalTerminal>>(&handle))
    (*local)->kill();
  else
    std::get<std::shared_ptr<SshTerminal>>(handle)->close();
}

struct Terminals {
  struct Entry {
    std::string owner;
    TerminalHandle handle;
  };
  std::atomic<uint32_t> next_id{0};
  std::mutex mutex;
  std::unordered_map<uint32_t, Entry> entries;

  uint32_t add(std::string owner, TerminalHandle handle) {
    uint32_t id = next_id.fetch_add(1) + 1;
    Entry replaced;
    {
      std::lock_guard lock(mutex);
      auto& slot = entries[id];
      replaced = std::exchange(slot, Entry{std::move(owner), std::move(handle)});
    }
    return id;
  }

  std::optional<TerminalHandle> find(uint32_t id) {
    std::lock_guard lock(mutex);
    auto it = entries.find(id);
    if (it == entries.end()) return std::nullopt;
    return it->second.handle;
  }

  std::optional<TerminalHandle> remove(uint32_t id) {
    std::lock_guard lock(mutex);
    auto it = entries.find(id);
    if (it == entries.end()) return std::nullopt;
    TerminalHandle handle = std::move(it->second.handle);
    entries.erase(it);
    return handle;
  }

  std::vector<TerminalHandle> remove_owned_by(const std::string& owner) {
    std::vector<TerminalHandle> out;
    std::lock_guard lock(mutex);
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->second.owner == owner) {
        out.push_back(std::move(it->second.handle));
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  std::vector<TerminalHandle> take_all() {
    std::vector<TerminalHandle> out;
    std::lock_guard lock(mutex);
    for (auto& [id, entry] : entries) out.push_back(std::move(entry.handle));
    entries.clear();
    return out;
  }
};

}  // namespace uvo
