#pragma once
// State object Sessions: the open large documents by id with their shared memory budget, the
// folder under which sessions keep their journals (set once at start-up), the UTF-16 working
// copies standing in for files, and the saves that are running.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "app/large/working_copy.hpp"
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

  // The session folder root (set by start-up); a second set keeps the first value.
  bool set_session_root(std::filesystem::path root);
  std::optional<std::filesystem::path> session_root() const;

  // The working copy of a document opened from a UTF-16 file, by id.
  void set_working_copy(uint64_t id, Utf16Source source);
  std::optional<Utf16Source> working_copy(uint64_t id) const;
  std::optional<Utf16Source> take_working_copy(uint64_t id);
  // Whether an open document other than id reads this working copy.
  bool working_copy_in_use(const std::filesystem::path& working) const;

  // A write of a document (save, range save, replace-all) registered in `saves` for its whole
  // run; the edit commands ask the same table.
  struct RunningSave {
    bool accepts_edits = false;
  };
  // False (and nothing changes) when a save of the id runs already.
  bool begin_save(uint64_t id, RunningSave save);
  void end_save(uint64_t id);
  // A save is registered for the id.
  bool save_running(uint64_t id) const;
  // A save that holds edits back is registered for the id.
  bool edits_blocked(uint64_t id) const;

 private:
  mutable std::mutex root_mutex_;
  std::optional<std::filesystem::path> root_;
  mutable std::mutex copies_mutex_;
  std::unordered_map<uint64_t, Utf16Source> copies_;
};

}  // namespace uvo
