#pragma once
// State object Sessions: the open large documents by id with their shared memory budget, and
// the folder under which sessions keep their journals (set once at start-up).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error/command_error.hpp"
#include "large/save.hpp"
#include "large/session_table.hpp"

namespace uvo {

struct Sessions {
  large::SessionTable table;
  // The running saves, range saves and replace-alls, one per document at most.
  large::SaveTable saves;

  // Fails with "doc.notOpen" when the id is not open (0 never is).
  Result<std::shared_ptr<large::LargeSession>> find_session(uint64_t id) const;

  // The session folder root; a second set keeps the first value.
  bool set_session_root(std::filesystem::path root);
  std::optional<std::filesystem::path> session_root() const;

 private:
  mutable std::mutex root_mutex_;
  std::optional<std::filesystem::path> root_;
};

}  // namespace uvo
